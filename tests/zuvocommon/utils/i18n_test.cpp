#include "zuvocommon/utils/i18n.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

#include "support/run_process.hpp"

namespace zuvo::common {
namespace {

TEST(I18n, TranslatesWithACatalogAndFallsBackToEnglish) {
  test::TempDir dir;
  test::writeFile(dir / "zuvo-utils.po",
                  "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                  "msgid \"Product\"\nmsgstr \"Produkt\"\n");
  auto r = test::runProcess({"msgfmt", "-o", dir / "de/LC_MESSAGES/zuvo-utils.mo", dir / "zuvo-utils.po"});
  if (r.exitCode != 0) {
    std::filesystem::create_directories(dir / "de/LC_MESSAGES");
    r = test::runProcess({"msgfmt", "-o", dir / "de/LC_MESSAGES/zuvo-utils.mo", dir / "zuvo-utils.po"});
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  i18n::bindDomain(i18n::UTILS_DOMAIN, dir.path());

  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("LANGUAGE", "de", 1);
  i18n::initLocale();
  EXPECT_EQ(i18n::translate(i18n::UTILS_DOMAIN, "Product"), "Produkt");
  EXPECT_EQ(i18n::translate(i18n::UTILS_DOMAIN, "Untranslated"), "Untranslated");

  ::unsetenv("LANGUAGE");
  i18n::initLocale();
  EXPECT_EQ(i18n::translate(i18n::UTILS_DOMAIN, "Product"), "Product");
  // A domain without any catalog shows the English text.
  EXPECT_EQ(i18n::translate(i18n::LEGACY_DOMAIN, "Product"), "Product");
  ::unsetenv("LC_ALL");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace zuvo::common

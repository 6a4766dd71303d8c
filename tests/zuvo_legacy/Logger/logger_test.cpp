#include "zuvo_legacy/Logger/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/exceptions.hpp"
#include "zuvo_legacy/types.hpp"

namespace zuvo::legacy {
namespace {

std::vector<std::string> warnings;
void record(const std::string& text) { warnings.push_back(text); }

TEST(LegacyLogger, FacadeWarnsAndMapsOntoTheLoggingFacility) {
  setDeprecationWarningHandler(record);
  warnings.clear();
  const auto& a = Logger();
  const auto& b = Logger();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&a, &common::logging::get_logger());
  addConfidentialString("legacy-secret-value");
  EXPECT_EQ(common::logging::mask_secrets("x legacy-secret-value y"), "x ***secret*** y");
  setSyslogLevel();
  getStdout();
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].rfind("zuvo_legacy.Logger.Logger is deprecated", 0), 0u);
  EXPECT_EQ(warnings[3], "zuvo_legacy.Logger.setSyslogLevel is deprecated");
  setDeprecationWarningHandler(nullptr);

  EXPECT_EQ(COLORS_AVAILABLE.size(), 17u);
  EXPECT_EQ(COLOR_LIGHT_CYAN, "\x1b[1;36;40m");
  EXPECT_EQ(COMMENT_COLOR, COLOR_LIGHT_CYAN);
}

TEST(LegacyNames, AreTheSameClassesAndFunctions) {
  static_assert(std::is_same_v<zuvo::legacy::ZuvoError, zuvo::ZuvoError>);
  static_assert(std::is_same_v<zuvo::legacy::BackendAuthenticationError, zuvo::ZuvoServiceAuthenticationError>);
  try {
    throw zuvo::RepositoryError("x");
  } catch (const zuvo::legacy::RepositoryError& e) {
    EXPECT_EQ(e.text(), "Repository error: x");
  }
  EXPECT_EQ(zuvo::legacy::forceProductId(Value("Firefox")), "firefox");
  static_assert(std::is_base_of_v<ValueError, BlowfishError>);
}

TEST(Getfqdn, EnvironmentThenResolver) {
  setenv("ZUVO_HOST_ID", "Client.Example.ORG", 1);
  EXPECT_EQ(getfqdn(), "client.example.org");
  // A host id that is not fully qualified goes to the resolver, not to ZUVO_HOSTNAME.
  setenv("ZUVO_HOST_ID", "client", 1);
  setenv("ZUVO_HOSTNAME", "other.example.org", 1);
  try {
    EXPECT_NE(getfqdn(), "other.example.org");
  } catch (const ValueError&) {
    // this machine's resolver name is not fully qualified
  }
  unsetenv("ZUVO_HOST_ID");
  EXPECT_EQ(getfqdn(), "other.example.org");
  unsetenv("ZUVO_HOSTNAME");
}

}  // namespace
}  // namespace zuvo::legacy

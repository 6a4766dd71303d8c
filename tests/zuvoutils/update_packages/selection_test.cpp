// Package selection tables and the per-package decisions, over real files in
// a package directory.
#include "zuvoutils/update_packages/selection.hpp"

#include "report_lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::utils::update_packages {
namespace {

using legacy::backend::testing::LogCapture;
namespace logging = common::logging;

// Checks how a list of offered packages is narrowed down and how the install and download
// decisions are made for a package. The small builders create repositories and packages in memory,
// and tests then change the shared repository object to set patterns or flags before calling the
// selection functions. Results are compared as "repository:id=version" strings, which cover
// origin, version and order at once. Log messages are part of the expected result, so the capture
// has to exist before the calls it observes. Real files are needed just for the local package
// test.
RepositoryPtr repo(const std::string& name) { return std::make_shared<ProductRepositoryInfo>(name, "https://" + name); }

// The file name follows the pattern of the local files used further down: "foo" and "1.0-1" give
// "foo_1.0-1.zuvo". The expected digest stays unset unless a test fills it in. The repository
// pointer must not be null, since its base URL is read here.
RepositoryPackageInfo pkg(const RepositoryPtr& r, const std::string& id, const std::string& version) {
  RepositoryPackageInfo p;
  p.repository = r;
  p.product_id = id;
  p.version = version;
  p.filename = id + "_" + version + ".zuvo";
  p.package_file = r->baseUrl + "/" + p.filename;
  return p;
}

// Keeps the order of the list, so an expectation also fails when the right packages come back in
// the wrong order.
std::vector<std::string> summary(const PackageList& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.repository->name + ":" + p.product_id + "=" + p.version);
  return out;
}

// Appends to the repository that packages already share by pointer. The pattern selects product
// ids, and the text is what follows "~" in a preferred custom version, such as "special" in
// "1.0-1~special".
void addCustom(const RepositoryPtr& r, const std::string& pattern, const std::string& custom) {
  r->customVersions.emplace_back(std::make_shared<const common::Regex>(pattern), custom);
}

TEST(Selection, NewestPackages) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> custom;  // pattern, text for repository "a"
    std::vector<std::tuple<std::string, std::string, std::string>> packages;  // repository, id, version
    std::vector<std::string> expected;
  };
  // In "newer replaces in place", x 1.0-1 from b holds the first position, and x 1.0-2 from a
  // takes over that position instead of moving behind y. A custom text counts between equal
  // versions, whichever is listed first, but 2.0-1 still beats 1.0-1~special. With "^foo" and
  // "^foo-bar" both matching foo-bar-x, the longer pattern makes "long" the preferred text.
  const std::vector<Case> cases = {
      {"equal versions: first repository wins", {}, {{"a", "x", "1.0-1"}, {"b", "x", "1.0-1"}}, {"a:x=1.0-1"}},
      {"newer replaces in place", {}, {{"b", "x", "1.0-1"}, {"a", "y", "1-1"}, {"a", "x", "1.0-2"}},
       {"a:x=1.0-2", "a:y=1-1"}},
      {"custom preferred", {{"^x", "special"}}, {{"a", "x", "1.0-1"}, {"a", "x", "1.0-1~special"}},
       {"a:x=1.0-1~special"}},
      {"custom preferred listed first", {{"^x", "special"}}, {{"a", "x", "1.0-1~special"}, {"a", "x", "1.0-1"}},
       {"a:x=1.0-1~special"}},
      {"custom not preferred", {}, {{"a", "x", "1.0-1"}, {"a", "x", "1.0-1~special"}}, {"a:x=1.0-1"}},
      {"custom alone stays", {}, {{"a", "x", "1.0-1~other"}}, {"a:x=1.0-1~other"}},
      {"newer plain beats older custom", {{"^x", "special"}}, {{"a", "x", "1.0-1~special"}, {"a", "x", "2.0-1"}},
       {"a:x=2.0-1"}},
      {"longest pattern decides", {{"^foo", "short"}, {"^foo-bar", "long"}},
       {{"a", "foo-bar-x", "1-1"}, {"a", "foo-bar-x", "1-1~short"}, {"a", "foo-bar-x", "1-1~long"}},
       {"a:foo-bar-x=1-1~long"}},
  };
  for (const auto& c : cases) {
    // New repositories for each case, because addCustom appends and patterns of an earlier case
    // would otherwise still apply.
    const auto a = repo("a"), b = repo("b");
    for (const auto& [pattern, text] : c.custom) addCustom(a, pattern, text);
    PackageList packages;
    for (const auto& [r, id, version] : c.packages) packages.push_back(pkg(r == "a" ? a : b, id, version));
    EXPECT_EQ(summary(onlyNewestPackages(packages)), c.expected) << c.name;
  }
}

TEST(Selection, PatternsAndProducts) {
  LogCapture log("zuvo.package_updater");
  const auto a = repo("a");
  // The pattern has no anchor, so it matches inside "firefox". It matches "firefox-old" too, which
  // is then dropped by the exclude pattern: exclusion wins over inclusion.
  a->includes.push_back(std::make_shared<const common::Regex>("fox"));
  a->excludes.push_back(std::make_shared<const common::Regex>("^firefox-old"));
  const auto b = repo("b");
  const PackageList packages = {pkg(a, "firefox", "1-1"), pkg(a, "firefox-old", "1-1"), pkg(a, "calc", "1-1"),
                                pkg(b, "calc", "2-1")};
  // Repository b has no include patterns, and an empty list lets its packages through. That is why
  // "calc" survives from b but not from a.
  EXPECT_EQ(summary(filterPackages(packages)), (std::vector<std::string>{"a:firefox=1-1", "b:calc=2-1"}));
  EXPECT_TRUE(log.contains(logging::INFO, "Package 'calc' is not included."));
  EXPECT_TRUE(log.contains(logging::INFO, "Package 'firefox-old' excluded by regular expression"));

  // An absent product list means no restriction, so all four packages remain.
  EXPECT_EQ(filterProducts(packages, std::nullopt).size(), 4u);
  // The result follows the order of the requested ids, not that of the packages: both "calc"
  // entries come before "firefox". "Calc" also shows that case is ignored.
  EXPECT_EQ(summary(filterProducts(packages, std::vector<std::string>{"Calc", "firefox"})),
            (std::vector<std::string>{"a:calc=1-1", "b:calc=2-1", "a:firefox=1-1"}));
  try {
    filterProducts(packages, std::vector<std::string>{"writer"});
    ADD_FAILURE();
  } catch (const ZuvoError& e) {
    EXPECT_EQ(e.message(), "You have searched for a product, which was not found in configured repository: 'writer'");
  }
  // The hint is sorted and names "calc" once, although two repositories offer it.
  EXPECT_TRUE(log.contains(logging::NOTICE, "Possible products are: calc, firefox, firefox-old"));
}

TEST(Selection, InstallDecisions) {
  LogCapture log("zuvo.package_updater");
  struct Case {
    bool autoInstall, autoUpdate;
    std::optional<std::string> installed;  // "<productVersion>-<packageVersion>"
    bool expected;
    std::string message;
  };
  // The offered version is 1.0-2 in every row. A missing product depends on autoInstall and an
  // older one on autoUpdate, while an equal version needs nothing even with both flags set.
  const std::vector<Case> cases = {
      {true, true, std::nullopt, true, "product 'x' is not installed and auto install is set for repository 'a'"},
      {false, true, std::nullopt, false, "is not installed but auto install is not set"},
      {false, true, "1.0-1", true,
       "a more recent version of product 'x' was found (installed: 1.0-1, available: 1.0-2) and auto update is set"},
      {false, false, "1.0-1", false, "but auto update is not set for repository 'a'"},
      {true, true, "1.0-2", false, "installed version '1.0-2' of product 'x' is up to date"},
  };
  for (const auto& c : cases) {
    const auto a = repo("a");
    a->autoInstall = c.autoInstall;
    a->autoUpdate = c.autoUpdate;
    const auto package = pkg(a, "x", "1.0-2");
    // The depot holds "xy" in every case, so a lookup of "x" that accepted a mere prefix would
    // wrongly find an installed product in the first two rows.
    List depot{Value(Map{{"productId", Value("xy")}, {"productVersion", Value("0")}, {"packageVersion", Value("1")}})};
    if (c.installed) {
      // Splits at the first dash: "1.0-1" gives product version "1.0" and package version "1". An
      // entry without a dash would put the whole text into both fields.
      const auto dash = c.installed->find('-');
      depot.push_back(Value(Map{{"productId", Value("x")},
                                {"productVersion", Value(c.installed->substr(0, dash))},
                                {"packageVersion", Value(c.installed->substr(dash + 1))}}));
    }
    const Map* installed = get_installed_package(package, depot);
    EXPECT_EQ(installed != nullptr, c.installed.has_value());
    EXPECT_EQ(is_install_needed(package, installed), c.expected) << c.message;
    // The capture spans the whole loop, so each row needs a message of its own; otherwise the line
    // of an earlier row could satisfy a later one.
    EXPECT_TRUE(log.any(c.message)) << c.message << "\n" << log.joined();
  }
}

TEST(Selection, LocalPackagesAndDownloadDecisions) {
  LogCapture log("zuvo.package_updater");
  test::TempDir dir;
  // The name begins with "foo_" but belongs to the product "foo_bar", so the lookup of "foo" has
  // to come back empty.
  test::writeFile(dir / "foo_bar_1.0-1.zuvo", "other product");
  EXPECT_FALSE(get_local_package_info("foo", dir.path()).has_value());
  test::writeFile(dir / "foo_1.0-1.zuvo", "hello");
  // The request differs in case from the file name, and the id reported is the one in the file
  // name.
  auto local = get_local_package_info("Foo", dir.path());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->product_id, "foo");
  EXPECT_EQ(local->version, "1.0-1");
  // The MD5 of the five bytes "hello", with no line break after them.
  EXPECT_EQ(local->md5_hash(), "5d41402abc4b2a76b9719d911017c592");
  test::writeFile(dir / "foo_1.0-1.zuvo", "changed");  // the digest was kept
  EXPECT_EQ(local->md5_hash(), "5d41402abc4b2a76b9719d911017c592");

  const auto a = repo("a");
  auto package = pkg(a, "foo", "1.0-1");
  package.md5_hash = "5d41402abc4b2a76b9719d911017c592";
  DummyNotifier report;
  // The file now holds "changed", yet no download is asked for, because the digest kept in local
  // still equals the expected one. A null pointer in the calls below stands for no local package.
  EXPECT_FALSE(is_download_needed(&*local, package, false, &report));
  EXPECT_FALSE(report.hasMessage());
  // Forcing is looked at before the missing file: the report gives "forced" as the reason, not
  // "local package not found".
  EXPECT_TRUE(is_download_needed(nullptr, package, true, &report));
  EXPECT_TRUE(is_download_needed(nullptr, package, false, &report));
  package.md5_hash.reset();  // without an expected digest a local file never matches
  EXPECT_TRUE(is_download_needed(&*local, package, false, &report));
  // One line for each of the three calls that asked for a download, in call order. The first call,
  // which needed none, left no line.
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                        "foo_1.0-1.zuvo - download of package is forced.",
                        "foo_1.0-1.zuvo - download of package is required: local package not found",
                        fmt::format("foo_1.0-1.zuvo - download of package is required: found local package '{}' "
                                    "which differs from available",
                                    dir / "foo_1.0-1.zuvo")}));
}

}  // namespace
}  // namespace zuvo::utils::update_packages

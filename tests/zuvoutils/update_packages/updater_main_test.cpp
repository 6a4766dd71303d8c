// zuvo-package-updater's command line, the run settings it gives the
// engine, and the list views against the fake service and repository.
#include "zuvoutils/update_packages/updater_main.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvoutils/update_packages/engine_fixture.hpp"

namespace zuvo::utils::update_packages {
namespace {

using namespace engine_testing;

/// The exit code a command line ends with while parsing, or absent when accepted.
std::optional<int> parseExit(const std::vector<std::string>& args) {
  // Parsing ends help, version and rejected command lines by throwing ExitRequest, so the code is
  // read from the exception. A request without a code counts as 0. An absent result means accepted
  // and must stay distinct from 0, which is what help gives.
  try {
    parse_args(args);
    return std::nullopt;
  } catch (const ExitRequest& e) {
    return e.code.value_or(0);
  }
}

TEST(UpdaterCommandLine, ConsoleLevelsAndRejections) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;  // absent: accepted
    // Read for accepted rows alone; the rejected ones leave it at 0.
    int level = 0;
  };
  // The default level is 4 and each v adds one, so "-vv" gives 6 and three separate "-v" give 7.
  // "-l" sets the level directly, with or without a space before the number. For list, a level of
  // 2 is raised to 4, while 7 stays. Combining "-v" with "-l", or asking for level 10, is rejected
  // with code 2, while help and version end with 0.
  const std::vector<Case> cases = {
      {{"update"}, std::nullopt, 4},
      {{"-vv", "update"}, std::nullopt, 6},
      {{"-v", "-v", "-v", "download"}, std::nullopt, 7},
      {{"-l", "2", "update"}, std::nullopt, 2},
      {{"-l", "2", "list"}, std::nullopt, 4},  // listing never goes below the default
      {{"-l7", "list"}, std::nullopt, 7},
      {{"-v", "-l", "3", "list"}, 2},
      {{"-l", "10", "list"}, 2},
      {{"list", "--repos", "--packages"}, 2},
      {{"list", "--products", "--search-product", "x"}, 2},
      {{"update", "-v"}, 2},  // global options stand before the mode word
      {{"remove"}, 2},
      {{"--help"}, 0},
      {{"list", "-h"}, 0},
      {{"download", "--help"}, 0},
      {{"-V"}, 0},
      {{"--version", "list"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parseExit(c.args), c.exit);
    // Parses a second time to read the level, and just for accepted rows, because the others would
    // throw ExitRequest out of the test.
    if (!c.exit) { EXPECT_EQ(parse_args(c.args).consoleLevel(), c.level); }
  }
}

TEST(UpdaterCommandLine, ListOptionsAndTheirAliases) {
  // The product spellings are reduced to the package spellings, so code that reads listView has
  // one name per view to handle. Without a view option the name is empty. The search text "-x-"
  // begins with a dash and is still taken as the value of its option.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"list"}, ""},
      {{"list", "--repos"}, "--repos"},
      {{"list", "--active-repos"}, "--active-repos"},
      {{"list", "--products"}, "--packages"},
      {{"list", "--packages-unique"}, "--packages-unique"},
      {{"list", "--products-and-installationstatus"}, "--packages-and-installationstatus"},
      {{"list", "--product-differences"}, "--package-differences"},
      {{"list", "--updatable-products"}, "--updatable-packages"},
      {{"list", "--search-product", "-x-"}, "--search-package"},
  };
  for (const auto& [args, view] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(parse_args(args).listView, view);
  }
  // The search text keeps its space and its capitals; ignoring case is left to the view.
  EXPECT_EQ(parse_args({"list", "--search-package", "Fire Fox"}).searchText, "Fire Fox");
  // Product ids reach the run as typed: commas and non-ASCII text kept.
  EXPECT_EQ(parse_args({"update", "a,b", "prödukt"}).productIds,
            (std::vector<std::string>{"a,b", "prödukt"}));
}

TEST(UpdaterCommandLine, RunSettings) {
  Map s = run_settings(parse_args({"update", "foo", "foo", "bar", "foo"}));
  // Repeated ids are dropped and the first occurrence sets the order: foo, foo, bar, foo becomes
  // foo, bar.
  EXPECT_EQ(s.get("processProductIds", Value()), Value(List{Value("foo"), Value("bar")}));
  EXPECT_FALSE(s.get("installAllAvailable", Value()).truthy());
  EXPECT_TRUE(s.get("useZsync", Value()).truthy());
  EXPECT_FALSE(s.get("forceDownload", Value()).truthy());

  s = run_settings(parse_args({"install"}));
  EXPECT_TRUE(s.get("installAllAvailable", Value()).truthy());
  // No ids gives None rather than an empty list, which keeps "no restriction" apart from "nothing
  // chosen".
  EXPECT_TRUE(s.get("processProductIds", Value()).isNone());

  // Global options stand before the mode word, while "--force" belongs to download and stands
  // after it.
  s = run_settings(parse_args({"-c", "/tmp/u.conf", "--no-zsync", "--ignore-errors", "--force-checksum-calculation",
                               "--repo", " Main ", "--use-inactive-repository", "download", "--force", "x"}));
  EXPECT_EQ(s.get("configFile", Value()).str(), "/tmp/u.conf");
  EXPECT_FALSE(s.get("useZsync", Value()).truthy());
  EXPECT_TRUE(s.get("ignoreErrors", Value()).truthy());
  EXPECT_TRUE(s.get("forceChecksumCalculation", Value()).truthy());
  EXPECT_TRUE(s.get("forceRepositoryActivation", Value()).truthy());
  // The blanks around the name are kept at this stage.
  EXPECT_EQ(s.get("repositoryName", Value()).str(), " Main ");
  EXPECT_TRUE(s.get("forceDownload", Value()).truthy());
  EXPECT_EQ(s.get("processProductIds", Value()), Value(List{Value("x")}));

  // An inactive repository can be activated only by name, so the option without "--repo" raises
  // ValueError instead of ending with an exit code. The failure line inside the block catches the
  // case where nothing is thrown.
  try {
    run_settings(parse_args({"--use-inactive-repository", "list"}));
    ADD_FAILURE() << "accepted without --repo";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.text(), "No repository given.");
  }
}

TEST(UpdaterEntry, KeyboardInterruptEndsSilentlyWithOne) {
  // The arguments, the log level and the signal handling belong to the whole process, so the test
  // keeps the old values and puts them back before its checks.
  const std::vector<std::string> saved = processArguments();
  std::vector<std::string> words = {"zuvo-package-updater", "-l", "0", "-c", "/nonexistent/updater.conf", "update"};
  std::vector<char*> argv;
  // The pointers refer to the buffers of words, so words must not be resized or reassigned while
  // argv is in use.
  for (auto& w : words) argv.push_back(w.data());
  setProcessArguments(static_cast<int>(argv.size()), argv.data());
  // A copy taken before main runs, because main applies its own log settings from the command
  // line.
  const auto logging = common::logging::logging_state();
  // Has to come before the signal is raised: under the default handling SIGINT would end the test
  // process.
  installInterruptHandler();
  // The handler has run by the time raise returns, so the interrupt is already pending when main
  // starts.
  std::raise(SIGINT);
  ::testing::internal::CaptureStderr();
  const int code = main();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Removes the pending interrupt, which would otherwise reach later tests in this process.
  clearInterrupt();
  std::signal(SIGINT, SIG_DFL);
  common::logging::LoggingConfig restore;
  restore.stderr_level = logging.stderr_level;
  common::logging::logging_config(restore);
  // The saved list is const, and the argument array needs writable characters, hence the second
  // copy.
  std::vector<std::string> back = saved;
  std::vector<char*> backArgv;
  for (auto& w : back) backArgv.push_back(w.data());
  setProcessArguments(static_cast<int>(backArgv.size()), backArgv.data());
  // An interrupt is reported by the exit code alone: 1, with nothing written to stderr.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "");
}

// ---- List views ---------------------------------------------------------------------

class UpdaterListViews : public UpdaterEngine {
 protected:
  // Sets up two active repositories and an inactive one over a single package index, told apart by
  // their "dirs". Alpha is offered twice, as 1.0-1 under linux and 1.0-2 under windows, so that
  // views can differ in which one they show.
  void SetUp() override {
    UpdaterEngine::SetUp();
    // A skip or fatal failure in the base set-up returns from that function only, so it must be
    // checked here before the service and repository are used.
    if (IsSkipped() || HasFatalFailure()) return;
    writeIndex(repoRoot() + "/packages.json", {{"alpha", "1.0-1", Value("linux/alpha_1.0-1.zuvo"), Value()},
                                               {"gamma", "1.0-1", Value("linux/gamma_1.0-1.zuvo"), Value()},
                                               {"delta", "3.0-1", Value("windows/delta_3.0-1.zuvo"), Value()},
                                               {"beta", "2.0-1", Value("windows/beta_2.0-1.zuvo"), Value()},
                                               {"alpha", "1.0-2", Value("windows/alpha_1.0-2.zuvo"), Value()}});
    fs::create_directories(repoRoot() + "/linux");
    fs::create_directories(repoRoot() + "/windows");
    addProductOnDepot("beta", "2.0-1", kDepot);
    // Installed on a different depot. The views have to show delta as not installed, which proves
    // that they look at the configured depot alone.
    addProductOnDepot("delta", "3.0-1", "other-depot.zuvo.test");
    // The capital in "repository_Windows" is deliberate input: the views print the name as
    // "windows". The archive covers every directory but is inactive, so its packages must not
    // appear in the product views.
    writeConfig(fmt::format("[repository_Windows]\nactive = true\nbaseurl = {0}\ndirs = windows\n\n"
                            "[repository_archive]\nactive = false\nbaseurl = {0}\ndirs = /\ndescription = Old ones\n\n"
                            "[repository_linux]\nactive = true\nbaseurl = {0}\ndirs = linux\n"
                            "description = Linux products\n",
                            fake().repositoryUrl()));
    // Configured order: windows, then linux.
  }

  /// Runs the views; their output under the keys given.
  Map views(const std::function<void(ZuvoPackageUpdaterClient&, std::map<std::string, std::string>&)>& body) {
    // The body fills a plain map, and its texts are copied to the result after it returns. If the
    // body throws, the copying is skipped, so the result carries no view text and the tests look
    // under "error" instead.
    return withEngineAs<ZuvoPackageUpdaterClient>([&](ZuvoPackageUpdaterClient& u, Map& out) {
      std::map<std::string, std::string> texts;
      body(u, texts);
      for (const auto& [key, text] : texts) out.set(key, Value(text));
    });
  }
};

// Gives each view a stream of its own, so no output of one view can end up in the text of another.
// An exception from the view passes through.
template <class F>
std::string captured(F&& view) {
  std::ostringstream out;
  view(out);
  return out.str();
}

TEST_F(UpdaterListViews, Goldens) {
  // With the set-up this leaves alpha at 1.0-1 and gamma at 0.9-1, both older than the newest
  // offer, and beta level with it.
  addProductOnDepot("alpha", "1.0-1", kDepot);
  addProductOnDepot("gamma", "0.9-1", kDepot);
  const Map out = views([](ZuvoPackageUpdaterClient& u, std::map<std::string, std::string>& t) {
    t["active"] = captured([&](std::ostream& o) { u.listActiveRepos(o); });
    t["all"] = captured([&](std::ostream& o) { u.listRepos(o); });
    t["unique"] = captured([&](std::ostream& o) { u.listPackagesUniqueInRepositories(o); });
    t["packages"] = captured([&](std::ostream& o) { u.listProductsInRepositories(o); });
    t["status"] = captured([&](std::ostream& o) { u.listProductsInRepositories(o, true); });
    t["search"] = captured([&](std::ostream& o) { u.listProductsInRepositories(o, false, "LPH"); });
    t["differences"] = captured([&](std::ostream& o) { u.listProductsWithVersionDifference(o); });
    t["updatable"] = captured([&](std::ostream& o) { u.listUpdatableProducts(o); });
  });
  // Stops here on an error, since the view texts would then be missing and every comparison below
  // would fail for that one cause.
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const std::string url = fake().repositoryUrl();
  // Sorted by name, so linux comes first although windows is configured first. Without a
  // description the line ends in a blank after the address.
  EXPECT_EQ(text(out, "active"), "linux: " + url + " - Linux products\nwindows: " + url + " \n");
  EXPECT_EQ(text(out, "all"), "archive (inactive): " + url + " - Old ones\nlinux (active): " + url +
                                  " - Linux products\nwindows (active): " + url + " \n");
  // One line per product with its newest offer, sorted by id over both repositories: alpha appears
  // as 1.0-2 from windows and the 1.0-1 from linux is hidden.
  EXPECT_EQ(text(out, "unique"),
            "\talpha (Version 1.0-2 in windows)\n\tbeta (Version 2.0-1 in windows)\n"
            "\tdelta (Version 3.0-1 in windows)\n\tgamma (Version 1.0-1 in linux)\n");
  // Here the repositories follow their configured order, windows before linux, and ids are sorted
  // within each. Alpha is therefore listed twice.
  EXPECT_EQ(text(out, "packages"),
            "\talpha (Version 1.0-2)\n\tbeta (Version 2.0-1)\n\tdelta (Version 3.0-1)\n"
            "\talpha (Version 1.0-1)\n\tgamma (Version 1.0-1)\n");
  // The installed version is printed only when it differs from the offered one. Alpha 1.0-1 thus
  // reads "installed 1.0-1" beside the windows offer and plain "installed" beside the linux offer.
  EXPECT_EQ(text(out, "status"),
            "\talpha (Version 1.0-2, installed 1.0-1)\n\tbeta (Version 2.0-1, installed)\n"
            "\tdelta (Version 3.0-1, not installed)\n"
            "\talpha (Version 1.0-1, installed)\n\tgamma (Version 1.0-1, installed 0.9-1)\n");
  // The search matches part of an id and ignores case, so "LPH" finds alpha in both repositories.
  EXPECT_EQ(text(out, "search"), "\talpha (Version 1.0-2)\n\talpha (Version 1.0-1)\n");
  // Compares each repository by itself: alpha equals the linux offer and is left out there. Delta
  // is not installed, which does not count as a difference.
  EXPECT_EQ(text(out, "differences"),
            "Packages in windows:\n\talpha (Version 1.0-2, installed 1.0-1)\n"
            "Packages in linux:\n\tgamma (Version 1.0-1, installed 0.9-1)\n");
  // Each product is compared with its newest offer over all active repositories, so alpha gets a
  // single line, naming windows.
  EXPECT_EQ(text(out, "updatable"),
            "alpha: 1.0-2 in windows (updatable from: 1.0-1)\ngamma: 1.0-1 in linux (updatable from: 0.9-1)\n");
  // The headings of the plain listings go to the log, which keeps their output free of anything
  // but entries. The differences view above is the one that prints its headings in the output
  // itself.
  const std::string log = text(out, "log");
  for (const char* line : {"Active repositories:", "All repositories:", "Packages in windows:", "Packages in linux:"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(UpdaterListViews, NothingToUpdateAndNoActiveRepository) {
  // Alpha and gamma now match their newest offers, as beta does from the set-up. Delta is missing
  // from this depot, and a product that is not installed is no update.
  addProductOnDepot("alpha", "1.0-2", kDepot);
  addProductOnDepot("gamma", "1.0-1", kDepot);
  Map out = views([](ZuvoPackageUpdaterClient& u, std::map<std::string, std::string>& t) {
    t["updatable"] = captured([&](std::ostream& o) { u.listUpdatableProducts(o); });
  });
  EXPECT_EQ(text(out, "updatable"), "") << text(out, "error");
  // The message goes to the log while the output stays empty, so a script reading the output sees
  // no entries.
  EXPECT_NE(text(out, "log").find("No updates found."), std::string::npos);

  // Replaces the whole configuration, leaving one inactive repository. The views are then run
  // again to work from the new file.
  writeConfig(fmt::format("[repository_archive]\nactive = false\nbaseurl = {}\ndirs = /\n", fake().repositoryUrl()));
  out = views([](ZuvoPackageUpdaterClient& u, std::map<std::string, std::string>& t) {
    t["updatable"] = captured([&](std::ostream& o) { u.listUpdatableProducts(o); });
    t["active"] = captured([&](std::ostream& o) { u.listActiveRepos(o); });
  });
  // Having no active repository is a normal end with a log message, not an error.
  EXPECT_EQ(text(out, "error"), "");
  EXPECT_EQ(text(out, "updatable"), "");
  EXPECT_EQ(text(out, "active"), "");
  EXPECT_NE(text(out, "log").find("No repositories configured, nothing to do"), std::string::npos);
}

TEST_F(UpdaterListViews, SearchForAnInvalidProductIdFails) {
  const Map out = views([](ZuvoPackageUpdaterClient& u, std::map<std::string, std::string>& t) {
    // The text contains a blank and a slash, which a product id may not have. It is refused as
    // invalid instead of giving an empty list of matches.
    t["search"] = captured([&](std::ostream& o) { u.listProductsInRepositories(o, false, "no such/id"); });
  });
  // Empty because the view threw before its text could be stored; the error checked next names the
  // rejected id.
  EXPECT_EQ(text(out, "search"), "");
  EXPECT_NE(text(out, "error").find("no such/id"), std::string::npos) << text(out, "error");
}

}  // namespace
}  // namespace zuvo::utils::update_packages

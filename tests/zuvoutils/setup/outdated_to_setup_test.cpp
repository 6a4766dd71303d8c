// zuvo-outdated-to-setup: the zuvo-cli argument vector, and the tool run in
// the sandbox with a recording zuvo-cli stand-in on PATH.
#include "zuvoutils/setup/outdated_to_setup.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::utils {
namespace {

using Argv = std::vector<std::string>;

// `options` is what the user types after the tool's name; `expected` is the whole vector, with the
// program's name first.
struct VectorCase {
  Argv options;
  Argv expected;
};

// The order comes from the target command line: log level and --dry-run stand before
// client-action, the choice of clients before set-action-request, the rest behind it. Some options
// change their name on the way: --add-failed becomes --where-failed and --include-products becomes
// --products. Without options the level is 5 and --where-outdated is still there.
TEST(OutdatedToSetupArgv, FollowsTheFixedOrder) {
  const std::vector<VectorCase> cases = {
      {{}, {"zuvo-cli", "-l", "5", "client-action", "set-action-request", "--where-outdated"}},
      {{"--clients", "all", "--dry-run", "--add-failed"},
       {"zuvo-cli", "-l", "5", "--dry-run", "client-action", "--clients", "all", "set-action-request",
        "--where-outdated", "--where-failed"}},
      // Given in another order than the vector's; values with commas and
      // non-ASCII text pass as one word each.
      {{"--setup-on-action", "p1,p2", "--exclude-product-groups", "g\xc3\xbc", "--exclude-products", "x",
        "--include-product-groups", "pg", "--include-products", "[]", "--uninstall-where-only-uninstall",
        "--exclude-client-groups", "{}", "--client-groups", "b\xc3\xbcro,lab", "-l", "7"},
       {"zuvo-cli", "-l", "7", "client-action", "--client-groups", "b\xc3\xbcro,lab", "--exclude-client-groups", "{}",
        "set-action-request", "--where-outdated", "--uninstall-where-only-uninstall", "--products", "[]",
        "--product-groups", "pg", "--exclude-products", "x", "--exclude-product-groups", "g\xc3\xbc",
        "--setup-on-action", "p1,p2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(outdatedToSetupArgv(c.options), c.expected);
}

// The four lines stand for a level out of range, an unknown option, an option without its value
// and a stray word.
TEST(OutdatedToSetupArgv, RejectsBadCommandLinesWithTwo) {
  for (const Argv& bad : {Argv{"--log-level", "10"}, Argv{"--unknown"}, Argv{"--clients"}, Argv{"extra"}}) {
    // Keeps the error text out of the test's output. The capture has to be ended in every round,
    // as gtest allows one at a time.
    testing::internal::CaptureStderr();
    try {
      outdatedToSetupArgv(bad);
      ADD_FAILURE() << "accepted " << bad.front();
    } catch (const ExitRequest& e) {
      // The code is optional; value_or(0) turns a missing one into a mismatch with 2.
      EXPECT_EQ(e.code.value_or(0), 2) << bad.front();
    }
    testing::internal::GetCapturedStderr();
  }
}

class OutdatedToSetupRun : public testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    standIns_.add("zuvo-cli");
  }
  test::ProcessResult run(const Argv& args) {
    return box_.run("zuvo-outdated-to-setup", args, {}, {{"PATH", standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  }
  test::Sandbox box_;
  test::StandIns standIns_;
};

TEST_F(OutdatedToSetupRun, RunsZuvoCliWithTheVector) {
  auto r = run({"--clients", "all", "--dry-run", "--add-failed"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto calls = standIns_.calls("zuvo-cli");
  ASSERT_EQ(calls.size(), 1u);
  // The record holds the arguments without the program's name, so it begins at "-l" where the
  // vector begins at "zuvo-cli".
  EXPECT_EQ(calls[0].argv, (Argv{"-l", "5", "--dry-run", "client-action", "--clients", "all", "set-action-request",
                                 "--where-outdated", "--where-failed"}));
  EXPECT_NE(r.err.find("Executing 'zuvo-cli -l 5 --dry-run client-action --clients all set-action-request "
                       "--where-outdated --where-failed'"),
            std::string::npos)
      << r.err;
}

// The logged command line reads back as the vector: an empty value or one
// with blanks is quoted.
TEST_F(OutdatedToSetupRun, LoggedCommandLineQuotesEmptyAndBlankValues) {
  // "--clients=" passes an empty value, which has to show as '' or the word would vanish from the
  // line. The second case ends in two quotes: one closes the word 'Grüße', the other the quoted
  // command line.
  const std::pair<Argv, std::string> cases[] = {
      {{"--clients="}, "Executing 'zuvo-cli -l 5 client-action --clients '' set-action-request --where-outdated'"},
      {{"--clients", "a b", "--include-products", "Grüße"},
       "Executing 'zuvo-cli -l 5 client-action --clients 'a b' set-action-request --where-outdated --products "
       "'Grüße''"},
  };
  for (const auto& [args, logged] : cases) {
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(logged), std::string::npos) << r.err;
  }
}

TEST_F(OutdatedToSetupRun, FailingZuvoCliGivesOneAndNoOutput) {
  // Set before the run. The tool does not pass the 3 on: it exits with 1 and names the 3 in its
  // message.
  standIns_.exitWith("zuvo-cli", 3);
  auto r = run({});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("exit code 3"), std::string::npos) << r.err;
  ASSERT_EQ(standIns_.calls("zuvo-cli").size(), 1u);
  EXPECT_EQ(standIns_.calls("zuvo-cli")[0].argv,
            (Argv{"-l", "5", "client-action", "set-action-request", "--where-outdated"}));
}

TEST_F(OutdatedToSetupRun, MissingZuvoCliGivesOne) {
  auto r = box_.run("zuvo-outdated-to-setup", {}, {}, {{"PATH", "/nonexistent:/usr/bin:/bin"}});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("zuvo-cli"), std::string::npos) << r.err;
}

TEST_F(OutdatedToSetupRun, VersionHelpAndRejection) {
  auto v = run({"-V"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "4.3.26.3 [zuvo-common=4.3.55.1]\n");
  auto h = run({"--help"});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.out.find("Set outdated localboot Products to setup."), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("comma-separated list of clients or 'all'"), std::string::npos) << h.out;
  auto bad = run({"--log-level", "x"});
  EXPECT_EQ(bad.exitCode, 2);
  // Counts for all three runs above: none of version, help and a refused level may start zuvo-cli.
  EXPECT_TRUE(standIns_.calls("zuvo-cli").empty());
}

}  // namespace
}  // namespace zuvo::utils

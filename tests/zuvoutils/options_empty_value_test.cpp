// "--name=" gives an option the empty value in every tool on the shared
// option parser; the word after it is never taken as the value.
#include <gtest/gtest.h>

#include <functional>

#include "zuvocommon/exceptions.hpp"
#include "zuvoutils/makepackage/makepackage.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/setup/outdated_to_setup.hpp"
#include "zuvoutils/update_packages/updater_main.hpp"
#include "zuvoutils/wakeup/wakeup_clients.hpp"

namespace zuvo::utils {
namespace {

using Words = std::vector<std::string>;

// Each empty value is followed directly by another word, such as "-f", "run" or "--sub". A parser
// that took the next word as the value would lose that flag or command, so the checks on the
// neighbours matter as much as those on the values.
TEST(OptionParserEmptyValue, AnEqualsSignWithNothingBehindItIsTheEmptyValue) {
  std::optional<std::string> file, left, command;
  std::vector<std::string> backends, paths;
  bool flag = false, sub = false;
  OptionParser parser("tool");
  parser.option("--file", &file, "File");
  // The last argument is the value used when the option stands without one. "--compression="
  // therefore gives "none" and not the empty text.
  parser.optionalValue("-c,--compression", &left, "Compression", "none");
  parser.flag("-f,--flag", &flag, "Flag");
  OptionParser& cmd = parser.command("run", "Run");
  cmd.repeated("--backends", &backends, "Backend");
  cmd.option("--name", &command, "Name");
  cmd.flag("--sub", &sub, "Sub");
  cmd.words("path", &paths, "Paths", 0, -1);
  parser.parse({"--file=", "-f", "--compression=", "run", "--backends=", "--sub", "--name=", "p"});
  EXPECT_EQ(file, "");
  EXPECT_TRUE(flag);
  EXPECT_EQ(left, "none");
  // One empty element, not an empty list: the option was given once and counts as one value.
  EXPECT_EQ(backends, Words{""});
  EXPECT_EQ(command, "");
  EXPECT_TRUE(sub);
  EXPECT_EQ(paths, Words{"p"});
}

// One row per tool: a value option written "--name=" followed by another
// option, which must keep its own meaning.
struct ToolCase {
  // Used as the test's name suffix, so it has to be unique and made of letters, digits and
  // underscores.
  const char* label;
  std::function<void()> check;
};

// GoogleTest finds this function through the namespace of its argument and prints the label for a
// parameter. Without it, a row would appear as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

class EmptyValueInTools : public ::testing::TestWithParam<ToolCase> {};

// Each row runs its own checks. A parser that rejects the words throws, and the handler turns that
// into a failure carrying the exit code and the captured message.
TEST_P(EmptyValueInTools, TheNextWordKeepsItsMeaning) {
  testing::internal::CaptureStderr();
  try {
    GetParam().check();
  } catch (const ExitRequest& e) {
    ADD_FAILURE() << "rejected with " << e.code.value_or(0) << ": " << testing::internal::GetCapturedStderr();
    // The capture was already ended while building the message, so the call below must be skipped.
    return;
  }
  // Ends the capture on the good path; GoogleTest allows one capture of stderr at a time, so the
  // next row could not start its own otherwise.
  testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Tools, EmptyValueInTools,
    ::testing::Values(
        ToolCase{"outdatedToSetupClients",
                 [] {
                   // The empty client list is passed on as a separate empty word after
                   // "--clients", and "--dry-run" still becomes an option of the built command
                   // instead of the name of a client.
                   EXPECT_EQ(outdatedToSetupArgv({"--clients=", "--dry-run"}),
                             (Words{"zuvo-cli", "-l", "5", "--dry-run", "client-action", "--clients", "",
                                    "set-action-request", "--where-outdated"}));
                 }},
        ToolCase{"outdatedToSetupExcludeProducts",
                 [] {
                   // The same for the product list: "--add-failed" must still turn into
                   // "--where-failed", with the empty word last.
                   EXPECT_EQ(outdatedToSetupArgv({"--exclude-products=", "--add-failed"}),
                             (Words{"zuvo-cli", "-l", "5", "client-action", "set-action-request", "--where-outdated",
                                    "--where-failed", "--exclude-products", ""}));
                 }},
        ToolCase{"wakeupLogFile",
                 [] {
                   wakeup::WakeupOptions o =
                       wakeup::parseOptions({"--log-file=", "-D", "depot.example.org", "--log-level", "0"});
                   // Here an empty log file ends up as no log file at all, and "-D" still takes
                   // the depot behind it.
                   EXPECT_EQ(o.logFile, std::nullopt);
                   EXPECT_EQ(o.depotId, "depot.example.org");
                 }},
        ToolCase{"makepackageVersions",
                 [] {
                   // Two empty values with a flag between them, and a positional word directly
                   // after the second, which must not be taken as the product version.
                   makepackage::MakepackageArgs a = makepackage::parse_args(Words{"--package-version=", "--quiet", "--product-version=", "/src"});
                   EXPECT_EQ(a.package_version, "");
                   EXPECT_EQ(a.product_version, "");
                   EXPECT_TRUE(a.quiet);
                   EXPECT_EQ(a.source_dir, "/src");
                 }},
        ToolCase{"updaterRepoAndSearch",
                 [] {
                   // Checks both levels: "--repo=" stands before the mode word and
                   // "--search-package=" after it, as the last word with nothing behind it.
                   update_packages::UpdaterArgs a = update_packages::parse_args(Words{"--repo=", "--ignore-errors", "list", "--search-package="});
                   EXPECT_EQ(a.repo, "");
                   EXPECT_TRUE(a.ignoreErrors);
                   EXPECT_EQ(a.mode, "list");
                   EXPECT_EQ(a.searchText, "");
                 }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zuvo::utils

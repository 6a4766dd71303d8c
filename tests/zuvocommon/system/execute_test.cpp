/*
 * Runs small real commands through execute() and checks the captured output, the exit codes it
 * accepts and the texts of its errors.
 */
#include "zuvocommon/system/execute.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"

using zuvo::common::ALLOW_ANY_EXIT_CODE;
using zuvo::common::execute;

namespace {
// Turns a thrown RuntimeError into its message so that failures compare like values; a run without
// an error gives a marker text instead.
std::string failureText(const std::vector<std::string>& cmd, std::optional<std::vector<int>> allowed = std::nullopt) {
  try {
    execute(cmd, allowed);
  } catch (const zuvo::RuntimeError& e) {
    return e.message();
  }
  return "<no error>";
}
}  // namespace

TEST(Execute, ReturnsTheFinishedProcess) {
  auto done = execute({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(done.returncode, 0);
  EXPECT_EQ(done.stdout_, "out\n");
  EXPECT_EQ(done.stderr_, "err\n");
}

TEST(Execute, RunsWithoutShell) {
  // A shell would expand $HOME and the star and end the command at the semicolon.
  EXPECT_EQ(execute({"echo", "$HOME;", "*"}).stdout_, "$HOME; *\n");
}

TEST(Execute, ExitCodeRules) {
  EXPECT_EQ(failureText({"sh", "-c", "echo out; echo err >&2; exit 3"}), "Command failed: 3 - err\nout\n");
  EXPECT_EQ(execute({"sh", "-c", "exit 3"}, std::vector<int>{3}).returncode, 3);
  // A given list replaces the default rule: 0 is not in {1}, so even a successful exit fails.
  EXPECT_EQ(failureText({"sh", "-c", "exit 0"}, std::vector<int>{1}), "Command failed: 0 - ");
  EXPECT_EQ(execute({"sh", "-c", "exit 9"}, std::vector<int>{ALLOW_ANY_EXIT_CODE}).returncode, 9);
}

TEST(Execute, MissingProgram) {
  EXPECT_EQ(failureText({"no-such-zuvo-program", "x"}), "Command 'no-such-zuvo-program' not found");
}

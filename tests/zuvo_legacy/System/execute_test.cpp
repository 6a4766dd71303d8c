/*
 * Pins down how execute runs commands, by starting real programs and comparing their output lines
 * or the exact failure text. Options select the shell, tolerated exit codes, stderr handling,
 * input, time-out and waiting; the last two tests cover the readable handle and the environment
 * built for child processes. Failure cases go through failureText, which turns the exception into
 * a string.
 */
#include "zuvo_legacy/System/execute.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "support/run_process.hpp"
#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvocommon/exceptions.hpp"

using zuvo::List;
using zuvo::Value;
using zuvo::legacy::execute;
using zuvo::legacy::ExecuteOptions;
using Lines = std::vector<std::string>;

namespace {

// The marker returned on success makes an expected failure that did not happen show up as a text
// mismatch. Other exception types pass through and fail the test.
std::string failureText(const Value& cmd, const ExecuteOptions& options = {}) {
  try {
    execute(cmd, options);
  } catch (const zuvo::RuntimeError& e) {
    return e.message();
  }
  return "<no error>";
}

ExecuteOptions ignoring(Value codes) {
  ExecuteOptions o;
  o.ignoreExitCode = std::move(codes);
  return o;
}

}  // namespace

TEST(LegacyExecute, OutputLines) {
  struct Case {
    std::string command;
    Lines lines;
  } cases[] = {
      {"printf 'a\\nb\\n'", {"a", "b", ""}},
      {"printf 'a\\r\\nb'", {"a\r", "b"}},
      {"true", {}},
      {"printf '\\377x'", {"\xEF\xBF\xBDx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(execute(c.command), c.lines) << c.command;
}

TEST(LegacyExecute, ExitCodes) {
  EXPECT_EQ(execute("echo hi; exit 1", ignoring(Value::list({1}))), Lines({"hi", ""}));
  EXPECT_EQ(failureText("echo hi; echo there; exit 2", ignoring(Value::list({1}))),
            "Command 'echo hi; echo there; exit 2' failed (2):\nhi\nthere\n");
  // A list tolerates just the codes it names, while true tolerates 77 without naming it.
  EXPECT_EQ(execute("exit 77", ignoring(Value(true))), Lines{});
  EXPECT_EQ(failureText("exit 1", ignoring(Value(false))), "Command 'exit 1' failed (1):\n");
  // The shell kills itself; death by a signal is reported as the negative signal number, here -9.
  EXPECT_EQ(failureText("kill -KILL $$"), "Command 'kill -KILL $$' failed (-9):\n");
}

TEST(LegacyExecute, ArgumentListWithoutShell) {
  ExecuteOptions o;
  o.shell = false;
  // Without a shell "a b" stays one argument and quotes are plain characters; printf repeats its
  // format for the second one.
  EXPECT_EQ(execute(Value::list({"printf", "%s|", "a b", "'\"x"}), o), Lines{"a b|'\"x|"});
  o.ignoreExitCode = List{};
  EXPECT_EQ(failureText(Value::list({"sh", "-c", "exit 4"}), o), "Command '['sh', '-c', 'exit 4']' failed (4):\n");
  EXPECT_EQ(failureText(Value::list({"no-such-zuvo-tool"}), o),
            "Command '['no-such-zuvo-tool']' failed:\n[Errno 2] No such file or directory: 'no-such-zuvo-tool'");
}

TEST(LegacyExecute, ListWithShellRunsTheFirstElementAsShellText) {
  // As with sh -c, the elements after the script become $0 and $1.
  EXPECT_EQ(execute(Value::list({"echo $0-$1", "zero", "one"})), Lines({"zero-one", ""}));
}

TEST(LegacyExecute, StandardErrorHandling) {
  EXPECT_EQ(execute("echo only-err >&2"), Lines({"only-err", ""}));
  ExecuteOptions o;
  o.captureStderr = false;
  EXPECT_EQ(execute("echo only-err >&2", o), Lines{});
  o.captureStderr = true;
  o.exitOnStderr = true;
  // The failure is raised for the text on stderr, so the message carries no exit code.
  EXPECT_EQ(failureText("echo bad >&2; sleep 30", o), "Command 'echo bad >&2; sleep 30' failed: bad\n");
}

TEST(LegacyExecute, TimeoutKillsAndReports) {
  ExecuteOptions o;
  o.timeout = 1;
  auto started = std::chrono::steady_clock::now();
  std::string text = failureText("sleep 600", o);
  // Ended by the time-out, long before the command's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The measured time varies, so only its whole second and the text around it are compared.
  EXPECT_TRUE(text.starts_with("Command 'sleep 600' timed out atfer 1.")) << text;
  EXPECT_TRUE(text.ends_with(" seconds")) << text;
}

TEST(LegacyExecute, StdinDataAndEnvironment) {
  ExecuteOptions o;
  o.stdin_data = "line1\nline2";
  o.env = {{"ZUVO_TEST_VAR", "v a l"}};
  // The input has no final newline, so the echoed variable continues the line "line2".
  EXPECT_EQ(execute("cat; echo \"$ZUVO_TEST_VAR\"", o), Lines({"line1", "line2v a l", ""}));
}

TEST(LegacyExecute, NowaitReturnsAtOnce) {
  zuvo::test::TempDir dir;
  ExecuteOptions o;
  o.nowait = false;
  o.waitForEnding = false;  // overrides nowait
  // The command writes "f" only after the test has made "go" (or after ten
  // seconds): a call that waited for it would find "f" already there.
  const std::string go = dir / "go", f = dir / "f";
  EXPECT_EQ(execute("for i in $(seq 200); do [ -e " + go + " ] && break; sleep 0.05; done; echo done > " + f, o),
            Lines{});
  EXPECT_FALSE(std::filesystem::exists(f));
  zuvo::test::writeFile(go, "");
  std::string content;
  // Polls for up to about ten seconds, and for content rather than existence, since the shell
  // creates the file before echo writes to it.
  for (int i = 0; i < 1000 && content.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(f);
    std::getline(in, content);
  }
  EXPECT_EQ(content, "done");
}

TEST(LegacyExecute, HandleGivesTheWholeOutput) {
  auto process = zuvo::legacy::executeGetHandle("echo out; echo err >&2");
  std::string out;
  char buffer[256];
  // Both streams arrive through this one descriptor; the loop ends when read returns 0 at the end
  // of output.
  for (ssize_t n; (n = read(process.stdoutFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_EQ(out, "out\nerr\n");
}

TEST(LegacyExecute, SubprocessEnvironmentAddsSbin) {
  auto env = zuvo::legacy::get_subprocess_environment(
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/sbin"}}, true, true);
  // Only missing directories are appended: /sbin is already there and is not repeated.
  EXPECT_EQ(env["PATH"], "/usr/bin:/sbin:/usr/local/sbin:/usr/sbin");
  EXPECT_EQ(env["LC_ALL"], "C");
  // A missing or empty PATH must not leave a leading colon, which would put the current directory
  // on the search path.
  for (const auto& given : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"PATH", ""}}}) {
    EXPECT_EQ(zuvo::legacy::get_subprocess_environment(given, false, true)["PATH"], "/usr/local/sbin:/usr/sbin:/sbin");
  }
}

/*
 * Checks the Windows layer's export list, its command execution, its command lookup and its
 * process functions. The execution tests start real children through the host's shell, because
 * time-outs, full pipes and process trees cannot be shown on a fake. The process tests instead use
 * a fixture that installs an in-memory platform, which they fill with state and then inspect for
 * recorded calls. The remembered command paths, the interrupt flag and the system name outlive a
 * single test, so a test that touches one of them also resets it.
 */
#include "zuvo_legacy/System/windows_layer.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "support/run_process.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/system/process_state.hpp"

namespace W = zuvo::legacy::Windows;
using zuvo::IOError;
using zuvo::List;
using zuvo::Value;
namespace fs = std::filesystem;

namespace {

// The fake platform installed for the test's lifetime.
class WindowsFake : public ::testing::Test {
 protected:
  // Installing in the constructor means the platform is in place before the first line of a test.
  // Tests declared with plain TEST do not get it.
  WindowsFake() : fake(std::make_shared<zuvo::test::FakeWindowsPlatform>()) {
    zuvo::legacy::windows::setPlatformForTests(fake);
  }
  ~WindowsFake() override { zuvo::legacy::windows::setPlatformForTests(nullptr); }
  std::shared_ptr<zuvo::test::FakeWindowsPlatform> fake;
};

// Shortens the tests that differ only in which exit codes they accept; all other options keep
// their defaults.
W::ExecuteOptions ignoring(Value ignore) {
  W::ExecuteOptions options;
  options.ignoreExitCode = std::move(ignore);
  return options;
}

}  // namespace

TEST(WindowsLayer, SelectedThroughTheFacadeOffersTheExportListInOrder) {
  // The layer has to be registered before the facade is asked for it. The system name is reset
  // before the first check, because a failed ASSERT leaves the function and would let the forced
  // name leak into other tests.
  W::registerLayer();
  zuvo::legacy::setSystemNameForTests("Windows");
  const auto exports = zuvo::legacy::systemLayer().exports;
  zuvo::legacy::setSystemNameForTests(std::nullopt);
  // An ASSERT, not an EXPECT, as the list is indexed at 52 below.
  ASSERT_EQ(exports.size(), 72u);
  EXPECT_EQ(exports.front(), "HKEY_CURRENT_USER");
  EXPECT_EQ(exports[52], "which");
  EXPECT_EQ(exports.back(), "get_available_drive_letter");
  EXPECT_EQ(exports, W::exports());
}

TEST(WindowsLayer, NamesOutsideTheListFailNamingThemselves) {
  EXPECT_NO_THROW(W::requireImplemented("execute"));
  try {
    // The message must carry the requested name, so that a caller can see which function is
    // missing.
    W::requireImplemented("runCommandInSession2");
    FAIL();
  } catch (const zuvo::NotImplementedError& e) {
    EXPECT_EQ(std::string(e.what()), "runCommandInSession2 not implemented");
  }
  EXPECT_FALSE(W::isImplemented("notAnExport"));
}

// ---- execute with real children ----

TEST(WindowsExecute, OutputIsCodePage850WithoutCarriageReturnsOrALastEmptyLine) {
  W::ExecuteOptions options;
  options.encoding = Value("utf-8");  // not used
  // Octal 202 is the byte 0x82, which is é in code page 850 but not valid UTF-8 on its own.
  // Getting "café" therefore shows that the encoding option had no effect. The final line break
  // ends the second line and does not open an empty third one.
  const auto lines = W::execute(Value("printf 'caf\\202\\r\\nsecond\\r\\n'"), options);
  EXPECT_EQ(lines, (std::vector<std::string>{"café", "second"}));
}

TEST(WindowsExecute, ExitCodeRules) {
  // A list accepts just the codes in it, while true, as in the next call, accepts a failing code
  // without naming it. The output is returned in both cases.
  EXPECT_EQ(W::execute(Value("echo out; exit 3"), ignoring(Value(List{Value(3)}))),
            std::vector<std::string>{"out"});
  EXPECT_EQ(W::execute(Value("echo out; exit 3"), ignoring(Value(true))), std::vector<std::string>{"out"});
  try {
    // The list holds 1 but the command ends with 3. The error carries the exit code as its number
    // and the output in its message, so nothing the command printed is lost.
    W::execute(Value("echo out; echo two; exit 3"), ignoring(Value(List{Value(1)})));
    FAIL();
  } catch (const IOError& e) {
    EXPECT_EQ(e.errnum(), 3);
    EXPECT_NE(std::string(e.what()).find("Command 'echo out; echo two; exit 3' failed (3):\nout\ntwo"),
              std::string::npos)
        << e.what();
  }
}

TEST(WindowsExecute, ArgumentVectorWithoutShell) {
  W::ExecuteOptions options;
  options.shell = Value(false);
  // The vector reaches the program directly, so "a b" stays one argument. The -n leaves out the
  // line break, and the unfinished last line is still returned.
  EXPECT_EQ(W::execute(Value(List{Value("/bin/echo"), Value("-n"), Value("a b")}), options),
            std::vector<std::string>{"a b"});
}

TEST(WindowsExecute, ArgumentVectorThroughTheShellKeepsItsArguments) {
  // The platform joins the vector with its interpreter's quoting.
  EXPECT_EQ(W::execute(Value(List{Value("printf"), Value("%s|"), Value("a b"), Value("it's"), Value("$HOME")})),
            std::vector<std::string>{"a b|it's|$HOME|"});
}

TEST(WindowsExecute, ExitOnStderrFailsEvenAtExitZero) {
  W::ExecuteOptions options;
  options.exitOnStderr = Value(true);
  try {
    // The short sleep keeps the child alive after it wrote to stderr. Its exit code is 0, so the
    // error raised has the number 0.
    W::execute(Value("echo bad >&2; sleep 0.2; exit 0"), options);
    FAIL();
  } catch (const IOError& e) {
    EXPECT_EQ(e.errnum(), 0);
    EXPECT_NE(std::string(e.what()).find("failed: bad"), std::string::npos) << e.what();
  }
}

TEST(WindowsExecute, TimeoutEndsTheChildAndItsGrandchild) {
  zuvo::test::TempDir dir;
  const std::string ids = dir / "grandchild";
  W::ExecuteOptions options;
  options.timeout = Value(2);
  const auto began = std::chrono::steady_clock::now();
  try {
    // The inner shell receives the file path as $0, writes its own process id there and then
    // becomes the sleep through exec, so the id stays valid. The outer sleep keeps the command
    // running until the time-out.
    W::execute(Value("sh -c 'echo $$ >\"$0\"; exec sleep 600' '" + ids + "' & sleep 600"), options);
    FAIL();
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out atfer 2 seconds"), std::string::npos) << e.what();
  }
  // Ended by the time-out, long before the command's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(300));
  const std::string text = zuvo::test::readFile(ids);
  ASSERT_FALSE(text.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(text));
  // Gone (or only waiting to be reaped by whoever adopted it).
  bool gone = false;
  // Waits up to 400 * 50 ms = 20 seconds, since the end of a process is not visible at once.
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = zuvo::test::processEnded(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the grandchild " << grandchild << " is left running";
  // Runs only when the check failed, so that a broken time-out does not leave a ten-minute sleep
  // behind.
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(WindowsExecute, ChildFillingItsErrorPipeFinishes) {
  // 300000 bytes are more than a pipe usually holds. If stderr were not read while the child runs,
  // the child would block and never reach its echo.
  const auto lines = W::execute(Value("head -c 300000 /dev/zero | tr '\\0' x >&2; echo done"));
  // The lines are joined because only the amount of output counts here, not how it was split or
  // ordered.
  std::string all;
  for (const auto& line : lines) all += line;
  EXPECT_EQ(std::count(all.begin(), all.end(), 'x'), 300000);
  EXPECT_NE(all.find("done"), std::string::npos);
}

TEST(WindowsExecute, ChildReadingItsInputToTheEnd) {
  W::ExecuteOptions options;
  // cat ends only at the end of its input, so the pipe must be closed after the last byte. The
  // time-out turns a forgotten close into a failure instead of a hang.
  options.stdin_data = "one\ntwo\n";
  options.timeout = Value(10);
  EXPECT_EQ(W::execute(Value("cat"), options), (std::vector<std::string>{"one", "two"}));
}

TEST(WindowsExecute, LargeInputThroughAFilterIsWrittenWhileItsOutputIsRead) {
  std::string input;
  // About 1 MiB, far more than the pipes hold. Writing everything before reading would block both
  // sides: cat waits for room in its output and the writer waits for cat.
  for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  W::ExecuteOptions options;
  options.stdin_data = input;
  options.timeout = Value(600);  // only a guard against a hang
  std::string output;
  // Each line gets its line break back. The input ends with one, so the two texts match exactly.
  for (const auto& line : W::execute(Value("cat"), options)) output += line + "\n";
  EXPECT_EQ(output, input);
}

TEST(WindowsExecute, TimeOutHoldsWhileTheInputIsStillWritten) {
  W::ExecuteOptions options;
  options.stdin_data = std::string(1u << 20, 'x');
  options.timeout = Value(1);
  try {
    // sleep never reads, so the writer is stuck once the pipe is full. The time limit must cover
    // the writing too, not only the wait afterwards.
    W::execute(Value("exec sleep 600"), options);
    FAIL();
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out atfer"), std::string::npos) << e.what();
  }
}

TEST(WindowsExecute, InterruptEndsTheWaitTheChildAndItsGrandchild) {
  zuvo::test::TempDir dir;
  const std::string started = dir / "started";
  // Cleared before the start so that an interrupt left from elsewhere cannot end the call early,
  // and cleared again afterwards for the tests that follow.
  zuvo::clearInterrupt();
  std::thread interrupter([&] {
    // Once the grandchild's id is written, the child waits in its sleep.
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zuvo::noteInterrupt();
  });
  const auto began = std::chrono::steady_clock::now();
  // The id is written under another name and then moved, so once the file exists its content is
  // complete. The interrupting thread can therefore use its existence as the signal.
  EXPECT_THROW(W::execute(Value("sleep 30 & echo $! > '" + started + ".new'; mv '" + started + ".new' '" + started +
                                "'; sleep 30")),
               zuvo::Interrupted);
  interrupter.join();
  zuvo::clearInterrupt();
  // Less than the 30 seconds of either sleep, so the call cannot have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  const pid_t grandchild = std::stoi(zuvo::test::readFile(started));
  bool gone = false;
  for (int i = 0; i < 2000 && !(gone = zuvo::test::processEnded(grandchild)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone);
}

TEST(WindowsExecute, CallerGivingOneNameInTwoLetterCasesIsRefusedNamingBoth) {
  W::ExecuteOptions options;
  // Windows ignores case in variable names, so one of the two values would be lost. The call is
  // refused, and the error names both spellings.
  options.env = {{"ZUVO_TWICE", "1"}, {"zuvo_twice", "2"}};
  try {
    W::execute(Value("true"), options);
    FAIL();
  } catch (const zuvo::ValueError& e) {
    EXPECT_EQ(e.message(), "Cannot pass environment variables 'ZUVO_TWICE' and 'zuvo_twice': Windows sees one variable");
  }
}

TEST(WindowsExecute, StartFailureIsAnInputOutputError) {
  W::ExecuteOptions options;
  options.shell = Value(false);
  try {
    W::execute(Value(List{Value("/nonexistent/program")}), options);
    FAIL();
  } catch (const IOError& e) {
    // The program never started, so the error has the system's number, and the message shows no
    // exit code in brackets.
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("Command '['/nonexistent/program']' failed:\n"), std::string::npos)
        << e.what();
  }
}

TEST(WindowsExecute, GetHandleReturnsTheOutputStream) {
  auto child = W::executeGetHandle(Value("echo handle"));
  // Releasing hands the descriptor to the caller, who then has to close it, as is done after the
  // loop.
  const int fd = child->releaseStdout();
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(out, "handle\n");
}

TEST(WindowsWhich, RemembersFoundPathsAndNotFailures) {
  zuvo::test::TempDir dir;
  const char* old = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may become invalid when PATH is changed.
  const std::string saved = old ? old : "";
  setenv("PATH", dir.path().c_str(), 1);
  W::clearWhichCacheForTests();
  // This failure must not be remembered, or the lookup after the file is created would fail as
  // well.
  EXPECT_THROW(W::which("tool"), zuvo::legacy::CommandNotFoundException);
  zuvo::test::writeFile(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms::owner_all);
  EXPECT_EQ(W::which("tool"), dir / "tool");
  fs::remove(dir / "tool");
  // The file is gone, so the answer can only come from the remembered paths. They are cleared at
  // the end, so that later tests do not get this path.
  EXPECT_EQ(W::which("tool"), dir / "tool");  // remembered
  setenv("PATH", saved.c_str(), 1);
  W::clearWhichCacheForTests();
}

// ---- processes on the fake ----

TEST_F(WindowsFake, GetPidsIgnoresCaseAndFiltersBySession) {
  fake->processes = std::vector<zuvo::legacy::windows::ProcessEntry>{
      {4, "System"}, {100, "Notepad.EXE"}, {200, "notepad.exe"}, {300, "calc.exe"}};
  // Maps process ids to sessions: 100 and 200 share a name apart from letter case but differ in
  // session. The session may be given as a number or as text, and getPid turns "not found" into 0.
  fake->sessions = {{100, 1}, {200, 2}, {300, 1}};
  EXPECT_EQ(W::getPids(Value("NOTEPAD.exe")), (std::vector<std::uint32_t>{100, 200}));
  EXPECT_EQ(W::getPids(Value("notepad.exe"), Value(2)), std::vector<std::uint32_t>{200});
  EXPECT_EQ(W::getPids(Value("notepad.exe"), Value("1")), std::vector<std::uint32_t>{100});
  EXPECT_EQ(W::getPid(Value("absent.exe")), 0u);
  EXPECT_EQ(W::getPid(Value("notepad.exe"), Value(2)), 200u);
}

TEST_F(WindowsFake, FailedSnapshotGivesNothing) {
  // No process list at all stands for a failed snapshot. The result is then absent, which callers
  // can tell from an empty list; getPid gives 0 in both cases.
  fake->processes.reset();
  EXPECT_FALSE(W::getPids(Value("x.exe")).has_value());
  EXPECT_FALSE(W::getProcessName(Value(4)).has_value());
  EXPECT_EQ(W::getPid(Value("x.exe")), 0u);
}

TEST_F(WindowsFake, ProcessNamesAreCodePage1252) {
  // The byte 0xE9 is é in code page 1252, and the name comes back as UTF-8. An unknown id, as in
  // the last check, gives an empty name and not an absent one.
  fake->processes = std::vector<zuvo::legacy::windows::ProcessEntry>{{7, "R\xe9sum\xe9.exe"}};
  EXPECT_EQ(W::getProcessName(Value("7")), "Résumé.exe");
  EXPECT_EQ(W::getProcessName(Value(8)), "");
}

TEST_F(WindowsFake, WindowsOfAProcessAreClosedInOrder) {
  // Pairs of window handle and process id: 11 and 13 belong to process 5, and 12 must stay open.
  fake->windows = {{11, 5}, {12, 6}, {13, 5}};
  EXPECT_EQ(W::getProcessWindowHandles(Value(5)), (std::vector<W::Handle>{11, 13}));
  W::closeProcessWindows(Value(5));
  EXPECT_EQ(fake->closed, (std::vector<W::Handle>{11, 13}));
}

TEST_F(WindowsFake, TerminateProcess) {
  fake->processes = std::vector<zuvo::legacy::windows::ProcessEntry>{{9, "a.exe"}};
  try {
    W::terminateProcess();
    FAIL();
  } catch (const zuvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Neither process handle not process id given");
  }
  W::terminateProcess(std::nullopt, Value("9"));
  W::terminateProcess(W::Handle{0x77});
  // For process id 9 the fake hands out the handle 0x1009, while a handle given directly is used
  // as it is. Both end with exit code 0.
  EXPECT_EQ(fake->terminated, (std::vector<std::pair<W::Handle, unsigned>>{{0x1009, 0}, {0x77, 0}}));
  // Process 10 is not in the list, so the platform's error reaches the caller.
  EXPECT_THROW(W::terminateProcess(std::nullopt, Value(10)), zuvo::OSError);
}

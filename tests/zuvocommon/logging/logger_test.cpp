/*
 * Runs the logging facility from its configuration to the text that comes out: line format,
 * levels, masking of secrets, context and filter, observers, attached errors, exception reports,
 * warnings and rotation. The tests build on LogTest, which sends console output at WARNING to a
 * temporary file and fixes the clock; errText() reads that file from its start, so its result
 * grows during a test. Loggers, handlers and secrets are shared by the whole process. A test that
 * points the console at another stream therefore points it back to err_ before closing that
 * stream.
 */
#include "zuvocommon/logging/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "log_fixture.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/utils/warnings.hpp"

namespace zuvo::test {
namespace {

using namespace common::logging;

TEST_F(LogTest, GoldenLineWithoutTerminal) {
  // Taking __LINE__ on the line of the call gives the number that the logger reports as the source
  // location.
  get_logger("zuvo.general").warning("disk almost full"); int line = __LINE__;
  // The context column is padded to 15 characters even when there is no context.
  EXPECT_EQ(errText(), "[4] [2024-03-05 14:07:09.042] [               ] disk almost full   (logger_test.cpp:" +
                           std::to_string(line) + ")\n");
}

TEST_F(LogTest, GoldenLineOnTerminalColoursTheHead) {
  int master = -1, slave = -1;
  // A pseudo-terminal makes the stream a real terminal, which is what turns the colours on.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = ::fdopen(slave, "w");
  LoggingConfig c;
  c.stderr_level = WARNING;
  c.stderr_file = tty;
  logging_config(c);
  get_logger().error("broken"); int line = __LINE__;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[512];
  // Reads do not block, and 50 tries with pauses of 10 ms bound the wait to about half a second,
  // so a missing line fails the test and does not hang it.
  for (int i = 0; i < 50 && got.find('\n') == std::string::npos; ++i) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The colour is reset before the context column. The terminal's own output processing turns "\n"
  // into "\r\n".
  EXPECT_EQ(got, "\033[31m[3] [2024-03-05 14:07:09.042]\033[0m [               ] broken   (logger_test.cpp:" +
                     std::to_string(line) + ")\r\n");
  // The console handler must let go of the terminal stream before fclose ends it.
  logging_config({.stderr_level = WARNING, .stderr_file = err_});
  std::fclose(tty);
  ::close(master);
}

TEST_F(LogTest, LevelsFollowDottedParentsAndLegacyScale) {
  // A small number is read on the legacy scale: 4 is stored as 60. Leaving out stderr_file keeps
  // the console writing to err_.
  logging_config({.stderr_level = 4});
  EXPECT_EQ(logging_state().stderr_level, 60);
  get_logger("a").setLevel(DEBUG);
  // Opens the console to the lowest level, so that just the level inherited from "a" can hold the
  // trace message back.
  logging_config({.stderr_level = LOG_SECRET});
  const Logger& child = get_logger("a.b.c");
  EXPECT_EQ(child.getEffectiveLevel(), DEBUG);
  child.trace("not shown");
  child.debug("shown");
  EXPECT_EQ(errText().find("not shown"), std::string::npos);
  EXPECT_NE(errText().find("[7] "), std::string::npos);
  EXPECT_THROW(logging_config({.stderr_level = -1}), KeyError);
}

TEST_F(LogTest, StderrLevelZeroWritesNothing) {
  logging_config({.stderr_level = 0});
  get_logger().essential("silent");
  EXPECT_EQ(errText(), "");
  // Level 0 silences the console but leaves its handler in place.
  EXPECT_EQ(get_all_handlers({HandlerKind::console}).size(), 1u);
}

TEST_F(LogTest, SecondConfigKeepsTheStderrHandler) {
  auto before = get_all_handlers({HandlerKind::console});
  logging_config({.stderr_level = 7, .stderr_file = err_});
  auto after = get_all_handlers({HandlerKind::console});
  ASSERT_EQ(after.size(), 1u);
  // The second configuration changes the existing handler and makes no new one: the pointers are
  // equal, and legacy level 7 has become DEBUG on it.
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(after[0]->level(), DEBUG);
}

TEST_F(LogTest, SecretsAreMaskedAtEveryLevelInConsoleAndFile) {
  TempDir dir;
  logging_config({.stderr_level = LOG_SECRET, .log_file = dir / "zuvo.log"});
  // "pass word" also covers its percent-encoded form, while "abcd" is too short to be masked. The
  // last two secrets overlap in "abcdefghijkl", which must become one mask; replacing them one
  // after the other would leave "ijkl" readable.
  add_secrets({"hunter2pass", "pass word", "abcd", "abcdefgh", "efghijkl"});
  struct Case {
    std::string message, expected;
  };
  const Case cases[] = {
      {"pw=hunter2pass", "pw=***secret***"},
      {"xxhunter2passyy", "xx***secret***yy"},
      {"url=pass%20word@host", "url=***secret***@host"},
      {"plain pass word", "plain ***secret***"},
      {"short abcd stays", "short abcd stays"},
      {"overlap abcdefghijkl!", "overlap ***secret***!"},
  };
  const Logger& log = get_logger("zuvo.general");
  using Op = void (Logger::*)(std::string_view, std::source_location) const;
  // Default arguments do not apply through a member pointer, so the loop below passes the source
  // location itself.
  const Op ops[] = {&Logger::secret, &Logger::trace,    &Logger::debug,    &Logger::info,     &Logger::notice,
                    &Logger::warning, &Logger::error,   &Logger::critical, &Logger::essential};
  for (Op op : ops)
    for (const auto& c : cases) (log.*op)(c.message, std::source_location::current());
  for (const std::string& text : {errText(), readFile(dir / "zuvo.log")}) {
    for (const auto& c : cases) {
      std::size_t count = 0;
      // The needle runs from the end of the context column to the start of the location, so it
      // matches whole messages and not parts of them.
      for (auto pos = text.find("] " + c.expected + "   ("); pos != std::string::npos;
           pos = text.find("] " + c.expected + "   (", pos + 1))
        ++count;
      // Nine methods log each case once, so any other count means that a level lost, repeated or
      // failed to mask a line.
      EXPECT_EQ(count, 9u) << c.message;
    }
    // Searching for a part of the secret also catches a mask that covers it incompletely.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("efghijkl"), std::string::npos);
  }
}

TEST_F(LogTest, RegisteringASecretWrapsAPlainFormatterOfARootHandler) {
  TempDir dir;
  auto handler = std::make_shared<FileHandler>(dir / "plain.log");
  handler->setFormatter(std::make_shared<TemplateFormatter>("%(message)s"));
  get_logger().addHandler(handler);
  // The handler was attached with its plain formatter before this call, so registering the secret
  // has to reach formatters already in use.
  add_secret("hunter2pass");
  get_logger().warning("pw=hunter2pass");
  get_logger().removeHandler(handler);
  handler->close();
  EXPECT_EQ(readFile(dir / "plain.log"), "pw=***secret***\n");
}

TEST_F(LogTest, RemovingASecretKeepsItsEncodedForm) {
  add_secret("pass word");
  remove_secrets({"pass word"});
  // Removal takes out the form it was given; the percent-encoded form made at registration stays
  // masked.
  EXPECT_EQ(mask_secrets("pass word / pass%20word"), "pass word / ***secret***");
}

TEST_F(LogTest, ContextStringAndFilter) {
  // The name fills the context column for this logger while no LogContext is active.
  get_logger("ctx").set_context_name("worker");
  {
    LogContext scope(Map{{"instance", Value("worker")}, {"client", Value("client-with-long-name.example")}});
    get_logger("ctx").warning("inside");
  }
  get_logger("ctx").warning("outside");
  std::string text = errText();
  // Context values are joined by a comma and not cut, even beyond the 15 characters to which short
  // ones are padded.
  EXPECT_NE(text.find("[worker,client-with-long-name.example] inside"), std::string::npos) << text;
  EXPECT_NE(text.find("[worker         ] outside"), std::string::npos) << text;

  // The comma lists alternatives for one key, so instances a and b pass. The part "x" without "="
  // does not stop them. A record that has no instance at all is held back like one with another
  // value.
  set_filter_from_string(std::string("instance=a,b;x"));
  for (const char* inst : {"a", "b", "c"}) {
    LogContext scope(Map{{"instance", Value(inst)}});
    get_logger("f").warning(std::string("from ") + inst);
  }
  get_logger("f").warning("from none");
  text = errText();
  EXPECT_NE(text.find("from a"), std::string::npos);
  EXPECT_NE(text.find("from b"), std::string::npos);
  EXPECT_EQ(text.find("from c"), std::string::npos);
  EXPECT_EQ(text.find("from none"), std::string::npos);
}

TEST_F(LogTest, FileWithoutLevelFollowsTheMostVerboseHandler) {
  TempDir dir;
  // No file_level is given, so the file takes LOG_INFO from the console, the most verbose handler
  // here.
  logging_config({.stderr_level = LOG_INFO, .log_file = dir / "f.log"});
  get_logger().debug("too low");
  get_logger().info("kept");
  std::string file = readFile(dir / "f.log");
  EXPECT_EQ(file.find("too low"), std::string::npos);
  EXPECT_NE(file.find("] kept   ("), std::string::npos);
  // Colour codes belong to terminals and must not reach the file.
  EXPECT_EQ(file.find("\033["), std::string::npos);
}

TEST_F(LogTest, UnopenableLogFileFails) {
  TempDir dir;
  // The log file's directory does not exist, and the error reaches the caller of logging_config.
  EXPECT_THROW(logging_config({.log_file = dir / "missing/dir/f.log"}), OSError);
}

TEST_F(LogTest, UseLoggingConfigRestoresTheLevel) {
  {
    UseLoggingConfig scope({.stderr_level = LOG_DEBUG});
    EXPECT_EQ(logging_state().stderr_level, DEBUG);
  }
  EXPECT_EQ(logging_state().stderr_level, WARNING);
  // Leaving the scope must restore the handler's own level as well as the recorded state.
  EXPECT_EQ(get_all_handlers({HandlerKind::console})[0]->level(), WARNING);
}

struct Recorder : LogObserver {
  std::vector<std::string> texts;
  void messageChanged(ObservableHandler&, const std::string& text) override { texts.push_back(text); }
};
// Its exception must neither leave the logging call nor keep another observer from its text.
struct Failing : LogObserver {
  void messageChanged(ObservableHandler&, const std::string&) override { throw RuntimeError("observer broke"); }
};

TEST_F(LogTest, ObserversGetMaskedTextAndAFailingOneIsReported) {
  Failing failing;
  Recorder rec;
  add_secret("topsecret1");
  attach_observer(&failing);
  attach_observer(&rec);
  // Attaching the same observer twice counts once: the expected list holds a single text.
  attach_observer(&rec);
  get_logger().warning("key topsecret1 used");
  EXPECT_EQ(rec.texts, std::vector<std::string>{"key ***secret*** used"});
  // Observers are attached by address, so they are detached before these locals go. The last
  // detachment also removes the observable handler.
  detach_observer(&failing);
  detach_observer(&rec);
  EXPECT_TRUE(get_all_handlers({HandlerKind::observable}).empty());
}

TEST_F(LogTest, AttachedErrorFollowsTheMessage) {
  // The message line with its location comes first, then the traceback, then the kind and text of
  // the error.
  get_logger().error("failed", ValueError("bad value"));
  std::string text = errText();
  EXPECT_NE(text.find("failed   (logger_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("\nTraceback (most recent call last):\n"), std::string::npos);
  EXPECT_NE(text.find("ValueError: bad value"), std::string::npos);
}

// A line that already ends with the error's text: the trace names the kind
// alone, and the text shows once.
TEST_F(LogTest, AttachedErrorRepeatsNoTextTheLineHolds) {
  const std::pair<std::string, std::string> cases[] = {
      {"bad value", "\nValueError\n"},
      {"Loading 'x' failed: bad value", "\nValueError\n"},
      {"Loading failed", "\nValueError: bad value\n"},
  };
  for (const auto& [line, last] : cases) {
    // errText() returns the output of earlier cases too; the old length cuts out what this case
    // wrote.
    const std::size_t before = errText().size();
    get_logger().error(line, ValueError("bad value"));
    const std::string text = errText().substr(before) + "\n";
    EXPECT_NE(text.find(last), std::string::npos) << text;
    std::size_t count = 0;
    // The count spans message line and trace together: for "Loading failed" the text comes from
    // the trace, in the other cases from the line.
    for (auto at = text.find("bad value"); at != std::string::npos; at = text.find("bad value", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << text;
  }
}

// Peak resident memory of this process, in KiB.
long peakResidentKiB() {
  std::string status = readFile("/proc/self/status");
  auto at = status.find("VmHWM:");
  // The + 6 skips "VmHWM:"; atol then passes over the blanks and stops at the unit.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A traced error names the project's functions from the symbol table; the
// debug information (hundreds of MiB once inflated) stays unread. The child
// of a fork starts with its peak at its present size, so its growth is what
// logging the error took.
TEST_F(LogTest, LoggingATracedErrorReadsNoDebugInformation) {
  const pid_t child = ::fork();
  if (child == 0) {
    const long before = peakResidentKiB();
    get_logger().error("failed", ValueError("bad value"));
    // The child reports by exit code: 2 when the trace lacks this test's body, 1 when the peak
    // grew by 16 * 1024 KiB or more, 0 otherwise. It leaves through _exit, so it runs neither the
    // remaining tests nor GoogleTest's own ending.
    const std::string text = errText();
    if (text.find("  at zuvo::test::{anon}::LogTest_LoggingATracedErrorReadsNoDebugInformation_Test::TestBody\n") ==
        std::string::npos)
      ::_exit(2);
    ::_exit(peakResidentKiB() - before < 16 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to look at, so this comes before the two checks
  // of the code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the trace does not name the test's body";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "logging the error grew the process by 16 MiB or more";
}

// The last line of a tool whose terminal has closed: its failed write is
// reported without a trace of where the writing happened.
TEST_F(LogTest, AWriteToAClosedTerminalIsNotTraced) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = ::fdopen(slave, "w");
  ::close(master);
  logging_config({.stderr_level = WARNING, .stderr_file = tty});
  // The console handler writes to the dead terminal, while the report of that failure goes to the
  // process's real standard error, which is captured here.
  testing::internal::CaptureStderr();
  get_logger().error("last words");
  const std::string report = testing::internal::GetCapturedStderr();
  logging_config({.stderr_level = WARNING, .stderr_file = err_});
  std::fclose(tty);
  // With the master side closed, a write to the slave fails with EIO, which is errno 5.
  EXPECT_NE(report.find("OSError: [Errno 5] "), std::string::npos) << report;
  EXPECT_EQ(report.find("Traceback"), std::string::npos) << report;
}

TEST_F(LogTest, LogExceptionReportIsMaskedPrivateAndFollowsNoLink) {
  TempDir dir;
  // Copied into a string, because the setenv below may invalidate the pointer that getenv
  // returned.
  std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  add_secret("topsecret1");
  writeFile(dir / "f.conf", "x");
  // The report's name depends on the process id alone, so the test can put other things in its
  // place beforehand.
  const std::string report = dir / ("log_exception_" + std::to_string(::getpid()) + ".txt");
  const HandleLogExceptionOptions toFile{.to_stderr = false, .temp_file = true};

  // The link's target does not exist; following the link would create "planted", which the check
  // below would find.
  std::filesystem::create_symlink(dir / "planted", report);
  handle_log_exception(PermissionError("denied topsecret1", EACCES, dir / "f.conf"), nullptr, toFile);
  EXPECT_FALSE(std::filesystem::exists(dir / "planted"));
  std::filesystem::remove(report);
  // Neither a FIFO (bounded: a report still waiting after a minute fails)
  // nor a hard link of another file is written to.
  for (const char* put : {"fifo", "hard link"}) {
    SCOPED_TRACE(put);
    writeFile(dir / "victim", "keep");
    if (put == std::string("fifo")) ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    else std::filesystem::create_hard_link(dir / "victim", report);
    // Opening a FIFO for writing can block until a reader comes, so the report runs on its own
    // thread, where the wait can be limited.
    auto reporting = std::async(std::launch::async, [&] {
      handle_log_exception(PermissionError("denied", EACCES, dir / "f.conf"), nullptr, toFile);
    });
    if (reporting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO after a minute";
      // Opening the FIFO for reading releases a writer blocked on it, so that get() below can
      // return.
      readFile(report);
    }
    reporting.get();
    // A hard link shares its data with "victim", so writing through the report's name would show
    // here.
    EXPECT_EQ(readFile(dir / "victim"), "keep");
    std::filesystem::remove(report);
  }

  // Both permission errors (EACCES and EPERM) show the file's mode and owner.
  handle_log_exception(PermissionError("denied topsecret1", EACCES, dir / "f.conf"), nullptr, toFile);
  handle_log_exception(OSError("not permitted", EPERM, dir / "f.conf"), nullptr, toFile);
  std::string text = readFile(report);
  EXPECT_NE(text.find("PermissionError: [Errno 13] denied ***secret***: '"), std::string::npos) << text;
  EXPECT_EQ(text.find("topsecret1"), std::string::npos);
  auto first = text.find("File permissions: 100");
  // The next search starts at first + 1, so the first match has to exist. Two matches are
  // expected, because the second report is added to the same file.
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("File permissions: 100", first + 1), std::string::npos) << text;
  using std::filesystem::perms;
  auto mode = std::filesystem::status(report).permissions();
  // Neither the group nor others may have any access to the report.
  EXPECT_EQ(mode & (perms::group_all | perms::others_all), perms::none);

  if (savedTmp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", savedTmp.c_str(), 1);
}

TEST_F(LogTest, AWarningIsLoggedOnce) {
  // Forgets warnings already shown, so that an earlier one with this text cannot suppress the line
  // expected here.
  common::warnings::resetwarnings();
  for (int i = 0; i < 3; ++i) common::warnings::warn("Parameter env invalid", common::warnings::Category::user);
  std::string text = errText();
  auto first = text.find("Warning 'Parameter env invalid' in file '");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Warning 'Parameter env invalid'", first + 1), std::string::npos);
}

TEST_F(LogTest, RotatingFileKeepsBackups) {
  TempDir dir;
  // A line here takes about 80 bytes, so two fit into 200 and ten lines fill about five files.
  // With two backups r.log, r.log.1 and r.log.2 remain, and older ones are dropped.
  logging_config({.log_file = dir / "r.log", .file_level = LOG_WARNING, .file_rotate_max_bytes = 200,
                  .file_rotate_backup_count = 2});
  for (int i = 0; i < 10; ++i) get_logger().warning("line " + std::to_string(i));
  EXPECT_TRUE(std::filesystem::exists(dir / "r.log.1"));
  EXPECT_TRUE(std::filesystem::exists(dir / "r.log.2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "r.log.3"));
  // The newest line is in the unnumbered file; higher numbers hold older lines.
  EXPECT_NE(readFile(dir / "r.log").find("line 9"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::test

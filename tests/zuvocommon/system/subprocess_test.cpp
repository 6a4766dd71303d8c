/*
 * Runs real child processes, mostly small shell commands, to check how output, input, time-outs,
 * exit codes, environment and descriptors are handled. Most tests call run() with the options from
 * limited(), while others start a process and read its pipe themselves. Where a process other than
 * the direct child matters, it writes its id to a file that waitForFile() polls. The last test
 * uses a scripted child instead, to see the exact waits that a Process asks of its platform.
 */
#include "zuvocommon/system/subprocess.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace sp = zuvo::common::subprocess;
using zuvo::test::processEnded;
using zuvo::test::readFile;
using zuvo::test::TempDir;

namespace {

// The limit turns a hang into a TimeoutError, so a deadlocked child fails its test instead of
// blocking the whole run.
sp::RunOptions limited(double seconds = 20) { return sp::RunOptions(sp::Timeout::seconds(seconds)); }

// The file's content once a process has written it (empty after 3 s).
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    if (std::ifstream f(path); f) {
      std::string content((std::istreambuf_iterator<char>(f)), {});
      // The shell creates the file before it writes to it, so only a closing line feed shows that
      // the content is complete.
      if (!content.empty() && content.back() == '\n') return content;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

TEST(Subprocess, ChildFillingBothPipesFinishes) {
  // Both amounts are far beyond what a pipe holds. A parent that read standard output to its end
  // first would wait forever, as the shell waits for the writer blocked on standard error.
  auto result = sp::run(sp::shellArgv("head -c 3000000 /dev/zero >&2 & head -c 5000000 /dev/zero; wait"), limited());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.size(), 5000000u);
  EXPECT_EQ(result.err.size(), 3000000u);
}

TEST(Subprocess, LargeInputIsWrittenWhileOutputIsRead) {
  auto options = limited();
  // cat writes back while it reads. Were all 4 MiB written before any output was read, both sides
  // would block on full pipes.
  options.input = std::string(4 << 20, 'x');
  auto result = sp::run({"cat"}, options);
  EXPECT_EQ(result.out, *options.input);
}

TEST(Subprocess, InputToAChildThatDoesNotReadDoesNotKillUs) {
  auto options = limited();
  // true exits without reading, so writing the input meets a closed pipe. That must neither raise
  // a deadly SIGPIPE in this process nor spoil the exit code.
  options.input = std::string(1 << 20, 'x');
  auto result = sp::run({"true"}, options);
  EXPECT_EQ(result.exitCode, 0);
}

TEST(Subprocess, TimeoutKillsChildAndGrandchild) {
  TempDir dir;
  auto started = std::chrono::steady_clock::now();
  // Long enough for the shell to start and write the pid on a busy machine.
  EXPECT_THROW(sp::run(sp::shellArgv("sleep 600 & echo $! > " + dir / "pid" + "; wait"), limited(3)),
               zuvo::TimeoutError);
  // Ended by the time-out, not by the grandchild (a bound of minutes: the
  // machine may be busy).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
  pid_t grandchild = std::stoi(waitForFile(dir / "pid"));
  // The grandchild is not ours to wait for, so its end is polled for, up to 2 s.
  for (int i = 0; i < 200 && !processEnded(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processEnded(grandchild));
}

TEST(Subprocess, ExitCodesAndSignals) {
  EXPECT_EQ(sp::run(sp::shellArgv("exit 3"), limited()).exitCode, 3);
  // Death by a signal is given as the negative signal number, which keeps it apart from ordinary
  // exit codes.
  EXPECT_EQ(sp::run(sp::shellArgv("kill -TERM $$"), limited()).exitCode, -SIGTERM);
}

TEST(Subprocess, ArgumentsReachTheProgramUnchanged) {
  // printf repeats its format for each argument, so the bar after every word makes even the empty
  // last one visible.
  auto result = sp::run({"printf", "%s|", "a b", "'q\"", "$HOME", ""}, limited());
  EXPECT_EQ(result.out, "a b|'q\"|$HOME||");
}

TEST(Subprocess, EnvironmentIsExactlyTheGivenOne) {
  auto options = limited();
  options.env = sp::Environment{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  auto result = sp::run({"env"}, options);
  // The whole output is compared, so a single inherited variable would show as an extra line.
  EXPECT_EQ(result.out, "ONLY=this\nPATH=/usr/bin:/bin\n");
}

TEST(Subprocess, MissingProgramIsFileNotFound) {
  EXPECT_THROW(sp::run({"no-such-program-zuvo"}, limited()), zuvo::FileNotFoundError);
  EXPECT_THROW(sp::run({"/nonexistent/prog"}, limited()), zuvo::FileNotFoundError);
}

TEST(Subprocess, StderrModes) {
  auto options = limited();
  options.err = sp::Stdio::merge;
  EXPECT_EQ(sp::run(sp::shellArgv("echo out; echo err >&2"), options).out, "out\nerr\n");
  options.err = sp::Stdio::null;
  auto result = sp::run(sp::shellArgv("echo err >&2"), options);
  EXPECT_EQ(result.out + result.err, "");
}

TEST(Subprocess, ThrowingObserverKillsTheChild) {
  TempDir dir;
  auto options = limited();
  options.onOutput = [](sp::Stream stream, std::string_view) {
    // The shell writes its id before the line to standard error, so the file is complete when this
    // throws.
    if (stream == sp::Stream::err) throw zuvo::RuntimeError("stop");
  };
  EXPECT_THROW(sp::run(sp::shellArgv("echo $$ > " + dir / "pid" + "; echo x >&2; sleep 60"), options),
               zuvo::RuntimeError);
  // No polling here: the child must already have ended when run() passes the exception on.
  EXPECT_TRUE(processEnded(std::stoi(readFile(dir / "pid"))));
}

TEST(Subprocess, DetachedChildIsNotOurs) {
  TempDir dir;
  // The parent's id is the fourth field of the stat line. It goes to a temporary file first, and
  // the rename makes it appear under the awaited name only when complete.
  sp::startDetached(sp::shellArgv("sleep 0.2; cut -d' ' -f4 /proc/$$/stat > " + dir / "ppid.tmp" + "; mv " +
                                  dir / "ppid.tmp" + " " + dir / "ppid"));
  std::string ppid = waitForFile(dir / "ppid");
  ASSERT_FALSE(ppid.empty());
  EXPECT_NE(std::stoi(ppid), getpid());
}

TEST(Subprocess, StartedProcessGivesItsOutput) {
  sp::StartOptions options;
  options.err = sp::Stdio::merge;
  auto process = sp::start(sp::shellArgv("echo out; echo err >&2; exit 4"), options);
  std::string out;
  char buffer[256];
  // Reads to the end of the stream before wait(), so that the child cannot be stuck on a full pipe
  // while we wait for it.
  for (ssize_t n; (n = read(process.stdoutFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_EQ(process.wait(), 4);
}

TEST(Subprocess, DecodeOutputReplacesBadBytes) {
  // The result is UTF-8 whatever the input: the latin-1 byte E9 becomes C3 A9, and a byte that is
  // invalid in UTF-8 becomes the replacement character EF BF BD.
  struct Case {
    std::string in, encoding, out;
  } cases[] = {
      {"abc", "utf-8", "abc"},
      {"a\xff" "b", "utf-8", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "utf-8", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xC3\xA9", "UTF-8", "\xC3\xA9"},
      {"\xE9", "latin-1", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::decodeOutput(c.in, c.encoding), c.out) << c.in;
}

TEST(Subprocess, ShellQuotedWordsReachTheProgramUnchanged) {
  // Unquoted, these words would be split, run as commands or vanish, as the empty one would.
  for (const std::string word : {"/usr/bin/sleep", "a b", "it's", "$(touch x)", "`id`", "a;b", "", "-r"}) {
    auto r = sp::run(sp::shellArgv("printf '%s' " + sp::shellQuote(word)), limited());
    EXPECT_EQ(r.out, word);
  }
  EXPECT_EQ(sp::shellQuote("/usr/sbin/shutdown"), "/usr/sbin/shutdown");
  EXPECT_EQ(sp::shellQuote("/opt/my tools/shutdown"), "'/opt/my tools/shutdown'");
}

namespace {

// A descriptor opened close-on-exec reaches the child only when it is named.
TEST(Subprocess, OnlyTheNamedDescriptorsReachTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The few bytes fit into the pipe, so this does not block without a reader. Closing the write
  // end afterwards lets cat see the end of the stream.
  ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
  ::close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  auto catOf = [&](std::vector<int> keep) {
    sp::StartOptions options;
    options.in = sp::Stdio::null;
    options.err = sp::Stdio::null;
    options.keepFds = std::move(keep);
    sp::Process child = sp::start({"/bin/cat", path}, options);
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(child.stdoutFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return std::make_pair(child.wait(), out);
  };
  // This must come first: the child cannot open the path and leaves the bytes in the pipe for the
  // next call, which drains it.
  EXPECT_NE(catOf({}).first, 0);
  EXPECT_EQ(catOf({fds[0]}), std::make_pair(0, std::string("secret\n")));
  // Our own copy stays close-on-exec.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fds[0]);
  // Standard output's own number is refused as a descriptor to keep.
  EXPECT_THROW(catOf({1}), zuvo::ValueError);
}

}  // namespace

namespace {

/// A platform child that never ends by itself and records the waits it is given.
class RecordingChild : public sp::PlatformChild {
 public:
  explicit RecordingChild(std::vector<std::optional<std::uint32_t>>& waits) : waits_(waits) {}
  std::optional<int> exitCode() override { return ended_ ? std::optional<int>(0) : std::nullopt; }
  bool waitFor(std::optional<std::uint32_t> milliseconds) override {
    waits_.push_back(milliseconds);
    ended_ = !milliseconds;  // only a wait without limit lets it end
    return ended_;
  }
  std::uint32_t processId() override { return 4711; }
  std::string readStdout() override { return {}; }
  std::string readStderr() override { return {}; }
  void writeStdin(std::string_view) override {}
  void closeStdin() override {}
  void kill() override {}
  int releaseStdin() override { return -1; }
  int releaseStdout() override { return -1; }
  int releaseStderr() override { return -1; }

 private:
  std::vector<std::optional<std::uint32_t>>& waits_;
  bool ended_ = false;
};

}  // namespace

TEST(PlatformChildWait, LongerThanThePlatformsLongestWaitIsWaitedInSteps) {
  // Declared outside the block because the child holds a reference to it and must not outlive it.
  std::vector<std::optional<std::uint32_t>> waits;
  {
    sp::Process process(std::make_unique<RecordingChild>(waits));
    // 2^32 + 204 ms (plus the one added): once wrapped, this was a wait of 205 ms.
    EXPECT_THROW(process.wait(sp::Timeout::seconds(4294967.5)), zuvo::TimeoutError);
    // 4294967.5 s are 4294967500 ms, and one more makes 4294967501. The first step takes
    // 4294967294, the longest wait with a limit, and 207 remain.
    EXPECT_EQ(waits, (std::vector<std::optional<std::uint32_t>>{4294967294u, 207u}));
    waits.clear();
    EXPECT_THROW(process.wait(sp::Timeout::seconds(0.25)), zuvo::TimeoutError);
    // A short wait takes a single step: 250 ms plus one.
    EXPECT_EQ(waits, (std::vector<std::optional<std::uint32_t>>{251u}));
  }
}

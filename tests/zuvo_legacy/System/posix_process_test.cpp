/*
 * Exercises three process helpers against the real operating system: setting the clock, killing a
 * process and detaching into the background. The clock test puts a recording script ahead of the
 * real date command and compares what it was given. The other two fork children and observe them
 * from the parent, one by exit status, the other through a file.
 */
#include "zuvo_legacy/System/posix_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

using namespace zuvo::legacy;

namespace {

// A stand-in "date" first on PATH that records its arguments.
class DateStandIn {
 public:
  DateStandIn() : oldPath_(std::getenv("PATH")) {
    // The shell's printf reuses its format for each argument, so every argument ends in "|" and a
    // value split in two would show a second bar.
    zuvo::test::writeFile(dir_ / "date", "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir_ / "args" + "\n");
    std::filesystem::permissions(dir_ / "date", std::filesystem::perms::owner_all);
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~DateStandIn() { setenv("PATH", oldPath_.c_str(), 1); }
  std::optional<std::string> args() const {
    // No record means date was not run, as expected for the rejected times.
    if (!std::filesystem::exists(dir_ / "args")) return std::nullopt;
    return zuvo::test::readFile(dir_ / "args");
  }

 private:
  zuvo::test::TempDir dir_;
  std::string oldPath_;
};

}  // namespace

TEST(SetLocalSystemTime, RunsDateWithTheNormalisedTime) {
  struct Case {
    std::string in;
    std::optional<std::string> args;
  } cases[] = {
      {"2014-07-15 13:20:24.085661", "--set=2014-7-15 13:20:24.085661|"},
      {"2014-07-05 03:00:09.5", "--set=2014-7-5 3:0:9.500000|"},
      {"2014-07-15", std::nullopt},  // only logged
      {"2014-13-15 13:20:24.1", std::nullopt},
  };
  for (const auto& c : cases) {
    DateStandIn date;
    setLocalSystemTime(c.in);
    EXPECT_EQ(date.args(), c.args) << c.in;
  }
  EXPECT_THROW(setLocalSystemTime(""), zuvo::ValueError);
}

TEST(TerminateProcess, NeedsAnIdAndKills) {
  try {
    terminateProcess();
    FAIL();
  } catch (const zuvo::ValueError& e) {
    EXPECT_EQ(e.message(), "Process id must be given");
  }
  // Id 0 counts as missing; given to kill, it would signal the caller's whole process group.
  EXPECT_THROW(terminateProcess(std::nullopt, 0), zuvo::ValueError);
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  terminateProcess(std::nullopt, child);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Daemonize, GrandchildRunsInItsOwnSession) {
  zuvo::test::TempDir dir;
  pid_t child = fork();
  if (child == 0) {
    daemonize();
    std::ofstream(dir / "report.tmp") << (getsid(0) == getpid() ? "leader" : "member") << " "
                                      << std::filesystem::current_path().string() << " " << getppid() << "\n";
    // The rename makes the finished report appear in one step, so the polling parent cannot read a
    // half-written one.
    std::filesystem::rename(dir / "report.tmp", dir / "report");
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // waitpid cannot wait for a grandchild, hence polling, for about three seconds at most.
  for (int i = 0; i < 300 && !std::filesystem::exists(dir / "report"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string report = zuvo::test::readFile(dir / "report");
  // Not a session leader (so it can never regain a terminal), in "/", and
  // no longer our child's child.
  EXPECT_TRUE(report.starts_with("member / ")) << report;
}

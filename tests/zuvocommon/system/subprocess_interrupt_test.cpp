// An interrupt (SIGINT, SIGTERM, SIGHUP) while the tool waits for children:
// the wait is a safe point, the children's process groups are ended and
// reaped, and the second signal kills them before the process ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace sp = zuvo::common::subprocess;
using zuvo::test::processEnded;
using zuvo::test::readFile;
using zuvo::test::TempDir;

namespace {

// The process ids a stand-in wrote, one a line, once it wrote "ready".
std::vector<pid_t> pidsOnceReady(const std::string& path) {
  std::vector<pid_t> pids;
  if (!zuvo::test::eventually(
          [&] { return std::filesystem::exists(path) && readFile(path).find("ready\n") != std::string::npos; }))
    return pids;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "ready") pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// A stand-in child: a grandchild in its group and itself write their ids
// and "ready" into `file`, then both block until killed.
sp::Argv blockingChild(const std::string& file) {
  return sp::shellArgv("sleep 3600 & echo $! >> '" + file + "'; echo $$ >> '" + file + "'; echo ready >> '" + file +
                       "'; wait");
}

class SubprocessInterrupt : public ::testing::Test {
 protected:
  void TearDown() override { zuvo::clearInterrupt(); }
  TempDir dir_;
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
};

}  // namespace

// Each wait for children ends at the interrupt, ends the child with its
// grandchild and throws Interrupted; without an interrupt it waits on.
TEST_F(SubprocessInterrupt, AnInterruptEndsEveryWaitAndItsChildren) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ready)> wait;
  } cases[] = {
      {"run", [](const std::string& ready) { sp::run(blockingChild(ready), sp::RunOptions(sp::Timeout::none())); }},
      {"runPipeline",
       [](const std::string& ready) {
         sp::PipelineOptions options(sp::Timeout::none());
         sp::runPipeline({blockingChild(ready), {"cat"}}, options);
       }},
      {"waitInterruptibly",
       [](const std::string& ready) {
         sp::StartOptions options;
         options.in = sp::Stdio::null;
         sp::Process child = sp::start(blockingChild(ready), options);
         child.waitInterruptibly();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ready = file(std::string(c.name) + ".ready");
    std::vector<pid_t> pids;
    // The interrupt comes from another thread once the children are ready,
    // as a signal handler's note would.
    std::thread interrupter([&] {
      pids = pidsOnceReady(ready);
      zuvo::noteInterrupt(SIGTERM);
    });
    EXPECT_THROW(c.wait(ready), zuvo::Interrupted);
    interrupter.join();
    EXPECT_EQ(zuvo::interruptSignal(), SIGTERM);
    zuvo::clearInterrupt();
    ASSERT_EQ(pids.size(), 2u);
    // A killed process ends a moment after the signal was sent.
    for (pid_t pid : pids) EXPECT_TRUE(zuvo::test::eventually([&] { return processEnded(pid); })) << pid;
  }
}

// Inside an InterruptShield, and on a thread other than the main one, a
// wait goes on to the child's end.
TEST_F(SubprocessInterrupt, AShieldedWaitRunsToTheEnd) {
  zuvo::noteInterrupt();
  {
    zuvo::InterruptShield shield;
    EXPECT_EQ(sp::run({"sh", "-c", "echo done"}, sp::RunOptions(sp::Timeout::none())).out, "done\n");
  }
  std::string out;
  std::thread worker([&] { out = sp::run({"sh", "-c", "echo done"}, sp::RunOptions(sp::Timeout::none())).out; });
  worker.join();
  EXPECT_EQ(out, "done\n");
  EXPECT_THROW(sp::run({"true"}, sp::RunOptions(sp::Timeout::none())), zuvo::Interrupted);
}

// The second signal ends the process at once and kills the children it was
// waiting for (and their groups) first: none is left running as an orphan.
TEST_F(SubprocessInterrupt, TheSecondSignalKillsTheChildrenAndEndsTheProcess) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string ready = file("second-" + std::to_string(signal));
    const pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      zuvo::installInterruptHandler();
      // A worker's wait, which the first signal does not end.
      std::thread worker([&] {
        try {
          sp::run(blockingChild(ready), sp::RunOptions(sp::Timeout::none()));
        } catch (...) {
        }
      });
      pidsOnceReady(ready);
      ::kill(::getpid(), signal);
      ::kill(::getpid(), signal);
      ::_exit(99);  // never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::vector<pid_t> pids = pidsOnceReady(ready);
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) EXPECT_TRUE(zuvo::test::eventually([&] { return processEnded(pid); })) << pid;
  }
}

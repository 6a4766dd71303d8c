// Waiting for the other threads of the process: each gets its own time,
// one that ends is waited for no longer, the calling thread never.
#include "zuvo_legacy/Util/other_threads.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;

// A fake clock that calls `onSleep` with the time after each sleep.
struct WatchedClock : test::FakeClock {
  std::function<void(double)> onSleep;
  void sleep(double seconds) override {
    FakeClock::sleep(seconds);
    if (onSleep) onSleep(monotonic());
  }
};

class OtherThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { common::setSystemRootForTests(root_.path()); }
  void TearDown() override { common::setSystemRootForTests(""); }
  fs::path task(const std::string& id) const { return fs::path(root_.path()) / "proc/self/task" / id; }

  test::TempDir root_;
};

TEST_F(OtherThreadsTest, EachThreadGetsFiveSecondsAndAnEndedOneNoMore) {
  const std::string self = std::to_string(::gettid());
  for (const std::string& id : {self, std::string("100"), std::string("20"), std::string("300")})
    fs::create_directories(task(id));
  WatchedClock clock;
  // Thread 20 ends 1.2 seconds into the wait.
  clock.onSleep = [&](double now) {
    if (now >= 1001.2 - 1e-9) fs::remove(task("20"));
  };
  EXPECT_EQ(waitForOtherThreads(), (std::vector<std::string>{"100", "300"}));
  // 1.2 seconds for the first, 5 for each of the others (to one poll of 0.1 s).
  EXPECT_NEAR(clock.monotonic() - 1000.0, 1.2 + 5 + 5, 0.15);
  for (double s : clock.sleeps()) EXPECT_DOUBLE_EQ(s, 0.1);
}

TEST_F(OtherThreadsTest, NothingToWaitForWithoutOtherThreads) {
  fs::create_directories(task(std::to_string(::gettid())));
  test::FakeClock clock;
  EXPECT_TRUE(waitForOtherThreads().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

// With the machine's own task list: a helper thread that ends soon is
// waited for, and the wait is over once it has ended.
// Threads that other tests of this process left running (when the tests
// run in one process) are not the helper: only those may be named.
TEST(OtherThreads, RealThreadIsWaitedFor) {
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) before.insert(e.path().filename().string());
  std::string helperId;
  std::atomic<bool> started{false};
  std::thread helper([&] {
    helperId = std::to_string(::gettid());
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  while (!started) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  const auto running = waitForOtherThreads();
  helper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  for (const auto& id : running) {
    EXPECT_NE(id, helperId);
    EXPECT_TRUE(before.count(id)) << id;
  }
}

}  // namespace
}  // namespace zuvo::legacy

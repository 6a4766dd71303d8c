#include "zuvocommon/client/callback_thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/context.hpp"

namespace zuvo::common::client {
namespace {

TEST(CallbackRunnerTest, NamedThreadsWithTheCreatorsContextAndFinishedOnesReaped) {
  CallbackRunner runner;
  std::atomic<int> done{0};
  std::string name;
  Value seen;
  // The kernel's ids of the callback threads: a thread whose id has left
  // /proc/self/task has ended, after its runner marked it finished.
  std::mutex tidMutex;
  std::vector<pid_t> tids;
  auto noteThread = [&] {
    std::lock_guard lock(tidMutex);
    tids.push_back(::gettid());
  };
  auto allEnded = [&] {
    std::lock_guard lock(tidMutex);
    if (tids.size() < 22) return false;
    for (pid_t tid : tids)
      if (std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) return false;
    return true;
  };
  {
    logging::LogContext context(Map{{"instance", "bus-test"}});
    runner.run([&] {
      noteThread();
      name = current_thread_name();
      seen = logging::current_context().get("instance", Value());
      ++done;
    });
  }
  for (int i = 0; i < 20; ++i)
    runner.run([&] {
      noteThread();
      ++done;
    });
  runner.run([&] {
    noteThread();
    throw RuntimeError("callback failed");  // logged, not raised
  });
  ASSERT_TRUE(test::eventually(allEnded));
  // Starting one more joins the finished ones instead of keeping them.
  runner.run([] {});
  EXPECT_EQ(runner.pending(), 1u);
  runner.join_all();
  EXPECT_EQ(runner.pending(), 0u);
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(name, "zuvoservice-CallbackThread");
  EXPECT_EQ(seen, Value("bus-test"));
}

}  // namespace
}  // namespace zuvo::common::client

#include "zuvocommon/client/callback_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/context.hpp"

namespace zuvo::common::client {
namespace {

TEST(CallbackRunnerTest, NamedThreadsWithTheCreatorsContextAndFinishedOnesReaped) {
  CallbackRunner runner;
  std::atomic<int> done{0};
  std::string name;
  Value seen;
  {
    logging::LogContext context(Map{{"instance", "bus-test"}});
    runner.run([&] {
      name = current_thread_name();
      seen = logging::current_context().get("instance", Value());
      ++done;
    });
  }
  for (int i = 0; i < 20; ++i) runner.run([&] { ++done; });
  runner.run([] { throw RuntimeError("callback failed"); });  // logged, not raised
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < 21 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Starting one more joins the finished ones instead of keeping them.
  runner.run([] {});
  EXPECT_LE(runner.pending(), 2u);
  runner.join_all();
  EXPECT_EQ(runner.pending(), 0u);
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(name, "zuvoservice-CallbackThread");
  EXPECT_EQ(seen, Value("bus-test"));
}

}  // namespace
}  // namespace zuvo::common::client

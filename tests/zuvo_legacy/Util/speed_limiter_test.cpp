// The bandwidth limiter on a fake clock and an injected interface counter.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "zuvo_legacy/Util/speed_limiter.hpp"

using zuvo::Value;
using zuvo::legacy::InterfaceRates;
using zuvo::legacy::SpeedLimiter;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::FakeClock;

namespace {

class FixedRates : public InterfaceRates {
 public:
  explicit FixedRates(double rate) : rate_(rate) {}
  double getBytesInPerSecond() override { return rate_; }
  double getBytesOutPerSecond() override { return rate_; }
  void stop() override {}

 private:
  double rate_;
};

class SpeedLimiterTest : public ::testing::Test {
 protected:
  // One test installs a factory that captures a local variable by reference; left in place, it
  // would refer to a dead variable in the next test.
  void TearDown() override { zuvo::legacy::setInterfaceRatesFactoryForTests(nullptr); }
  void useRates(double rate) {
    // The rate is captured by value because the factory is called after this function has
    // returned.
    zuvo::legacy::setInterfaceRatesFactoryForTests([rate] { return std::make_unique<FixedRates>(rate); });
  }
  FakeClock clock_;
};

TEST_F(SpeedLimiterTest, WithoutLimitReturnsLargestChunkWithoutSleeping) {
  SpeedLimiter limiter;
  limiter.transfer_started("in");
  // With no maximum set, the bytes received have no influence: the answer is the upper bound of
  // the chunk size.
  for (std::int64_t received : {1, 16, 32000, 10000000}) EXPECT_EQ(limiter.limit(received), 262144);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(SpeedLimiterTest, NegativeMaximumIsStoredAsNoLimit) {
  SpeedLimiter limiter;
  limiter.set_bandwidth(-5, Value(false));
  EXPECT_EQ(limiter.maxBandwidth(), 0);
  EXPECT_EQ(limiter.limit(1000), 262144);
  limiter.set_bandwidth(5000, Value("yes"));
  EXPECT_TRUE(limiter.dynamic());
}

TEST_F(SpeedLimiterTest, TwiceTheMaximumRaisesSleepAndGrowsBuffer) {
  SpeedLimiter limiter;
  limiter.set_bandwidth(100000);
  limiter.transfer_started("out");
  // First sample: 100000 bytes over the assumed half second = 200000 B/s.
  EXPECT_EQ(limiter.limit(100000), 103000);
  EXPECT_NEAR(limiter.sleepTime(), 0.007, 1e-9);
  // 20000 bytes in 0.1 s is again 200000 B/s, twice the maximum. Each call adds 0.007 s of sleep,
  // 0.042 s by the sixth, and returns 1.03 times the bytes received: 20600.
  for (int chunk = 2; chunk <= 6; ++chunk) {
    // The chunk took 0.1 s in all, the limiter's own sleep included.
    clock_.sleep(0.1 - limiter.sleepTime());
    EXPECT_EQ(limiter.limit(20000), 20600) << chunk;
    EXPECT_NEAR(limiter.sleepTime(), 0.007 * chunk, 1e-6) << chunk;
  }
  // Past 0.3 s of sleep the buffer shrinks and the sleep is capped.
  SpeedLimiter slow;
  slow.set_bandwidth(1000);
  slow.transfer_started("out");
  std::int64_t buffer = 0;
  for (int i = 0; i < 3; ++i) buffer = slow.limit(100000);
  EXPECT_DOUBLE_EQ(slow.sleepTime(), 0.3);
  // 100000 / 1.1 is cut to 90909: once the sleep stands at its cap, a smaller chunk is what still
  // slows the transfer.
  EXPECT_EQ(buffer, static_cast<std::int64_t>(100000 / 1.1));
  // The chunk size never leaves its bounds.
  SpeedLimiter tiny(16, 262144);
  tiny.set_bandwidth(100);
  // A chunk worked out from a single byte would be far too small, so it is raised to the lower
  // bound of 16.
  EXPECT_EQ(tiny.limit(1), 16);
}

TEST_F(SpeedLimiterTest, DynamicModeBelowMinimumSpeedIsUnlimited) {
  useRates(1000000);
  SpeedLimiter limiter;
  limiter.set_bandwidth(0, Value(true));
  limiter.transfer_started("in");
  ASSERT_TRUE(limiter.hasCounter());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(limiter.limit(1000), 262144);
    clock_.sleep(1.0);  // 1000 B/s, far below 20000
  }
  EXPECT_EQ(limiter.dynamicLimit(), 0.0);
}

TEST_F(SpeedLimiterTest, DynamicCandidateAboveMaximumKeepsTheLimit) {
  struct Case {
    std::int64_t maximum;
    double dynamicLimit;
  };
  // A maximum of 0 means no hard limit, so the candidate of 200000 is taken. With 30000 the
  // candidate is higher, the dynamic limit stays 0 and the log says why.
  for (const Case& c : {Case{0, 200000.0}, Case{30000, 0.0}}) {
    SCOPED_TRACE(c.maximum);
    useRates(1000000);  // candidate: 0.2 x 1 MB/s = 200000
    LogCapture log("zuvo_legacy.repository");
    SpeedLimiter limiter;
    limiter.set_bandwidth(c.maximum, Value(true));
    limiter.transfer_started("out");
    limiter.limit(50000);
    clock_.sleep(1.0);
    limiter.limit(50000);  // average 50000 B/s of 1 MB/s: other traffic
    EXPECT_DOUBLE_EQ(limiter.dynamicLimit(), c.dynamicLimit);
    EXPECT_EQ(log.any("Not setting dynamic limit, which would be higher than the hard limit"), c.maximum != 0);
  }
}

TEST_F(SpeedLimiterTest, FailingCounterSwitchesDynamicModeOffAfterFiveAttempts) {
  int attempts = 0;
  zuvo::legacy::setInterfaceRatesFactoryForTests([&attempts]() -> std::unique_ptr<InterfaceRates> {
    ++attempts;
    throw std::runtime_error("No interface given");
  });
  LogCapture log("zuvo_legacy.repository");
  SpeedLimiter limiter;
  limiter.set_bandwidth(50000, Value(true));
  limiter.transfer_started("in");
  EXPECT_EQ(attempts, 5);
  // Each failed attempt is followed by a 5 s wait, the last one too: 25 s in all, which pass only
  // on the fake clock.
  EXPECT_EQ(clock_.sleeps(), std::vector<double>(5, 5.0));
  EXPECT_FALSE(limiter.dynamic());
  EXPECT_FALSE(limiter.hasCounter());
  EXPECT_TRUE(log.any("Failed to enable dynamic bandwidth: No interface given"));
  // The transfer goes on with the maximum alone.
  EXPECT_EQ(limiter.maxBandwidth(), 50000);
}

}  // namespace

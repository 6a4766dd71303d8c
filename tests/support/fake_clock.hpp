// A clock for tests that records every sleep: sleeps return at once and
// move the clock on. Installed as the process's clock for the lifetime of
// the object.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zuvocommon/system/clock.hpp"

namespace zuvo::test {

class FakeClock {
 public:
  FakeClock() : clock_(std::make_shared<Recording>()) { zuvo::common::setClockForTests(clock_); }
  ~FakeClock() { zuvo::common::setClockForTests(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::vector<double> sleeps() const {
    std::lock_guard lock(clock_->mutex);
    return clock_->sleeps;
  }

 private:
  struct Recording : zuvo::common::ClockAndSleeper {
    double monotonic() override {
      std::lock_guard lock(mutex);
      return 1000.0 + elapsed;
    }
    double wallClock() override {
      std::lock_guard lock(mutex);
      return 1700000000.0 + elapsed;
    }
    void sleep(double seconds) override {
      std::lock_guard lock(mutex);
      sleeps.push_back(seconds);
      elapsed += seconds;
    }
    std::mutex mutex;
    std::vector<double> sleeps;
    double elapsed = 0;
  };
  std::shared_ptr<Recording> clock_;
};

}  // namespace zuvo::test

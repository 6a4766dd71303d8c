// A clock for tests: sleeps return at once and are recorded, and the time
// moves on by each sleep. Installed for the lifetime of the object.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zuvocommon/system/clock.hpp"

namespace zuvo::test {

class FakeClock : public zuvo::common::ClockAndSleeper {
 public:
  // The seam holds a non-owning handle: the object lives on the test's stack.
  FakeClock() { zuvo::common::setClockForTests(std::shared_ptr<ClockAndSleeper>(this, [](ClockAndSleeper*) {})); }
  ~FakeClock() override { zuvo::common::setClockForTests(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  double wallClock() override {
    std::lock_guard lock(mutex_);
    return 1700000000.0 + elapsed_;
  }
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return 1000.0 + elapsed_;
  }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    elapsed_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
  double elapsed_ = 0;
};

}  // namespace zuvo::test

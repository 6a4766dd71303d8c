// A clock for tests: sleeps return at once and are recorded, and the time
// moves on by each sleep. Installed for the lifetime of the object.
#pragma once

#include <mutex>
#include <vector>

#include "zuvocommon/system/clock.hpp"

namespace zuvo::test {

class FakeClock : public zuvo::common::Clock {
 public:
  FakeClock() : previous_(zuvo::common::setClockForTests(this)) {}
  ~FakeClock() override { zuvo::common::setClockForTests(previous_); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  double time() const override {
    std::lock_guard lock(mutex_);
    return 1700000000.0 + elapsed_;
  }
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return 1000.0 + elapsed_;
  }
  void sleep(double seconds) const override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    elapsed_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  const zuvo::common::Clock* previous_;
  mutable std::mutex mutex_;
  mutable std::vector<double> sleeps_;
  mutable double elapsed_ = 0;
};

}  // namespace zuvo::test

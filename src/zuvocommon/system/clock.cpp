#include "zuvocommon/system/clock.hpp"

#include <mutex>
#include <thread>

namespace zuvo::common {

namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::duration<double> duration) const override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

std::mutex clockMutex;

std::shared_ptr<const Clock>& clockSlot() {
  static std::shared_ptr<const Clock> slot = std::make_shared<SystemClock>();
  return slot;
}

}  // namespace

std::shared_ptr<const Clock> current_clock() {
  std::lock_guard lock(clockMutex);
  return clockSlot();
}

std::chrono::system_clock::time_point clock_now() { return current_clock()->now(); }

void clock_sleep(std::chrono::duration<double> duration) { current_clock()->sleep_for(duration); }

void setClockForTests(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(clockMutex);
  clockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

std::chrono::system_clock::time_point FixedClock::now() const {
  return std::chrono::system_clock::time_point(t_.load());
}

void FixedClock::sleep_for(std::chrono::duration<double> duration) const {
  t_ = t_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

void FixedClock::set(std::chrono::system_clock::time_point t) { t_ = t.time_since_epoch(); }

}  // namespace zuvo::common

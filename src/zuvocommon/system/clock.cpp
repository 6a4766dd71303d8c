#include "zuvocommon/system/clock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace zuvo::common {

namespace {
const Clock kRealClock;
std::atomic<const Clock*> gClock{&kRealClock};
}  // namespace

double Clock::time() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double Clock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Clock::sleep(double seconds) const {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const Clock& clock() { return *gClock.load(std::memory_order_acquire); }

const Clock* setClockForTests(const Clock* replacement) {
  const Clock* previous = gClock.exchange(replacement ? replacement : &kRealClock, std::memory_order_acq_rel);
  return previous == &kRealClock ? nullptr : previous;
}

}  // namespace zuvo::common

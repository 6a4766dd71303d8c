/*
 * Holds the process-wide clock behind a mutex and supplies the real and the fixed implementation.
 * Callers fetch the current clock through clock() for each use, so a replacement takes effect from
 * the next call. The lock covers only the fetch or swap, never a sleep.
 */
#include "zuvocommon/system/clock.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace zuvo::common {

namespace {

class SystemClock : public ClockAndSleeper {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wallClock() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  // `check` runs before the first wait and again after the last one, even for zero seconds. A wait
  // of 0.25 seconds sleeps about 0.1, 0.1 and 0.05, with four checks.
  void sleepChecking(double seconds, const std::function<void()>& check) override {
    const double end = monotonic() + seconds;
    for (;;) {
      check();
      const double left = end - monotonic();
      if (left <= 0) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.1)));
    }
  }
};

std::mutex g_mutex;

std::shared_ptr<ClockAndSleeper>& slot() {
  static std::shared_ptr<ClockAndSleeper> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace

// The returned shared pointer keeps a clock alive for a caller still sleeping in it when another
// is put in place.
std::shared_ptr<ClockAndSleeper> clock() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void setClockForTests(std::shared_ptr<ClockAndSleeper> replacement) {
  std::lock_guard lock(g_mutex);
  slot() = replacement ? std::move(replacement) : std::make_shared<SystemClock>();
}

std::chrono::system_clock::time_point clock_now() {
  const auto seconds = std::chrono::duration<double>(clock()->wallClock());
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
}

void clock_sleep(std::chrono::duration<double> duration) { clock()->sleep(duration.count()); }

void FixedClock::sleep(double seconds) {
  if (seconds <= 0) return;
  double current = t_.load();
  // A failed exchange reloads `current`, so concurrent sleeps add up: two of 5 seconds from 100
  // end at 110.
  while (!t_.compare_exchange_weak(current, current + seconds)) {
  }
}

}  // namespace zuvo::common

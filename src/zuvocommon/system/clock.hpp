// The one clock-and-sleeper seam: every part of the program that waits,
// samples at intervals, stamps or expires something by the wall clock, or
// measures elapsed time for a behaviour goes through it, so that tests can
// replace time with their own. The shipped binary never replaces the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace zuvo::common {

/// Time source and sleeper. The real one reads the system's clocks and
/// sleeps the calling thread; a test may put its own in place.
/// Implementations must be safe for calls from several threads.
class ClockAndSleeper {
 public:
  virtual ~ClockAndSleeper() = default;
  /// Seconds on a clock that never goes back (start unspecified).
  virtual double monotonic() = 0;
  /// Seconds since the epoch.
  virtual double wallClock() = 0;
  /// Blocks the calling thread for about `seconds` (nothing for <= 0).
  virtual void sleep(double seconds) = 0;
  /// As sleep(), calling `check` at least every tenth of a second while
  /// blocked, so that it can end the wait by throwing. A clock that does
  /// not block just sleeps.
  virtual void sleepChecking(double seconds, const std::function<void()>& check) {
    (void)check;
    sleep(seconds);
  }
};

/// The clock in use (the system's unless a test replaced it).
std::shared_ptr<ClockAndSleeper> clock();

/// Puts `replacement` in place; nullptr restores the system's clock.
/// For tests only.
void setClockForTests(std::shared_ptr<ClockAndSleeper> replacement);

/// The current wall-clock time of the clock in use.
std::chrono::system_clock::time_point clock_now();
/// Sleeps through the clock in use.
void clock_sleep(std::chrono::duration<double> duration);

/// A clock for tests: stands still at the time it is set to; sleeping
/// advances it (wall clock and monotonic alike) instead of blocking.
class FixedClock : public ClockAndSleeper {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(toSeconds(t)) {}
  double monotonic() override { return t_.load(); }
  double wallClock() override { return t_.load(); }
  void sleep(double seconds) override;
  void set(std::chrono::system_clock::time_point t) { t_ = toSeconds(t); }

 private:
  static double toSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  }
  std::atomic<double> t_;
};

}  // namespace zuvo::common

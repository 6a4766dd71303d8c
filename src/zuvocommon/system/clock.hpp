// The one clock-and-sleeper seam: code that reads the wall clock to stamp
// or expire something, or that sleeps for a fixed time, goes through here so
// that tests can fix the time. The shipped binary never replaces the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace zuvo::common {

/// Wall clock and sleeper. Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  /// The current wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point now() const = 0;
  /// Blocks the calling thread for `duration`.
  virtual void sleep_for(std::chrono::duration<double> duration) const = 0;
};

/// The clock in force (the system clock unless a test replaced it).
std::shared_ptr<const Clock> current_clock();
/// The current wall-clock time of the clock in force.
std::chrono::system_clock::time_point clock_now();
/// Sleeps through the clock in force.
void clock_sleep(std::chrono::duration<double> duration);

/// Replaces the clock for the rest of the process; nullptr restores the
/// system clock. For tests only.
void setClockForTests(std::shared_ptr<const Clock> clock);

/// A clock for tests: stands still at the time it is set to; sleeping
/// advances it instead of blocking.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t.time_since_epoch()) {}
  std::chrono::system_clock::time_point now() const override;
  void sleep_for(std::chrono::duration<double> duration) const override;
  void set(std::chrono::system_clock::time_point t);

 private:
  mutable std::atomic<std::chrono::system_clock::duration> t_;
};

}  // namespace zuvo::common

// The one clock-and-sleeper seam: every part of the program that waits,
// samples at intervals or measures elapsed time for a behaviour goes
// through it, so that tests can replace time with their own.
#pragma once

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
};

/// The clock in use (the system's unless a test replaced it).
std::shared_ptr<ClockAndSleeper> clock();

/// Puts `replacement` in place; nullptr restores the system's clock.
/// For tests only.
void setClockForTests(std::shared_ptr<ClockAndSleeper> replacement);

}  // namespace zuvo::common

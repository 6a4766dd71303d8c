// The one seam for reading the time and for waiting.
//
// Code that waits or measures time between retries asks clock() instead of
// calling sleep or the system clocks directly, so that a test can install a
// clock that records the waits and returns at once. The shipped program
// never replaces the real clock.
#pragma once

namespace zuvo::common {

class Clock {
 public:
  virtual ~Clock() = default;
  /// Seconds since 1970 (UTC), with fraction.
  virtual double time() const;
  /// Seconds of a monotonic clock (only differences are meaningful).
  virtual double monotonic() const;
  /// Blocks the calling thread for `seconds` (nothing for 0 or less).
  virtual void sleep(double seconds) const;
};

/// The process-wide clock: the real one unless a test installed another.
/// Thread-safe.
const Clock& clock();

/// Installs `replacement` (nullptr: the real clock again) and returns the
/// clock it replaces. For tests only; the caller keeps `replacement` alive
/// until it is replaced again.
const Clock* setClockForTests(const Clock* replacement);

}  // namespace zuvo::common

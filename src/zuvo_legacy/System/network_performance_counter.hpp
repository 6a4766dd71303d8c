// Byte rates of one network interface, sampled from /proc/net/dev once a
// second on a thread of the counter's own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zuvo::legacy {

/// Starts sampling at construction; stop() or the destructor ends the
/// thread after its current sleep (the destructor waits for it). Rates are
/// 0 until a second sample with non-zero counters, never negative. Time and
/// sleeps come from the clock-and-sleeper seam. The rates may be read from
/// any thread.
class NetworkPerformanceCounter {
 public:
  /// Throws ValueError "No interface given" for an absent or empty name.
  explicit NetworkPerformanceCounter(const std::optional<std::string>& interface);
  ~NetworkPerformanceCounter();
  NetworkPerformanceCounter(const NetworkPerformanceCounter&) = delete;
  NetworkPerformanceCounter& operator=(const NetworkPerformanceCounter&) = delete;

  const std::string& interface() const { return interface_; }
  double getBytesInPerSecond() const { return bytesInPerSecond_; }
  double getBytesOutPerSecond() const { return bytesOutPerSecond_; }
  void stop();

 private:
  void run();
  void sample();

  std::string interface_;
  unsigned long long lastBytesIn_ = 0;
  unsigned long long lastBytesOut_ = 0;
  std::optional<double> lastTime_;
  std::atomic<double> bytesInPerSecond_{0.0};
  std::atomic<double> bytesOutPerSecond_{0.0};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace zuvo::legacy

// Bandwidth limiting of repository transfers: a static maximum and a dynamic
// limit that follows the load of the host's default network interface.
//
// After every chunk the transfer loop hands limit() the bytes just moved; the
// limiter measures the speed over a 5-second window, sleeps an adaptive time
// through the clock-and-sleeper seam and returns the size of the next chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// The two byte rates of a network interface, as the limiter reads them.
class InterfaceRates {
 public:
  virtual ~InterfaceRates() = default;
  virtual double getBytesInPerSecond() = 0;
  virtual double getBytesOutPerSecond() = 0;
  virtual void stop() = 0;
};

/// Builds the counter of the default network interface; throws when none can
/// be built.
using InterfaceRatesFactory = std::function<std::unique_ptr<InterfaceRates>()>;

/// Replaces the counter factory (nullptr: the network performance counter on
/// the default interface). For tests only.
void setInterfaceRatesFactoryForTests(InterfaceRatesFactory factory);

class SpeedLimiter {
 public:
  static constexpr double THRESHOLD_FOR_LIMITING = 0.75;
  static constexpr double THRESHOLD_FOR_NO_LIMIT = 0.95;
  static constexpr double LIMIT_RATE = 0.2;
  static constexpr double MIN_DYNAMIC_LIMIT = 20000.0;
  static constexpr std::int64_t MIN_BUFFER_SIZE = 16;
  static constexpr std::int64_t MAX_BUFFER_SIZE = 262144;

  explicit SpeedLimiter(std::int64_t minBufferSize = MIN_BUFFER_SIZE, std::int64_t maxBufferSize = MAX_BUFFER_SIZE);
  ~SpeedLimiter();
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  /// Stores the maximum (negative: 0, no limit) and the dynamic flag.
  void set_bandwidth(std::int64_t maxBandwidth = 0, const Value& dynamicBandwidth = Value(false));
  /// "in" or "out"; starts the counter in dynamic mode, stops it otherwise.
  void transfer_started(const std::string& direction);
  void transfer_ended() {}
  /// Stops the counter and clears every measurement.
  void suspend();
  /// The size of the next chunk after `received` bytes were moved (may sleep).
  std::int64_t limit(std::int64_t received);

  bool dynamic() const { return dynamic_; }
  std::int64_t maxBandwidth() const { return maxBandwidth_; }
  double sleepTime() const { return sleepTime_; }
  double dynamicLimit() const { return dynamicLimit_; }
  double currentSpeed() const { return currentSpeed_; }
  double averageSpeed() const { return averageSpeed_; }
  bool hasCounter() const { return counter_ != nullptr; }
  const std::string& direction() const { return direction_; }

 private:
  void updateSpeed(std::int64_t received);
  double updateDynamicLimit();
  std::int64_t limitStep(std::int64_t bufferSize);
  void startCounter();
  void stopCounter();
  void reset();

  bool dynamic_ = false;
  std::int64_t maxBandwidth_ = 0;
  std::int64_t minBufferSize_;
  std::int64_t maxBufferSize_;
  std::unique_ptr<InterfaceRates> counter_;
  std::string direction_ = "out";
  std::vector<std::pair<double, std::int64_t>> samples_;
  double currentSpeed_ = 0.0;
  double averageSpeed_ = 0.0;
  std::map<double, std::pair<double, double>> usage_;
  double dynamicLimit_ = 0.0;
  double sleepTime_ = 0.0;
};

}  // namespace zuvo::legacy

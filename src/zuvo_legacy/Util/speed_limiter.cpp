/*
 * Paces a transfer by feedback: limit() measures the speed, picks the limit in force and nudges a
 * sleep time and a chunk size until speed and limit meet. That limit is the fixed maximum or, in
 * dynamic mode, one derived from the transfer's share of the interface traffic and capped by the
 * maximum. A limit of 0 means none throughout. set_bandwidth() only stores settings;
 * transfer_started() acts on them by starting or stopping the interface counter. The mutex guards
 * just the replaceable counter factory, not a limiter's own state.
 */
#include "zuvo_legacy/Util/speed_limiter.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "zuvo_legacy/System/network_facts.hpp"
#include "zuvo_legacy/System/network_performance_counter.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {
namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo_legacy.repository"); }

class DefaultInterfaceRates : public InterfaceRates {
 public:
  DefaultInterfaceRates() : counter_(getDefaultNetworkInterfaceName()) {}
  double getBytesInPerSecond() override { return counter_.getBytesInPerSecond(); }
  double getBytesOutPerSecond() override { return counter_.getBytesOutPerSecond(); }
  void stop() override { counter_.stop(); }

 private:
  NetworkPerformanceCounter counter_;
};

std::mutex factoryMutex;
// Callers must hold factoryMutex while they use the slot. An empty function in it selects
// DefaultInterfaceRates.
InterfaceRatesFactory& factorySlot() {
  static InterfaceRatesFactory factory;
  return factory;
}

std::unique_ptr<InterfaceRates> makeCounter() {
  InterfaceRatesFactory factory;
  {
    // The factory is copied under the lock but called after its release, so a factory that itself
    // replaces the slot cannot deadlock on the non-recursive mutex.
    std::lock_guard lock(factoryMutex);
    factory = factorySlot();
  }
  if (factory) return factory();
  return std::make_unique<DefaultInterfaceRates>();
}

double now() { return common::clock()->monotonic(); }

}  // namespace

void setInterfaceRatesFactoryForTests(InterfaceRatesFactory factory) {
  std::lock_guard lock(factoryMutex);
  factorySlot() = std::move(factory);
}

SpeedLimiter::SpeedLimiter(std::int64_t minBufferSize, std::int64_t maxBufferSize)
    : minBufferSize_(minBufferSize), maxBufferSize_(maxBufferSize) {}

SpeedLimiter::~SpeedLimiter() {
  // stopCounter() handles only std::exception, and anything that left a destructor would end the
  // program.
  try {
    stopCounter();
  } catch (...) {
  }
}

void SpeedLimiter::set_bandwidth(std::int64_t maxBandwidth, const Value& dynamicBandwidth) {
  const bool dynamic = common::forceBool(dynamicBandwidth);
  logger().info(fmt::format("Setting bandwidth limits to: max={:f} kByte/s, dynamic={}",
                            static_cast<double>(maxBandwidth) / 1000.0, dynamic ? "True" : "False"));
  dynamic_ = dynamic;
  maxBandwidth_ = std::max<std::int64_t>(0, maxBandwidth);
}

void SpeedLimiter::transfer_started(const std::string& direction) {
  direction_ = direction;
  if (dynamic_) {
    if (!counter_) startCounter();
  } else {
    stopCounter();
  }
}

void SpeedLimiter::suspend() {
  stopCounter();
  reset();
}

void SpeedLimiter::reset() {
  // Clears measurements only: the bandwidth settings stay. The direction falls back to "out", so
  // an incoming transfer must call transfer_started() again.
  direction_ = "out";
  samples_.clear();
  currentSpeed_ = 0.0;
  averageSpeed_ = 0.0;
  usage_.clear();
  dynamicLimit_ = 0.0;
  sleepTime_ = 0.0;
}

void SpeedLimiter::startCounter() {
  stopCounter();
  std::string lastError;
  // Each failed attempt sleeps 5 seconds, the last one too, so the caller can be held up for 25
  // seconds. After that dynamic mode stays off until set_bandwidth() turns it on again, and only
  // the fixed maximum applies.
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      counter_ = makeCounter();
      return;
    } catch (const std::exception& e) {
      lastError = e.what();
      logger().debug("Setting dynamic bandwidth failed, waiting 5 sec and trying again.");
      common::clock()->sleep(5.0);
    }
  }
  logger().error(lastError);
  logger().error(fmt::format("Failed to enable dynamic bandwidth: {}", lastError));
  dynamic_ = false;
  counter_.reset();
}

void SpeedLimiter::stopCounter() {
  if (!counter_) return;
  try {
    counter_->stop();
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to stop NetworkPerformanceCounter: {}", e.what()));
  }
  counter_.reset();
}

void SpeedLimiter::updateSpeed(std::int64_t received) {
  const double t = now();
  std::int64_t sum = 0;
  std::erase_if(samples_, [&](const auto& s) { return !(t - s.first < 5.0); });
  // Summed before the new sample is added, because n samples span only n - 1 intervals. With 1000
  // bytes at 0, 1 and 2 seconds, 2000 bytes over 2 seconds give 1000 bytes/s.
  for (const auto& s : samples_) sum += s.second;
  samples_.emplace_back(t, received);

  double oldest = samples_.front().first;
  const double newest = samples_.back().first;
  if (oldest == newest) oldest -= 0.5;
  const double span = newest - oldest;
  if (span != 0.0) averageSpeed_ = static_cast<double>(sum) / span;

  // Without an earlier sample in the window, half a second is assumed, so 1000 bytes count as 2000
  // bytes/s.
  const double previous = samples_.size() > 1 ? samples_[samples_.size() - 2].first : t - 0.5;
  const double delta = t - previous;
  if (delta != 0.0) currentSpeed_ = static_cast<double>(received) / delta;
}

double SpeedLimiter::updateDynamicLimit() {
  double traffic = 0.0;
  if (counter_) {
    try {
      traffic = direction_ == "in" ? counter_->getBytesInPerSecond() : counter_->getBytesOutPerSecond();
    } catch (const std::exception& e) {
      logger().warning(fmt::format("NetworkPerformanceCounter failing: {}", e.what()));
      traffic = 0.0;
    }
  }
  // Without a usable reading there is no share to compute, and leaving here also avoids dividing
  // by zero below.
  if (traffic <= 0.0) {
    dynamicLimit_ = 0.0;
    return dynamicLimit_;
  }
  const double t = now();
  usage_[t] = {traffic, std::min(averageSpeed_ / traffic, 1.0)};
  // The entry just stored has age 0 and survives, so usage_.size() is at least 1 in the averages.
  std::erase_if(usage_, [&](const auto& entry) { return t - entry.first > 5.0; });
  double trafficSum = 0.0;
  double shareSum = 0.0;
  for (const auto& [time, record] : usage_) {
    trafficSum += record.first;
    shareSum += record.second;
  }
  const double averageTraffic = trafficSum / static_cast<double>(usage_.size());
  const double averageShare = shareSum / static_cast<double>(usage_.size());

  if (averageSpeed_ < MIN_DYNAMIC_LIMIT) {
    if (dynamicLimit_ != 0.0) {
      logger().debug(fmt::format(
          "Average usage {:0.1f}%, average total: {:0.2f}kByte/s, not limiting traffic because average speed is only "
          "{:0.2f}kByte/s",
          averageShare * 100, averageTraffic / 1000, averageSpeed_ / 1000));
    }
    dynamicLimit_ = 0.0;
  } else if (averageShare >= THRESHOLD_FOR_NO_LIMIT) {
    if (dynamicLimit_ != 0.0) {
      logger().debug(fmt::format(
          "Average usage {:0.1f}%, average total: {:0.2f}kByte/s, no other traffic detected, resetting dynamic limit "
          "(no limit)",
          averageShare * 100, averageTraffic / 1000));
    }
    dynamicLimit_ = 0.0;
  } else if (averageShare <= THRESHOLD_FOR_LIMITING) {
    // A share of 0.75 or less means others use the line. At 1000000 bytes/s in total the candidate
    // is 200000; at 50000 it would be 10000 and is raised to 20000. Shares between 0.75 and 0.95
    // match no branch and keep the previous limit, which stops it from flapping.
    const double candidate = std::max(averageTraffic * LIMIT_RATE, MIN_DYNAMIC_LIMIT);
    if (maxBandwidth_ > 0 && static_cast<double>(maxBandwidth_) < candidate) {
      logger().debug("Not setting dynamic limit, which would be higher than the hard limit");
    } else {
      dynamicLimit_ = candidate;
      logger().debug(fmt::format(
          "Average usage {:0.1f}%, average total: {:0.2f}kByte/s, other traffic detected, dynamically limiting "
          "bandwidth to {:0.2f}kByte/s",
          averageShare * 100, averageTraffic / 1000, dynamicLimit_ / 1000));
    }
  }
  return dynamicLimit_;
}

std::int64_t SpeedLimiter::limitStep(std::int64_t bufferSize) {
  double limit = static_cast<double>(maxBandwidth_);
  if (dynamic_) {
    limit = updateDynamicLimit();
    // The fixed maximum takes over when the dynamic limit is absent or higher: with a maximum of
    // 100000, both 0 and 200000 become 100000.
    if (maxBandwidth_ > 0 && (limit <= 0.0 || limit > static_cast<double>(maxBandwidth_))) {
      limit = static_cast<double>(maxBandwidth_);
    }
  }
  if (limit <= 0.0) return maxBufferSize_;

  if (currentSpeed_ > 0.0) {
    if (currentSpeed_ > limit) {
      const double factor = currentSpeed_ / limit;
      logger().debug(fmt::format("Transfer speed {:0.2f}kByte/s is to fast, limit: {:0.2f}kByte/s, factor: {:0.5f}",
                                 currentSpeed_ / 1000, limit / 1000, factor));
      const double step = factor < 1.001 ? 0.00007 * factor : factor < 1.01 ? 0.0007 * factor : 0.007 * factor;
      // This adds half the step to the sleep time. At twice the limit the factor is 2 and the step
      // 0.014, so the sleep grows by 0.007 seconds.
      sleepTime_ = (sleepTime_ + step + sleepTime_) / 2;
    } else {
      const double factor = limit / currentSpeed_;
      logger().debug(fmt::format("Transfer speed {:0.2f}kByte/s is to slow, limit: {:0.2f}kByte/s, factor: {:0.5f}",
                                 currentSpeed_ / 1000, limit / 1000, factor));
      const double step = factor < 1.001 ? 0.00006 * factor : factor < 1.01 ? 0.0006 * factor : 0.006 * factor;
      sleepTime_ = (sleepTime_ - step + sleepTime_) / 2;
    }
    if (sleepTime_ <= 0.0) sleepTime_ = 0.000001;
    // Short sleeps let the chunk grow by 3 percent; above 0.3 seconds it shrinks and the sleep is
    // capped. In between the size stays.
    if (sleepTime_ <= 0.2) {
      bufferSize = static_cast<std::int64_t>(static_cast<double>(bufferSize) * 1.03);
    } else if (sleepTime_ > 0.3) {
      bufferSize = static_cast<std::int64_t>(static_cast<double>(bufferSize) / 1.1);
      sleepTime_ = 0.3;
    }
    bufferSize = std::clamp(bufferSize, minBufferSize_, maxBufferSize_);
    logger().debug(fmt::format("Transfer speed {:0.2f}kByte/s, limit: {:0.2f}kByte/s, sleep time: {:0.6f}, buffer size: {}",
                               currentSpeed_ / 1000, limit / 1000, sleepTime_, bufferSize));
  } else {
    sleepTime_ = 0.000001;
  }
  common::clock()->sleep(sleepTime_);
  return bufferSize;
}

std::int64_t SpeedLimiter::limit(std::int64_t received) {
  // Must come first, since limitStep() works from the speeds it stores.
  updateSpeed(received);
  if (dynamic_ || maxBandwidth_ > 0) return limitStep(received);
  return maxBufferSize_;
}

}  // namespace zuvo::legacy

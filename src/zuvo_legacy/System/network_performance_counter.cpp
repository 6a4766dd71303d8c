/*
 * Keeps byte rates for one interface by comparing successive counter readings on a background
 * thread. The constructor starts the loop, each pass samples and then sleeps, and stop() sets a
 * flag the loop tests between passes. The previous readings belong to the sampling thread alone
 * and need no lock; the rates and the flag are atomic because other threads use them.
 */
#include "zuvo_legacy/System/network_performance_counter.hpp"

#include <fmt/format.h>
#include <fstream>

#include "zuvo_legacy/System/system_log.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

using system_log::logger;

// "<name>: <16 unsigned numbers>": received bytes first, sent bytes ninth.
const common::Regex& devLine() {
  static const common::Regex pattern(R"(^\s*([^\s:]+):\s*)" + [] {
    std::string numbers;
    for (int i = 0; i < 16; ++i) numbers += i ? R"(\s+(\d+))" : R"((\d+))";
    return numbers;
  }());
  return pattern;
}

}  // namespace

// The thread starts last, since run() reads interface_ at once.
NetworkPerformanceCounter::NetworkPerformanceCounter(const std::optional<std::string>& interface) {
  if (!interface || interface->empty()) throw ValueError("No interface given");
  interface_ = *interface;
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounter::~NetworkPerformanceCounter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounter::stop() { stopped_ = true; }

void NetworkPerformanceCounter::run() {
  auto clock = common::clock();
  while (!stopped_) {
    // An exception leaving a thread function would terminate the process, so a failed sample is
    // logged and the loop goes on.
    try {
      sample();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to sample interface {}: {}", interface_, e.what()));
    } catch (...) {
      logger().error(fmt::format("Failed to sample interface {}", interface_));
    }
    clock->sleep(1.0);
  }
}

void NetworkPerformanceCounter::sample() {
  std::ifstream in(common::systemPath("/proc/net/dev"));
  for (std::string line; std::getline(in, line);) {
    auto m = devLine().match(common::text_parts::trim(line));
    if (!m || (*m)[1] != interface_) continue;
    const unsigned long long in = std::stoull((*m)[2]);
    const unsigned long long out = std::stoull((*m)[10]);
    const double now = common::clock()->monotonic();
    const double elapsed = lastTime_ ? now - *lastTime_ : 1.0;
    // A first reading has no predecessor and is just stored. Afterwards 5000 to 8000 bytes in 1.5
    // seconds gives 2000 per second; a counter that went backwards gives 0.
    if (lastBytesIn_ != 0 && elapsed > 0) {
      const double inRate = (static_cast<double>(in) - static_cast<double>(lastBytesIn_)) / elapsed;
      const double outRate = (static_cast<double>(out) - static_cast<double>(lastBytesOut_)) / elapsed;
      bytesInPerSecond_ = inRate < 0 ? 0.0 : inRate;
      bytesOutPerSecond_ = outRate < 0 ? 0.0 : outRate;
    }
    lastBytesIn_ = in;
    lastBytesOut_ = out;
    lastTime_ = now;
    return;
  }
}

}  // namespace zuvo::legacy

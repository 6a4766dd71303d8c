/*
 * Lists the thread ids under /proc/self/task once, leaves out the caller's own, and polls the
 * remaining ones in turn until the entry disappears or its time is used up. A thread started after
 * the listing is not waited for.
 */
#include "zuvo_legacy/Util/other_threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;

std::vector<std::string> waitForOtherThreads(double secondsEach) {
  const fs::path tasks = common::systemPath("/proc/self/task");
  const std::string self = std::to_string(::gettid());
  std::vector<std::string> others;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    std::string id = entry.path().filename().string();
    if (id != self) others.push_back(std::move(id));
  }
  // Thread ids are numbers: the shorter text is the smaller one.
  std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> running;
  for (const std::string& id : others) {
    // Each thread gets a fresh deadline, so three threads that do not end take about 15 seconds at
    // 5 seconds each.
    const double until = common::clock()->monotonic() + secondsEach;
    while (fs::exists(tasks / id, ec) && common::clock()->monotonic() < until)
      common::clock_sleep(std::chrono::milliseconds(100));
    // Looked up again because the loop also ends on the deadline.
    if (fs::exists(tasks / id, ec)) running.push_back(id);
  }
  if (!running.empty())
    common::logging::get_logger("zuvo.general")
        .debug(fmt::format("Threads still running: {}", fmt::join(running, ", ")));
  return running;
}

}  // namespace zuvo::legacy

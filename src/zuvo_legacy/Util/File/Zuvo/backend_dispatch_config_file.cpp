/*
 * Reads dispatch rules in two passes over the same list. The first turns each well-formed line
 * into a pattern with its backends and notes every backend name once; the second completes the
 * "backend_" patterns from those names. The set of used backends is taken from the finished rules.
 */
#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {

namespace {
const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }
}  // namespace

BackendDispatchConfigFile::BackendDispatchConfigFile(std::string filename, int lockFailTimeout)
    : ConfigFile(std::move(filename), lockFailTimeout, {";", "#"}) {}

DispatchRules BackendDispatchConfigFile::parse(const Lines& lines) {
  DispatchRules rules;
  std::vector<std::string> used;  // in order of first use
  for (const std::string& line : ConfigFile::parse(lines)) {
    const std::size_t colon = line.find(':');
    std::string rest = colon == std::string::npos ? "" : text::strip(line.substr(colon + 1));
    if (colon == std::string::npos || colon == 0 || rest.empty()) {
      logger().error(fmt::format("Found bad formatted line '{}' in dispatch config file '{}'", line, _filename));
      continue;
    }
    // Cuts commas at both ends. A rest made of commas alone becomes empty and gives a rule without
    // backends.
    rest.erase(0, rest.find_first_not_of(','));
    rest.erase(rest.find_last_not_of(',') + 1);
    std::vector<std::string> backends;
    for (const auto& part : text::split(rest, ",")) {
      std::string name = text::strip(part);
      if (name.empty()) continue;
      if (std::find(used.begin(), used.end(), name) == used.end()) used.push_back(name);
      backends.push_back(std::move(name));
    }
    rules.emplace_back(text::strip(line.substr(0, colon)), std::move(backends));
  }
  // Needs the complete list of used names, so it waits for all lines. With "backend_.*: a"
  // followed by "host_.*: b, c", the first rule becomes b, c, a.
  for (auto& [pattern, backends] : rules) {
    if (!pattern.starts_with("backend_")) continue;
    std::vector<std::string> missing;
    for (const auto& backend : used) {
      if (std::find(backends.begin(), backends.end(), backend) != backends.end()) continue;
      logger().warning(fmt::format("Adding missing backend '{}' in dispatch entry '{}'", backend, pattern));
      missing.push_back(backend);
    }
    backends.insert(backends.begin(), missing.begin(), missing.end());
  }
  return rules;
}

std::set<std::string> BackendDispatchConfigFile::getUsedBackends(const Lines& lines) {
  std::set<std::string> used;
  // The names parse adds come from other rules, so they do not enlarge this set.
  for (const auto& [pattern, backends] : parse(lines)) used.insert(backends.begin(), backends.end());
  return used;
}

}  // namespace zuvo::legacy

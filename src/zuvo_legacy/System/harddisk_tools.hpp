// What the disk operations share for running their tools: one row of the
// command table and the run through the layer's `execute`. Internal to the
// Harddisk files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zuvo_legacy/System/execute.hpp"

namespace zuvo::legacy::disk_tools {

/// One row of the disk tools' command table.
struct Tool {
  std::string program;
  bool located = true;             // found through which first
  std::vector<int> okCodes = {0};  // exit codes that count as success
};

/// Runs `tool` with `args` as an argument vector (time-out kDiskToolTimeout)
/// and returns its output lines. Throws CommandNotFoundException for a
/// located program that is missing and execute's errors otherwise.
std::vector<std::string> runTool(const Tool& tool, const std::vector<std::string>& args, Environment env = {},
                                 const std::string& input = {});

/// `env` with LD_PRELOAD set to `ldPreload` when that is set.
Environment preloadEnv(const std::optional<std::string>& ldPreload, Environment env = {});

}  // namespace zuvo::legacy::disk_tools

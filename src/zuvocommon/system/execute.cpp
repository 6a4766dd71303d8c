/*
 * Runs a command to its end, logs it, and turns a missing program or a refused exit code into a
 * RuntimeError. The output is decoded and logged before the exit code is judged, so a failing
 * command leaves its output in the debug log too.
 */
#include "zuvocommon/system/execute.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common {

CompletedProcess execute(const std::vector<std::string>& cmd, const std::optional<std::vector<int>>& allow_exit_codes) {
  const auto& log = logging::get_logger("zuvocommon.general");
  // Only an absent list means 0 alone; a list given empty allows no exit code, not even 0.
  const std::vector<int> allowed = allow_exit_codes.value_or(std::vector<int>{0});
  const std::string shown = subprocess::argvRepr(cmd);
  log.info(fmt::format("Executing: {}", shown));

  subprocess::Result result;
  try {
    result = subprocess::run(cmd, subprocess::RunOptions(subprocess::Timeout::none()));
  } catch (const FileNotFoundError&) {
    throw RuntimeError(fmt::format("Command '{}' not found", cmd.empty() ? "" : cmd.front()));
  }
  CompletedProcess done{cmd, result.exitCode, subprocess::decodeOutput(result.out), subprocess::decodeOutput(result.err)};
  const std::string output = done.stderr_ + done.stdout_;
  log.debug(fmt::format("Command {} output: {}", shown, output));
  // With {0, 2} allowed, code 2 returns normally and code 3 throws; the marker anywhere in the
  // list admits both.
  bool ok = std::find(allowed.begin(), allowed.end(), ALLOW_ANY_EXIT_CODE) != allowed.end() ||
            std::find(allowed.begin(), allowed.end(), done.returncode) != allowed.end();
  if (!ok) throw RuntimeError(fmt::format("Command failed: {} - {}", done.returncode, output));
  return done;
}

}  // namespace zuvo::common

// The older library's command execution (POSIX layer).
//
// `execute` runs shell text when asked to: running the caller's own command
// line is its job. Callers that put names, paths or addresses of outside
// origin into a command pass an argument list with `shell` false.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

using Environment = std::map<std::string, std::string>;

struct ExecuteOptions {
  /// Start the command detached and return an empty list at once.
  bool nowait = false;
  /// true: every exit code succeeds; a list or set of integers: these codes
  /// succeed besides 0; anything else: only 0.
  Value ignoreExitCode = Value(List{});
  /// Any data on standard error fails the call.
  bool exitOnStderr = false;
  /// Standard error is collected into the output (else discarded).
  bool captureStderr = true;
  /// Encoding of the output; absent: the locale's ("utf-8" for "ascii").
  std::optional<std::string> encoding;
  /// Seconds; 0: no limit.
  int timeout = 0;
  /// A command line runs through /bin/sh -c.
  bool shell = true;
  /// When given, overrides nowait with its negation.
  std::optional<bool> waitForEnding;
  /// Variables laid over the child environment.
  Environment env;
  /// Written to the child's standard input; empty: the caller's input is shared.
  std::string stdin_data;
  /// The output may hold secrets: its lines are never logged.
  bool quiet = false;
};

/// Runs `cmd` (a command line, or a list of texts: program first) and
/// returns its output as lines (split at every line feed; output ending in
/// a line feed gives a final empty line; no output gives no lines).
/// Throws RuntimeError "Command '<cmd>' failed (<code>):\n<lines>" for an
/// exit code that is not ignored, "Command '<cmd>' timed out atfer <seconds>
/// seconds" on time-out (after killing the child's process group),
/// "Command '<cmd>' failed: <stderr chunk>" with exitOnStderr, and
/// "Command '<cmd>' failed:\n<error>" when the child cannot start.
std::vector<std::string> execute(const Value& cmd, const ExecuteOptions& options = {});

/// The getHandle mode: starts `cmd` and returns the process at once; its
/// stdoutFd() carries the output (standard error merged in when
/// captureStderr is true). No exit code is examined; the process object
/// reaps the child when it goes.
common::subprocess::Process executeGetHandle(const Value& cmd, const ExecuteOptions& options = {});

/// The POSIX layer's child environment: the cleaned environment of `env`
/// (the process environment when absent), with "LC_ALL" "C" when
/// `add_lc_all_C`, and "/usr/local/sbin", "/usr/sbin", "/sbin" appended to
/// PATH (each only when missing) when `add_path_sbin`.
Environment get_subprocess_environment(const std::optional<Environment>& env = std::nullopt, bool add_lc_all_C = false,
                                       bool add_path_sbin = false);

}  // namespace zuvo::legacy

// Process-level operations of the POSIX layer: killing a process,
// detaching the current one, and setting the system clock.
#pragma once

#include <optional>
#include <string>

namespace zuvo::legacy {

/// Sends SIGKILL to `processId`. `processHandle` is accepted for the
/// signature's sake and ignored. Throws ValueError "Process id must be
/// given" for a missing or zero id and OSError when the signal fails.
void terminateProcess(const std::optional<long>& processHandle = std::nullopt,
                      const std::optional<long>& processId = std::nullopt);

/// Detaches the running process from its terminal: returns only in the
/// detached grandchild (new session, working directory "/", standard
/// streams on /dev/null); the two parents end at once with exit code 0.
/// Throws RuntimeError "First fork failed: <error>" / "Second fork failed:
/// <error>".
void daemonize();

/// Sets the clock from a text like "2014-07-15 13:20:24.085661" by running
/// "date --set=2014-7-15 13:20:24.085661". Throws ValueError for an empty
/// text; every other failure is logged ("Failed to set System Time: ...")
/// and the call returns normally.
void setLocalSystemTime(const std::string& timestring);

}  // namespace zuvo::legacy

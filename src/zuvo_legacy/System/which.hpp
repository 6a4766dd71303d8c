// Finding a program in the search path.
#pragma once

#include <string>

namespace zuvo::legacy {

/// The path of the executable `cmd`: tested directly when it holds a "/",
/// else the first search-path directory (PATH of the process, "/bin:/usr/bin"
/// when unset) joined with `cmd`, not resolved further. Found paths are kept
/// process-wide for the 100 most recently asked names; a failed lookup is not
/// kept. Throws CommandNotFoundException "Command '<cmd>' not found in PATH".
/// Thread-safe.
std::string which(const std::string& cmd);

/// Forgets every remembered answer (tests only).
void clearWhichCacheForTests();

}  // namespace zuvo::legacy

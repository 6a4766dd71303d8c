// Waiting for the other threads of the process, as the kernel lists them
// (a tool ends its command this way, whoever started a thread).
#pragma once

#include <string>
#include <vector>

namespace zuvo::legacy {

/// Waits up to `secondsEach` seconds for each other thread of the process
/// (the entries of /proc/self/task below the system root, but the calling
/// thread) to end, one thread after the other, looking again every tenth of
/// a second through the clock seam. Returns the ids of the threads still
/// running afterwards, in the order waited for.
std::vector<std::string> waitForOtherThreads(double secondsEach = 5.0);

}  // namespace zuvo::legacy

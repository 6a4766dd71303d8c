// zuvo-setup: sets the default owners, groups and modes of the server's
// files. Its older task options only warn that they moved elsewhere.
#pragma once

#include <string>
#include <vector>

namespace zuvo::utils {

/// The tool's entry (dispatcher key "zuvosetup"): runs zuvosetup_main and
/// turns its errors into the printed "ERROR: " block and exit code 1.
void zuvosetupMain();

/// The option handling and the task, for the process's arguments.
void zuvosetup_main();

/// Prints the usage text on standard output.
void zuvosetupUsage();

}  // namespace zuvo::utils

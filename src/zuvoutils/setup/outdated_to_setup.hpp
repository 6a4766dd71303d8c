// zuvo-outdated-to-setup: sets action requests on clients with outdated
// products by running the command-line client `zuvo-cli` once.
#pragma once

#include <string>
#include <vector>

namespace zuvo::utils {

/// The tool's entry (dispatcher key "zuvooutdatedtosetup"): ends with
/// ExitRequest (0 success, 1 a failed `zuvo-cli`, 2 a rejected command line).
void outdatedToSetupMain();

/// The `zuvo-cli` argument vector for the tool's arguments (without the
/// program name). Throws ExitRequest as the option parser does.
std::vector<std::string> outdatedToSetupArgv(const std::vector<std::string>& args);

}  // namespace zuvo::utils

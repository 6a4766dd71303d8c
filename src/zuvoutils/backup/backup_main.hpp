// zuvo-backup: creates, lists and verifies the server's backup archives.
#pragma once

namespace zuvo::utils {

/// The tool's entry for the dispatcher (reads the process arguments).
void backupMain();

}  // namespace zuvo::utils

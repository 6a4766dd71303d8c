// Refusing to run a second instance of a program.
#pragma once

#include <optional>
#include <string>

namespace zuvo::common {

/// Returns when no other process named `process_name` (default: this
/// process's own name), or that name plus ".exe", runs. This process, its
/// ancestors and its descendants do not count, nor do processes running
/// under "containerd-shim" or "lxc-start" (other containers). Throws
/// RuntimeError "Another '<name>' process is running (pids: <other> /
/// <own>)."; a failing process scan lets the check pass.
void ensure_not_already_running(const std::optional<std::string>& process_name = std::nullopt);

}  // namespace zuvo::common

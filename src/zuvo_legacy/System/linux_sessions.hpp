// Graphical desktop sessions on Linux (identified by their X display, such
// as ":0"), granting a local user access to one, and running a command,
// optionally in a session.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// The Linux versions (installed into the POSIX entry table). Processes
/// whose environment cannot be read are skipped.
std::vector<std::string> linuxActiveSessionIds(const Value& protocol, const Value& states);
Map linuxSessionInformation(const std::string& sessionId);
/// Throws ValueError "Session <session_id> not found".
Environment linuxGrantSessionAccess(const std::string& username, const std::string& session_id);

/// The four parts of runCommandInSession's result: without waiting the
/// started process and its id; after waiting all absent.
struct SessionCommandResult {
  std::optional<common::subprocess::Process> process;
  std::optional<long> threadHandle;
  std::optional<pid_t> processId;
  std::optional<long> threadId;
};

/// Runs `command` (through /bin/sh when `shell`), in session `sessionId`'s
/// environment when given. `desktop`, `duplicateFrom` and `noWindow` are
/// accepted without effect. Waiting, time is counted in steps of 0.1
/// seconds; at `timeoutSeconds` (0: none) the command is killed and
/// RuntimeError "Timed out after <n> seconds while waiting for process
/// <pid>" is thrown.
SessionCommandResult runCommandInSession(const Value& command, const std::optional<std::string>& sessionId = std::nullopt,
                                         const Value& desktop = Value(), const Value& duplicateFrom = Value(),
                                         const Value& waitForProcessEnding = Value(true),
                                         const Value& timeoutSeconds = Value(0), const Value& noWindow = Value(false),
                                         bool shell = true);

}  // namespace zuvo::legacy

// Logged-in user sessions of a Linux host, starting a process in one, and
// switching the calling process to another user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common {

struct Session {
  std::string id;
  std::optional<std::string> type;  // "x11", "tty", "pts" or absent
  std::string username;
  std::optional<std::string> terminal;
  long login_pid = 0;
  double started = 0;  // seconds since the epoch
};

/// The sessions of the system's logged-in user list ("/var/run/utmp"),
/// optionally only those of `username` and of `session_type`. A "tty"
/// session whose login process has a non-empty DISPLAY is an "x11" session
/// on that display. Throws when a tty login process's environment cannot
/// be read.
std::vector<Session> get_user_sessions(const std::optional<std::string>& username = std::nullopt,
                                       const std::optional<std::string>& session_type = std::nullopt);

/// Starts `command` in the environment of session `session_id` with pipes
/// for all three standard streams (through /bin/sh when `shell`). With
/// `impersonate` the child runs as the session's user when that differs
/// from the caller. Throws ValueError "Session <id> not found".
subprocess::Process run_process_in_session(const std::vector<std::string>& command, const std::string& session_id,
                                           bool shell = false, bool impersonate = false);

/// The ids a process of `username` runs with: primary group, then every
/// group that lists the user, each once. Throws KeyError for an unknown user.
struct UserIds {
  subprocess::Credentials credentials;
  std::string home;
};
UserIds lookupUserIds(const std::string& username);

/// Switches the calling process to `username` (group, supplementary groups,
/// user) and sets HOME to the user's home directory.
void drop_privileges(const std::string& username);

}  // namespace zuvo::common

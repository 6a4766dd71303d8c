/*
 * Turns the system's login records into sessions, starts commands inside one of them, and switches
 * the calling process to another account. get_user_sessions() combines the records with the
 * environment of console logins. run_process_in_session() finds its session in that list, borrows
 * an environment from the session's process tree and hands the command to subprocess::start().
 * lookupUserIds() supplies the ids both for that child and for drop_privileges().
 */
#include "zuvocommon/system/user_sessions.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_list.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

// The utmp reader keeps global state.
std::mutex g_utmpMutex;

// The text fields of a utmp record are fixed arrays that have no closing NUL when full, so the
// length is bounded by the array's size.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

struct UtmpEntry {
  std::string user, terminal;
  long pid;
  double started;
};

std::vector<UtmpEntry> loggedInUsers() {
  std::lock_guard lock(g_utmpMutex);
  std::vector<UtmpEntry> out;
  const std::string path = systemPath("/var/run/utmp");
  // The file name has to be set before setutxent(), which starts the reading at the first record.
  // A failure here gives an empty list, not an error.
  if (::utmpxname(path.c_str()) != 0) return out;
  ::setutxent();
  while (const utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // The record lies in storage that the next getutxent() may overwrite, so its fields are copied
    // out now. 1700000000 s and 250000 us become 1700000000.25.
    out.push_back({field(u->ut_user, sizeof u->ut_user), field(u->ut_line, sizeof u->ut_line), u->ut_pid,
                   static_cast<double>(u->ut_tv.tv_sec) + static_cast<double>(u->ut_tv.tv_usec) / 1e6});
  }
  ::endutxent();
  return out;
}

std::string currentUserName() {
  passwd* pw = ::getpwuid(::geteuid());
  // A uid without a passwd entry gives "", which differs from any named session user.
  return pw ? pw->pw_name : "";
}

}  // namespace

std::vector<Session> get_user_sessions(const std::optional<std::string>& username,
                                       const std::optional<std::string>& session_type) {
  std::vector<Session> sessions;
  for (const auto& entry : loggedInUsers()) {
    if (username && entry.user != *username) continue;
    Session s;
    s.username = entry.user;
    s.login_pid = entry.pid;
    s.started = entry.started;
    if (!entry.terminal.empty()) {
      s.terminal = entry.terminal;
      // ":0" is x11, "tty2" is tty and "pts/3" is pts; another terminal name is kept but leaves
      // the type absent.
      if (entry.terminal.starts_with(":")) s.type = "x11";
      else if (entry.terminal.starts_with("tty")) s.type = "tty";
      else if (entry.terminal.starts_with("pts")) s.type = "pts";
    }
    // A graphical login may be recorded under its console. With DISPLAY=":0", the session on
    // "tty2" becomes an x11 session whose terminal, and so its id, is ":0".
    if (s.type == "tty") {
      auto env = processEnvironment(static_cast<pid_t>(entry.pid));
      if (auto it = env.find("DISPLAY"); it != env.end() && !it->second.empty()) {
        s.type = "x11";
        s.terminal = it->second;
      }
    }
    // The type filter has to follow the DISPLAY check: a console login with a display is found as
    // "x11" and no longer as "tty".
    if (session_type && s.type != *session_type) continue;
    s.id = s.terminal.value_or("");
    sessions.push_back(std::move(s));
  }
  return sessions;
}

subprocess::Process run_process_in_session(const std::vector<std::string>& command, const std::string& session_id,
                                           bool shell, bool impersonate) {
  std::optional<Session> session;
  for (auto& s : get_user_sessions()) {
    // Ids come from terminals and need not be unique; the first match in login record order wins.
    if (s.id == session_id) {
      session = std::move(s);
      break;
    }
  }
  if (!session) throw ValueError(fmt::format("Session {} not found", session_id));

  // The environment of the login process or of the first of its
  // descendants that shows the session's display.
  std::map<std::string, std::string> env;
  std::vector<pid_t> candidates{static_cast<pid_t>(session->login_pid)};
  try {
    // If the listing fails, the login process stays the only candidate.
    auto more = descendantsOf(candidates.front(), listProcesses());
    candidates.insert(candidates.end(), more.begin(), more.end());
  } catch (const OSError& e) {
    logger().debug(fmt::format("Failed to list processes: {}", e.text()));
  }
  for (pid_t pid : candidates) {
    try {
      // Each successful read replaces env, and a failed one leaves it as it was. If no process of
      // an x11 session shows a display, the result of the last successful read is used.
      env = processEnvironment(pid);
    } catch (const OSError& e) {
      logger().debug(fmt::format("Failed to read environment of process {}: {}", pid, e.text()));
      continue;
    }
    if (env.empty()) continue;
    auto display = env.find("DISPLAY");
    // Sessions of other types need no display, so their first non-empty environment ends the
    // search.
    if ((display != env.end() && !display->second.empty()) || session->type != "x11") break;
  }

  subprocess::StartOptions options;
  options.env = env;
  options.in = options.out = options.err = subprocess::Stdio::pipe;
  // No credentials are set when the caller already is the session's user, so that start asks for
  // no change of user.
  if (impersonate && currentUserName() != session->username) {
    options.user = lookupUserIds(session->username).credentials;
  }
  subprocess::Argv argv = command;
  if (shell) {
    // The shell takes only the first word of the command as its script; the words after it become
    // $0, $1 and so on.
    argv.insert(argv.begin(), {"/bin/sh", "-c"});
  }
  return subprocess::start(argv, options);
}

UserIds lookupUserIds(const std::string& username) {
  passwd* pw = ::getpwnam(username.c_str());
  if (!pw) throw KeyError(fmt::format("getpwnam(): name not found: {}", quoteText(username)));
  UserIds ids;
  ids.credentials.uid = pw->pw_uid;
  ids.credentials.gid = pw->pw_gid;
  ids.home = pw->pw_dir;
  auto& groups = ids.credentials.groups;
  // The primary group goes in first because the group database often does not list its members.
  // With primary group 1000 and the user listed in 27 and 1000, the result is 1000, 27.
  groups.push_back(pw->pw_gid);
  ::setgrent();
  while (group* g = ::getgrent()) {
    for (char** member = g->gr_mem; member && *member; ++member) {
      if (username == *member && std::find(groups.begin(), groups.end(), g->gr_gid) == groups.end()) {
        groups.push_back(g->gr_gid);
        // Leaves only the member loop; the search goes on with the next group.
        break;
      }
    }
  }
  ::endgrent();
  return ids;
}

void drop_privileges(const std::string& username) {
  UserIds ids = lookupUserIds(username);
  logger().debug(fmt::format("Switching to user {}", username));
  logger().trace(fmt::format("uid={} gid={} groups={}", ids.credentials.uid, ids.credentials.gid,
                             fmt::join(ids.credentials.groups, ",")));
  // The order matters: setgid() and setgroups() need the privileges that setuid() gives up, so the
  // user is switched last.
  if (::setgid(ids.credentials.gid) != 0) OSError::raiseFromErrno(errno);
  if (::setgroups(ids.credentials.groups.size(), ids.credentials.groups.data()) != 0) OSError::raiseFromErrno(errno);
  if (::setuid(ids.credentials.uid) != 0) OSError::raiseFromErrno(errno);
  ::setenv("HOME", ids.home.c_str(), 1);
}

}  // namespace zuvo::common

/*
 * Builds the environment map handed to child processes. popenEnvironment is the widest path: it
 * may lay the caller's map over a session user's environment, passes the result through
 * get_subprocess_environment, then tidies PATH and adds the session markers.
 * get_subprocess_environment strips the launcher's traces only while the program itself runs
 * packed. The name helpers carry the platform's rule on letter case, so later steps can look up
 * and erase variables without repeating it.
 */
#include "zuvocommon/system/child_environment.hpp"

#include "zuvocommon/utils/environment.hpp"

#include <atomic>
#include <fmt/format.h>
#include <cstdlib>
#include <set>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/windows_services.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::common {

using text_parts::split;
using text_parts::trim;

const std::vector<std::string_view> LD_LIBRARY_EXCLUDE_LIST = {"/usr/lib/zuvoclientd", "/usr/lib/zuvoconfd",
                                                               "/usr/lib/zuvo-agent"};
// The order matters: runsPacked and get_subprocess_environment read the first two entries by index
// as the unpack directory's names, while the others are only erased.
const std::vector<std::string_view> LAUNCHER_VARIABLES = {"_ZUVO_UNPACK_DIR",   "_ZUVO_UNPACK_DIR_OLD",
                                                          "_ZUVO_ARCHIVE",      "_ZUVO_PARENT_LEVEL",
                                                          "_ZUVO_PROCESS_NAME", "_ZUVO_SPLASH_CHANNEL"};
const std::string_view LAUNCHER_SAVED_LIBRARY_PATH = "LD_LIBRARY_PATH_ORIG";

namespace {

std::atomic<bool> g_popenPatched{false};

}  // namespace

bool sameVariableName(std::string_view a, std::string_view b) {
  if (!is_windows()) return a == b;
  return compareVariableNames(a, b) == 0;
}

ChildEnvironment::iterator findVariable(ChildEnvironment& env, std::string_view name) {
  if (!is_windows()) return env.find(std::string(name));
  // The map is ordered by exact bytes, so a differently cased name can stand anywhere and needs a
  // full scan.
  for (auto it = env.begin(); it != env.end(); ++it)
    if (sameVariableName(it->first, name)) return it;
  return env.end();
}

void setVariable(ChildEnvironment& env, const std::string& name, std::string value) {
  // With "Path" in the map and `name` "PATH", "Path" is erased first; the assignment below would
  // otherwise leave two entries for one variable.
  if (is_windows()) std::erase_if(env, [&](const auto& entry) { return entry.first != name && sameVariableName(entry.first, name); });
  env[name] = std::move(value);
}

void eraseVariable(ChildEnvironment& env, std::string_view name) {
  std::erase_if(env, [&](const auto& entry) { return sameVariableName(entry.first, name); });
}

void eraseVariablesStartingWith(ChildEnvironment& env, std::string_view prefix) {
  std::erase_if(env, [&](const auto& entry) {
    return entry.first.size() >= prefix.size() && sameVariableName(std::string_view(entry.first).substr(0, prefix.size()), prefix);
  });
}

ChildEnvironment programEnvironment() {
  // The real environment with the process-wide settings (proxy variables,
  // removed CA-bundle variables) applied.
  auto vars = ProcessEnvironment::instance().variables();
  return ChildEnvironment(vars.begin(), vars.end());
}

namespace {

std::string executableDirectory() {
#ifdef _WIN32
  return {};  // only the Linux and macOS library search path is rebuilt
#else
  char buffer[4096];
  // readlink writes no terminating NUL, so the path is built from the returned length. An empty
  // result makes rebuildLibraryPath skip its test on the executable's directory.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
#endif
}



// `dir` equals `base` or lies below it; compared as written.
bool isSameOrBelow(std::string_view dir, std::string_view base) {
  if (dir == base) return true;
  if (base == "/") return !dir.empty() && dir.front() == '/';
  // The "/" test stops at whole path components: "/usr/lib/zuvo-agent/lib" lies below
  // "/usr/lib/zuvo-agent", but "/usr/lib/zuvo-agent2" does not.
  return dir.size() > base.size() && dir.substr(0, base.size()) == base && dir[base.size()] == '/';
}

std::string joinEntries(const std::vector<std::string>& entries) { return text_parts::join(entries, ":"); }

/// The packed launcher's library search path without its own entries.
void rebuildLibraryPath(ChildEnvironment& env, const std::string& unpackDir) {
  const std::string exeDir = executableDirectory();
  auto saved = env.find(std::string(LAUNCHER_SAVED_LIBRARY_PATH));
  auto current = env.find("LD_LIBRARY_PATH");
  // The saved copy wins whenever it exists, even when empty; the current value is only the
  // fallback.
  std::string source = saved != env.end() ? saved->second : current != env.end() ? current->second : "";
  std::vector<std::string> kept;
  for (const auto& raw : split(source, ':')) {
    std::string entry = trim(raw);
    if (entry.empty() || entry == unpackDir) continue;
    bool excluded = false;
    for (auto dir : LD_LIBRARY_EXCLUDE_LIST) excluded = excluded || isSameOrBelow(entry, dir);
    // The arguments are the other way round here: an entry is dropped when it holds the
    // executable's directory. For an executable in "/opt/app/bin", the entry "/opt/app" goes and
    // "/opt/app/bin/lib" stays.
    if (excluded || (!exeDir.empty() && isSameOrBelow(exeDir, entry))) continue;
    kept.push_back(entry);
  }
  const auto& log = logging::get_logger();
  if (!kept.empty()) {
    env["LD_LIBRARY_PATH"] = joinEntries(kept);
    log.debug(fmt::format("Setting LD_LIBRARY_PATH to '{}' in env for subprocess", env["LD_LIBRARY_PATH"]));
  } else {
    env.erase("LD_LIBRARY_PATH");
    log.debug("Removing LD_LIBRARY_PATH from env for subprocess");
  }
}

}  // namespace

bool runsPacked() {
  // Presence alone counts, so an empty value also means packed. The string copies supply the
  // terminator getenv needs.
  return ::getenv(std::string(LAUNCHER_VARIABLES[0]).c_str()) || ::getenv(std::string(LAUNCHER_VARIABLES[1]).c_str());
}

ChildEnvironment get_subprocess_environment(const std::optional<ChildEnvironment>& given) {
  ChildEnvironment env = given ? *given : programEnvironment();
  // This asks about the running program, not about the map: a caller's map is cleaned even when it
  // lacks the launcher's variables, and `unpackDir` then stays empty. The directory must be read
  // before the loop below erases its variable.
  if (runsPacked()) {
    std::string unpackDir;
    for (auto name : {LAUNCHER_VARIABLES[0], LAUNCHER_VARIABLES[1]}) {
      if (auto it = findVariable(env, name); it != env.end()) {
        unpackDir = it->second;
        break;
      }
    }
    // The launcher changes the library search path on Linux and macOS only.
    if (!is_windows()) rebuildLibraryPath(env, unpackDir);
    for (auto name : LAUNCHER_VARIABLES) eraseVariable(env, name);
  }
  // Removed whether packed or not: OpenSSL loads its provider modules from this directory, and a
  // child may use a different OpenSSL.
  eraseVariable(env, "OPENSSL_MODULES");
  return env;
}

void patch_popen() {
  g_popenPatched = true;
  if (is_windows()) windows::services().patchCreateProcess();
}
void monkeypatch_subprocess_for_frozen() { patch_popen(); }
bool popenPatched() { return g_popenPatched; }

void checkSessionOptions(const SessionOptions& session) {
  if (session.session_id && !is_windows()) {
    throw NotImplementedError(fmt::format("Parameter 'session_id' not supported on '{}'", SYSTEM()));
  }
  // Below this point no session id is given. The checks look at presence, so even `session_env`
  // set to false is refused.
  if (session.session_id) return;
  if (session.session_env) throw ValueError("Parameter 'session_env' requires 'session_id' to be set");
  if (session.session_elevated) throw ValueError("Parameter 'session_elevated' requires 'session_id' to be set");
  if (session.session_desktop) throw ValueError("Parameter 'session_desktop' requires 'session_id' to be set");
}

ChildEnvironment popenEnvironment(const ChildEnvironment& given, const SessionOptions& session) {
  // Session 0 keeps the caller's map as its base, yet still gets the markers further down.
  const bool windowsSession = is_windows() && session.session_id.value_or(0) != 0;
  ChildEnvironment base = given;
  if (windowsSession && session.session_env.value_or(true)) {
    // The caller's map is refused as a whole when it holds one name in two
    // letter cases: laid over the session user's environment, the second
    // would silently replace the first.
    checkWindowsEnvironment(given);
    base = windows::services().sessionUserEnvironment(static_cast<std::uint32_t>(*session.session_id));
    for (const auto& [name, value] : given) setVariable(base, name, value);
  }
  // Cleaning follows the merge so that variables from the session user's environment are cleaned
  // too.
  ChildEnvironment env = get_subprocess_environment(base);
  // Inherited markers go before the new ones are written; the other order would delete the child's
  // own.
  eraseVariablesStartingWith(env, POPEN_MARKER_PREFIX);
  if (auto path = findVariable(env, "PATH"); path != env.end() && !path->second.empty()) {
    const char separator = is_windows() ? ';' : ':';
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& entry : split(path->second, separator)) {
      if (entry.empty()) continue;
      if (entry.find(WINDOWS_EXTENSION_LIBRARY_DIR) != std::string::npos && entry.find("zuvo") != std::string::npos)
        continue;
      // The set only remembers what was seen, while the vector keeps the order:
      // "/bin::/usr/bin:/bin" becomes "/bin:/usr/bin". Entries are compared exactly, on Windows
      // too.
      if (seen.insert(entry).second) kept.push_back(entry);
    }
    path->second = text_parts::join(kept, std::string(1, separator));
  }
  if (is_windows() && session.session_id) {
    env[std::string(POPEN_SESSION_ID)] = std::to_string(*session.session_id);
    env[std::string(POPEN_SESSION_ELEVATED)].assign(1, session.session_elevated.value_or(false) ? '1' : '0');
    if (session.session_desktop) env[std::string(POPEN_SESSION_DESKTOP)] = *session.session_desktop;
  }
  return env;
}

}  // namespace zuvo::common

// The environment every child process gets.
//
// The program may run as a packed executable whose launcher unpacks it into
// a private directory, puts that directory in front of the library search
// path and sets private variables of its own. Children must see none of
// that, or system commands would load the program's private libraries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common {

using ChildEnvironment = std::map<std::string, std::string>;

/// Library directories whose entries never reach a child's library path.
extern const std::vector<std::string_view> LD_LIBRARY_EXCLUDE_LIST;

/// The launcher's private variables (unpack directory under its current and
/// older name, archive, parent level, process name, splash channel) and the
/// launcher's saved copy of the library search path.
extern const std::vector<std::string_view> LAUNCHER_VARIABLES;
extern const std::string_view LAUNCHER_SAVED_LIBRARY_PATH;

/// Variable names in an environment map: on Windows a name means the same
/// variable in any letter case (over all of Unicode, as the system compares
/// names: compareVariableNames), so every step that looks a name up, sets,
/// removes or matches it compares without case there (exactly elsewhere).
bool sameVariableName(std::string_view a, std::string_view b);
/// Orders two names as the Windows platform in use orders environment
/// names (its compareNames; without one installed, the running system's
/// comparison, windows::compareNamesWithoutCase); zero for one variable.
int compareVariableNames(std::string_view a, std::string_view b);
/// The entry named `name`, end() when there is none.
ChildEnvironment::iterator findVariable(ChildEnvironment& env, std::string_view name);
/// Sets `name` to `value`; an entry of the same name in another letter case
/// (Windows) is replaced, so the map keeps one entry for the variable.
void setVariable(ChildEnvironment& env, const std::string& name, std::string value);
/// Removes the variable `name` (in every letter case on Windows).
void eraseVariable(ChildEnvironment& env, std::string_view name);
/// Removes every variable whose name begins with `prefix`.
void eraseVariablesStartingWith(ChildEnvironment& env, std::string_view prefix);

/// Refuses (ValueError naming the variable) a caller's environment that a
/// Windows environment block cannot carry as it is: a NUL character in a
/// name or value, an empty name, a "=" in a name after its first
/// character, a name or value that is not valid Unicode (bytes that are
/// not UTF-8; a lone surrogate read from the system passes,
/// windows_text.hpp), and two names that differ in letter case only
/// ("Cannot pass environment variables 'PATH' and 'Path': Windows sees one
/// variable").
/// Every start of a Windows child checks the caller's map with it before
/// laying the map over another environment.
void checkWindowsEnvironment(const ChildEnvironment& env);

/// The program's own environment, as it is.
ChildEnvironment programEnvironment();

/// True when the launcher's unpack directory is set in the program's
/// environment, i.e. the program runs packed.
bool runsPacked();

/// A new, cleaned environment for a child: from `env`, or from the
/// program's environment when absent. `env` itself is never changed.
ChildEnvironment get_subprocess_environment(const std::optional<ChildEnvironment>& env = std::nullopt);

/// From now on every child the program starts gets popenEnvironment() of
/// its environment; on Windows the session-aware process creation is
/// installed too. Cannot be undone.
void patch_popen();
/// Older name of patch_popen().
[[deprecated("use patch_popen")]] void monkeypatch_subprocess_for_frozen();
bool popenPatched();

/// Reserved for the session markers: a child never inherits a variable
/// whose name begins with it.
inline constexpr std::string_view POPEN_MARKER_PREFIX = "_zuvo_popen_";
inline constexpr std::string_view POPEN_SESSION_ID = "_zuvo_popen_session_id";
inline constexpr std::string_view POPEN_SESSION_ELEVATED = "_zuvo_popen_session_elevated";
inline constexpr std::string_view POPEN_SESSION_DESKTOP = "_zuvo_popen_session_desktop";

/// The directory of the program's own Windows extension libraries: a PATH
/// entry holding its name and "zuvo" never reaches a child.
inline constexpr std::string_view WINDOWS_EXTENSION_LIBRARY_DIR = "win32_system32";

/// The Windows session options of the program's process class.
struct SessionOptions {
  /// The session to start in (Windows only).
  std::optional<std::int64_t> session_id{};
  /// Give the child the session user's environment; absent counts as true.
  std::optional<bool> session_env{};
  /// Start with the session's elevated account; absent counts as false.
  std::optional<bool> session_elevated{};
  /// The desktop to start on.
  std::optional<std::string> session_desktop{};
};

/// Checks the options before anything starts: on a system other than
/// Windows a session id fails with NotImplementedError "Parameter
/// 'session_id' not supported on '<system>'"; session_env,
/// session_elevated or session_desktop without a session id fail with
/// ValueError "Parameter '<name>' requires 'session_id' to be set".
void checkSessionOptions(const SessionOptions& session);

/// The environment the program-wide process class gives a child of `env`:
/// on Windows with a session id (not 0) and session_env, the session
/// user's environment with `env` laid over it; cleaned; without the
/// reserved "_zuvo_popen_" variables; with a PATH (split at the system's
/// separator) free of empty and repeated entries (the first of a repeat
/// stays) and of the extension-library directory; on Windows with a
/// session id, the session markers added.
ChildEnvironment popenEnvironment(const ChildEnvironment& env, const SessionOptions& session = {});

}  // namespace zuvo::common

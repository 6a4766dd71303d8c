// The environment every child process gets.
//
// The program may run as a packed executable whose launcher unpacks it into
// a private directory, puts that directory in front of the library search
// path and sets private variables of its own. Children must see none of
// that, or system commands would load the program's private libraries.
#pragma once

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

/// The program's own environment, as it is.
ChildEnvironment programEnvironment();

/// True when the launcher's unpack directory is set in the program's
/// environment, i.e. the program runs packed.
bool runsPacked();

/// A new, cleaned environment for a child: from `env`, or from the
/// program's environment when absent. `env` itself is never changed.
ChildEnvironment get_subprocess_environment(const std::optional<ChildEnvironment>& env = std::nullopt);

/// From now on every child the program starts gets popenEnvironment() of
/// its environment. Cannot be undone.
void patch_popen();
/// Older name of patch_popen().
[[deprecated("use patch_popen")]] void monkeypatch_subprocess_for_frozen();
bool popenPatched();

/// The environment the program-wide process class gives a child: cleaned,
/// without the reserved "_zuvo_popen_" variables, and with a PATH free of
/// empty and repeated entries (the first of a repeat stays).
ChildEnvironment popenEnvironment(const ChildEnvironment& env);

}  // namespace zuvo::common

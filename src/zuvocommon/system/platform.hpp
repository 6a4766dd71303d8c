// Facts about the running platform and its Linux distribution.
//
// SYSTEM() is the running system, chosen once: the system the program is
// built for, unless a test sets another (every Linux, macOS and Windows
// form of the program is picked from it). The distribution facts are read
// from the freedesktop os-release file (through the system-root seam) on first use
// and kept for the life of the process; each is computed once even when
// asked for from several threads.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zuvo::common {

/// The running system's name: "linux", "windows" or "darwin".
std::string_view SYSTEM();

/// Tests only: makes SYSTEM() answer `name` ("linux", "windows" or
/// "darwin") until the next call; absent: the built-in system again.
/// Throws RuntimeError "Unsupported system: <name>" for any other name.
void setSystemForTests(std::optional<std::string_view> name);

bool is_linux();
bool is_windows();
bool is_macos();
bool is_unix();
bool is_posix();

/// "/etc/lsb-release" is a regular file whose text contains "Univention".
bool is_ucs();
/// Entries of the os-release data; throw FileNotFoundError when there is no
/// os-release file and KeyError when it lacks the entry.
std::string linux_distro_id();
std::string linux_distro_version();
std::string linux_distro_version_id();
/// The os-release data as the file holds it now (not the remembered facts);
/// "NAME", "ID" and "PRETTY_NAME" default to "Linux", "linux" and "Linux".
/// Throws FileNotFoundError when there is no os-release file.
std::map<std::string, std::string> read_os_release();
/// "ID" and the words of "ID_LIKE".
std::set<std::string> linux_distro_id_like();
/// Some member of linux_distro_id_like() contains one of `texts`.
bool linux_distro_id_like_contains(std::initializer_list<std::string_view> texts);
bool linux_distro_id_like_contains(std::string_view text);
bool is_deb_based();
bool is_rpm_based();
bool is_pacman_based();

/// Forgets every remembered fact (tests only).
void resetPlatformFactsForTests();

}  // namespace zuvo::common

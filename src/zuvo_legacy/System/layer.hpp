// Choosing the platform layer of the operating-system facade, and the
// replaceable entries of the POSIX layer.
//
// At first use the facade takes the running system's name in lower case
// and picks the layer registered under it ("linux" is built in; the macOS
// and Windows layers register themselves). The chosen layer fills the
// POSIX entry table before any entry is called, so every POSIX operation
// that calls an entry (umount -> is_mounted, runCommandInSession ->
// grant_session_access, ...) reaches the platform's version.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class ProgressSubject;

using Environment = std::map<std::string, std::string>;

/// The POSIX operations a platform layer may replace.
struct PosixEntries {
  std::function<bool(const std::string& devOrMountpoint)> is_mounted;
  std::function<void(const std::string& dev, const std::string& mountpoint, const Map& options)> mount;
  /// `protocol` and `states` are accepted and ignored.
  std::function<std::vector<std::string>(const Value& protocol, const Value& states)> getActiveSessionIds;
  std::function<Map(const std::string& sessionId)> getSessionInformation;
  std::function<Environment(const std::string& username, const std::string& session_id)> grant_session_access;
  std::function<Map(const Value& config, ProgressSubject* progressSubject)> hardwareInventory;
  /// The firmware probes that hardwarePredefinedInventory reaches.
  std::function<bool()> inUEFIMode;
  std::function<bool()> getUEFISecureBootEnabled;
  std::function<std::vector<common::ssl::X509Certificate>()> getUEFISecureBootCertificates;
};

/// A platform layer: its lower-case system name, the names it exports, and
/// what it installs into the POSIX entry table (which starts with the POSIX
/// versions).
struct Layer {
  std::string system;
  std::vector<std::string> exports;
  std::function<void(PosixEntries&)> install;
};

/// Makes a layer selectable by its system name (replaces an earlier one).
void registerLayer(Layer layer);

/// The chosen layer; chooses it (and fills the entry table) at first use.
/// For a system without a layer logs the error "Unable to import System
/// library for system <name>" and throws RuntimeError with that text.
const Layer& systemLayer();

/// The entry table as the chosen layer filled it.
const PosixEntries& posixEntries();

/// The running system's name as the kernel gives it ("Linux"; "Windows" or
/// "Darwin" when common::SYSTEM() says so), or the name a test set.
std::string systemName();

/// Makes the next use choose again, for `name` (absent: the real system).
/// For tests only.
void setSystemNameForTests(std::optional<std::string> name);

/// The names the facade offers on Linux (the Linux layer's exports).
const std::vector<std::string>& linuxLayerExports();

namespace Posix {

inline constexpr std::string_view GEO_OVERWRITE_SO = "/usr/local/lib/geo_override.so";
inline constexpr std::string_view BIN_WHICH = "/usr/bin/which";
inline constexpr std::string_view DHCLIENT_LEASES_FILE = "/var/lib/dhcp/dhclient.leases";
inline const std::vector<std::string_view> LD_LIBRARY_EXCLUDE_LIST = {"/usr/lib/zuvoclientd"};
/// True in a 64-bit build.
inline constexpr bool x86_64 = sizeof(void*) == 8;

/// The POSIX versions of the replaceable entries.
PosixEntries posixVersions();

/// Entry calls through the table (the platform's versions).
bool is_mounted(const std::string& devOrMountpoint);
Environment grant_session_access(const std::string& username, const std::string& session_id);

}  // namespace Posix

/// Facade operations that go through the entry table.
void mount(const std::string& dev, const std::string& mountpoint, const Map& options = {});
std::vector<std::string> getActiveSessionIds(const Value& protocol = {}, const Value& states = {});
Map getSessionInformation(const std::string& sessionId);
Map hardwareInventory(const Value& config, ProgressSubject* progressSubject = nullptr);
/// The first active session id, or absent.
std::optional<std::string> getActiveSessionId();
/// The same as getActiveSessionId.
std::optional<std::string> getActiveConsoleSessionId();
/// getSessionInformation of every active session, in order.
std::vector<Map> getActiveSessionInformation();

}  // namespace zuvo::legacy

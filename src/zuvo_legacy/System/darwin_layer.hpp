// The macOS layer of the operating-system facade: the hardware inventory
// from system_profiler, sysctl and ioreg, the single console session, share
// mounts through mount_smbfs and mount_webdav, and the fixed firmware
// answers. Compiled in every build and chosen by the facade's layer choice
// for the system name "darwin".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::Darwin {

inline constexpr std::string_view HIERARCHY_SEPARATOR = "//";

/// The names the facade offers with this layer chosen.
const std::vector<std::string>& exports();

/// The layer as registered with the facade's layer choice.
Layer layer();

/// Walks `path` from the root creating missing maps and stores `value`
/// under `key` (replacing). Throws ValueError when a step is a stored leaf.
void set_tree_value(Map& tree, const std::vector<std::string>& path, const std::string& key, Value value);

/// The value at `keys` (split at "//"); none for a missing key or a step
/// through something that is no map.
Value get_tree_value(const Map& tree, std::string_view keys);

Map parse_profiler_output(const std::vector<std::string>& lines);
/// Throws ValueError for a line without ":".
Map parse_sysctl_output(const std::vector<std::string>& lines);
Map parse_ioreg_output(const std::vector<std::string>& lines);

/// The inventory map by the configuration's `OSX` keys.
Map hardwareInventory(const Value& config, ProgressSubject* progressSubject = nullptr);

/// Always {"1"}.
std::vector<std::string> getActiveSessionIds(const Value& protocol = {}, const Value& states = {});

/// Whether the output of "mount" lists `devOrMountpoint` as device or
/// mount point (letter case ignored).
bool is_mounted(const std::string& devOrMountpoint);

/// Mounts an SMB/CIFS or WebDAV share (`username`, `password` options),
/// answering the tool's prompts through a pseudo-terminal.
void mount(const std::string& dev, const std::string& mountpoint, const Map& options = {});

/// How long `mount` waits for a prompt or the end of the output (30 s).
/// For tests only.
void setPromptWaitForTests(std::chrono::milliseconds wait);

inline bool inUEFIMode() { return true; }
inline bool getUEFISecureBootEnabled() { return false; }
std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates();

}  // namespace zuvo::legacy::Darwin

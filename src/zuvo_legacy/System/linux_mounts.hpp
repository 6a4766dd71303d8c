// Mounting shares and devices on Linux, unmounting, and file-system usage.
//
// mount: CIFS shares ("smb://" or "cifs://host/share[/...]") with a
// credentials file, WebDAV ("webdav[s]://", "http[s]://") through
// zuvo-rclone when it is installed, else davfs2, and local devices ("/..."
// or "file://..."). Programs run as argument vectors; every temporary file
// (credentials, davfs2 configuration, CA copy, rclone directory) is removed
// before the call returns, on every path.
#pragma once

#include <string>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// The Linux version of mount (installed into the POSIX entry table).
/// Throws ValueError "Bad smb/cifs uri '<dev>'", "Bad webdav url '<dev>'",
/// "Cannot mount unknown fs type '<dev>'" and for an option name or value
/// holding "," or a user name, password, domain, URL or CA path holding a
/// line break or NUL; RuntimeError "ca_cert_file <path> not found" and
/// "Failed to mount '<dev>': <error>".
void linuxMount(const std::string& dev, const std::string& mountpoint, const Map& options);

/// The Linux version of is_mounted: `devOrMountpoint` is the device or the
/// mount point of a line of /proc/mounts (escapes decoded).
bool linuxIsMounted(const std::string& devOrMountpoint);

/// Unmounts when mounted (as is_mounted of the layer says), trying up to
/// `max_attempts` times 3 seconds apart. Throws RuntimeError "Failed to
/// umount '<devOrMountpoint>': <error>".
void umount(const std::string& devOrMountpoint, int max_attempts = 10);

/// "capacity", "available", "used" (bytes) and "usage" (0.0 to 1.0; 0.0
/// for a file system without blocks) of the file system holding `path`.
Map getDiskSpaceUsage(const std::string& path);

}  // namespace zuvo::legacy

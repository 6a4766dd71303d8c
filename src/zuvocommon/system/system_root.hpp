// The one seam for fixed system paths (/etc, /proc, /sys, /var, ...).
//
// Production code never spells a fixed absolute path directly: it asks
// systemPath("/proc/cmdline"). Tests point the root at a temporary tree so
// that they read fixture files instead of the machine's own. The shipped
// binary never changes the root (the default is the real "/").
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common {

/// `absolutePath` below the current system root ("/proc/x" stays "/proc/x"
/// with the real root, becomes "<root>/proc/x" in a test). Thread-safe.
std::string systemPath(std::string_view absolutePath);

/// Sets the system root for the rest of the process; "" or "/" restores the
/// real root. For tests only.
void setSystemRootForTests(std::string root);

}  // namespace zuvo::common

// The one seam through which fixed system paths (/etc/zuvo, /var/lib/zuvo,
// /var/log/zuvo, /etc/environment, /proc, ...) are reached, so tests can
// point them at a temporary tree. The shipped binary never moves them: only
// tests call setSystemRootForTests. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common {

/// The absolute path `path` under the current system root ("/" by default,
/// which returns `path` unchanged). Relative paths are returned unchanged.
std::string systemPath(std::string_view path);

/// Moves every fixed system path below `root` ("" or "/" restores the real
/// root). For tests only.
void setSystemRootForTests(std::string_view root);

}  // namespace zuvo::common

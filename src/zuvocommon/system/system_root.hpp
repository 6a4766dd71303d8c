// The one seam through which every fixed system path is reached.
//
// Code names fixed paths as they are on a real system ("/etc/zuvo/zuvo.conf")
// and passes them through systemPath(). Tests point the root at a temporary
// tree; the shipped program never changes it. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common {

/// `path` below the current system root: unchanged while no root is set,
/// else the root followed by the path ("/tmp/x" + "/etc/zuvo/zuvo.conf").
std::string systemPath(std::string_view path);

/// Sets the root that systemPath() puts in front of fixed paths (empty: none).
/// For tests only.
void setSystemRootForTests(std::string_view root);

}  // namespace zuvo::common

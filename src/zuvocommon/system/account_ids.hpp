// User and group ids of names, from the system's account databases.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zuvo::common {

/// The id of a user or group name; absent for a name the databases do not know.
std::optional<uid_t> userIdOf(const std::string& name);
std::optional<gid_t> groupIdOf(const std::string& name);

}  // namespace zuvo::common

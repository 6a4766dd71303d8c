// The older library's group, user and path constants. The two group names
// come from the main configuration file through the older reader, read once
// on first use; any failure falls back to "zuvoadmin" and to "fennick" when
// that system group exists, else "zuvofileadmins".
#pragma once

#include <string>
#include <string_view>

namespace zuvo::legacy::Config {

const std::string& ZUVO_ADMIN_GROUP();
const std::string& FILE_ADMIN_GROUP();
inline constexpr std::string_view DEFAULT_DEPOT_USER = "fennick";
inline constexpr std::string_view DEFAULT_DEPOT_USER_HOME = "/var/lib/zuvo";
inline constexpr std::string_view ZUVO_GLOBAL_CONF = "/etc/zuvo/global.conf";
inline constexpr std::string_view ZUVOCONFD_USER = "zuvoconfd";
/// The MySQL password a MySQL connection uses when its configuration names
/// none: an installation setting (CMake cache variable
/// ZUVO_DEFAULT_MYSQL_PASSWORD), shipped as "tulk".
std::string_view DEFAULT_MYSQL_PASSWORD();

}  // namespace zuvo::legacy::Config

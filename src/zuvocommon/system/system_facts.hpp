// Kernel command line, machine UUID and the system clock (Linux).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

extern const std::string_view CMDLINE_PATH;  // "/proc/cmdline"

/// The kernel command line as a map: keys trimmed and lower-cased, an
/// option without "=" has the empty value, a later option replaces an
/// earlier one.
std::map<std::string, std::string> get_kernel_params();

/// The machine's UUID in lower case: "/sys/class/dmi/id/product_uuid", else
/// "dmidecode -s system-uuid" (exit code 0 within 10 seconds). Throws
/// RuntimeError "Failed to get system uuid from dmidecode" on empty output.
std::string get_system_uuid();

/// Sets the system clock to `utc` with "date --utc --set". Throws
/// RuntimeError "Failed to set system time as uid <euid>: <code> - <stderr>".
void set_system_datetime(const DateTime& utc);

}  // namespace zuvo::common

// Kernel command line (Linux), machine UUID and the system clock (Linux,
// macOS and Windows forms, picked by SYSTEM()).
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

/// The machine's UUID in lower case.
/// Linux: "/sys/class/dmi/id/product_uuid", else "dmidecode -s system-uuid"
/// (exit code 0 within 10 seconds); RuntimeError "Failed to get system uuid
/// from dmidecode" on empty output.
/// macOS: the "IOPlatformUUID" of "ioreg -d 2 -c IOPlatformExpertDevice";
/// RuntimeError "Failed to find IOPlatformUUID in ioreg output: <output>".
/// Windows: the first Win32_ComputerSystemProduct's UUID; RuntimeError
/// "Failed to find UUID in Win32_ComputerSystemProduct" without one.
/// A failing command fails with its error.
std::string get_system_uuid();

/// Sets the system clock to `utc`: "date --utc --set" (Linux), "date -f
/// <format> -u" (macOS), the system time in UTC (Windows, failing with the
/// platform's error). For the commands: RuntimeError "Failed to set system
/// time as uid <euid>: <code> - <stderr>".
void set_system_datetime(const DateTime& utc);

}  // namespace zuvo::common

// The Linux hardware collector: the POSIX layer's hardwareInventory on every
// POSIX system but macOS.
#pragma once

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// Runs lshw, lspci, lsusb and dmidecode once each, reads the sound codecs
/// under "/proc/asound" and maps what they show into an inventory map by the
/// configuration's `Linux` specifications. An empty configuration logs
/// "hardwareInventory: no config given" and gives an empty map without
/// running any tool. Throws the error of a failing lshw, lspci or dmidecode,
/// of a document that is no XML, of an id that is no hardware id, of a
/// configuration pattern that does not compile and of a failing filter
/// chain; lsusb failures are only logged.
Map linuxHardwareInventory(const Value& config);

}  // namespace zuvo::legacy

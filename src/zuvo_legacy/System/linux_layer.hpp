// The Linux layer: the Linux versions of the POSIX entries.
#pragma once

#include <string>
#include <string_view>

#include "zuvo_legacy/System/layer.hpp"

namespace zuvo::legacy {

/// Puts the Linux versions into the POSIX entry table.
void installLinuxVersions(PosixEntries& entries);

/// A field of /proc/mounts with its octal escapes ("\040" for a blank,
/// "\011", "\012", "\134") decoded.
std::string decodeMountField(std::string_view field);

}  // namespace zuvo::legacy

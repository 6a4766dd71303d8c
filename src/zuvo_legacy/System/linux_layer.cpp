/*
 * Decodes escaped mount table fields and points entries of the POSIX table at the Linux functions;
 * entries not named here keep their value.
 */
#include "zuvo_legacy/System/linux_layer.hpp"

#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/System/linux_sessions.hpp"
#include "zuvo_legacy/System/linux_uefi.hpp"

namespace zuvo::legacy {

std::string decodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    // Needs three octal digits after the backslash; anything else is copied unchanged. "\040"
    // gives 0*64 + 4*8 + 0 = 32, a blank, and the index then skips the three digits.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

void installLinuxVersions(PosixEntries& entries) {
  entries.is_mounted = linuxIsMounted;
  entries.mount = linuxMount;
  entries.getActiveSessionIds = linuxActiveSessionIds;
  entries.getSessionInformation = linuxSessionInformation;
  entries.grant_session_access = linuxGrantSessionAccess;
  entries.inUEFIMode = linuxInUEFIMode;
  entries.getUEFISecureBootEnabled = linuxGetUEFISecureBootEnabled;
  entries.getUEFISecureBootCertificates = linuxGetUEFISecureBootCertificates;
}

}  // namespace zuvo::legacy

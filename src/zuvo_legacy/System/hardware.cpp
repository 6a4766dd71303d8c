/*
 * Forwards each firmware probe to the entry table of the chosen platform layer, asking for that
 * table on every call.
 */
#include "zuvo_legacy/System/hardware.hpp"

#include "zuvo_legacy/System/layer.hpp"

namespace zuvo::legacy {

bool inUEFIMode() { return posixEntries().inUEFIMode(); }
bool getUEFISecureBootEnabled() { return posixEntries().getUEFISecureBootEnabled(); }
std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates() {
  return posixEntries().getUEFISecureBootCertificates();
}

}  // namespace zuvo::legacy

#include "zuvo_legacy/System/darwin_layer.hpp"

namespace zuvo::legacy::Darwin {

// The macOS layer offers the same names as the Linux layer: the POSIX
// layer's own and the six it replaces or adds, which Linux has as well.
const std::vector<std::string>& exports() { return linuxLayerExports(); }

std::vector<std::string> getActiveSessionIds(const Value&, const Value&) { return {"1"}; }

std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates() { return {}; }

Layer layer() {
  return Layer{"darwin", exports(), [](PosixEntries& entries) {
                 entries.hardwareInventory = [](const Value& config, ProgressSubject* progress) {
                   return Darwin::hardwareInventory(config, progress);
                 };
                 entries.getActiveSessionIds = [](const Value& protocol, const Value& states) {
                   return Darwin::getActiveSessionIds(protocol, states);
                 };
                 entries.is_mounted = [](const std::string& devOrMountpoint) { return Darwin::is_mounted(devOrMountpoint); };
                 entries.mount = [](const std::string& dev, const std::string& mountpoint, const Map& options) {
                   Darwin::mount(dev, mountpoint, options);
                 };
                 // The facade reaches the firmware answers of the chosen
                 // layer through these entries (no POSIX function calls them).
                 entries.inUEFIMode = [] { return inUEFIMode(); };
                 entries.getUEFISecureBootEnabled = [] { return getUEFISecureBootEnabled(); };
                 entries.getUEFISecureBootCertificates = [] { return getUEFISecureBootCertificates(); };
               }};
}

}  // namespace zuvo::legacy::Darwin

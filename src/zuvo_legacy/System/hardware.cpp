#include "zuvo_legacy/System/hardware.hpp"

#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

namespace {
[[noreturn]] void notImplemented(std::string_view name) {
  throw NotImplementedError(std::string(name) + " not implemented");
}
}  // namespace

std::vector<std::shared_ptr<Harddisk>> getHarddisks(const std::optional<std::vector<std::string>>&) {
  notImplemented("getHarddisks");
}

std::optional<std::string> getBlockDeviceBusType(const std::string&) { notImplemented("getBlockDeviceBusType"); }

std::optional<Map> getBlockDeviceContollerInfo(const std::string&, const std::optional<std::vector<std::string>>&) {
  notImplemented("getBlockDeviceContollerInfo");
}

bool inUEFIMode() { return posixEntries().inUEFIMode(); }
bool getUEFISecureBootEnabled() { return posixEntries().getUEFISecureBootEnabled(); }
std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates() {
  return posixEntries().getUEFISecureBootCertificates();
}

}  // namespace zuvo::legacy

#include "zuvo_legacy/System/hardware.hpp"

#include "zuvo_legacy/System/hooks.hpp"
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

List auditHardware(const Value& config, const std::string& hostId, ProgressSubject* progressSubject) {
  HookArgs args(HookId::auditHardware);
  args["config"] = config;
  args["hostId"] = Value(hostId);
  args.progressSubject = progressSubject;
  return runHooked(std::move(args), [](HookArgs&, Value&) -> Value { notImplemented("auditHardware"); }).asList();
}

Map hardwareExtendedInventory(const Value&, Map) { notImplemented("hardwareExtendedInventory"); }
Map hardwarePredefinedInventory(const Value&, Map) { notImplemented("hardwarePredefinedInventory"); }
bool inUEFIMode() { notImplemented("inUEFIMode"); }
bool getUEFISecureBootEnabled() { notImplemented("getUEFISecureBootEnabled"); }
std::vector<std::string> getUEFISecureBootCertificates() { notImplemented("getUEFISecureBootCertificates"); }

}  // namespace zuvo::legacy

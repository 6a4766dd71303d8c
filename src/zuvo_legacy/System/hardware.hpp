// The disk, hardware-inventory and UEFI names the facade offers beside its
// own. The disk and inventory functions fill these in; until they do, each
// call fails with NotImplementedError "<name> not implemented".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class Harddisk;
class ProgressSubject;

std::vector<std::shared_ptr<Harddisk>> getHarddisks(const std::optional<std::vector<std::string>>& data = std::nullopt);
std::optional<std::string> getBlockDeviceBusType(const std::string& device);
std::optional<Map> getBlockDeviceContollerInfo(const std::string& device,
                                               const std::optional<std::vector<std::string>>& lshwoutput = std::nullopt);
/// Runs the hook protocol under "auditHardware".
List auditHardware(const Value& config, const std::string& hostId, ProgressSubject* progressSubject = nullptr);
Map hardwareExtendedInventory(const Value& config, Map values);
Map hardwarePredefinedInventory(const Value& config, Map values);
bool inUEFIMode();
bool getUEFISecureBootEnabled();
/// DER certificates of the UEFI signature database.
std::vector<std::string> getUEFISecureBootCertificates();

}  // namespace zuvo::legacy

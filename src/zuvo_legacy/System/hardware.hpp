// The disk, hardware-inventory and UEFI names the facade offers beside its
// own. The disk and inventory functions fill these in; until they do, each
// call fails with NotImplementedError "<name> not implemented".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class Harddisk;
class ProgressSubject;

std::vector<std::shared_ptr<Harddisk>> getHarddisks(const std::optional<std::vector<std::string>>& data = std::nullopt);
std::optional<std::string> getBlockDeviceBusType(const std::string& device);
std::optional<Map> getBlockDeviceContollerInfo(const std::string& device,
                                               const std::optional<std::vector<std::string>>& lshwoutput = std::nullopt);
// ---- hardware inventory (hardware_inventory.cpp) ----
//
// An inventory map maps each hardware class name to a list of device maps
// (attribute name to value) and "SCANPROPERTIES" to a list of one map with
// "scantime". The configuration is the list of class entries of the
// hardware-audit configuration.

/// The whole pipeline under the "auditHardware" hooks: the platform's
/// collector (hardwareInventory of the POSIX entry table), the extended and
/// the predefined values, then one AuditHardwareOnHost object per device map
/// of `hostId`. The progress subject only reaches the hooks. Two runs at the
/// same time each build their objects from their own configuration.
List auditHardware(const Value& config, const std::string& hostId, ProgressSubject* progressSubject = nullptr);
/// Adds the values of the configuration's `Python` expressions (gated by
/// `Condition`) to `values` and returns it; an empty configuration gives an
/// empty map. Throws for a `Condition` without "=", a pattern that does not
/// compile and an expression that fails.
Map hardwareExtendedInventory(const Value& config, Map values);
/// Adds the `predefined` values (the firmware facts of class "BIOS") and
/// returns `values`; a failing probe is logged and leaves no value.
Map hardwarePredefinedInventory(const Value& config, Map values);

// ---- firmware probes of the chosen platform layer ----
bool inUEFIMode();
bool getUEFISecureBootEnabled();
/// The certificates of the UEFI signature database, in stored order.
std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates();

}  // namespace zuvo::legacy

// The hardware-audit configuration as the hardware-inventory classes
// (AuditHardware, AuditHardwareOnHost) see it: per class, a process-wide
// table `hardware_attributes` from hardware class name to its attributes
// (name and column type, in configuration order).
//
// The tables start empty, are replaced as a whole by setHardwareConfig and
// read by every constructor and ident computation of these classes. Reading
// and replacing are thread-safe; readers keep the snapshot they took.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

/// Attribute name and column type text ("varchar(100)", "bigint", "double", ...).
using HardwareAttributeTypes = std::vector<std::pair<std::string, std::string>>;
/// Hardware class name to its attributes.
using HardwareAttributeTable = std::unordered_map<std::string, HardwareAttributeTypes>;

/// `setHardwareConfig` of AuditHardware or AuditHardwareOnHost: builds the
/// class's table from the configuration's class entries ("Class" with
/// "Zuvo"; "Values" with "Zuvo", "Type" and "Scope") and replaces the old
/// one. AuditHardware keeps the attributes of scope "g" only. Throws KeyError
/// for an entry that lacks a key (the previous table stays), TypeError for
/// another class.
void setHardwareConfig(const ObjectClass& cls, const List& config);

/// The current table of AuditHardware or AuditHardwareOnHost.
std::shared_ptr<const HardwareAttributeTable> hardware_attributes(const ObjectClass& cls);

/// Empties both tables. Tests only.
void resetHardwareConfigForTests();

}  // namespace zuvo::common

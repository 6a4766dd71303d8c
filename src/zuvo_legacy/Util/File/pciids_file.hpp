// The PCI and USB id databases (pci.ids, usb.ids): vendor, device and
// subsystem names by their four-digit hexadecimal ids.
//
// Lines are stripped at the end only, so the leading tabs that tell device
// ("\t") and subsystem ("\t\t") lines from vendor lines remain. Reading ends
// at the first "C " line (the device-class list). Bad lines are logged at
// error level and skipped, they never fail a parse.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class PciidsFile : public ConfigFile {
 public:
  explicit PciidsFile(std::string filename, int lockFailTimeout = 2000);

  /// Reads `lines` when not empty, else the file (empties the tables first).
  void parse(const Lines& lines = {});

  // Lookups parse first when needed; every id is coerced, so a malformed id
  // throws the coercion's ValueError.
  std::optional<std::string> getVendor(const Value& vendorId);
  std::optional<std::string> getDevice(const Value& vendorId, const Value& deviceId);
  std::optional<std::string> getSubDevice(const Value& vendorId, const Value& deviceId, const Value& subVendorId,
                                          const Value& subDeviceId);

 protected:
  void parseOnDemand() override { parse(); }

 private:
  void parseLine(const std::string& line, std::string& vendor, std::string& device);

  std::map<std::string, std::string> _vendors;
  std::map<std::string, std::map<std::string, std::string>> _devices;
  // vendor -> device -> "<sub-vendor>:<sub-device>" -> name
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> _subDevices;
};

/// usb.ids has the layout of pci.ids.
using UsbidsFile = PciidsFile;

}  // namespace zuvo::legacy

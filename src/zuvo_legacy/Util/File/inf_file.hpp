// Windows driver information files (".inf"): the devices a driver supports,
// its device class and the names of its source disks.
//
// The file is read through ConfigFile (";" and "#" start comments, lines
// stripped at both ends). Only the device sections that the first
// manufacturer section names are read for hardware ids; a device section
// that comes a second time in the file is not read again. Bad lines are
// logged and skipped, they never fail a parse.
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// One supported device. For "HDAUDIO", "PCI" and "USB" vendor and device
/// are four upper-case hexadecimal digits, for "ACPI" the texts as written.
struct InfDevice {
  std::string path;         // directory of the .inf file
  std::string deviceClass;  // "???" when the file names none
  std::string vendor;
  std::string device;
  std::string type;  // "HDAUDIO", "PCI", "USB" or "ACPI"
  bool operator==(const InfDevice&) const = default;
};

class InfFile : public ConfigFile {
 public:
  explicit InfFile(std::string filename, int lockFailTimeout = 2000);

  /// Reads `lines` when not empty, else the file. Throws the base's errors
  /// when the file cannot be read; the parsed flag stays off then.
  void parse(const Lines& lines = {});

  /// The device records (parses first when needed).
  const std::vector<InfDevice>& getDevices();
  /// The source disk names in first-seen order (parses first when needed).
  const std::vector<std::string>& getSourceDisksNames();
  /// Whether a record (of `type`, when not empty) has the vendor and the
  /// device. A malformed id is logged at error level and gives false.
  bool isDeviceKnown(const Value& vendorId, const Value& deviceId, const std::string& type = {});

 protected:
  void parseOnDemand() override { parse(); }

 private:
  std::vector<InfDevice> _devices;
  std::vector<std::string> _sourceDisksNames;
};

}  // namespace zuvo::legacy

// The txtsetup.oem file of a driver disk for the text-mode setup of
// Windows: components and their options, default options, the PCI ids each
// option serves, the driver disks, the driver files and the registry values
// of each option.
//
// Layout (section names in any letter case):
//   [Disks]                     d1 = "description", \tagfile, \driverdir
//   [Defaults]                  scsi = id
//   [scsi] (or computer, display, keyboard, mouse)
//                               id = "description"[, option name]
//   [HardwareIds.scsi.id]       id = "PCI\VEN_8086&DEV_1234[extra]", "service"
//   [Files.scsi.id]             driver = d1, file.sys[, option name]
//   [Config.id]                 value = key, value name, type, value
//
// `parse` fails on a malformed line, a malformed id, or a file without
// devices or driver disks; `generate` writes the lists (not the text that
// was read) in Windows-1250 with CR LF line ends, without the file lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

struct TxtSetupComponentOption {
  std::string componentName, description, componentId;
  std::optional<std::string> optionName;
  bool operator==(const TxtSetupComponentOption&) const = default;
  Map toMap() const;
};

struct TxtSetupDefault {
  std::string componentName, componentId;
  bool operator==(const TxtSetupDefault&) const = default;
};

struct TxtSetupDevice {
  std::string vendor;                 // four upper-case hexadecimal digits
  std::optional<std::string> device;  // none: every device of the vendor
  std::optional<std::string> extra;   // the text after the ids, e.g. "&SUBSYS_10001000"
  std::string type = "PCI";
  std::string serviceName, componentName, componentId;
  bool operator==(const TxtSetupDevice&) const = default;
  Map toMap() const;
};

struct TxtSetupDriverDisk {
  std::string diskName, description, tagfile, driverDir;
  bool operator==(const TxtSetupDriverDisk&) const = default;
};

struct TxtSetupFileRecord {
  std::string fileType, diskName, filename, componentName, componentId;
  std::optional<std::string> optionName;
  bool operator==(const TxtSetupFileRecord&) const = default;
  Map toMap() const;
};

struct TxtSetupConfig {
  std::string keyName, valueName, valueType, value, componentId;
  bool operator==(const TxtSetupConfig&) const = default;
};

class TxtSetupOemFile : public ConfigFile {
 public:
  explicit TxtSetupOemFile(std::string filename, int lockFailTimeout = 2000);

  /// Reads `lines` when not empty, else the file. Throws ValueError for a
  /// malformed line or id and RuntimeError "No devices found in txtsetup
  /// file '<file>'" / "No driver disks found in txtsetup file '<file>'";
  /// the parsed flag stays off then and the lists hold what was read.
  void parse(const Lines& lines = {});

  // Lookups parse first when needed. Ids are coerced with the hardware id
  // coercions, the architecture with forceArchitecture (ValueError).
  const std::vector<TxtSetupDevice>& getDevices();
  bool isDeviceKnown(const Value& vendorId, const Value& deviceId, const std::string& type = {});
  /// The first fitting device: "x86" passes over component ids holding
  /// "amd64" or "x64", "x64" those holding "i386" or "x86" (any case).
  /// Throws RuntimeError "Device '<vendor>:<device>' not found in
  /// txtsetup.oem file '<file>'".
  TxtSetupDevice getDevice(const Value& vendorId, const Value& deviceId, const std::string& type = {},
                           const Value& architecture = Value("x86"));
  /// The paths (driver directory joined with file name) of the device's
  /// files of the given types (all when empty). Throws RuntimeError "Driver
  /// disk for file <record> not found in txtsetup.oem file '<file>'" and
  /// ValueError for a directory or file name that would leave the disk.
  std::vector<std::string> getFilesForDevice(const Value& vendorId, const Value& deviceId,
                                             const std::string& type = {},
                                             const std::vector<std::string>& fileTypes = {},
                                             const Value& architecture = Value("x86"));
  /// The device's component option, matched as written, else in any case.
  TxtSetupComponentOption getComponentOptionsForDevice(const Value& vendorId, const Value& deviceId,
                                                       const std::string& type = {},
                                                       const Value& architecture = Value("x86"));
  /// Takes the first option as default when there is none; drops "dll" files.
  void applyWorkarounds();
  /// Replaces the file's content with the lists. Throws ValueError before
  /// anything is written when a text does not fit Windows-1250.
  void generate();

  const std::vector<std::string>& componentNames() const { return _componentNames; }
  const std::vector<TxtSetupComponentOption>& componentOptions() const { return _componentOptions; }
  const std::vector<TxtSetupDefault>& defaultComponentIds() const { return _defaultComponentIds; }
  const std::vector<std::string>& serviceNames() const { return _serviceNames; }
  const std::vector<TxtSetupDriverDisk>& driverDisks() const { return _driverDisks; }
  const std::vector<TxtSetupFileRecord>& files() const { return _files; }
  const std::vector<TxtSetupConfig>& configs() const { return _configs; }

 protected:
  void parseOnDemand() override { parse(); }

 private:
  struct Section;
  void readComponents(const std::vector<Section>& sections);
  void readDefaults(const std::vector<Section>& sections);
  void readDevices(const std::vector<Section>& sections);
  void readDisks(const std::vector<Section>& sections);
  void readFiles(const std::vector<Section>& sections);
  void readConfigs(const std::vector<Section>& sections);
  [[noreturn]] void badLine(const std::string& line, std::string_view what) const;
  std::string generateText() const;

  std::vector<std::string> _componentNames;
  std::vector<TxtSetupComponentOption> _componentOptions;
  std::vector<TxtSetupDefault> _defaultComponentIds;
  std::vector<TxtSetupDevice> _devices;
  std::vector<std::string> _serviceNames;
  std::vector<TxtSetupDriverDisk> _driverDisks;
  std::vector<TxtSetupFileRecord> _files;
  std::vector<TxtSetupConfig> _configs;
};

}  // namespace zuvo::legacy

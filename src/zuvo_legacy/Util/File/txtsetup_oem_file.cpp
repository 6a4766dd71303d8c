/*
 * Reads a txtsetup.oem driver disk description into flat lists, answers lookups on them and writes
 * them back as text. parse groups the cleaned lines by section and hands the groups to six
 * readers, which pick their sections by name and append to the lists. Records refer to each other
 * by plain strings: a device and a file share a component name and id, and a file names its disk.
 * The file and option lookups build on getDevice, which triggers parsing when needed, while
 * generate writes whatever the lists hold and so needs a parse beforehand.
 */
#include "zuvo_legacy/Util/File/txtsetup_oem_file.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/File/driver_file_text.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

using common::Regex;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// An absent text becomes a default-constructed Value, so the maps built below keep the key instead
// of leaving it out.
Value optionalText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Compares with lower-case names only, so the caller has to lower the section name first, as
// readComponents does.
bool isComponentName(const std::string& lowerName) {
  return lowerName == "computer" || lowerName == "display" || lowerName == "keyboard" || lowerName == "mouse" ||
         lowerName == "scsi";
}

// Splits at the first `count` occurrences of `sep` (at most count + 1 pieces).
std::vector<std::string> splitN(const std::string& s, char sep, std::size_t count) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() < count) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string::npos) break;
    pieces.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  // The remainder is added even when it is empty, so callers may read piece 0 unchecked. With a
  // count of 2, "a,b,c,d" gives "a", "b" and "c,d".
  pieces.push_back(s.substr(start));
  return pieces;
}

// Without `sep`, npos + 1 wraps to 0 and the whole text comes back, so callers make sure
// beforehand that the line holds a '='.
std::string afterFirst(const std::string& s, char sep) { return s.substr(s.find(sep) + 1); }

// Removes one backslash only: "\drv" becomes "drv", and "\" becomes the empty directory that
// joinPath takes as the disk root. "\\drv" keeps one backslash and is refused by staysOnDisk once
// a path is built from it.
std::string dropLeadingBackslash(std::string s) {
  if (!s.empty() && s.front() == '\\') s.erase(0, 1);
  return s;
}

// Compares exactly and keeps the order of first appearance, which generateText uses as its section
// order.
void addUnique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Only the text is lowered, so `parts` must be given in lower case.
bool containsAnyCase(const std::string& text, std::initializer_list<const char*> parts) {
  const std::string lower = text::lower(text);
  return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return lower.find(p) != std::string::npos; });
}

// Judges by the text of the id alone: "drv_AMD64" is passed over for x86, while a plain "drv" fits
// both. An architecture other than these two accepts every id.
bool fitsArchitecture(const std::string& componentId, const std::string& architecture) {
  if (architecture == "x86") return !containsAnyCase(componentId, {"amd64", "x64"});
  if (architecture == "x64") return !containsAnyCase(componentId, {"i386", "x86"});
  return true;
}

// Whether a name taken from the file stays on the driver disk: not absolute
// and without a ".." component.
bool staysOnDisk(const std::string& name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  // A drive prefix such as "C:" also leaves the disk. The cast is needed because isalpha is
  // undefined for negative char values.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  std::size_t start = 0;
  // The bound includes size() so that a name ending in a separator still has its empty last piece
  // looked at; substr allows that position.
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view piece =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only a whole piece counts: "a/../b" splits into "a", ".." and "b" and is refused, while
    // "a..b" is one piece and passes.
    if (piece == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Files and hardware ids belong to a component option when names and ids
// agree in any letter case: a component section may be named "SCSI" while
// its file and hardware id sections say "scsi", and the writer must not
// drop their records.
bool sameComponent(const std::string& name, const std::string& id, const std::string& optionName,
                   const std::string& optionId) {
  return text::lower(name) == text::lower(optionName) && text::lower(id) == text::lower(optionId);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // Without this case a file in the disk root would get a leading "/" and turn into an absolute
  // path.
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

// One section while parse runs: the header name in its original case and the lines below it in
// file order. The readers take what they need as copies, so nothing refers to it afterwards.
struct TxtSetupOemFile::Section {
  std::string name;
  Lines lines;
};

Map TxtSetupComponentOption::toMap() const {
  Map m;
  m.set("componentName", componentName);
  m.set("description", description);
  m.set("componentId", componentId);
  m.set("optionName", optionalText(optionName));
  return m;
}

Map TxtSetupDevice::toMap() const {
  Map m;
  m.set("vendor", vendor);
  m.set("device", optionalText(device));
  m.set("extra", optionalText(extra));
  m.set("type", type);
  m.set("serviceName", serviceName);
  m.set("componentName", componentName);
  m.set("componentId", componentId);
  return m;
}

// getFilesForDevice prints this map in its error messages, so a field added to the record should
// be added here too.
Map TxtSetupFileRecord::toMap() const {
  Map m;
  m.set("fileType", fileType);
  m.set("diskName", diskName);
  m.set("filename", filename);
  m.set("componentName", componentName);
  m.set("componentId", componentId);
  m.set("optionName", optionalText(optionName));
  return m;
}

TxtSetupOemFile::TxtSetupOemFile(std::string filename, int lockFailTimeout)
    : ConfigFile(std::move(filename), lockFailTimeout, {";", "#"}, true) {}

// Being noreturn, it lets the readers go on after a failed check without an else branch.
void TxtSetupOemFile::badLine(const std::string& line, std::string_view what) const {
  throw ValueError(fmt::format("Bad line '{}' in txtsetup file '{}': {}", line, _filename, what));
}

// Lists are emptied first, so a second parse replaces the earlier result, including changes made
// by applyWorkarounds. The readers depend only on the grouped sections, not on each other.
void TxtSetupOemFile::parse(const Lines& lines) {
  logger().debug(fmt::format("Parsing txtsetup.oem file {}", _filename));
  _parsed = false;
  _componentNames.clear();
  _componentOptions.clear();
  _defaultComponentIds.clear();
  _devices.clear();
  _serviceNames.clear();
  _driverDisks.clear();
  _files.clear();
  _configs.clear();
  const Lines cleaned = ConfigFile::parse(lines);
  // Switched off again after the base class call, so that the flag goes on only when all the
  // readers and both checks below have passed.
  _parsed = false;

  // A later header of the same name starts that section afresh.
  std::vector<Section> sections;
  // Points into `sections`, whose elements may move when it grows. It stays valid because it is
  // set anew directly after each push_back.
  Section* current = nullptr;
  for (const std::string& line : cleaned) {
    if (auto name = driverfile::sectionHeaderName(line)) {
      // Names are compared as written, so "[SCSI]" and "[scsi]" stay two sections and
      // readComponents takes up both.
      auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == *name; });
      if (it == sections.end()) {
        sections.push_back({*name, {}});
        current = &sections.back();
      } else {
        it->lines.clear();
        current = &*it;
      }
    } else if (current) {
      // Lines ahead of the first header belong to no section and are dropped.
      current->lines.push_back(line);
    }
  }

  readComponents(sections);
  readDefaults(sections);
  readDevices(sections);
  // Checked before the disks are read, so a file lacking both is reported for its missing devices.
  if (_devices.empty()) throw RuntimeError(fmt::format("No devices found in txtsetup file '{}'", _filename));
  readDisks(sections);
  if (_driverDisks.empty()) throw RuntimeError(fmt::format("No driver disks found in txtsetup file '{}'", _filename));
  readFiles(sections);
  readConfigs(sections);
  _parsed = true;
}

// Takes the sections named after a component type. The name is stored as written in the header,
// and generateText later finds the options of a name by exact comparison.
void TxtSetupOemFile::readComponents(const std::vector<Section>& sections) {
  logger().info("Searching for component names and options");
  for (const Section& section : sections) {
    if (!isComponentName(text::lower(section.name))) continue;
    for (const std::string& line : section.lines) {
      const std::size_t eq = line.find('=');
      // Unlike in the defaults, files and config sections, a line without '=' is passed over here
      // and does not fail the parse.
      if (eq == std::string::npos) continue;
      TxtSetupComponentOption option;
      option.componentName = section.name;
      option.componentId = text::strip(line.substr(0, eq));
      // For `id = "Text", opt` the first piece becomes the description and the second the option
      // name. Without a comma there is one piece and the option name stays unset.
      const auto rest = splitN(line.substr(eq + 1), ',', 1);
      option.description = driverfile::unquote(text::strip(rest[0]));
      if (rest.size() > 1) option.optionName = text::strip(rest[1]);
      // Done per option line, so a component section without any usable line adds no name and is
      // not written back.
      addUnique(_componentNames, section.name);
      _componentOptions.push_back(std::move(option));
    }
  }
}

// Each line gives one pair: "scsi = drv" is stored as component name "scsi" and id "drv".
// applyWorkarounds fills this list when it stays empty.
void TxtSetupOemFile::readDefaults(const std::vector<Section>& sections) {
  logger().info("Searching for default component ids");
  for (const Section& section : sections) {
    if (text::lower(section.name) != "defaults") continue;
    for (const std::string& line : section.lines) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) badLine(line, "missing '='");
      _defaultComponentIds.push_back({text::strip(line.substr(0, eq)), text::strip(line.substr(eq + 1))});
    }
  }
}

void TxtSetupOemFile::readDevices(const std::vector<Section>& sections) {
  logger().info("Searching for devices");
  // The first group is the component name in the file's own case, the second the component id,
  // which may itself contain dots: "HardwareIds.scsi.drv.1" gives "scsi" and "drv.1".
  static const Regex sectionName(R"(^hardwareids\.(computer|display|keyboard|mouse|scsi)\.(.+)$)", Regex::caseless);
  static const Regex idLine(R"([iI][dD]\s*=)");
  // From "PCI\VEN_8086&DEV_1234&SUBSYS_10001000" it takes vendor "8086", device "1234" and the
  // rest "&SUBSYS_10001000". The device part is optional and the rest may be empty.
  static const Regex hardwareId(R"(VEN_([\da-fA-F]+)(&DEV_([\da-fA-F]+))?(\S*)\s*$)");
  for (const Section& section : sections) {
    auto name = sectionName.search(section.name);
    if (!name) continue;
    for (const std::string& line : section.lines) {
      if (!idLine.matches(line)) continue;
      const std::string rest = text::strip(afterFirst(line, '='));
      const std::size_t comma = rest.find(',');
      if (comma == std::string::npos) badLine(line, "missing ','");
      const std::string idText = driverfile::unquote(text::strip(rest.substr(0, comma)));
      const std::string serviceName = driverfile::unquote(text::strip(rest.substr(comma + 1)));
      auto m = hardwareId.search(idText);
      // An id without a "VEN_" part is no error; its line is skipped and its service name is not
      // recorded either.
      if (!m) continue;
      TxtSetupDevice device;
      // The coercion brings the id to the same form as the lookup arguments, which deviceMatches
      // relies on when it compares plain strings.
      device.vendor = common::forceHardwareVendorId(m->group(1));
      // An unset device is not the same as an empty one: it makes the entry stand for all devices
      // of the vendor.
      if (m->matched(3)) device.device = common::forceHardwareDeviceId(m->group(3));
      if (!m->group(4).empty()) device.extra = m->group(4);
      device.serviceName = serviceName;
      device.componentName = name->group(1);
      device.componentId = name->group(2);
      _devices.push_back(std::move(device));
      // Several ids usually name the same service, which is listed once.
      addUnique(_serviceNames, serviceName);
    }
  }
}

void TxtSetupOemFile::readDisks(const std::vector<Section>& sections) {
  logger().info("Searching for disks");
  for (const Section& section : sections) {
    if (text::lower(section.name) != "disks") continue;
    for (const std::string& line : section.lines) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Splitting stops after two commas, so the driver directory keeps further ones. `d1 =
      // "Disk", \tag, \drv` gives description, tag file "tag" and directory "drv"; the backslashes
      // come back in generateText.
      const auto fields = splitN(line.substr(eq + 1), ',', 2);
      if (fields.size() < 3) badLine(line, "expected description, tag file and driver directory");
      _driverDisks.push_back({text::strip(line.substr(0, eq)), driverfile::unquote(text::strip(fields[0])),
                              dropLeadingBackslash(text::strip(fields[1])),
                              dropLeadingBackslash(text::strip(fields[2]))});
    }
  }
}

void TxtSetupOemFile::readFiles(const std::vector<Section>& sections) {
  logger().info("Searching for files");
  static const Regex sectionName(R"(^files\.(computer|display|keyboard|mouse|scsi)\.(.+)$)", Regex::caseless);
  for (const Section& section : sections) {
    auto name = sectionName.search(section.name);
    if (!name) continue;
    for (const std::string& line : section.lines) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) badLine(line, "missing '='");
      // `driver = d1, a.sys, opt` gives disk "d1", file "a.sys" and option name "opt". Fields
      // after the third are ignored. The disk name is not looked up until getFilesForDevice needs
      // it.
      const auto fields = text::split(line.substr(eq + 1), ",");
      if (fields.size() < 2) badLine(line, "expected disk name and file name");
      TxtSetupFileRecord file;
      file.fileType = text::strip(line.substr(0, eq));
      file.diskName = text::strip(fields[0]);
      file.filename = text::strip(fields[1]);
      file.componentName = name->group(1);
      file.componentId = name->group(2);
      if (fields.size() > 2) file.optionName = text::strip(fields[2]);
      _files.push_back(std::move(file));
    }
  }
}

void TxtSetupOemFile::readConfigs(const std::vector<Section>& sections) {
  logger().info("Searching for configs");
  static const Regex sectionName(R"(^config\.(.+)$)", Regex::caseless);
  for (const Section& section : sections) {
    auto name = sectionName.search(section.name);
    if (!name) continue;
    for (const std::string& line : section.lines) {
      if (line.find('=') == std::string::npos) badLine(line, "missing '='");
      // The fourth piece takes the whole remainder, so a value with commas survives: "value = k,
      // n, t, 1,2,3" gives the value "1,2,3". The text before '=' is not kept.
      const auto fields = splitN(afterFirst(line, '='), ',', 3);
      if (fields.size() < 4) badLine(line, "expected key name, value name, value type and value");
      _configs.push_back({text::strip(fields[0]), text::strip(fields[1]), text::strip(fields[2]),
                          text::strip(fields[3]), name->group(1)});
    }
  }
}

const std::vector<TxtSetupDevice>& TxtSetupOemFile::getDevices() {
  requiresParsing();
  return _devices;
}

namespace {
// An empty type matches all types, and an entry without a device id matches on the vendor alone.
// Both ids must already be coerced, since the comparison is exact.
bool deviceMatches(const TxtSetupDevice& d, const std::string& vendor, const std::string& device,
                   const std::string& type) {
  return (type.empty() || d.type == type) && d.vendor == vendor && (!d.device || *d.device == device);
}
}  // namespace

// Takes no account of the architecture, so it can return true for a device that getDevice then
// passes over.
bool TxtSetupOemFile::isDeviceKnown(const Value& vendorId, const Value& deviceId, const std::string& type) {
  const std::string vendor = common::forceHardwareVendorId(vendorId);
  const std::string device = common::forceHardwareDeviceId(deviceId);
  requiresParsing();
  return std::any_of(_devices.begin(), _devices.end(),
                     [&](const TxtSetupDevice& d) { return deviceMatches(d, vendor, device, type); });
}

TxtSetupDevice TxtSetupOemFile::getDevice(const Value& vendorId, const Value& deviceId, const std::string& type,
                                          const Value& architecture) {
  const std::string vendor = common::forceHardwareVendorId(vendorId);
  const std::string device = common::forceHardwareDeviceId(deviceId);
  const std::string arch = common::forceArchitecture(architecture);
  // The arguments are coerced first, so a bad id or architecture is reported without reading the
  // file.
  requiresParsing();
  for (const TxtSetupDevice& d : _devices) {
    if (!deviceMatches(d, vendor, device, type)) continue;
    if (!fitsArchitecture(d.componentId, arch)) {
      logger().debug(fmt::format(
          "Skipping device with component id '{}' which does not seem to match architecture '{}'", d.componentId,
          arch));
      // Goes on searching, since the same ids may be listed again under a component for the other
      // architecture. If all matches are skipped, the call ends in the "not found" error.
      continue;
    }
    return d;
  }
  throw RuntimeError(fmt::format("Device '{}:{}' not found in txtsetup.oem file '{}'", vendor, device, _filename));
}

std::vector<std::string> TxtSetupOemFile::getFilesForDevice(const Value& vendorId, const Value& deviceId,
                                                            const std::string& type,
                                                            const std::vector<std::string>& fileTypes,
                                                            const Value& architecture) {
  std::vector<std::string> wanted;
  for (const std::string& t : fileTypes) wanted.push_back(text::lower(t));
  // This call also does any parsing that is due, so it has to come before the loop over _files.
  const TxtSetupDevice device = getDevice(vendorId, deviceId, type, architecture);
  std::vector<std::string> paths;
  for (const TxtSetupFileRecord& file : _files) {
    if (file.componentName != device.componentName || file.componentId != device.componentId) continue;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), file.fileType) == wanted.end()) continue;
    auto disk = std::find_if(_driverDisks.begin(), _driverDisks.end(),
                             [&](const TxtSetupDriverDisk& d) { return d.diskName == file.diskName; });
    // A file that names an unknown disk stops the whole call, so a caller never gets a partial
    // list of paths. Files of other components or unwanted types are not checked.
    if (disk == _driverDisks.end()) {
      throw RuntimeError(fmt::format("Driver disk for file {} not found in txtsetup.oem file '{}'",
                                     Value(file.toMap()).str(), _filename));
    }
    // Both parts come from the file and are checked separately before they are joined. This
    // happens on use, so parse itself accepts such a record.
    if (!staysOnDisk(disk->driverDir) || !staysOnDisk(file.filename)) {
      throw ValueError(fmt::format("Refusing file {} of txtsetup.oem file '{}': driver directory '{}' or file name "
                                   "'{}' leaves the driver disk",
                                   Value(file.toMap()).str(), _filename, disk->driverDir, file.filename));
    }
    paths.push_back(joinPath(disk->driverDir, file.filename));
  }
  return paths;
}

TxtSetupComponentOption TxtSetupOemFile::getComponentOptionsForDevice(const Value& vendorId, const Value& deviceId,
                                                                      const std::string& type,
                                                                      const Value& architecture) {
  const TxtSetupDevice device = getDevice(vendorId, deviceId, type, architecture);
  // The exact pass runs over all options first, so an option spelled like the device wins over an
  // earlier one that differs only in letter case.
  for (const TxtSetupComponentOption& option : _componentOptions) {
    if (option.componentName == device.componentName && option.componentId == device.componentId) return option;
  }
  for (const TxtSetupComponentOption& option : _componentOptions) {
    if (sameComponent(option.componentName, option.componentId, device.componentName, device.componentId))
      return option;
  }
  throw RuntimeError(fmt::format("Component options for device {} not found in txtsetup.oem file '{}'",
                                 Value(device.toMap()).str(), _filename));
}

// Changes only the lists in memory; generate has to follow for the file to change, and a new parse
// undoes it.
void TxtSetupOemFile::applyWorkarounds() {
  requiresParsing();
  if (_defaultComponentIds.empty()) {
    // Options are required only when a default has to be derived from them. The error comes before
    // the file list is touched.
    if (_componentOptions.empty())
      throw RuntimeError(fmt::format("No component options found in txtsetup file '{}'", _filename));
    const TxtSetupComponentOption& first = _componentOptions.front();
    logger().info(fmt::format("No default component ids found, using '{}' as default component id", first.componentId));
    _defaultComponentIds = {{first.componentName, first.componentId}};
  }
  std::erase_if(_files, [](const TxtSetupFileRecord& f) { return f.fileType == "dll"; });
}

// Builds the text from the lists, so comments and unrecognised sections of the file read are not
// carried over. Files and devices are written under their component's options, and those whose
// component has no option are left out.
std::string TxtSetupOemFile::generateText() const {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("[Disks]");
  for (const auto& disk : _driverDisks)
    line(fmt::format("{} = \"{}\", \\{}, \\{}", disk.diskName, disk.description, disk.tagfile, disk.driverDir));
  line("");
  line("[Defaults]");
  for (const auto& d : _defaultComponentIds) line(fmt::format("{} = {}", d.componentName, d.componentId));
  for (const std::string& name : _componentNames) {
    line("");
    line(fmt::format("[{}]", name));
    for (const auto& option : _componentOptions) {
      if (option.componentName != name) continue;
      std::string text = fmt::format("{} = \"{}\"", option.componentId, option.description);
      // A line that ended in a bare comma was read with an empty option name; it is written
      // without the comma.
      if (option.optionName && !option.optionName->empty()) text += ", " + *option.optionName;
      line(text);
    }
  }
  for (const std::string& name : _componentNames) {
    for (const auto& option : _componentOptions) {
      if (option.componentName != name) continue;
      line("");
      line(fmt::format("[Files.{}.{}]", name, option.componentId));
      for (const auto& file : _files) {
        // The section header above uses the option's spelling, so records read under another
        // letter case are brought together under one name.
        if (!sameComponent(file.componentName, file.componentId, name, option.componentId)) continue;
        std::string text = fmt::format("{} = {}, {}", file.fileType, file.diskName, file.filename);
        if (file.optionName && !file.optionName->empty()) text += ", " + *file.optionName;
        line(text);
      }
    }
  }
  for (const std::string& name : _componentNames) {
    for (const auto& option : _componentOptions) {
      if (option.componentName != name) continue;
      line("");
      line(fmt::format("[HardwareIds.{}.{}]", name, option.componentId));
      for (const auto& device : _devices) {
        if (!sameComponent(device.componentName, device.componentId, name, option.componentId)) continue;
        std::string ids = "VEN_" + device.vendor;
        // Puts the id back together from its parts: vendor "8086", device "1234" and extra
        // "&SUBSYS_10001000" give "VEN_8086&DEV_1234&SUBSYS_10001000".
        if (device.device) ids += "&DEV_" + *device.device;
        if (device.extra) ids += *device.extra;
        std::string text = fmt::format("id = \"{}\\{}\", \"{}\"", device.type, ids, device.serviceName);
        if (device.type == "USB") {
          text = replaceAll(text, "VEN_", "VID_");
          text = replaceAll(text, "DEV_", "PID_");
        }
        line(text);
      }
    }
  }
  std::vector<std::string> configIds;
  // Config sections are keyed by their own ids, not by the component options, so entries without a
  // matching option are still written.
  for (const auto& config : _configs) addUnique(configIds, config.componentId);
  for (const std::string& id : configIds) {
    line("");
    line(fmt::format("[Config.{}]", id));
    for (const auto& config : _configs) {
      if (config.componentId != id) continue;
      // The key is written as "value" for each entry because readConfigs does not store the
      // original one.
      line(fmt::format("value = {}, {}, {}, {}", config.keyName, config.valueName, config.valueType, config.value));
    }
  }
  return out;
}

void TxtSetupOemFile::generate() {
  // Encoding comes before the open because mode "wb" empties the file: a character that cannot be
  // encoded must not cost the old content.
  const std::string bytes = codec::encodeCharset(generateText(), "CP1250");
  File::open("wb");
  try {
    write(bytes);
  } catch (...) {
    // The file is closed on a failed write as well, and the caller still gets the original
    // exception.
    close();
    throw;
  }
  close();
}

}  // namespace zuvo::legacy

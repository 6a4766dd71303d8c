/*
 * Builds lookup tables from an id list whose indentation gives the nesting, and answers name
 * queries from them. parse() walks the cleaned lines once and passes them to parseLine(), keeping
 * the current vendor and device between calls as the context for indented lines. Queries coerce
 * their ids with the same functions as the parser, so both sides form the same keys, and they call
 * requiresParsing() before touching a table.
 */
#include "zuvo_legacy/Util/File/pciids_file.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of white space into at most `maxFields` fields, the last
// taking the rest of the text (leading and trailing white space ignored).
std::vector<std::string> splitFields(std::string_view s, std::size_t maxFields) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && isSpace(s[pos])) ++pos;
    if (pos == s.size()) break;
    // Checked once white space is skipped, so the last field starts at its first character and
    // keeps inner spaces: "1234 0001  Some  card" with 3 fields gives "1234", "0001" and "Some
    // card".
    if (fields.size() + 1 == maxFields) {
      fields.push_back(text::rstrip(s.substr(pos)));
      break;
    }
    std::size_t end = pos;
    while (end < s.size() && !isSpace(s[end])) ++end;
    fields.emplace_back(s.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::vector<std::string> needFields(const std::string& line, std::size_t count) {
  auto fields = splitFields(text::lstrip(line), count);
  // Callers index up to count - 1 without a check of their own, so a short line has to throw here.
  if (fields.size() < count)
    throw ValueError(fmt::format("Expected {} fields, got {}: '{}'", count, fields.size(), line));
  return fields;
}

template <class Table>
std::optional<std::string> lookup(const Table& table, const std::string& key) {
  // find() instead of operator[], so asking for an unknown id adds no empty entry.
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

PciidsFile::PciidsFile(std::string filename, int lockFailTimeout)
    : ConfigFile(std::move(filename), lockFailTimeout, {";", "#"}, false) {}

void PciidsFile::parse(const Lines& lines) {
  logger().debug(fmt::format("Parsing ids file {}", _filename));
  // Comes before the tables are emptied: when reading throws, the names of an earlier parse are
  // still in them.
  const Lines cleaned = ConfigFile::parse(lines);
  // Off while the tables are being filled, whatever the base call left in it.
  _parsed = false;
  _vendors.clear();
  _devices.clear();
  _subDevices.clear();
  // Context for indented lines, updated by parseLine() through its references.
  std::string vendor, device;
  for (const std::string& line : cleaned) {
    if (line.starts_with("C ")) break;
    try {
      parseLine(line, vendor, device);
    } catch (const Exception& e) {
      logger().error(e.text());
    }
  }
  _parsed = true;
}

void PciidsFile::parseLine(const std::string& line, std::string& vendor, std::string& device) {
  const auto parseError = [&] { return ValueError(fmt::format("Parse error in file '{}': {}", _filename, line)); };
  // Two tabs have to be tested before one, since a subsystem line starts with a single tab as
  // well.
  if (line.starts_with("\t\t")) {
    if (vendor.empty() || device.empty() || !_subDevices[vendor].contains(device)) throw parseError();
    const auto fields = needFields(line, 3);
    const std::string subVendor = common::forceHardwareVendorId(fields[0]);
    // The ids "1234" and "0001" give the key "1234:0001"; getSubDevice() builds its key in the
    // same way.
    const std::string key = subVendor + ":" + common::forceHardwareDeviceId(fields[1]);
    _subDevices[vendor][device][key] = text::strip(fields[2]);
  } else if (line.starts_with("\t")) {
    if (vendor.empty() || !_devices.contains(vendor)) throw parseError();
    const auto fields = needFields(line, 2);
    device = common::forceHardwareDeviceId(fields[0]);
    // Creates the inner table whose presence the subsystem branch tests. A device listed twice
    // keeps the subsystems it has and takes the later name.
    _subDevices[vendor].try_emplace(device);
    _devices[vendor][device] = text::strip(fields[1]);
  } else {
    const auto fields = needFields(line, 2);
    vendor = common::forceHardwareVendorId(fields[0]);
    // Without this, a subsystem line directly below the new vendor would be tested against the
    // previous vendor's device.
    device.clear();
    _devices.try_emplace(vendor);
    _subDevices.try_emplace(vendor);
    _vendors[vendor] = text::strip(fields[1]);
  }
}

std::optional<std::string> PciidsFile::getVendor(const Value& vendorId) {
  // Coerced before parsing, so a malformed id throws without the file being read.
  const std::string vendor = common::forceHardwareVendorId(vendorId);
  requiresParsing();
  return lookup(_vendors, vendor);
}

std::optional<std::string> PciidsFile::getDevice(const Value& vendorId, const Value& deviceId) {
  const std::string vendor = common::forceHardwareVendorId(vendorId);
  const std::string device = common::forceHardwareDeviceId(deviceId);
  requiresParsing();
  auto it = _devices.find(vendor);
  // An unknown vendor and an unknown device look the same to the caller: no value.
  return it == _devices.end() ? std::nullopt : lookup(it->second, device);
}

std::optional<std::string> PciidsFile::getSubDevice(const Value& vendorId, const Value& deviceId,
                                                    const Value& subVendorId, const Value& subDeviceId) {
  const std::string vendor = common::forceHardwareVendorId(vendorId);
  const std::string device = common::forceHardwareDeviceId(deviceId);
  const std::string subVendor = common::forceHardwareVendorId(subVendorId);
  const std::string key = subVendor + ":" + common::forceHardwareDeviceId(subDeviceId);
  requiresParsing();
  auto v = _subDevices.find(vendor);
  if (v == _subDevices.end()) return std::nullopt;
  auto d = v->second.find(device);
  return d == v->second.end() ? std::nullopt : lookup(d->second, key);
}

}  // namespace zuvo::legacy

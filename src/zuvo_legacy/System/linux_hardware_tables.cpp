/*
 * Parses the text of lspci, lsusb and dmidecode and the kernel's codec files into maps, line by
 * line. In the three tool readers a heading opens a record and the lines after it fill that record
 * through a pointer into the result; the pointer is renewed whenever a record is added, so growth
 * of the container cannot leave it stale. The USB reader needs more state than the others and
 * keeps it in an object that is fed one line at a time. Failures differ: the DMI reader logs a bad
 * line and goes on, while in the others an error ends the read.
 */
#include "zuvo_legacy/System/linux_hardware_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/value_operations.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::linux_hardware {

namespace {

namespace fs = std::filesystem;
using common::Regex;
using common::text_parts::trim;
using system_log::logger;

/// The text after the first `marker` of `line`, stripped ("" without one).
std::string textAfter(const std::string& line, char marker) {
  const std::size_t at = line.find(marker);
  return at == std::string::npos ? std::string() : trim(std::string_view(line).substr(at + 1));
}

/// Sets `vendorKey` and `deviceKey` from characters 1-4 and 5-8 of `digits`.
void setIdPair(Map& record, const std::string& digits, std::string_view vendorKey, std::string_view deviceKey) {
  // "10ec0887" gives "10ec" and "0887". The size test on the second half matters because substr
  // throws when its start lies beyond the end, as it would for "10e".
  record.set(vendorKey, Value(common::forceHardwareVendorId(Value(digits.substr(0, std::min<std::size_t>(4, digits.size()))))));
  record.set(deviceKey, Value(common::forceHardwareDeviceId(Value(digits.size() > 4 ? digits.substr(4, 4) : std::string()))));
}

// Only lines that start with a label in column 0 count, so indented node details are passed over.
// The ids and the revision are cut after the 'x' of their "0x" prefix, which works because none of
// those labels holds an 'x'. A file that cannot be opened gives an empty map.
Map readCodecFile(const fs::path& file) {
  Map record;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Codec:")) {
      record.set("codec", Value(textAfter(line, ':')));
    } else if (line.starts_with("Address:")) {
      record.set("address", Value(textAfter(line, ':')));
    } else if (line.starts_with("Vendor Id:")) {
      setIdPair(record, textAfter(line, 'x'), "vendorId", "deviceId");
    } else if (line.starts_with("Subsystem Id:")) {
      setIdPair(record, textAfter(line, 'x'), "subsystemVendorId", "subsystemDeviceId");
    } else if (line.starts_with("Revision Id:")) {
      record.set("revision", Value(textAfter(line, 'x')));
    }
  }
  return record;
}

/// Entry names of `dir` that match `pattern`, sorted so that runs agree.
std::vector<std::string> matchingEntries(const fs::path& dir, const Regex& pattern) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields an end iterator, so the result
  // is empty instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (pattern.matches(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Counts characters, so a tab weighs the same as one blank.
std::size_t indentation(const std::string& spaces) { return spaces.size(); }

/// The lsusb reader's state between lines.
struct UsbReader {
  explicit UsbReader(Map& t) : table(t) {}
  Map& table;
  // Points into `table`; null until the first bus line, and moved only by a bus line, the one
  // place that adds to `table`.
  Value* record = nullptr;
  // Lower-case name of the current descriptor, "" between a bus line and the first descriptor
  // heading.
  std::string section;
  // Indent of the last key line, -1 when the section has none yet; deeper lines continue that key.
  long reference = -1;
  std::string key;
  // Once set, every line up to the next bus line is appended to "status".
  bool statusMode = false;

  void line(const std::string& text);
  Map& sectionMap(const std::string& name);
};

// The sections are created up front because line() uses their presence as the list of known
// descriptors and sectionMap() reads them with at().
Map newUsbRecord() {
  Map record;
  for (const char* section : {"device", "configuration", "interface", "hid device", "hub", "qualifier"})
    record.set(section, Value(Map{}));
  record.set("endpoint", Value(List{}));
  return record;
}

// Expects a section that the record contains. For endpoints it gives the newest map, which line()
// appends when it meets the heading.
Map& UsbReader::sectionMap(const std::string& name) {
  Value& value = record->asMap().at(name);
  if (name == "endpoint") {
    List& endpoints = value.asList();
    if (endpoints.empty()) throw ValueError("Endpoint line before any endpoint descriptor");
    return endpoints.back().asMap();
  }
  return value.asMap();
}

// The order of the tests matters. The bus line comes first because it alone ends status mode, and
// the qualifier and descriptor headings come before the key-only pattern, which would match them
// too.
void UsbReader::line(const std::string& text) {
  static const Regex busLine(R"(^Bus\s+(\d+)\s+Device\s+(\d+):\s+ID\s+([\da-fA-F]{4}):([\da-fA-F]{4})\s*(.*)$)");
  static const Regex statusLine(R"(^(\s*)Device\s+Status:\s+(\S+)\s*$)");
  static const Regex qualifierLine(R"(^(\s*)Device\s+Qualifier\s+.*:\s*$)");
  static const Regex descriptorLine(R"(^(\s*)(.*)\s+Descriptor:\s*$)");
  static const Regex keyOnlyLine(R"(^(\s*)([^\:]+):\s*$)");
  static const Regex keyValueLine(R"(^(\s*)(\S+)\s+(.*)$)");

  if (auto m = busLine.search(text)) {
    // "Bus 001 Device 004: ID ..." gives the key "001:004"; the ids and the name on this line are
    // matched but not stored. The state is reset below so that no line is filed under the previous
    // device's section.
    Value& slot = table[m->group(1) + ":" + m->group(2)];
    slot = Value(newUsbRecord());
    record = &slot;
    section.clear();
    reference = -1;
    key.clear();
    statusMode = false;
    return;
  }
  if (!record) throw ValueError(fmt::format("Line before any device: '{}'", text));
  if (statusMode) {
    record->asMap()["status"].asList().push_back(Value(trim(text)));
    return;
  }
  if (auto m = statusLine.search(text)) {
    statusMode = true;
    record->asMap().set("status", Value(List{Value(m->group(2))}));
    return;
  }
  // This heading needs its own pattern because it does not end in "Descriptor:".
  if (qualifierLine.matches(text)) {
    section = "qualifier";
    key.clear();
    reference = -1;
    return;
  }
  if (auto m = descriptorLine.search(text)) {
    section = common::text_parts::lowerAscii(trim(m->group(2)));
    // Each endpoint gets its own map. Other descriptors that repeat, such as several interfaces,
    // share one map, and their values pile up in the lists of its keys.
    if (section == "endpoint") record->asMap().at("endpoint").asList().push_back(Value(Map{}));
    key.clear();
    reference = -1;
    return;
  }
  if (section.empty()) {
    logger().error("No descriptor");
    return;
  }
  // The section stays set, so each line up to the next heading is logged and dropped as well.
  if (!record->asMap().contains(section)) {
    logger().error(fmt::format("Unknown descriptor '{}'", section));
    return;
  }
  if (auto m = keyOnlyLine.search(text)) {
    reference = static_cast<long>(indentation(m->group(1)));
    return;
  }
  std::string lineKey, value;
  if (auto m = keyValueLine.search(text)) {
    const auto indent = static_cast<long>(indentation(m->group(1)));
    // With "bmAttributes 3" at indent 8, a line "Transfer Type Interrupt" at indent 10 is added
    // whole to the bmAttributes list. The reference stays at 8, so further lines at 10 join it
    // too.
    if (indent > reference && reference != -1) {
      lineKey = key;
      value = trim(text);
    } else {
      lineKey = m->group(2);
      value = trim(m->group(3));
      reference = indent;
    }
  }
  if (lineKey.empty() || value.empty()) return;
  key = lineKey;
  Value& list = sectionMap(section)[key];
  if (!list.isList()) list = Value(List{});
  list.asList().push_back(Value(value));
}

}  // namespace

// "00:1f.3 0403: 8086:a348 (rev 10)" gives the key "00:1f.3", vendor "8086", device "a348" and
// revision "10"; the class "0403" is matched but not kept.
Map readPciTable(const std::vector<std::string>& lines) {
  static const Regex recordLine(R"(([\d.:a-f]+)\s+([\da-f]+):\s+([\da-f]+):([\da-f]+)\s*(\(rev ([^\)]+)\)|))");
  static const Regex subsystemLine(R"(\s*Subsystem:\s+([\da-f]+):([\da-f]+)\s*)");
  Map table;
  Value* current = nullptr;
  for (const std::string& line : lines) {
    if (trim(line).empty()) continue;
    if (auto m = recordLine.search(line)) {
      Map record;
      record.set("vendorId", Value(common::forceHardwareVendorId(Value(m->group(3)))));
      record.set("deviceId", Value(common::forceHardwareDeviceId(Value(m->group(4)))));
      // Set empty first, so that a device without a Subsystem line still has both keys.
      record.set("subsystemVendorId", Value(""));
      record.set("subsystemDeviceId", Value(""));
      record.set("revision", Value(m->group(6)));
      Value& slot = table[m->group(1)];
      slot = Value(std::move(record));
      current = &slot;
    } else if (auto s = subsystemLine.search(line); s && current) {
      current->asMap().set("subsystemVendorId", Value(common::forceHardwareVendorId(Value(s->group(1)))));
      current->asMap().set("subsystemDeviceId", Value(common::forceHardwareDeviceId(Value(s->group(2)))));
    }
  }
  return table;
}

Map readSoundCodecs() {
  // One digit only: "card10" does not match.
  static const Regex cardName(R"(^card\d$)");
  static const Regex codecName(R"(^codec#\d$)");
  Map table;
  const fs::path root = common::systemPath("/proc/asound");
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return table;
  for (const std::string& card : matchingEntries(root, cardName)) {
    logger().debug(fmt::format("Found hdaudio card '{}'", card));
    for (const std::string& codec : matchingEntries(root / card, codecName)) {
      const fs::path file = root / card / codec;
      if (!fs::is_regular_file(file, ec)) continue;
      logger().debug(fmt::format("   Found hdaudio codec '{}'", codec));
      table.set(card + codec, Value(readCodecFile(file)));
    }
  }
  return table;
}

void readUsbTable(const std::vector<std::string>& lines, Map& table) {
  UsbReader reader(table);
  for (const std::string& line : lines) {
    // Placeholder lines must go before the reader sees them, or they would be stored as values of
    // the current key.
    if (trim(line).empty() || line.find("** UNAVAILABLE **") != std::string::npos) continue;
    reader.line(line);
  }
}

// A "Handle" line announces a record and the next non-blank line names its type. Text before the
// first handle is skipped, and the type "End Of Table" ends the read.
Map readDmiTable(const std::vector<std::string>& lines) {
  static const Regex optionLine(R"((\s+)([^:]+):(.*))");
  Map table;
  bool inRecord = false, expectType = false;
  Value* record = nullptr;
  std::string option;
  for (const std::string& line : lines) {
    if (trim(line).empty()) continue;
    // The try block sits inside the loop, so a failure costs one line and not the table.
    try {
      if (line.starts_with("Handle")) {
        inRecord = expectType = true;
        // Cleared until the type line is read; if that line fails, the record's options raise an
        // error below instead of landing in the previous record.
        record = nullptr;
        option.clear();
        continue;
      }
      if (!inRecord) continue;
      if (expectType) {
        expectType = false;
        const std::string type = trim(line);
        if (common::text_parts::lowerAscii(type) == "end of table") break;
        Value& records = table[type];
        if (!records.isList()) records = Value(List{});
        records.asList().push_back(Value(Map{}));
        record = &records.asList().back();
        continue;
      }
      if (!record) throw ValueError("Line outside of a record");
      if (auto m = optionLine.search(line)) {
        option = trim(m->group(2));
        record->asMap().set(option, removeUnit(Value(trim(m->group(3)))));
      } else if (!option.empty()) {
        // A line without a colon continues the last option. "Characteristics:" followed by two
        // such lines becomes a list of two, since the empty first value is dropped; a non-empty
        // one would stay as the first item.
        Value& value = record->asMap().at(option);
        if (!value.isList()) {
          List items;
          if (!value_ops::isEmptyValue(value)) items.push_back(value);
          value = Value(std::move(items));
        }
        value.asList().push_back(removeUnit(Value(trim(line))));
      }
    } catch (const std::exception& e) {
      logger().error(fmt::format("Error while parsing dmidecode output '{}': {}", line, system_log::errorText(e)));
    }
  }
  return table;
}

}  // namespace zuvo::legacy::linux_hardware

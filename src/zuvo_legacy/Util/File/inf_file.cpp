/*
 * Reads a Windows driver INF text and collects the devices it supports, each with its class, ids
 * and bus type, plus the names of its source disks. Parsing cleans and joins the lines, then works
 * in stages that build on each other: the strings table comes first because disk names and the
 * device class may refer to it, and the manufacturer entries come before the device scan because
 * their words decide which sections hold devices. The results stay in the object, and the
 * accessors ask for a parse when none has completed.
 */
#include "zuvo_legacy/Util/File/inf_file.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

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

// The text between the first "=" and the next one (or the end).
std::string betweenEquals(const std::string& line) { return text::split(line, "=").at(1); }

// Keys of the strings map are looked up without percent signs, so "%Disk1%" has to become "Disk1"
// first.
std::string removePercent(std::string s) {
  std::erase(s, '%');
  return s;
}

bool startsWithLower(const std::string& name, std::string_view prefix) { return text::lower(name).starts_with(prefix); }

struct IdPattern {
  const char* type;
  Regex regex;
  // When false, the captured ids are stored as the file writes them.
  bool coerce;
};

// Searched in this order; the first found decides the type.
const std::vector<IdPattern>& idPatterns() {
  static const std::vector<IdPattern> patterns = [] {
    std::vector<IdPattern> p;
    // Has to stand before PCI, whose pattern also matches an id such as
    // "HDAUDIO\FUNC_01&VEN_1234&DEV_ABCD".
    p.push_back({"HDAUDIO", Regex(R"(HDAUDIO\\.*VEN_([\da-fA-F]+)&DEV_([\da-fA-F]+))", Regex::caseless), true});
    p.push_back({"PCI", Regex(R"(VEN_([\da-fA-F]+)&DEV_([\da-fA-F]+))", Regex::caseless), true});
    p.push_back({"USB", Regex(R"(USB.*VID_([\da-fA-F]+)&PID_([\da-fA-F]+))", Regex::caseless), true});
    // The captures are free text, not hex digits: "ACPI\ABC_-_123" gives vendor "ABC" and device
    // "123".
    p.push_back({"ACPI", Regex(R"(ACPI\\(\S+)_-_(\S+))", Regex::caseless), false});
    return p;
  }();
  return patterns;
}

// Joins every line ending in "\" with the next one, the backslash removed.
Lines joinContinuedLines(const Lines& lines) {
  Lines joined;
  std::string pending;
  bool continuing = false;
  for (const std::string& line : lines) {
    std::string current = continuing ? pending + line : line;
    // Tested on the joined text, so a run of continued lines collapses into one: "a\", "b\", "c"
    // becomes "abc".
    if (!current.empty() && current.back() == '\\') {
      current.pop_back();
      pending = std::move(current);
      continuing = true;
      continue;
    }
    continuing = false;
    joined.push_back(std::move(current));
  }
  // A backslash on the last line has nothing to join, but the text before it is kept.
  if (continuing) joined.push_back(std::move(pending));
  return joined;
}

struct Section {
  std::string name;
  Lines lines;
};

std::vector<Section> splitSections(const Lines& lines) {
  std::vector<Section> sections;
  for (const std::string& line : lines) {
    if (auto name = driverfile::sectionHeaderName(line)) {
      sections.push_back({*name, {}});
    } else if (!sections.empty()) {
      // Lines ahead of the first header belong to no section and are dropped.
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

std::map<std::string, std::string> readStrings(const std::vector<Section>& sections) {
  std::map<std::string, std::string> strings;
  for (const Section& section : sections) {
    if (text::lower(section.name) != "strings") continue;
    for (const std::string& line : section.lines) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Cuts at the first "=" only, so a value may itself contain one. A repeated key takes its
      // last value.
      strings[text::lower(text::strip(line.substr(0, eq)))] = driverfile::unquote(text::strip(line.substr(eq + 1)));
    }
    break;  // only the first strings section
  }
  return strings;
}

// The device class from the version section, and the device-section words
// from the first manufacturer section.
void readVersionAndManufacturer(const std::vector<Section>& sections, const std::map<std::string, std::string>& strings,
                                std::string& deviceClass, std::set<std::string>& words) {
  static const Regex classLine(R"(class\s*=)");
  static const Regex reference("%([^%]+)%");
  for (const Section& section : sections) {
    const std::string lowerName = text::lower(section.name);
    if (lowerName == "version") {
      for (const std::string& line : section.lines) {
        const std::string lowerLine = text::lower(line);
        // "ClassGuid=" passes the prefix test but not the regex, which allows only blanks between
        // "class" and "=".
        if (!lowerLine.starts_with("class") || !classLine.matches(lowerLine)) continue;
        deviceClass = text::lower(text::strip(betweenEquals(line)));
        // Replaces just the first %name% reference; an unknown one stays as text. Without a class
        // line, deviceClass keeps the caller's value.
        if (auto m = reference.search(deviceClass)) {
          auto it = strings.find(text::lower(m->group(1)));
          if (it != strings.end())
            deviceClass = deviceClass.substr(0, m->start()) + it->second + deviceClass.substr(m->end());
        }
      }
    } else if (lowerName == "manufacturer") {
      for (const std::string& line : section.lines) {
        if (line.find('=') == std::string::npos) continue;
        for (const std::string& piece : text::split(betweenEquals(line), ",")) {
          // "%Mfg% = Vendor, NTx86.5.1" yields the words "Vendor", "NTx86", "5" and "1", with
          // their case kept.
          for (const std::string& word : text::split(text::strip(piece), ".")) words.insert(word);
        }
      }
      return;  // nothing after the first manufacturer section is read here
    }
  }
}

bool isDeviceSection(const std::string& name, const std::set<std::string>& words) {
  if (words.contains(name)) return true;
  const auto pieces = text::split(name, ".");
  // With those words "Vendor.NTx86.5.1" is a device section and "Vendor.Other" is not; the order
  // of the pieces plays no part.
  return std::all_of(pieces.begin(), pieces.end(), [&](const std::string& p) { return words.contains(p); });
}

}  // namespace

InfFile::InfFile(std::string filename, int lockFailTimeout)
    : ConfigFile(std::move(filename), lockFailTimeout, {";", "#"}, true) {}

void InfFile::parse(const Lines& lines) {
  logger().debug(fmt::format("Parsing inf file {}", _filename));
  const Lines cleaned = joinContinuedLines(ConfigFile::parse(lines));
  // ConfigFile::parse has just set this flag, yet the devices are still to be read. Clearing it
  // makes an accessor parse again if an exception ends this run early.
  _parsed = false;
  _devices.clear();
  _sourceDisksNames.clear();
  std::string deviceClass = "???";

  const std::vector<Section> sections = splitSections(cleaned);
  const auto strings = readStrings(sections);

  for (const Section& section : sections) {
    // A prefix test, so decorated names such as "SourceDisksNames.x86" count too.
    if (!startsWithLower(section.name, "sourcedisksnames")) continue;
    for (const std::string& line : section.lines) {
      // betweenEquals takes the second piece of the split, which exists only if the line has an
      // "=".
      if (line.find('=') == std::string::npos) continue;
      std::string name = text::strip(text::split(betweenEquals(line), ",").front());
      auto it = strings.find(text::lower(removePercent(name)));
      if (it != strings.end()) name = it->second;
      if (std::find(_sourceDisksNames.begin(), _sourceDisksNames.end(), name) == _sourceDisksNames.end())
        _sourceDisksNames.push_back(std::move(name));
    }
  }

  std::set<std::string> words;
  readVersionAndManufacturer(sections, strings, deviceClass, words);

  const std::string directory = std::filesystem::path(_filename).parent_path().string();
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::set<std::string> readSections;
  std::optional<std::string> current;
  for (const std::string& line : cleaned) {
    if (auto name = driverfile::sectionHeaderName(line)) {
      // Marks the section being left, before current changes. Marking the new one here would skip
      // its own lines; this way only a later section of the same name is skipped.
      if (current && isDeviceSection(*current, words)) readSections.insert(*current);
      current = *name;
      if (isDeviceSection(*current, words)) logger().debug(fmt::format("   - Parsing device section: {}", *current));
      continue;
    }
    if (!current || !isDeviceSection(*current, words) || readSections.contains(*current)) continue;
    if (line.find('=') == std::string::npos || line.find(',') == std::string::npos) continue;
    // Caught per line, so one id that fails coercion is logged and the rest are still read.
    try {
      const auto fields = text::split(betweenEquals(line), ",");
      // The comma may lie outside the part between the equals signs: "a,b = c" leaves one field.
      if (fields.size() < 2) {
        logger().warning(fmt::format("Skipping bad line '{}' in file {}", line, _filename));
        continue;
      }
      const std::string hardwareId = text::strip(fields[1]);
      logger().debug(fmt::format("      - Processing device string: {}", hardwareId));
      for (const IdPattern& pattern : idPatterns()) {
        auto m = pattern.regex.search(hardwareId);
        if (!m) continue;
        std::string vendor = m->group(1), device = m->group(2);
        if (pattern.coerce) {
          vendor = common::forceHardwareVendorId(vendor);
          device = common::forceHardwareDeviceId(device);
        }
        // Compares the ids after coercion, so a device listed in several sections is stored once,
        // at its first place.
        if (seen.emplace(pattern.type, vendor, device).second)
          _devices.push_back({directory, deviceClass, vendor, device, pattern.type});
        break;
      }
    } catch (const Exception& e) {
      logger().error(fmt::format("Parse error in inf file '{}' line '{}': {}", _filename, line, e.text()));
    }
  }
  _parsed = true;
}

// The reference is to the member list, which the next parse clears and refills.
const std::vector<InfDevice>& InfFile::getDevices() {
  requiresParsing();
  return _devices;
}

const std::vector<std::string>& InfFile::getSourceDisksNames() {
  requiresParsing();
  return _sourceDisksNames;
}

bool InfFile::isDeviceKnown(const Value& vendorId, const Value& deviceId, const std::string& type) {
  std::string vendor, device;
  // Ids that cannot be coerced give false before any parsing; an exception from the parse itself
  // reaches the caller.
  try {
    vendor = common::forceHardwareVendorId(vendorId);
    device = common::forceHardwareDeviceId(deviceId);
  } catch (const Exception& e) {
    logger().error(e.text());
    return false;
  }
  requiresParsing();
  // An empty type accepts every bus, and an entry with an empty device accepts every device of its
  // vendor.
  return std::any_of(_devices.begin(), _devices.end(), [&](const InfDevice& d) {
    return (type.empty() || d.type == type) && d.vendor == vendor && (d.device.empty() || d.device == device);
  });
}

}  // namespace zuvo::legacy

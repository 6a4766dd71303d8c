// Bus type (from hwinfo) and storage controller (from lshw) of a block device.

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvo_legacy/types.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
using common::Regex;
using common::text_parts::trim;

namespace {

// Two lookups share one pattern: normalise the device path, run a listing tool, and scan its lines
// in order until one ties the device to an answer. The runner below fixes shell, timeout and
// exit-code handling over whatever the caller passes, while other options, such as environment and
// stderr capture, survive from the caller. The bus lookup gathers names and bus within one
// white-space-separated block. The controller lookup remembers storage lines and matches later
// lines against them, so line order matters. Both return nullopt when nothing fits.
std::vector<std::string> runChecked(const std::vector<std::string>& argv, const ExecuteOptions& base) {
  List cmd;
  for (const auto& a : argv) cmd.push_back(Value(a));
  ExecuteOptions options = base;
  options.shell = false;
  options.timeout = kDiskToolTimeout;
  options.ignoreExitCode = Value(List{});
  return execute(Value(std::move(cmd)), options);
}

bool isBlankLine(const std::string& line) {
  // Taking unsigned char matters: a byte above 127 passed to isspace as a negative char is
  // undefined behaviour.
  return !line.empty() && std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); });
}

// A comma takes precedence over a parenthesis. "/dev/sda, /dev/sdb" gives two names; "/dev/sda
// (/dev/sg0)" first becomes "/dev/sda (/dev/sg0 " and then splits into "/dev/sda" and "/dev/sg0"
// once trimmed.
std::vector<std::string> deviceNames(const std::string& text) {
  std::vector<std::string> names;
  if (text.find(',') != std::string::npos) {
    names = common::text_parts::split(text, ',');
  } else if (text.find('(') != std::string::npos) {
    std::string t = text;
    std::replace(t.begin(), t.end(), ')', ' ');
    names = common::text_parts::split(t, '(');
  } else {
    names = {text};
  }
  for (auto& n : names) n = trim(n);
  return names;
}

Map controllerRecord(const std::string& hwPath, const std::string& device, const std::string& description,
                     const std::string& vendor, const std::string& deviceId) {
  Map record;
  record.append("hwPath", Value(hwPath));
  record.append("device", Value(device));
  record.append("description", Value(description));
  // Ids are left-padded to four digits, so "8" becomes "0008". An id longer than four would wrap
  // the unsigned subtraction; the {1,4} bounds in the callers' patterns prevent that.
  record.append("vendorId", Value(forceHardwareVendorId(Value(std::string(4 - vendor.size(), '0') + vendor))));
  record.append("deviceId", Value(forceHardwareDeviceId(Value(std::string(4 - deviceId.size(), '0') + deviceId))));
  return record;
}

/// At most `count` fields split at runs of white space, the last one
/// holding the rest of the line.
std::vector<std::string> splitFields(const std::string& line, std::size_t count) {
  std::vector<std::string> fields;
  std::size_t pos = line.find_first_not_of(common::text_parts::kWhitespace);
  while (pos != std::string::npos) {
    // Tested before a field is cut, so with count 4 and three fields held, "500GB Disk" goes in
    // whole.
    if (fields.size() + 1 == count) {
      fields.push_back(trim(line.substr(pos)));
      break;
    }
    const std::size_t end = line.find_first_of(common::text_parts::kWhitespace, pos);
    fields.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? end : line.find_first_not_of(common::text_parts::kWhitespace, end);
  }
  return fields;
}

}  // namespace

std::optional<std::string> getBlockDeviceBusType(const std::string& devicePath) {
  std::string device = forceFilename(Value(devicePath));
  if (fs::is_symlink(device)) {
    fs::path target = fs::read_symlink(device);
    // A relative target counts from the link's own directory: /dev/disk/by-id/x pointing to
    // ../../sda normalises to /dev/sda, the form compared with the listed names. One link level is
    // followed.
    if (target.is_relative()) target = fs::path(device).parent_path() / target;
    device = target.lexically_normal().string();
  }
  static const Regex deviceFiles(R"(^\s+Device Files*:(.*)$)");
  static const Regex attachedTo(R"(^\s+Attached to:\s+[^\(]+\((\S+)\s*)");
  std::vector<std::string> names;
  std::optional<std::string> busType;
  for (const auto& line : runChecked({which("hwinfo"), "--disk", "--cdrom"}, {})) {
    if (isBlankLine(line)) {
      // Names and bus describe one block; keeping them would pair one device's bus with the next
      // device's names.
      names.clear();
      busType.reset();
      continue;
    }
    if (auto m = deviceFiles.search(line)) {
      names = deviceNames(m->group(1));
    } else if (auto a = attachedTo.search(line)) {
      busType = a->group(1);
    }
    // Checked after each non-blank line, so the name line and the bus line may come in either
    // order within a block.
    if (busType && std::find(names.begin(), names.end(), device) != names.end()) {
      system_log::logger().info(fmt::format("Bus type of device '{}' is '{}'", device, *busType));
      return busType;
    }
  }
  return std::nullopt;
}

std::optional<Map> getBlockDeviceContollerInfo(const std::string& devicePath,
                                               const std::optional<std::vector<std::string>>& lshwoutput) {
  const std::string device = forceFilename(Value(devicePath));
  std::vector<std::string> lines;
  // An empty list counts as no output, so lshw is run in that case too.
  if (lshwoutput && !lshwoutput->empty()) {
    lines = *lshwoutput;
  } else {
    ExecuteOptions options;
    options.env = get_subprocess_environment(std::nullopt, true, true);
    options.captureStderr = false;
    lines = runChecked({"lshw", "-short", "-numeric"}, options);
  }
  static const Regex controller(
      R"(^(/\S+)\s+(\S+)\s+storage\s+(\S+.*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  std::vector<Map> stored;
  for (const auto& line : lines) {
    if (auto m = controller.search(line)) {
      Map record = controllerRecord(m->group(1), m->group(2), m->group(3), m->group(4), m->group(5));
      // A repeated hardware path overwrites its record in place, which keeps one record per path
      // and the original search order.
      auto same = std::find_if(stored.begin(), stored.end(),
                               [&](const Map& r) { return r.at("hwPath").asText() == m->group(1); });
      if (same != stored.end()) {
        *same = std::move(record);
      } else {
        stored.push_back(std::move(record));
      }
      continue;
    }
    const auto fields = splitFields(line, 4);
    if (fields.size() < 4) continue;
    if (common::text_parts::lowerAscii(fields[1]) != device) continue;
    for (const auto& record : stored) {
      // The added "/" stops /0/100/1 from claiming /0/100/17/0. Where controllers nest, the one
      // listed first wins.
      if (fields[0].starts_with(record.at("hwPath").str() + "/")) return record;
    }
  }
  // Reached when no stored controller lies above the device. All lines are tried for AHCI before
  // RAID, and the first hit is returned under the caller's device name without comparing hardware
  // paths.
  for (const char* kind : {"[Aa][Hh][Cc][Ii]", "[Rr][Aa][Ii][Dd]"}) {
    // Doubled braces come out of fmt as the quantifier {1,4}; the single {} takes the pattern for
    // the kind. This form expects "storage" directly after the path, with no device column.
    const Regex fallback(fmt::format(R"(^(/\S+)\s+storage\s+(\S+.*{}.*)\s\[([a-fA-F0-9]{{1,4}}):([a-fA-F0-9]{{1,4}})\]$)",
                                     kind));
    for (const auto& line : lines) {
      if (auto m = fallback.search(line)) return controllerRecord(m->group(1), device, m->group(2), m->group(3), m->group(4));
    }
  }
  return std::nullopt;
}

}  // namespace zuvo::legacy

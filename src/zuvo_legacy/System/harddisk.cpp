/*
 * Models a Linux disk through sfdisk, partprobe, blkid and direct device access, with the
 * partition records in `partitions` as the shared state. Construction fills them by parsing two
 * sfdisk listings; creating or deleting a partition edits the records, writes the whole table from
 * them and then reads it back, so the records end up as sfdisk reports them. Byte edits of the
 * boot record go straight to the device and leave the records as they were. `blockAlignment`
 * decides whether creation and writing count in sectors or listing units. Most changes run as
 * hooked operations, and getHarddisks builds one object per detected disk.
 */
#include "zuvo_legacy/System/harddisk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/harddisk_tools.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvo_legacy/types.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
using common::Regex;
using common::text_parts::lowerAscii;
using common::text_parts::trim;
using system_log::errorText;
using system_log::logger;
using disk_tools::preloadEnv;
using disk_tools::runTool;
using disk_tools::Tool;

namespace {

// Used for size queries, listings and the empty-table write. It differs from kSfdiskStrict in the
// last list alone, which here also holds 1; the geometry query and the real table write use the
// strict one.
const Tool kSfdisk{"sfdisk", true, {0, 1}};
const Tool kSfdiskStrict{"sfdisk", true, {0}};

// A text shorter than the prefix compares unequal instead of throwing, because substr clamps the
// length.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Empty text is not a number, and a sign or inner blank fails too. The unsigned char parameter
// keeps isdigit defined for bytes above 127.
bool isWholeNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::int64_t toInt(const std::string& digits) { return forceInt(Value(digits)); }

// Device paths are pasted into regular expressions, so "/dev/sda" becomes "\/dev\/sda" and a dot
// in a path matches just a dot.
std::string escapeRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}-/#", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// Follows an opening parenthesis and the escaped device, so group 1 is the path up to the number.
// For "/dev/sda1 * 2048 1026047 1024000 500M 83 Linux" the groups are 1 "/dev/sda", 2 "1", 3 "*",
// 4 "2048", 5 "1026047", 6 "1024000", 7 "500", 8 "83" and 9 "Linux". The end column may be empty.
const std::string kPartitionTail =
    R"(p*)(\d+)\s+(\**)\s*(\d+)[\+\-]*\s+(\d*)[\+\-]*\s+(\d+)[\+\-]*\s+(\d+)[\+\-]*.?\d*\S+\s+(\S+)\s*(.*))";
// Same columns, but the device stays outside any group, so every group number is one lower than in
// kPartitionTail: 1 is the partition number, 3 the start, 4 the end, 5 the size.
const std::string kSectorTail =
    R"(p*(\d+)\s+(\**)\s*(\d+)[\+\-]*\s+(\d*)[\+\-]*\s+(\d+)[\+\-]*\s+(\d+)[\+\-]*.?\d*\S+\s+(\S+)\s*(.*))";

// Captures the byte count of one unit: "Units: sectors of 1 * 512 = 512 bytes" gives 512. Both
// listing parsers share it, and both throw when a units line does not match.
const Regex& unitsPattern() {
  static const Regex re(R"(sectors\s+of\s+\d\s+.\s+\d+\s+.\s+(\d+)\s+bytes)");
  return re;
}

// First guess from the type column, which the caller has already lowercased; parseListing replaces
// it when blkid names a file system.
std::string fsFromType(const std::string& type) {
  if (type == "w95" || type == "b" || type == "c" || type == "e") return "fat32";
  if (type == "hpfs/ntfs/exfat" || type == "hfps/ntfs" || type == "7") return "ntfs";
  return "unknown";
}

/// Tests `path` up to `tests` times, sleeping a second after each failed
/// test while `present` says it is not there yet.
bool waitFor(const std::string& path, int tests, bool present) {
  // The sleep also follows the last failed test, so 15 tests can take 15 seconds before false is
  // returned. With `present` false the loop waits for the path to vanish.
  for (int i = 0; i < tests; ++i) {
    if (fs::exists(path) == present) return true;
    common::clock_sleep(std::chrono::seconds(1));
  }
  return false;
}

std::int64_t recordInt(const Map& record, std::string_view field) { return record.at(field).asInt(); }

// Returns the first match and passes over records without an integer "number". The pointer goes
// into the vector, so it must not be used after records are added, erased or read again.
Map* findRecord(std::vector<Map>& partitions, std::int64_t number) {
  for (auto& p : partitions) {
    const Value* n = p.find("number");
    if (n != nullptr && n->isInt() && n->asInt() == number) return &p;
  }
  return nullptr;
}

// An MBR has four primary entries, and callers compute a device offset from the result. Without
// this check, partition 0 would put the type byte at 434, inside the boot code.
int checkedPartition(std::int64_t partition) {
  if (partition < 1 || partition > 4) throw ValueError("Partition has to be int value between 1 and 4");
  return static_cast<int>(partition);
}

std::int64_t roundHalfEven(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

}  // namespace

// useBIOSGeometry comes first because it may set `ldPreload`, which the sfdisk calls of
// readPartitionTable use. A failed table read ends construction, while the other two steps log
// their errors. Hooks of this first read run before a shared pointer can own the object.
Harddisk::Harddisk(const Value& dev) : device(forceFilename(dev)) {
  useBIOSGeometry();
  readPartitionTable();
  readRotational();
}

std::optional<std::string> Harddisk::getBusType() const { return getBlockDeviceBusType(device); }
std::optional<Map> Harddisk::getControllerInfo() const { return getBlockDeviceContollerInfo(device); }

// If the module cannot be loaded, the method returns early and `ldPreload` stays unset, so the
// tools run without the geometry override.
void Harddisk::useBIOSGeometry() {
  try {
    runTool(Tool{"modprobe", false, {0}}, {"edd"});
  } catch (const std::exception& e) {
    logger().debug(errorText(e));
    return;
  }
  if constexpr (Posix::x86_64) {
    logger().info("Don't load geo_override.so on 64bit architecture.");
  } else {
    ldPreload = std::string(Posix::GEO_OVERWRITE_SO);
    logger().info("Using geo_override.so for all disks.");
  }
}

void Harddisk::readRotational() {
  try {
    const auto parts = common::text_parts::split(device, '/');
    std::string name;
    // "/dev/sda" splits into "", "dev" and "sda", so more than three parts means a nested device
    // name. sysfs writes the inner slash as "!", which turns "/dev/cciss/c0d0" into "cciss!c0d0".
    if (parts.size() > 3) {
      if (lowerAscii(parts[2]) != "cciss") {
        logger().error("Unknown device, fallback to default: rotational");
        return;
      }
      name = device.substr(std::string("/dev/").size());
      std::replace(name.begin(), name.end(), '/', '!');
      logger().info("Special device (cciss) detected");
      const std::string file = "/sys/block/" + name + "/queue/rotational";
      if (!fs::exists(common::systemPath(file))) throw RuntimeError("rotational file '" + file + "' not found!");
    } else {
      name = parts.size() > 2 ? parts[2] : "";
    }
    const auto lines =
        runTool(Tool{"cat", false, {0}}, {common::systemPath("/sys/block/" + name + "/queue/rotational")});
    // The first line that is a whole number decides: 0 means not rotational, anything else
    // rotational. Without such a line, or after an error, the field keeps its earlier value, which
    // is true on a new object.
    for (const auto& line : lines) {
      const std::string t = trim(line);
      if (isWholeNumber(t)) {
        rotational = toInt(t) != 0;
        break;
      }
    }
  } catch (const std::exception& e) {
    logger().error(fmt::format("Checking if the device {} is rotational failed: {}", device, errorText(e)));
  }
}

void Harddisk::getSignature() {
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, device);
  unsigned char b[4] = {};
  const ssize_t n = ::pread(fd, b, 4, 440);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  // A short read sets no errno, so it gets its own RuntimeError; a negative count becomes an
  // OSError.
  if (n != 4) {
    if (n < 0) OSError::raiseFromErrno(err, device);
    throw RuntimeError(fmt::format("Failed to read signature from device '{}'", device));
  }
  logger().debug(fmt::format("Read signature from device '{}': {},{},{},{}", device, b[0], b[1], b[2], b[3]));
  // The bytes are little-endian: 78 56 34 12 (hex) gives 0x12345678. Shifting in 64 bits keeps the
  // value positive when the last byte is 0x80 or more.
  signature = b[0] + (std::int64_t{b[1]} << 8) + (std::int64_t{b[2]} << 16) + (std::int64_t{b[3]} << 24);
  logger().debug(fmt::format("Device Signature: '{:#x}'", *signature));
}

// Checks the lowercased name against the fixed list and stores it in `label`; nothing is written
// to the disk. deletePartitionTable resets the field.
void Harddisk::setDiskLabelType(const Value& value) {
  const std::string l = forceUnicodeLower(value);
  static const std::vector<std::string> kLabels = {"bsd", "gpt", "loop", "mac", "mips", "msdos", "pc98", "sun"};
  if (std::find(kLabels.begin(), kLabels.end(), l) == kLabels.end()) {
    throw ValueError("Unknown disk label '" + l + "'");
  }
  label = l;
}

// Overwrites one byte in place, without touching its neighbours or `partitions`. A changed type or
// boot flag therefore shows up in the records only after the table is read again.
void Harddisk::writeByte(std::int64_t offset, unsigned char byte) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, device);
  const ssize_t n = ::pwrite(fd, &byte, 1, offset);
  const int err = errno;
  ::close(fd);
  if (n != 1) OSError::raiseFromErrno(err, device);
}

void Harddisk::setPartitionId(const Value& partition, const Value& id) {
  HookArgs args(HookId::Harddisk_setPartitionId);
  args.harddisk = this;
  args["partition"] = partition;
  args["id"] = id;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    // The conversions work on the hook arguments rather than on the method's parameters, so the
    // values that are checked are the same ones that get written.
    a["partition"] = Value(forceInt(a["partition"]));
    a["id"] = Value(forceUnicodeLower(a["id"]));
    const int number = checkedPartition(a["partition"].asInt());
    std::string hex = std::string(a["id"].asText());
    static const Regex twoHex("^[0-9a-f]{2}$");
    // Two hex digits are taken as the type itself; any other text must be a name from the table,
    // so a single "7" is rejected while "07" and "ntfs" both work.
    if (!twoHex.matches(hex)) {
      static const std::vector<std::pair<std::string, std::string>> kNames = {
          {"linux", "83"},   {"ext2", "83"},       {"ext3", "83"}, {"ext4", "83"}, {"xfs", "83"},
          {"reiserfs", "83"}, {"reiser4", "83"},   {"linux-swap", "82"}, {"fat32", "0c"}, {"ntfs", "07"}};
      auto it = std::find_if(kNames.begin(), kNames.end(), [&](const auto& e) { return e.first == hex; });
      if (it == kNames.end()) throw ValueError("Partition type '" + hex + "' not supported!");
      hex = it->second;
    }
    // The table starts at byte 446 with 16 bytes per entry, and the type is byte 4 of an entry.
    // For partition 2 and "ntfs" this writes 0x07 at 446 + 16 + 4 = 466.
    writeByte(446 + 16 * (number - 1) + 4, static_cast<unsigned char>(std::stoi(hex, nullptr, 16)));
    return Value();
  });
}

void Harddisk::setPartitionBootable(const Value& partition, const Value& bootable) {
  HookArgs args(HookId::Harddisk_setPartitionBootable);
  args.harddisk = this;
  args["partition"] = partition;
  args["bootable"] = bootable;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["bootable"] = Value(forceBool(a["bootable"]));
    const int number = checkedPartition(a["partition"].asInt());
    // The boot indicator is the first byte of the entry, so partition 3 uses 446 + 32 = 478. Other
    // entries keep their flags, so marking one partition bootable does not unmark another.
    writeByte(446 + 16 * (number - 1), a["bootable"].asBool() ? 0x80 : 0x00);
    return Value();
  });
}

void Harddisk::readPartitionTable() {
  HookArgs args(HookId::Harddisk_readPartitionTable);
  args.harddisk = this;
  runHooked(std::move(args), [this](HookArgs&, Value&) {
    // parseListing appends, so old records must go first or each read would duplicate them.
    partitions.clear();
    // The parsers look for English words such as "Disk", "Units" and "sectors", so sfdisk must not
    // translate its output.
    const Environment c = preloadEnv(ldPreload, {{"LC_ALL", "C"}});
    for (const auto& line : runTool(kSfdisk, {"--no-reread", "-s", device}, c)) {
      const std::string t = trim(line);
      // sfdisk -s counts blocks of 1024 bytes: 1048576 becomes 1073741824 bytes. The size must be
      // known before the listings are parsed, as both totals are derived from it.
      if (isWholeNumber(t)) size = toInt(t) * 1024;
    }
    logger().info(fmt::format("Size of disk '{}': {} Byte / {} MB", device, size, size / 1000000));

    auto listingHasPartition = [this](const std::vector<std::string>& lines) {
      // Only lines of this disk count: a listing of another kind of device
      // (an image file) has no "/dev" lines yet may hold a table.
      return std::any_of(lines.begin(), lines.end(), [this](const std::string& l) { return startsWith(trim(l), device); });
    };
    auto listing = runTool(kSfdisk, {"--no-reread", "-l", device}, c);
    // When no line names a partition of this disk, an empty table is written and the listing is
    // repeated. Reading can therefore change the disk, and this also applies to construction.
    if (!listingHasPartition(listing)) {
      logger().notice("unrecognized partition table type, writing empty partitiontable");
      runTool(kSfdisk, {"--no-reread", device}, c, "0,0\n\n\n\n\n");
      listing = runTool(kSfdisk, {"--no-reread", "-l", device}, c);
    }
    parseListing(listing);
    // Must follow parseListing: the sector listing adds fields to records that already exist and
    // creates none.
    parseSectorListing(runTool(kSfdisk, {"--no-reread", "-uS", "-l", device}, c));
    return Value();
  });
}

// Handles three kinds of line in the order sfdisk prints them. The units line has to come before
// the partition lines, because the byte positions of the records are computed from
// `bytesPerCylinder`.
void Harddisk::parseListing(const std::vector<std::string>& lines) {
  static const Regex geometry(R"(\s+(\d+)\s+cylinders,\s+(\d+)\s+heads,\s+(\d+)\s+sectors)");
  const Regex partitionPattern("(" + escapeRegex(device) + kPartitionTail);
  for (const auto& raw : lines) {
    const std::string line = trim(raw);
    const std::string lower = lowerAscii(line);
    // Other header lines that begin with "Disk", such as the disk identifier, also match and
    // simply repeat the geometry query.
    if (startsWith(lower, "disk")) {
      for (const auto& g : runTool(kSfdiskStrict, {"-g", device})) {
        if (g.empty()) continue;
        logger().notice("geometryLine : " + g);
        auto m = geometry.search(g);
        if (!m) throw RuntimeError("Unable to get geometry for disk '" + device + "'");
        cylinders = toInt(m->group(1));
        heads = toInt(m->group(2));
        sectors = toInt(m->group(3));
        totalCylinders = cylinders;
      }
    } else if (startsWith(lower, "units")) {
      auto m = unitsPattern().search(line);
      if (!m) throw RuntimeError("Unable to get bytes/cylinder for disk '" + device + "'");
      bytesPerCylinder = toInt(m->group(1));
      // Replaces the cylinder count of the geometry query with the number of listing units on the
      // disk: 1073741824 bytes in units of 512 give 2097152. The guard avoids a division by zero.
      if (bytesPerCylinder > 0) totalCylinders = size / bytesPerCylinder;
      logger().info(fmt::format("Total cylinders of disk '{}': {}, {} bytes per cylinder", device, totalCylinders,
                                bytesPerCylinder));
    } else if (startsWith(line, device)) {
      auto m = partitionPattern.search(line);
      if (!m) throw RuntimeError("Unable to read partition table of disk '" + device + "'");
      // An entry without an end column is unused and gets no record.
      if (m->group(5).empty()) continue;
      const bool boot = m->group(3) == "*";
      const std::string type = lowerAscii(m->group(8));
      std::string fsName = fsFromType(type);
      const std::string path = m->group(1) + m->group(2);
      try {
        for (const auto& l : runTool(Tool{"blkid", true, {0}}, {"-o", "value", "-s", "TYPE", path})) {
          const std::string t = trim(l);
          if (!t.empty()) fsName = t;
        }
      } catch (const CommandNotFoundException&) {
        throw;
      } catch (const std::exception& e) {
        logger().debug(errorText(e));
      }
      const std::int64_t cylStart = toInt(m->group(4));
      const std::int64_t cylEnd = toInt(m->group(5));
      const std::int64_t cylSize = toInt(m->group(6));
      Map record;
      record.append("device", Value(path));
      record.append("number", Value(toInt(m->group(2))));
      record.append("cylStart", Value(cylStart));
      record.append("cylEnd", Value(cylEnd));
      record.append("cylSize", Value(cylSize));
      // "end" is the first byte after the partition. With 512-byte units, start 2048, end 4095 and
      // size 2048 become bytes 1048576, 2097152 and 1048576.
      record.append("start", Value(cylStart * bytesPerCylinder));
      record.append("end", Value((cylEnd + 1) * bytesPerCylinder));
      record.append("size", Value(cylSize * bytesPerCylinder));
      record.append("type", Value(type));
      record.append("fs", Value(fsName));
      record.append("boot", Value(boot));
      partitions.push_back(std::move(record));
      // The device node may appear late, so each partition can delay the read by up to 15 seconds.
      // A node that stays away is logged, and its record is kept.
      if (waitFor(path, 15, true)) {
        logger().debug("Device '" + path + "' found");
      } else {
        logger().warning("Device '" + path + "' not found");
      }
    }
  }
}

void Harddisk::parseSectorListing(const std::vector<std::string>& lines) {
  const Regex sectorPattern(escapeRegex(device) + kSectorTail);
  for (const auto& raw : lines) {
    const std::string line = trim(raw);
    if (startsWith(line, device)) {
      auto m = sectorPattern.match(line);
      if (!m) throw RuntimeError("Unable to read partition table (sectors) of disk '" + device + "'");
      if (m->group(4).empty()) continue;
      // A sector line whose number has no record is dropped.
      if (Map* record = findRecord(partitions, toInt(m->group(1)))) {
        record->set("secStart", Value(toInt(m->group(3))));
        record->set("secEnd", Value(toInt(m->group(4))));
        record->set("secSize", Value(toInt(m->group(5))));
      }
    } else if (startsWith(lowerAscii(line), "units")) {
      auto m = unitsPattern().search(line);
      if (!m) throw RuntimeError("Unable to get bytes/sector for disk '" + device + "'");
      bytesPerSector = toInt(m->group(1));
      // Percentages and the end limit in sector mode rely on this total. Without a units line,
      // `bytesPerSector` keeps its previous value, 512 on a new object.
      if (bytesPerSector > 0) totalSectors = size / bytesPerSector;
    }
  }
}

// Tries partprobe twice, five seconds apart. The second try runs without the preload and with 1
// added to the tool's list; if it fails too, its exception reaches the caller.
void Harddisk::forceReread() {
  logger().info("Forcing kernel to reread partition table of '" + device + "'.");
  try {
    runTool(Tool{"partprobe", true, {0}}, {device}, preloadEnv(ldPreload));
  } catch (const std::exception&) {
    logger().error("Forcing kernel reread partion table failed, waiting 5 sec. and try again");
    common::clock_sleep(std::chrono::seconds(5));
    try {
      runTool(Tool{"partprobe", true, {0, 1}}, {device});
    } catch (const std::exception&) {
      logger().error("Reread Partiontabel failed the second time, given up.");
      throw;
    }
  }
}

void Harddisk::writePartitionTable() {
  HookArgs args(HookId::Harddisk_writePartitionTable);
  args.harddisk = this;
  runHooked(std::move(args), [this](HookArgs&, Value&) {
    // Start and size must be in the unit sfdisk is told to use below. A newly created record holds
    // the fields of one mode, while a read supplies both where the listings match.
    const char* startField = blockAlignment ? "secStart" : "cylStart";
    const char* sizeField = blockAlignment ? "secSize" : "cylSize";
    std::string input;
    // Lines go out by partition number, not by vector order, so a gap keeps later partitions in
    // their slots. One bootable partition 2 gives "0,0", "2048,204800,83,*", "0,0", "0,0". A
    // record lacking start, size or type is also written as "0,0", which removes it from the disk.
    for (int n = 1; n <= 4; ++n) {
      const Map* record = findRecord(partitions, n);
      const Value* start = record ? record->find(startField) : nullptr;
      const Value* size = record ? record->find(sizeField) : nullptr;
      const Value* type = record ? record->find("type") : nullptr;
      if (start == nullptr || size == nullptr || type == nullptr) {
        logger().debug(fmt::format("Partition {} not found: {}", n, record ? "field missing" : "no record"));
        input += "0,0\n";
        continue;
      }
      input += fmt::format("{},{},{}", start->str(), size->str(), type->str());
      const Value* boot = record->find("boot");
      if (boot != nullptr && boot->isBool() && boot->asBool()) input += ",*";
      input += "\n";
    }
    input += "\n";
    std::vector<std::string> argv = {"-L", "--no-reread"};
    if (blockAlignment) argv.insert(argv.end(), {"-uS", "-f"});
    argv.push_back(device);
    runTool(kSfdiskStrict, argv, preloadEnv(ldPreload), input);
    forceReread();
    common::clock_sleep(std::chrono::seconds(2));
    return Value();
  });
}

void Harddisk::deletePartitionTable() {
  HookArgs args(HookId::Harddisk_deletePartitionTable);
  args.harddisk = this;
  runHooked(std::move(args), [this](HookArgs&, Value&) {
    logger().info("Deleting partition table on '" + device + "'");
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) OSError::raiseFromErrno(errno, device);
    // The whole sector is cleared, so the boot code in bytes 0 to 445 is lost along with the
    // table.
    const std::string zeros(512, '\0');
    const ssize_t n = ::pwrite(fd, zeros.data(), zeros.size(), 0);
    const int err = errno;
    ::close(fd);
    if (n < 0) OSError::raiseFromErrno(err, device);
    // A short write sets no errno: it is told as what it is.
    if (n != 512) {
      throw RuntimeError(fmt::format("Writing the first sector of '{}' stopped after {} of 512 bytes", device, n));
    }
    forceReread();
    // The fields are reset after the write and the kernel's re-read have succeeded; an earlier
    // failure leaves the records as they were.
    label.reset();
    partitions.clear();
    readPartitionTable();
    return Value();
  });
}

// The reference points into `partitions` and becomes invalid once the table is read again or
// records are added or removed.
Map& Harddisk::getPartition(const Value& number) {
  const std::int64_t n = forceInt(number);
  Map* record = findRecord(partitions, n);
  if (record == nullptr) throw ValueError(fmt::format("Partition {} does not exist", n));
  return *record;
}

// Turns the request into table units, fits it between its neighbours, then writes and re-reads the
// table. `number` is not among the hook arguments, so hooks do not see it.
void Harddisk::createPartition(const Value& start, const Value& end, const Value& fs, const Value& type,
                               const Value& boot, const Value& lba, const Value& number) {
  HookArgs args(HookId::Harddisk_createPartition);
  args.harddisk = this;
  args["start"] = start;
  args["end"] = end;
  args["fs"] = fs;
  args["type"] = type;
  args["boot"] = boot;
  args["lba"] = lba;
  runHooked(std::move(args), [&, this](HookArgs& a, Value&) {
    a["start"] = Value(forceUnicodeLower(a["start"]));
    a["end"] = Value(forceUnicodeLower(a["end"]));
    a["fs"] = Value(forceUnicodeLower(a["fs"]));
    a["type"] = Value(forceUnicodeLower(a["type"]));
    a["boot"] = Value(forceBool(a["boot"]));
    a["lba"] = Value(forceBool(a["lba"]));
    const std::string fsName = std::string(a["fs"].asText());

    static const Regex twoHex("^[0-9a-f]{2}$");
    std::string partitionType;
    // Two hex digits are used directly as the partition type; names are mapped to one.
    if (twoHex.matches(fsName)) {
      partitionType = fsName;
    } else if (fsName == "ext2" || fsName == "ext3" || fsName == "ext4" || fsName == "xfs" || fsName == "reiserfs" ||
               fsName == "reiser4" || fsName == "linux") {
      partitionType = "83";
    } else if (fsName == "linux-swap") {
      partitionType = "82";
    } else if (fsName == "fat32") {
      partitionType = "c";
    } else if (fsName == "ntfs") {
      partitionType = "7";
    } else {
      throw ValueError("Filesystem '" + fsName + "' not supported!");
    }
    if (a["type"].asText() != "primary") throw ValueError("Type '" + a["type"].str() + "' not supported!");

    const bool sectorMode = blockAlignment;
    const std::string unit = sectorMode ? "sec" : "cyl";
    // Turns a position into sectors or listing units according to its suffix. With 512-byte
    // sectors in sector mode, "100 mb" is 104857600 / 512 = 204800, and "50%" of 2097152 sectors
    // is 1048576. A plain number counts listing units and is converted in sector mode.
    auto convert = [&](std::string value) -> std::int64_t {
      value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
      auto leading = [&]() -> double {
        std::size_t digits = 0;
        while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
        if (digits == 0 || digits == value.size()) throw ValueError("Bad value '" + value + "': no leading number");
        return static_cast<double>(toInt(value.substr(0, digits)));
      };
      const double bps = static_cast<double>(bytesPerSector);
      const double bpc = static_cast<double>(bytesPerCylinder);
      auto perUnit = [&](double bytes) { return roundHalfEven(bytes / (sectorMode ? bps : bpc)); };
      if (value.ends_with("mb") || value.ends_with("m")) return perUnit(leading() * 1024 * 1024);
      if (value.ends_with("gb") || value.ends_with("g")) return perUnit(leading() * 1024 * 1024 * 1024);
      if (value.ends_with("%")) {
        return roundHalfEven(leading() / 100 * static_cast<double>(sectorMode ? totalSectors : totalCylinders));
      }
      if (value.ends_with("s")) return sectorMode ? static_cast<std::int64_t>(leading()) : roundHalfEven(leading() * bps / bpc);
      if (value.ends_with("c")) return sectorMode ? roundHalfEven(leading() * bpc / bps) : static_cast<std::int64_t>(leading());
      const std::int64_t whole = forceInt(Value(value));
      return sectorMode ? roundHalfEven(static_cast<double>(whole) * bpc / bps) : whole;
    };
    std::int64_t s = convert(std::string(a["start"].asText()));
    a["start"] = Value(s);
    std::int64_t e = convert(std::string(a["end"].asText()));
    a["end"] = Value(e);

    if (sectorMode) {
      // The start moves up to a multiple of 2048 and the end to the last sector of its 2048 block:
      // 3000 becomes 4096, and 204800 becomes 206847. A start of 0 becomes 2048, which keeps the
      // boot record out of the partition, and the end is cut at the last sector.
      if (s % 2048 != 0) s = (s / 2048 + 1) * 2048;
      e = (e / 2048 + 1) * 2048 - 1;
      s = std::max<std::int64_t>(s, 2048);
      if (e >= totalSectors) e = totalSectors - 1;
    } else {
      s = std::max<std::int64_t>(s, 0);
      if (e >= totalCylinders) e = totalCylinders - 1;
    }

    const char* startField = sectorMode ? "secStart" : "cylStart";
    const char* endField = sectorMode ? "secEnd" : "cylEnd";
    std::int64_t n = number.isNone() ? 0 : forceInt(number);
    // None and 0 both ask for the next number after the existing records.
    if (n == 0) n = static_cast<std::int64_t>(partitions.size()) + 1;
    // Numbers should follow disk order, so a partition that begins at or after the new end pushes
    // the number below its own. If just partition 2 exists and lies behind the new one, the
    // proposed 2 becomes 1.
    for (const auto& record : partitions) {
      const Value* rs = record.find(startField);
      if (rs != nullptr && rs->isInt() && rs->asInt() >= e) n = std::min(n, recordInt(record, "number") - 1);
    }
    // Overlaps are trimmed against the records numbered directly before and after. If partition 1
    // ends at 206847, a start of 204800 moves to 206848.
    if (Map* before = findRecord(partitions, n - 1)) {
      const Value* be = before->find(endField);
      if (be != nullptr && be->isInt() && s <= be->asInt()) s = be->asInt() + 1;
    }
    if (Map* after = findRecord(partitions, n + 1)) {
      const Value* as = after->find(startField);
      if (as != nullptr && as->isInt() && e >= as->asInt()) e = as->asInt() - 1;
    }
    s = std::max<std::int64_t>(s, 2048);
    a["start"] = Value(s);
    a["end"] = Value(e);

    logger().info(fmt::format("Creating partition on '{}': number: {}, type '{}', filesystem '{}', start: {} {}, end: {} {}.",
                              device, n, partitionType, fsName, s, unit, e, unit));
    // Checked after the adjustments, because a partition in front of number 1 leads to 0. Nothing
    // has been added to `partitions` yet.
    if (n < 1 || n > 4) throw ValueError(fmt::format("Cannot create partition {}", n));
    // Writing the table would keep the old record and report success.
    if (findRecord(partitions, n) != nullptr) {
      throw ValueError(fmt::format("Cannot create partition {}: partition exists", n));
    }

    const std::int64_t unitBytes = sectorMode ? bytesPerSector : bytesPerCylinder;
    Map record;
    record.append("number", Value(n));
    record.append(sectorMode ? "secStart" : "cylStart", Value(s));
    record.append(sectorMode ? "secEnd" : "cylEnd", Value(e));
    // Both ends are inclusive, hence the + 1: 2048 to 206847 is 204800 sectors, or 104857600 bytes
    // at 512 each.
    record.append(sectorMode ? "secSize" : "cylSize", Value(e - s + 1));
    record.append("start", Value(s * unitBytes));
    record.append("end", Value(e * unitBytes));
    record.append("size", Value((e - s + 1) * unitBytes));
    record.append("type", Value(partitionType));
    record.append("fs", Value(fsName));
    record.append("boot", Value(a["boot"].asBool()));
    record.append("lba", Value(a["lba"].asBool()));
    partitions.push_back(std::move(record));
    // The new record supplies the line to write; the read that follows replaces it with one from
    // the listing, which also has the "device" that mounting needs.
    writePartitionTable();
    readPartitionTable();
    return Value();
  });
}

void Harddisk::deletePartition(const Value& partition) {
  // The protocol by hand: a number not in the table ends the operation
  // without post_ hooks.
  HookArgs args(HookId::Harddisk_deletePartition);
  args.harddisk = this;
  args["partition"] = partition;
  // One snapshot serves the pre, error and post stages, so all three run the same list of hooks.
  const std::vector<HookPtr> snapshot = hooks();
  detail::runPre(snapshot, args);
  try {
    args["partition"] = Value(forceInt(args["partition"]));
    const std::int64_t n = args["partition"].asInt();
    logger().info(fmt::format("Deleting partition '{}' on '{}'", n, device));
    std::optional<std::string> removedDevice;
    bool removed = false;
    for (auto it = partitions.begin(); it != partitions.end();) {
      const Value* number = it->find("number");
      if (number != nullptr && number->isInt() && number->asInt() == n) {
        removed = true;
        // The device name is copied before erase destroys the record, since it is needed for the
        // wait at the end.
        if (const Value* d = it->find("device")) removedDevice = d->str();
        it = partitions.erase(it);
      } else {
        ++it;
      }
    }
    if (!removed) {
      logger().warning(fmt::format("Cannot delete non existing partition '{}'.", n));
      return;
    }
    writePartitionTable();
    readPartitionTable();
    if (removedDevice) {
      logger().debug("Waiting for device '" + *removedDevice + "' to disappear");
      // The result is ignored: a node still there after five tests does not fail the deletion.
      waitFor(*removedDevice, 5, false);
    }
  } catch (const std::exception& error) {
    detail::runError(snapshot, args, Value(), error);
    throw;
  }
  Value result;
  // Stands outside the try block, so an exception from a post hook does not run the error hooks.
  detail::runPost(snapshot, args, result);
}

void Harddisk::mountPartition(const Value& partition, const Value& mountpoint, const Map& options) {
  HookArgs args(HookId::Harddisk_mountPartition);
  args.harddisk = this;
  args["partition"] = partition;
  args["mountpoint"] = mountpoint;
  args["options"] = Value(options);
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["mountpoint"] = Value(forceFilename(a["mountpoint"]));
    // An unknown number throws ValueError here, before anything is mounted.
    const std::string dev = getPartition(a["partition"]).at("device").str();
    const Value& opts = a["options"];
    // Options that are not a map are treated as no options.
    mount(dev, std::string(a["mountpoint"].asText()), opts.isMap() ? opts.asMap() : Map{});
    return Value();
  });
}

void Harddisk::umountPartition(const Value& partition) {
  HookArgs args(HookId::Harddisk_umountPartition);
  args.harddisk = this;
  args["partition"] = partition;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    umount(getPartition(a["partition"]).at("device").str());
    return Value();
  });
}

// Lines passed in `data` replace the scan completely, including the look at /dev/cciss. Each disk
// found is constructed and thus read at once, so an error on one disk ends the whole call.
std::vector<std::shared_ptr<Harddisk>> getHarddisks(const std::optional<std::vector<std::string>>& data) {
  std::vector<std::shared_ptr<Harddisk>> disks;
  auto found = [&](const std::string& dev, std::int64_t kib) {
    disks.push_back(std::make_shared<Harddisk>(Value(dev)));
    logger().debug(fmt::format("Found harddisk '{}' ({} GB)", dev, kib / 1000000));
  };
  std::vector<std::string> lines;
  if (data) {
    lines = *data;
  } else {
    const std::string cciss = common::systemPath("/dev/cciss");
    if (fs::is_directory(cciss)) {
      logger().notice("HP Smart Array detected, trying to workarround scan problem.");
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(cciss)) entries.push_back(e.path().filename().string());
      // Directory iteration has no fixed order; sorting makes the resulting disk order repeatable.
      std::sort(entries.begin(), entries.end());
      for (const auto& entry : entries) {
        // The length separates disks from their partitions: "c0d0" has four characters and is
        // kept, "c0d0p1" has six and is skipped.
        if (entry.size() >= 5) continue;
        const std::string dev = "/dev/cciss/" + entry;
        const auto out = runTool(kSfdisk, {"--no-reread", "-s", dev});
        found(dev, forceInt(Value(out.empty() ? std::string() : trim(out.front()))));
      }
      if (disks.empty()) throw RuntimeError("No harddisks found!");
      return disks;
    }
    lines = runTool(kSfdisk, {"--no-reread", "-s"});
  }
  for (const auto& line : lines) {
    const std::string t = trim(line);
    // Skips lines that name no device, such as the total sfdisk prints. "/dev/sda: 1048576" splits
    // at the colon into path and size; any other number of parts is an error.
    if (!startsWith(t, "/dev")) continue;
    const auto parts = common::text_parts::split(t, ':');
    if (parts.size() != 2) throw ValueError("Bad disk list line '" + t + "'");
    found(trim(parts[0]), forceInt(Value(trim(parts[1]))));
  }
  // Finding nothing is an error, so a returned list holds at least one disk.
  if (disks.empty()) throw RuntimeError("No harddisks found!");
  return disks;
}

}  // namespace zuvo::legacy

// Boot records and file systems of a Harddisk: reading the first sector of
// the disk or a partition, boot code through ms-sys, the hidden-sector
// field of the NTFS boot sector, the mkfs tools and ntfsresize.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/harddisk_tools.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/types.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
using common::UniqueFd;
using common::text_parts::trim;
using disk_tools::preloadEnv;
using disk_tools::runTool;
using disk_tools::Tool;
using system_log::errorText;
using system_log::logger;

namespace {

/// NTFS boot sector: hidden sectors, the partition's first sector on the
/// disk, as a little-endian 32-bit number.
constexpr off_t kHiddenSectorsOffset = 0x1c;
constexpr std::size_t kBootRecordSize = 512;
/// ms-sys version assumed when it cannot tell its own.
constexpr const char* kDefaultMsSysVersion = "2.1.3";

// Reads up to `size` bytes from `offset` without moving a file position. The result can be shorter
// than asked: a 300-byte file read for 512 bytes gives 300, so callers must not assume a full
// record.
std::string readBytes(const std::string& path, off_t offset, std::size_t size) {
  UniqueFd fd = UniqueFd::open(path, O_RDONLY);
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + done, size - done, offset + static_cast<off_t>(done));
    // An interrupted call has read nothing and is repeated with the same offset; this test has to
    // precede the general error branch, which throws.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, path);
    // End of file or device. `done` then marks how much of the zero-filled buffer is real, and the
    // resize below cuts off the rest.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Renders bytes for the log, so a start sector of 2048 shows as "00 08 00 00". Iterating as
// unsigned char keeps values from 0x80 up at two digits instead of turning negative.
std::string hexBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

/// The post_ hooks of a boot-record read get and pass on the bytes.
std::string bytesOf(const Value& result) { return result.isBytes() ? result.asBytes().data : result.str(); }

// Asks the tool for its version and never throws for a failed query: a standard exception, a short
// first line or a blank remainder all lead to the default. mbrOption compares the result as an
// exact string, so the default also decides which options are used.
std::string msSysVersion() {
  try {
    const auto lines = runTool(Tool{"ms-sys", true, {0}}, {"-v"});
    if (!lines.empty() && lines.front().size() > 14) {
      // Skips the first 14 characters, the length of "ms-sys version", so "ms-sys version 2.1.3"
      // leaves " 2.1.3" and trimming gives "2.1.3". The size test above keeps substr within the
      // string.
      std::string version = trim(std::string_view(lines.front()).substr(14));
      if (!version.empty()) return version;
    }
  } catch (const std::exception& e) {
    logger().debug(fmt::format("ms-sys version query failed: {}", errorText(e)));
  }
  return kDefaultMsSysVersion;
}

// Maps a system name to the ms-sys option. `system` must already be lower-case, since the
// comparison is exact. Names that match no group get "-w".
std::string mbrOption(const std::string& system, const std::string& version) {
  auto in = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return system == n; });
  };
  if (in({"win2000", "winxp", "win2003", "nt5"})) return "--mbr";
  if (in({"vista"})) return version == "2.1.3" ? "--mbrnt60" : "--mbrvista";
  // Version 2.1.3 gets one shared option for the vista and win7 groups, any other version string
  // gets separate ones: "win7" becomes "--mbrnt60" with "2.1.3" and "--mbr7" with "2.1.4".
  if (in({"win7", "nt6"})) return version == "2.1.3" ? "--mbrnt60" : "--mbr7";
  if (in({"win9x", "win95", "win98"})) return "--mbr95b";
  if (in({"dos", "winnt"})) return "--mbrdos";
  return "-w";
}

// One row of the mkfs table: the file system name to match, the program to run and its fixed
// options. The device path is not part of the row; createFilesystem appends it as the last
// argument.
struct FilesystemCommand {
  const char* name;
  const char* program;
  std::vector<std::string> arguments;
};

const std::vector<FilesystemCommand>& filesystemCommands() {
  // Built once on the first call and kept for the life of the program, so the returned reference
  // and iterators into it stay valid. Names are lower-case because createFilesystem compares them
  // with the lower-cased result of fsName.
  static const std::vector<FilesystemCommand> table = {
      {"fat32", "mkfs.vfat", {"-F", "32"}},    {"ntfs", "mkfs.ntfs", {"-F", "-Q"}},
      {"linux-swap", "mkswap", {}},            {"ext2", "mkfs.ext2", {"-F"}},
      {"ext3", "mkfs.ext3", {"-F"}},           {"ext4", "mkfs.ext4", {"-F"}},
      {"reiserfs", "mkfs.reiserfs", {"-f"}},   {"reiser4", "mkfs.reiser4", {"-f"}},
      {"xfs", "mkfs.xfs", {"-f"}},
  };
  return table;
}

/// The partition's fs when `given` is absent, lower-cased.
std::string fsName(const Value& given, const Map& record) {
  // An explicit name wins over the partition record, even if the two differ.
  if (!given.isNone()) return forceUnicodeLower(given);
  const Value* fs = record.find("fs");
  // A record without the field gives "none", which neither createFilesystem nor resizeFilesystem
  // accepts, so an unknown file system ends in their ValueError.
  return fs == nullptr ? std::string("none") : forceUnicodeLower(*fs);
}

// Reads a number from a partition record, giving 0 when the field is missing or not an integer.
// Callers treat 0 as unknown: the start sector and the derived file system size are both checked
// before use.
std::int64_t intField(const Map& record, std::string_view field) {
  const Value* v = record.find(field);
  return v != nullptr && v->isInt() ? v->asInt() : 0;
}

}  // namespace

// ---- boot records ----

namespace {

// Common body of the two boot record reads. An absent `partition` selects the disk device itself,
// otherwise the device of that partition is read; both take the first 512 bytes.
std::string readBootRecord(Harddisk& disk, HookId id, const Value& partition) {
  HookArgs args(id);
  args.harddisk = &disk;
  // The argument is set only for a partition read, so hooks of the master boot record do not see a
  // partition entry.
  if (!partition.isNone()) args["partition"] = partition;
  const Value result = runHooked(std::move(args), [&](HookArgs& a, Value&) {
    std::string path = disk.device;
    if (!partition.isNone()) {
      // The number comes from the hook arguments, not from the captured parameter, and is stored
      // back as an integer. A value changed there before the body runs is therefore the one looked
      // up.
      a["partition"] = Value(forceInt(a["partition"]));
      path = disk.getPartition(a["partition"]).at("device").str();
    }
    return Value(Bytes{readBytes(path, 0, kBootRecordSize)});
  });
  return bytesOf(result);
}

}  // namespace

std::string Harddisk::readMasterBootRecord() { return readBootRecord(*this, HookId::Harddisk_readMasterBootRecord, Value()); }

std::string Harddisk::readPartitionBootRecord(const Value& partition) {
  // Without a partition the first one is read.
  return readBootRecord(*this, HookId::Harddisk_readPartitionBootRecord, partition.isNone() ? Value(1) : partition);
}

void Harddisk::writeMasterBootRecord(const Value& system) {
  HookArgs args(HookId::Harddisk_writeMasterBootRecord);
  args.harddisk = this;
  args["system"] = system;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    // Lower-cased in place because mbrOption matches lower-case names, so "Win7" and "win7" choose
    // the same option.
    a["system"] = Value(forceUnicodeLower(a["system"]));
    const std::string name(a["system"].asText());
    const std::string option = mbrOption(name, msSysVersion());
    logger().info(fmt::format("Writing master boot record on '{}' (system: {})", device, name));
    // Located outside the try block, so a missing tool is reported by its own exception and not
    // wrapped as a failed write.
    const std::string msSys = which("ms-sys");
    try {
      runTool(Tool{msSys, false, {0}}, {option, device}, preloadEnv(ldPreload));
    } catch (const std::exception& e) {
      const std::string message = "Failed to write mbr: " + errorText(e);
      logger().error(message);
      throw RuntimeError(message);
    }
    return Value();
  });
}

void Harddisk::writePartitionBootRecord(const Value& partition, const Value& fsType) {
  HookArgs args(HookId::Harddisk_writePartitionBootRecord);
  args.harddisk = this;
  args["partition"] = partition;
  args["fsType"] = fsType;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["fsType"] = Value(forceUnicodeLower(a["fsType"]));
    const std::string path = getPartition(a["partition"]).at("device").str();
    logger().info(fmt::format("Writing partition boot record on '{}' (fs-type: {})", path, a["fsType"].str()));
    // "auto" leaves the choice to ms-sys through "-w"; another type becomes a long option, for
    // example "ntfs" turns into "--ntfs".
    const std::string option = a["fsType"].asText() == "auto" ? std::string("-w") : "--" + a["fsType"].str();
    // The error hooks see the option as it was built.
    a["fsType"] = Value(option);
    common::clock_sleep(std::chrono::seconds(10));
    const std::string msSys = which("ms-sys");
    try {
      auto lines = runTool(Tool{msSys, false, {0}}, {"-p", option, path}, preloadEnv(ldPreload));
      // A normal return of the tool is not enough: its first output line must contain
      // "successfully". Otherwise the output, without trailing blank lines, becomes the error
      // text.
      if (lines.empty() || lines.front().find("successfully") == std::string::npos) {
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        std::string output;
        for (const auto& l : lines) output += (output.empty() ? "" : "\n") + l;
        // Thrown inside the try block on purpose of the flow: the handler below adds the "Cannot
        // write partition boot record" prefix and logs it, as it does for errors from runTool.
        throw RuntimeError(output);
      }
    } catch (const std::exception& e) {
      const std::string message = "Cannot write partition boot record: " + errorText(e);
      logger().error(message);
      throw RuntimeError(message);
    }
    return Value();
  });
}

void Harddisk::setNTFSPartitionStartSector(const Value& partition, const Value& sector) {
  HookArgs args(HookId::Harddisk_setNTFSPartitionStartSector);
  args.harddisk = this;
  args["partition"] = partition;
  args["sector"] = sector;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["sector"] = Value(forceInt(a["sector"]));
    const Map& record = getPartition(a["partition"]);
    const std::string path = record.at("device").str();
    std::int64_t start = a["sector"].asInt();
    // Zero means "use the partition's own start". If the record has no usable secStart either, the
    // value is still 0 and the method fails before anything is written.
    if (start == 0) start = intField(record, "secStart");
    if (start == 0) {
      const std::string message = "Failed to get partition start sector of partition '" + path + "'";
      logger().error(message);
      throw RuntimeError(message);
    }
    logger().info(fmt::format("Setting Partition start sector to {} in NTFS boot record on partition '{}'", start, path));
    std::string value(4, '\0');
    // Splits the number into bytes, lowest first, independent of the machine's byte order. For
    // 2048 (0x800) the bytes are 00 08 00 00; for 63 they are 3f 00 00 00.
    for (int i = 0; i < 4; ++i) value[i] = static_cast<char>((static_cast<std::uint64_t>(start) >> (8 * i)) & 0xff);

    logger().debug(fmt::format("NTFS Boot Record currently using {} as partition start sector",
                               hexBytes(readBytes(path, kHiddenSectorsOffset, 4))));
    logger().debug("Manipulating NTFS Boot Record!");
    logger().info(fmt::format("Writing new value {} at 0x1c", hexBytes(value)));
    {
      // The inner block ends the life of the writing descriptor before the field is read back for
      // the log below.
      UniqueFd fd = UniqueFd::open(path, O_WRONLY);
      const ssize_t n = ::pwrite(fd.get(), value.data(), value.size(), kHiddenSectorsOffset);
      // The four bytes must go out in one call. A negative result carries an errno, while a short
      // count does not, so the two raise different errors.
      if (n != static_cast<ssize_t>(value.size())) {
        if (n < 0) OSError::raiseFromErrno(errno, path);
        throw RuntimeError(fmt::format("Short write to '{}'", path));
      }
    }
    logger().debug(fmt::format("NTFS Boot Record now using {} as partition start sector",
                               hexBytes(readBytes(path, kHiddenSectorsOffset, 4))));
    return Value();
  });
}

// ---- file systems ----

void Harddisk::createFilesystem(const Value& partition, const Value& fs) {
  HookArgs args(HookId::Harddisk_createFilesystem);
  args.harddisk = this;
  args["partition"] = partition;
  args["fs"] = fs;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    const Map& record = getPartition(a["partition"]);
    const std::string path = record.at("device").str();
    // The resolved name is stored back into the arguments, so hooks that look at them later see
    // the real file system instead of an absent value.
    a["fs"] = Value(fsName(a["fs"], record));
    const std::string name(a["fs"].asText());
    const auto& table = filesystemCommands();
    const auto command = std::find_if(table.begin(), table.end(), [&](const auto& c) { return name == c.name; });
    // An unsupported name is rejected before the wait and before any tool touches the device.
    if (command == table.end()) throw ValueError("Creation of filesystem '" + name + "' not supported!");
    logger().info(fmt::format("Creating filesystem '{}' on '{}'.", name, path));

    // Waits for the device node, checking before each pause, for at most six pauses of two
    // seconds. The second round also forces a reread. Running out of rounds raises nothing here;
    // the mkfs tool is started anyway. The parameter `fs` does not hide the namespace in
    // `fs::exists`, because lookup before `::` ignores variables.
    for (int test = 1; test <= 6 && !fs::exists(path); ++test) {
      if (test == 2) {
        logger().debug("Forcing kernel to reread the partitiontable again");
        forceReread();
      }
      common::clock_sleep(std::chrono::seconds(2));
    }
    std::vector<std::string> argv = command->arguments;
    argv.push_back(path);
    runTool(Tool{command->program, false, {0}}, argv, preloadEnv(ldPreload));
    // The table is read again after formatting, so the partition records do not keep describing
    // the former file system. `path` and `name` are copies and do not depend on those records.
    readPartitionTable();
    return Value();
  });
}

void Harddisk::resizeFilesystem(const Value& partition, const Value& size, const Value& fs) {
  HookArgs args(HookId::Harddisk_resizeFilesystem);
  args.harddisk = this;
  args["partition"] = partition;
  args["size"] = size;
  args["fs"] = fs;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["size"] = Value(forceInt(a["size"]));
    const Map& record = getPartition(a["partition"]);
    const std::string path = record.at("device").str();
    a["fs"] = Value(fsName(a["fs"], record));
    const std::string name(a["fs"].asText());
    if (name != "ntfs") throw ValueError("Resizing of filesystem '" + name + "' not supported!");
    std::int64_t bytes = a["size"].asInt();
    if (bytes <= 0) {
      // A size of zero or less means "fit the partition". With block alignment it is the sector
      // count times the sector size, so 204800 sectors of 512 bytes give 104857600. Otherwise 10
      // MiB are held back: a 524288000-byte partition gives 513802240.
      bytes = blockAlignment && bytesPerSector > 0 ? intField(record, "secSize") * bytesPerSector
                                                    : intField(record, "size") - 10485760;
    }
    // Catches partitions of 10 MiB or less and records without a usable size, where the derived
    // value is zero or negative.
    if (bytes <= 0) {
      throw ValueError(fmt::format("New filesystem size of {:.2f} MB is not possible!",
                                   static_cast<double>(bytes) / 1048576));
    }
    // The size is passed in bytes. The "y" line is input for the confirmation that ntfsresize asks
    // for.
    runTool(Tool{"ntfsresize", true, {0}}, {"--force", "--size", std::to_string(bytes), path}, preloadEnv(ldPreload),
            "y\n");
    return Value();
  });
}

}  // namespace zuvo::legacy

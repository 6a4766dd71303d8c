// The Linux disk object of the operating-system layer: size, geometry and
// the MBR partition table as sfdisk reports them, table writes through
// sfdisk, single-byte edits of the master boot record, partition creation,
// deletion, mounting and unmounting. Every tool runs as an argument vector
// through the layer's `execute`; every wait goes through the clock seam.
//
// Listing units: sfdisk's "Units" line gives the bytes of one listing unit
// (bytesPerCylinder); cyl* fields of a partition record count these units,
// sec* fields count sectors. Cylinder mode (blockAlignment false) creates and
// writes partitions in listing units, sector mode in sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// Seconds every disk tool may run before it is ended.
inline constexpr int kDiskToolTimeout = 300;

class Harddisk {
 public:
  /// Builds the object for `device` and reads the disk: useBIOSGeometry,
  /// readPartitionTable, readRotational.
  explicit Harddisk(const Value& device);

  std::string device;
  std::string model;
  std::optional<std::int64_t> signature;
  Value biosDevice;
  std::int64_t totalCylinders = 0;
  std::int64_t totalSectors = 0;
  std::int64_t cylinders = 0;
  std::int64_t heads = 0;
  std::int64_t sectors = 0;
  std::int64_t bytesPerSector = 512;
  std::int64_t bytesPerCylinder = 0;
  std::optional<std::string> label;
  std::int64_t size = -1;
  /// Partition records (maps) in listing order or as appended.
  std::vector<Map> partitions;
  std::optional<std::string> ldPreload;
  bool dosCompatibility = true;
  bool blockAlignment = false;
  bool rotational = true;

  void setDosCompatibility(bool comp = true) { dosCompatibility = comp; }
  void setBlockAlignment(bool align = false) { blockAlignment = align; }
  std::optional<std::string> getBusType() const;
  std::optional<Map> getControllerInfo() const;
  /// Loads the "edd" module; on a 32-bit build preloads the geometry override.
  void useBIOSGeometry();
  /// Sets `rotational` from /sys/block; never fails.
  void readRotational();
  /// Sets `signature` from the four bytes at offset 440.
  void getSignature();
  /// ValueError "Unknown disk label '<label>'".
  void setDiskLabelType(const Value& label);
  /// Hooked. Writes the type byte of the partition's MBR entry.
  void setPartitionId(const Value& partition, const Value& id);
  /// Hooked. Writes the boot indicator of the partition's MBR entry.
  void setPartitionBootable(const Value& partition, const Value& bootable);
  /// Hooked. Reads size, listing and sector listing into the fields.
  void readPartitionTable();
  /// Hooked. Writes the four table lines of `partitions` through sfdisk and
  /// makes the kernel re-read the table.
  void writePartitionTable();
  /// Hooked. Zeroes the first sector, re-reads, reads the table again.
  void deletePartitionTable();
  std::vector<Map>& getPartitions() { return partitions; }
  /// The first record numbered `number`; ValueError "Partition <n> does not exist".
  Map& getPartition(const Value& number);

  /// Hooked. Adds a primary partition from `start` to `end` (units by suffix).
  void createPartition(const Value& start, const Value& end, const Value& fs, const Value& type = Value("primary"),
                       const Value& boot = Value(false), const Value& lba = Value(false),
                       const Value& number = Value());
  /// Hooked. Removes the partition; a number not in the table only warns.
  void deletePartition(const Value& partition);
  /// Hooked. Mounts the partition through the layer's mount.
  void mountPartition(const Value& partition, const Value& mountpoint, const Map& options = {});
  /// Hooked. Unmounts the partition through the layer's umount.
  void umountPartition(const Value& partition);

 private:
  void parseListing(const std::vector<std::string>& lines);
  void parseSectorListing(const std::vector<std::string>& lines);
  void forceReread();
  void writeByte(std::int64_t offset, unsigned char byte);
};

}  // namespace zuvo::legacy

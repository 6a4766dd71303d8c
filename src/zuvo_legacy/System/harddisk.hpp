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

class ProgressSubject;  // Util/message.hpp

/// Seconds every disk tool may run before it is ended.
inline constexpr int kDiskToolTimeout = 300;

/// A disk is handed to scripts (hooks get the disk of the call): one owned by
/// a shared pointer is shared with them, any other lent for the hook's call.
class Harddisk : public std::enable_shared_from_this<Harddisk> {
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

  // ---- boot records and file systems (harddisk_boot.cpp) ----

  /// Hooked. The first 512 bytes of the disk (fewer when it is shorter), as
  /// the post_ hooks pass them on. Throws the OSError of a failed open.
  std::string readMasterBootRecord();
  /// Hooked. Writes boot code with ms-sys, the option chosen by `system` and
  /// the installed ms-sys version. RuntimeError "Failed to write mbr: <error>";
  /// a missing ms-sys throws CommandNotFoundException.
  void writeMasterBootRecord(const Value& system = Value("auto"));
  /// Hooked. The first 512 bytes of the partition, as the post_ hooks pass them on.
  std::string readPartitionBootRecord(const Value& partition = Value(1));
  /// Hooked. Writes the partition boot record with ms-sys after 10 seconds;
  /// RuntimeError "Cannot write partition boot record: <error>".
  void writePartitionBootRecord(const Value& partition = Value(1), const Value& fsType = Value("auto"));
  /// Hooked. Writes `sector` (0: the partition's secStart) as the hidden
  /// sectors of the NTFS boot sector: 4 little-endian bytes at offset 28.
  void setNTFSPartitionStartSector(const Value& partition, const Value& sector = Value(0));
  /// Hooked. Creates file system `fs` (absent: the partition's) and reads
  /// the table again. ValueError "Creation of filesystem '<fs>' not supported!".
  void createFilesystem(const Value& partition, const Value& fs = Value());
  /// Hooked. Resizes the NTFS file system to `size` bytes (0: to fit the
  /// partition) with ntfsresize.
  void resizeFilesystem(const Value& partition, const Value& size = Value(0), const Value& fs = Value());

  // ---- wiping and partition images (harddisk_image.cpp) ----

  /// Hooked. Overwrites the disk (partition 0) or a partition with shred;
  /// RuntimeError "Command '<command line>' failed: <last error line>".
  void shred(const Value& partition = Value(0), const Value& iterations = Value(25),
             ProgressSubject* progressSubject = nullptr);
  /// Hooked. One pass of `infile` over the disk or partition with dd_rescue.
  /// ValueError "No input file given"; RuntimeError "Failed (timed out)".
  void fill(const Value& partition = Value(0), const Value& infile = Value(""),
            ProgressSubject* progressSubject = nullptr);
  /// fill with /dev/zero (fill's hooks run).
  void zeroFill(const Value& partition = Value(0), ProgressSubject* progressSubject = nullptr);
  /// fill with /dev/urandom (fill's hooks run).
  void randomFill(const Value& partition = Value(0), ProgressSubject* progressSubject = nullptr);
  /// Hooked. Saves the partition as a partclone image into the file
  /// `imageFile`, or into the command after a leading "|". Returns TotalTime,
  /// AveRate and AveUnit ("n/a" until partclone prints its totals).
  Map saveImage(const Value& partition, const Value& imageFile, ProgressSubject* progressSubject = nullptr);
  /// Hooked. Restores a partclone or ntfsclone image from the file
  /// `imageFile`, or from the command before a trailing "|"; an NTFS image
  /// then gets its start sector and is resized to the partition.
  void restoreImage(const Value& partition, const Value& imageFile, ProgressSubject* progressSubject = nullptr);

 private:
  void parseListing(const std::vector<std::string>& lines);
  void parseSectorListing(const std::vector<std::string>& lines);
  void forceReread();
  void writeByte(std::int64_t offset, unsigned char byte);
};

}  // namespace zuvo::legacy

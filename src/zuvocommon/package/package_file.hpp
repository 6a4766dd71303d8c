// The package file: a tar archive (restricted pax format, 10,240-byte
// records) whose members are the inner archives, one per folder of the
// product ("CLIENT_DATA.tar.zst", ...). Each inner archive is compressed
// straight into its place in the package: its header's 512 bytes are left
// free, the archive follows, and the header is written into the gap once the
// archive's size is known. Where the header's size cannot be known before
// (an archive of 8 GiB or more) or the archive is made by an external
// program, it is made in a temporary folder and moved in with
// copy_file_range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zuvocommon/package/archive.hpp"

namespace zuvo::common::package {

/// A package file being written, at a new name beside its final one.
struct PartialPackage {
  int fd = -1;                  // open for writing, empty
  std::filesystem::path path;   // the new name
};

/// Creates the new name for `final_path` (beside it, made with mkstemp, the
/// mode 0666 less the umask). Throws OSError naming the path on failure.
PartialPackage open_partial_package(const std::filesystem::path& final_path);

/// Writes the members of a package file to `fd` from offset 0 on; the
/// descriptor stays the caller's.
class PackageFileWriter {
 public:
  /// `name`: the file in messages; `temp_dir`: where archives that cannot
  /// be written in place are made.
  PackageFileWriter(int fd, std::string name, std::filesystem::path temp_dir);

  /// Adds the member `member` (a file name): the archive of `files` made
  /// with `options` (compression, progress). Returns the archive's size.
  std::uint64_t add_archive(const std::string& member, const std::vector<ArchiveFile>& files, const CreateOptions& options);
  /// Writes the closing blocks and the last record's padding; the size of
  /// the whole file.
  std::uint64_t finish();

  /// Reads the finished file back in order into `observer` (its size range
  /// first, exact), for digests of the file.
  void feed(ArchiveOutputObserver& observer) const;

 private:
  int fd_;
  std::string name_;
  std::filesystem::path tempDir_;
  std::uint64_t offset_ = 0;  // where the next member's header goes
  std::uint64_t size_ = 0;    // once finished
};

}  // namespace zuvo::common::package

// zsync control files: the published layout read and written by the zsync
// programs.
//
//   zsync: 0.6.2
//   Filename: <name>
//   MTime: <RFC 2822 date>          (left out when legacy_mode is false)
//   Blocksize: <power of two>
//   Length: <bytes>
//   Hash-Lengths: <sequence matches>,<rolling-checksum bytes>,<checksum bytes>
//   URL: <name>
//   SHA-1: <40 hex digits>
//   <empty line>
//   per block: the last <rolling-checksum bytes> bytes of the big-endian
//   rolling checksum (a, b), then the first <checksum bytes> bytes of its
//   MD4; the last block is padded with zero bytes.
//
// Control files come from remote repositories: the reader checks every
// field against fixed bounds, and the size of the block data, before it
// allocates anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace blockmend {

/// "0.6.2": the format version this core writes.
std::string version();

struct BlockInfo {
  std::uint32_t rsum = 0;  // full rolling checksum (a << 16 | b)
  std::string checksum;    // full 16-byte MD4
  bool operator==(const BlockInfo&) const = default;
};

struct ZsyncFileInfo {
  std::string version = "0.6.2";
  std::string filename;
  std::optional<std::string> mtime;
  std::uint32_t block_size = 2048;
  std::uint64_t length = 0;
  int seq_matches = 1;
  int rsum_bytes = 4;
  int checksum_bytes = 16;
  std::string url;
  std::string sha1;  // 20 bytes
  /// Rolling checksums and checksums as stored (already truncated when read).
  std::vector<BlockInfo> block_info;
};

/// (bytes done, total) during long work; true asks to stop.
using ProgressCallback = std::function<bool(std::uint64_t position, std::uint64_t total)>;

/// The block size for a file: 2048 bytes, doubled (up to 1 MiB) while the
/// file has more than 16384 blocks, so large files keep small control files.
std::uint32_t calc_block_size(std::uint64_t file_size);

/// The checksums of every block of `file` (the last one zero-padded), cut
/// to the given lengths.
std::vector<BlockInfo> calc_block_infos(const std::filesystem::path& file, std::uint32_t block_size, int rsum_bytes = 4,
                                        int checksum_bytes = 16, const ProgressCallback& progress_callback = {});

/// Reads a control file. Throws std::runtime_error naming the bad field.
ZsyncFileInfo read_zsync_file(const std::filesystem::path& path);
/// Parses the bytes of a control file (as read_zsync_file does).
ZsyncFileInfo parse_zsync_data(const std::string& data);
void write_zsync_file(const ZsyncFileInfo& info, const std::filesystem::path& path);
std::string zsync_file_text(const ZsyncFileInfo& info);

ZsyncFileInfo create_zsync_info(const std::filesystem::path& file, bool legacy_mode = true,
                                const ProgressCallback& progress_callback = {});
void create_zsync_file(const std::filesystem::path& file, const std::filesystem::path& zsync_file,
                       bool legacy_mode = true, const ProgressCallback& progress_callback = {});

/// The control information of a file fed as it is written: feed every byte
/// in order, then finish(). Hash lengths: two blocks matched in sequence
/// when there is more than one block; rolling-checksum and checksum bytes
/// growing with the number of blocks (2..4 and 3..16).
class ZsyncInfoBuilder {
 public:
  ZsyncInfoBuilder(std::string filename, std::uint64_t expected_size, bool legacy_mode = true);
  void feed(const void* data, std::size_t size);
  ZsyncFileInfo finish(std::optional<std::int64_t> mtime = std::nullopt);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace blockmend

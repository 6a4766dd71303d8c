// Patch instructions: which pieces of a target file, described by a zsync
// control file, can be copied from local files, and which must come from
// the remote file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "blockmend/zsync_file.hpp"

namespace blockmend {

inline constexpr int SOURCE_REMOTE = -1;

struct PatchInstruction {
  int source = SOURCE_REMOTE;  // SOURCE_REMOTE, or an index into the local files
  std::uint64_t source_offset = 0;
  std::uint64_t target_offset = 0;
  std::uint64_t size = 0;

  PatchInstruction copy() const { return *this; }
  bool operator==(const PatchInstruction&) const = default;
};

/// Inclusive byte range: Range(0, 1023) is the first 1024 bytes.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - start + 1; }
  auto operator<=>(const Range&) const = default;
};

/// "<PatchInstruction source=-1 source_offset=0 target_offset=0 size=10>".
std::string describe(const PatchInstruction& instruction);
/// "[<...>, <...>]".
std::string describe(const std::vector<PatchInstruction>& instructions);

/// The instructions grouped by their source range (source_offset ..
/// source_offset + size - 1), groups in the order their range first occurs,
/// each in the given order.
std::vector<std::pair<Range, std::vector<PatchInstruction>>> instructions_by_source_range(
    const std::vector<PatchInstruction>& instructions);

inline constexpr std::uint64_t DEFAULT_MIN_REMOTE_GAP = 16384;

/// Fewer, larger remote pieces: `instructions` is sorted by target offset
/// (stable); remote pieces less than `min_remote_gap` bytes apart become one
/// (the bytes between are fetched too) and local pieces that a merged
/// remote piece covers are dropped. Relies on remote pieces having equal
/// source and target offsets. The result is sorted by target offset.
std::vector<PatchInstruction> optimize_instructions(std::vector<PatchInstruction>& instructions,
                                                    std::uint64_t min_remote_gap = DEFAULT_MIN_REMOTE_GAP);

/// Instructions that together build the described file, in target order:
/// local pieces index `files`; remote pieces have equal source and target
/// offsets; adjacent pieces of one source are merged; everything is
/// clipped to the file's length. With `optimized` the list goes through
/// optimize_instructions with the default gap. The callback (position, total) sees the
/// progress of the analysis; a true answer stops it with a
/// std::runtime_error "Aborted by progress callback".
std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& info,
                                                     const std::vector<std::filesystem::path>& files,
                                                     const ProgressCallback& progress_callback = {},
                                                     bool optimized = false);
inline std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& info, const std::filesystem::path& file,
                                                            const ProgressCallback& progress_callback = {},
                                                            bool optimized = false) {
  return get_patch_instructions(info, std::vector<std::filesystem::path>{file}, progress_callback, optimized);
}

}  // namespace blockmend

// Patch instructions: which pieces of a target file, described by a zsync
// control file, can be copied from local files, and which must come from
// the remote file.
#pragma once

#include <cstdint>
#include <filesystem>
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

/// Instructions that together build the described file, in target order:
/// local pieces index `files`; remote pieces have equal source and target
/// offsets; adjacent pieces of one source are merged; everything is
/// clipped to the file's length. The callback (position, total) sees the
/// progress of the analysis; a true answer stops it with a
/// std::runtime_error "Aborted by progress callback".
std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& info,
                                                     const std::vector<std::filesystem::path>& files,
                                                     const ProgressCallback& progress_callback = {});
inline std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& info, const std::filesystem::path& file,
                                                            const ProgressCallback& progress_callback = {}) {
  return get_patch_instructions(info, std::vector<std::filesystem::path>{file}, progress_callback);
}

}  // namespace blockmend

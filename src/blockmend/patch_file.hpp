// Assembling a new file from patch instructions: the local pieces are copied
// from the local files, the remote ones fetched by a patcher the caller
// builds (usually an HTTPPatcher), all into a temporary sibling of the
// output that replaces the output once complete.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockmend/patcher.hpp"

namespace blockmend {

/// Builds the patcher of the remote instructions writing into `target_fd`
/// (the open temporary file).
using PatcherFactory =
    std::function<std::unique_ptr<Patcher>(std::vector<PatchInstruction> instructions, int target_fd)>;

struct PatchFileOptions {
  /// Absent: the first local file.
  std::optional<std::filesystem::path> output_file;
  /// Delete the local files (other than the output) afterwards.
  bool delete_files = true;
  /// "sha1", "sha256", or empty for no digest.
  std::string return_hash = "sha1";
};

/// Builds the file that the instructions describe; returns the raw digest
/// of the result (empty without `return_hash`). On failure the error
/// propagates, the output stays as it was and the temporary file
/// "<output>.zsync-tmp-<ms>" stays in place.
std::string patch_file(std::vector<std::filesystem::path> files, const std::vector<PatchInstruction>& instructions,
                       const PatcherFactory& patcher_factory, const PatchFileOptions& options = {});
inline std::string patch_file(const std::filesystem::path& file, const std::vector<PatchInstruction>& instructions,
                              const PatcherFactory& patcher_factory, const PatchFileOptions& options = {}) {
  return patch_file(std::vector<std::filesystem::path>{file}, instructions, patcher_factory, options);
}

}  // namespace blockmend

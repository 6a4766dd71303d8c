// The one routine that copies a file's data between descriptors: by the
// kernel (copy_file_range) where it can, through a buffer where it cannot
// (across file systems, on file systems without support).
#pragma once

#include <string>

namespace zuvo::common {

/// Copies everything from the descriptor `in`, from its offset on, to
/// `out` at its offset. Throws OSError naming `inName` for a failed read
/// and `outName` for a failed write.
void copy_file_data(int in, int out, const std::string& inName, const std::string& outName);

}  // namespace zuvo::common

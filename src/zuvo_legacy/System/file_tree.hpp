// The facade's own file-tree operations: sizes and counts of trees, making
// directories and copying trees. Each runs the hook protocol under its own
// key, at every nested level of a walk.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class ProgressSubject;

/// Sum of the sizes of the regular files below the directory `path`
/// (symbolic links inside are skipped; `path` itself may be one). Throws
/// the OSError of the first directory that cannot be listed.
std::int64_t getDirectorySize(const Value& path);
/// A symbolic link counts 0, a regular file its size, a directory the sum
/// of its entries; anything else (a missing path too) 0.
std::int64_t getSize(const Value& path);
/// As getSize, but a regular file counts 1.
std::int64_t countFiles(const Value& path);
/// (file count, total bytes) with symbolic links followed; a dangling link
/// or a missing path counts (0, 0).
std::pair<std::int64_t, std::int64_t> getCountAndSize(const Value& path);

/// Creates `newDir` and its missing ancestors, each with permission bits
/// `mode` set explicitly (the umask does not apply). Nothing happens for an
/// existing directory. Throws OSError "A file with the same name as the
/// desired dir, '<newDir>', already exists." for a regular file in the way.
void mkdir(const Value& newDir, int mode = 0750);

/// Copies `src` to `dst` (rules in file_tree.cpp). A `src` ending in "/*"
/// or "/*.*" copies the directory's content (OSError "Source directory
/// '<src>' not found" when it is none). A missing `src` copies nothing.
/// With a progress subject: its end is the total size, its message names
/// each file ("[  7/120] name (12KiB)") and its state ends at the end.
void copy(const Value& src, const Value& dst, ProgressSubject* progressSubject = nullptr);

}  // namespace zuvo::legacy

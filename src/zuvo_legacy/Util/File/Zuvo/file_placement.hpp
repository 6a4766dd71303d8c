// Making a new file where it stays without ever replacing another, on file
// systems that offer less than the local ones (FUSE file systems refuse
// unnamed files and renames that never replace, some refuse hard links).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zuvo::legacy {

/// A file without a name in `dir` (O_TMPFILE, with `flags` added), or -1
/// with errno set when the file system offers none.
int openUnnamedFile(const std::filesystem::path& dir, int flags);

/// Whether openUnnamedFile's errno says the file system has no such files
/// (rather than that `dir` cannot be written).
bool noUnnamedFiles(int err);

/// Gives the file `from` the name `to` unless something is there: a rename
/// that never replaces; where the file system refuses that, a hard link
/// and the removal of `from`; where it refuses links too, a rename after a
/// check that `to` is absent. Throws FileExistsError when `to` exists, and
/// an OSError that says what the file system refused otherwise.
void placeWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

namespace detail {

/// Test seam over the calls the file systems differ in; an empty function
/// calls the system. Each returns -1 and sets errno on failure.
struct PlacementCalls {
  std::function<int(const char* dir, int flags, mode_t mode)> openUnnamed;
  std::function<int(const char* from, const char* to, unsigned flags)> rename2;
  std::function<int(const char* from, const char* to)> link;
};
void setPlacementCallsForTests(PlacementCalls calls);

}  // namespace detail

}  // namespace zuvo::legacy

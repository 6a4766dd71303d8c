// Checks of relative paths taken from a repository or a listing before
// they are joined to a local directory: one rule for every caller, with
// "\" as a separator as well on Windows.
#pragma once

#include <string_view>
#include <vector>

namespace zuvo::legacy {

/// The parts of `path` between its separators ("/", and "\" too on
/// Windows), empty parts included.
std::vector<std::string_view> pathParts(std::string_view path);

/// True when a part of the path leads out of its directory: "..", and on
/// Windows any part made of dots and blanks only (the system drops
/// trailing dots and blanks, so ".. " and "..." are no plain names there).
bool hasParentComponent(std::string_view path);

/// A relative path made of plain parts only: not empty, no leading
/// separator, no empty, "." or ".." part; on Windows no part of dots and
/// blanks only and no ":" (a drive or a stream).
bool isPlainRelativePath(std::string_view path);

}  // namespace zuvo::legacy

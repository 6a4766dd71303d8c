// Helpers shared by the two package classes (product.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/Util/relative_path.hpp"

namespace zuvo::legacy {
class BaseArchive;
}

namespace zuvo::legacy::product_detail {

/// Whether the name ends as an inner archive of a package does: the older
/// builder's endings and those the package builder writes (zstd, bzip2;
/// INNER_ARCHIVE_SUFFIXES). The compression itself is recognised from the
/// content on extraction.
bool isArchiveName(const std::string& name);
/// The inner archive at `path` (a name with one of those endings) for
/// extraction; the format comes from the ending where the older archive
/// commands would not guess it from the name (zstd and bzip2), the
/// compression always from the content.
std::unique_ptr<BaseArchive> innerArchive(const std::string& path);
/// The entry names of the directory, sorted.
std::vector<std::string> sortedEntries(const std::string& directory);
/// Creates "<tempDir>/<prefix>XXXXX" (5 random letters and digits) with mode
/// 0700, exclusively: an existing name is never reused.
std::string makeWorkDir(const std::string& tempDir, std::string_view prefix);
/// A relative path without "..", "." or empty components (relative_path.hpp).
using legacy::isPlainRelativePath;

}  // namespace zuvo::legacy::product_detail

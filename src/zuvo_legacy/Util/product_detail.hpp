// Helpers shared by the two package classes (product.hpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::legacy::product_detail {

/// The endings that make a member of a package an inner archive, longest first.
inline constexpr std::array<std::string_view, 4> kArchiveSuffixes = {".tar.gz", ".cpio.gz", ".tar", ".cpio"};

bool isArchiveName(const std::string& name);
/// The name without its archive ending.
std::string withoutArchiveSuffix(const std::string& name);
/// The entry names of the directory, sorted.
std::vector<std::string> sortedEntries(const std::string& directory);
/// Creates "<tempDir>/<prefix>XXXXX" (5 random letters and digits) with mode
/// 0700, exclusively: an existing name is never reused.
std::string makeWorkDir(const std::string& tempDir, std::string_view prefix);
/// A relative path without "..", "." or empty components.
bool isPlainRelativePath(std::string_view path);

}  // namespace zuvo::legacy::product_detail

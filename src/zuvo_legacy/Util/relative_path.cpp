/*
 * A path is split once at its separators and each check then judges the parts on their own, so
 * text such as "a..b" is never mistaken for a climb; the platform decides which separators and dot
 * names count, and the disk is not touched.
 */
#include "zuvo_legacy/Util/relative_path.hpp"

#include "zuvocommon/system/platform.hpp"

namespace zuvo::legacy {

namespace {

/// A part that names the directory itself or the one above.
bool isDotPart(std::string_view part, bool windows) {
  if (part == "." || part == "..") return true;
  return windows && !part.empty() && part.find_first_not_of(". ") == std::string_view::npos;
}

bool isParentPart(std::string_view part, bool windows) {
  // On Windows "." is let through because it stays in place, while "..." or ". " counts as a
  // climb.
  return part == ".." || (windows && part != "." && isDotPart(part, windows));
}

}  // namespace

std::vector<std::string_view> pathParts(std::string_view path) {
  const std::string_view separators = common::is_windows() ? "/\\" : "/";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of(separators, start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    // Empty parts are kept: "/a//b" gives "", "a", "", "b", and an empty path gives one empty
    // part.
    start = end + 1;
  }
}

bool hasParentComponent(std::string_view path) {
  const bool windows = common::is_windows();
  for (std::string_view part : pathParts(path))
    if (isParentPart(part, windows)) return true;
  return false;
}

bool isPlainRelativePath(std::string_view path) {
  const bool windows = common::is_windows();
  if (path.empty() || (windows && path.find(':') != std::string_view::npos)) return false;
  for (std::string_view part : pathParts(path))
    if (part.empty() || isDotPart(part, windows)) return false;
  return true;
}

}  // namespace zuvo::legacy

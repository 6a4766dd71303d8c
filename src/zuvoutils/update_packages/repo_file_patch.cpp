/*
 * Rewrites known repository files in place so that their sections use a base URL ending in the
 * branch, with shorter "dirs" values. patch_repo_files reads each file and hands its text to
 * patchedText, which edits it through LineKeepingIni and puts a mark line on top. That mark is
 * what keeps a later run from patching the file again. The editor works on the raw lines and
 * replaces only those of a changed entry, so comments, blank lines and order survive.
 */
#include "zuvoutils/update_packages/repo_file_patch.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/control_file_toml.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::update_packages {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

using common::text_parts::lowerAscii;

std::string strip(std::string_view text) { return common::text_parts::trim(text); }

bool isComment(std::string_view line) {
  const std::string s = strip(line);
  return s.starts_with('#') || s.starts_with(';');
}

// Blank and comment lines do not continue a value, even when indented, so they end the entry above
// them.
bool isContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t') && !strip(line).empty() && !isComment(line);
}

/// The section name of a header line "[name]", or absent.
std::optional<std::string> headerOf(std::string_view line) {
  const std::string s = strip(line);
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
  return std::string(s.substr(1, s.size() - 2));
}

/// The position of the separator of a key line ("key = value", "key: value"), or npos.
std::size_t separatorOf(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || isComment(line) || headerOf(line)) return std::string_view::npos;
  return line.find_first_of("=:");
}

void removeAll(std::string& text, std::string_view word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
}

}  // namespace

// ---- Line-keeping INI editor ----------------------------------------------------------

LineKeepingIni::LineKeepingIni(std::string_view text) {
  // The final line break is remembered apart from the lines, so that text() gives back an unedited
  // file unchanged.
  finalNewline_ = text.ends_with('\n');
  if (finalNewline_) text.remove_suffix(1);
  if (text.empty() && !finalNewline_) return;
  lines_ = common::text_parts::split(text, '\n');
}

std::vector<std::string> LineKeepingIni::sections() const {
  std::vector<std::string> names;
  for (const auto& line : lines_)
    if (auto name = headerOf(line); name && std::find(names.begin(), names.end(), *name) == names.end())
      names.push_back(*name);
  return names;
}

// Scans to the end, so sections that appear more than once are searched in all their parts. Keys
// are compared without regard to case, section names exactly.
std::optional<LineKeepingIni::Entry> LineKeepingIni::find(const std::string& section, const std::string& key) const {
  const std::string wanted = lowerAscii(key);
  std::optional<std::string> current;
  std::optional<Entry> found;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (auto name = headerOf(lines_[i])) {
      current = std::move(name);
      continue;
    }
    if (current != section) continue;
    const auto separator = separatorOf(lines_[i]);
    if (separator == std::string::npos || lowerAscii(strip(std::string_view(lines_[i]).substr(0, separator))) != wanted)
      continue;
    std::size_t count = 1;
    while (i + count < lines_.size() && isContinuation(lines_[i + count])) ++count;
    found = Entry{i, count};  // a later repetition wins, as when read
  }
  return found;
}

std::optional<std::string> LineKeepingIni::get(const std::string& section, const std::string& key) const {
  const auto entry = find(section, key);
  if (!entry) return std::nullopt;
  const std::string_view first = lines_[entry->first];
  std::string value(strip(first.substr(separatorOf(first) + 1)));
  for (std::size_t i = 1; i < entry->count; ++i) {
    value += '\n';
    value += strip(lines_[entry->first + i]);
  }
  return value;
}

// Changes existing keys only and returns false for a missing one. An equal value returns early,
// which keeps the entry's original layout.
bool LineKeepingIni::set(const std::string& section, const std::string& key, const std::string& value) {
  const auto entry = find(section, key);
  if (!entry) return false;
  if (get(section, key) == value) return true;
  const std::string& first = lines_[entry->first];
  // The key text, the separator and the blanks after it stay as written.
  std::size_t prefix = separatorOf(first) + 1;
  while (prefix < first.size() && (first[prefix] == ' ' || first[prefix] == '\t')) ++prefix;
  std::vector<std::string> replacement;
  std::string_view rest = value;
  for (;;) {
    const auto end = rest.find('\n');
    const std::string_view part = rest.substr(0, end);
    // The new lines are built before the erase because `first` refers into lines_. A value "a\nb"
    // becomes "key = a" and a tab-indented "b", which find() reads as a continuation.
    replacement.push_back(replacement.empty() ? first.substr(0, prefix) + std::string(part) : "\t" + std::string(part));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  const auto at = lines_.begin() + static_cast<std::ptrdiff_t>(entry->first);
  lines_.erase(at, at + static_cast<std::ptrdiff_t>(entry->count));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(entry->first), replacement.begin(), replacement.end());
  return true;
}

std::string LineKeepingIni::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  if (finalNewline_) out += '\n';
  return out;
}

// ---- Patching ----------------------------------------------------------------------------

namespace {

/// The patched text of a repository file, or absent when it stays as it is.
std::optional<std::string> patchedText(std::string_view content) {
  const std::string oldMark = PATCH_MARK + " 4.3.0.26";
  const auto firstEnd = content.find('\n');
  std::string_view firstLine = content.substr(0, firstEnd);
  if (firstLine.ends_with('\r')) firstLine.remove_suffix(1);
  // A marked file is left alone unless its mark is exactly the old one; then the mark line is cut
  // off first, so marks do not pile up.
  if (firstLine.starts_with(PATCH_MARK)) {
    if (firstLine != oldMark) return std::nullopt;
    content = firstEnd == std::string_view::npos ? std::string_view() : content.substr(firstEnd + 1);
  }

  LineKeepingIni ini(content);
  for (const std::string& section : ini.sections()) {
    if (section == "DEFAULT") continue;
    const auto dirs = ini.get(section, "dirs");
    const std::string dirsText = dirs.value_or("");
    // The branch is read before "dirs" is cleaned, as cleaning removes it; "testing" wins if both
    // names occur. For "zuvo4.2/testing/packages/windows/" the branch is "testing" and "windows/"
    // remains.
    std::string branch = "stable";
    if (dirsText.find("experimental") != std::string::npos) branch = "experimental";
    if (dirsText.find("testing") != std::string::npos) branch = "testing";

    const auto baseUrl = ini.get(section, "baseUrl");
    if (baseUrl && (*baseUrl == OFFICIAL_REPO_ROOT || baseUrl->find(FORMER_DOWNLOAD_HOST) != std::string::npos))
      ini.set(section, "baseUrl", OFFICIAL_REPO_ROOT + "/" + branch);

    if (!dirs) continue;  // no "dirs" is added where there was none
    std::string cleaned = dirsText;
    removeAll(cleaned, branch + "/");
    removeAll(cleaned, "packages/");
    removeAll(cleaned, "zuvo4.2/");
    ini.set(section, "dirs", cleaned);
  }
  // The mark is added even if no section needed a change, so the file is not examined again next
  // time.
  return fmt::format("{} {}\n{}", PATCH_MARK, ZUVO_UTILS_VERSION, ini.text());
}

}  // namespace

void patch_repo_files(const std::string& base_path) {
  for (const std::string& name : OFFICIAL_REPO_FILES) {
    const fs::path path = fs::path(base_path) / name;
    // With the error code overload, a path that cannot be examined is skipped like a missing file
    // instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const std::string content = common::package::read_text_file(path);
    // An empty file defines nothing to move to the new layout.
    if (content.empty()) continue;
    const auto patched = patchedText(content);
    if (!patched) continue;
    logger().info(fmt::format("Patching repository file '{}'", path.string()));
    common::writeFileKeepingRights(path.string(), *patched);
  }
}

}  // namespace zuvo::utils::update_packages

/*
 * Writes and reads a listing of a package's files, one line each with type, quoted path, size and
 * an additional field. generate() builds the lines from the client data directory and file list,
 * which must be set before it, and parse() turns such lines into a map keyed by path. Quotes
 * inside a path are escaped on writing and restored on reading. Apart from this, a package file
 * name can be split into product id and version.
 */
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string escapeQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Drops a backslash only when a quote follows; other backslashes, also one at the very end, stay.
std::string unescapeQuotes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') continue;
    out += text[i];
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

/// The listing line of one entry; throws for an entry it cannot describe.
std::string entryLine(const std::string& directory, const std::string& relative) {
  // An entry is exactly one line, so a break inside the path would be read back as two entries.
  if (relative.find('\n') != std::string::npos || relative.find('\r') != std::string::npos)
    throw ValueError(fmt::format("Path '{}' holds a line break", relative));
  const std::string path = (std::filesystem::path(directory) / relative).string();
  struct stat st {};
  // stat follows symbolic links, so a link to a file is listed as "f" with the size and checksum
  // of its target, and a dangling link throws.
  if (::stat(path.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path);
  std::string type = "d", size = "0", additional;
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) throw ValueError(fmt::format("'{}' is neither a file nor a directory", path));
    type = "f";
    size = std::to_string(st.st_size);
    additional = md5sum(path);
  }
  // A directory has no additional text and its line ends in a blank, as in "d 'sub' 0 "; parse()
  // trims it.
  return fmt::format("{} '{}' {} {}", type, escapeQuotes(relative), size, additional);
}

}  // namespace

PackageContentFile::PackageContentFile(std::string filename, int lockFailTimeout)
    : TextFile(std::move(filename), lockFailTimeout) {}

void PackageContentFile::setProductClientDataDir(std::string productClientDataDir) {
  _productClientDataDir = std::move(productClientDataDir);
}

void PackageContentFile::setClientDataFiles(std::vector<std::string> clientDataFiles) {
  _clientDataFiles = std::move(clientDataFiles);
}

void PackageContentFile::setServerDataFiles(std::vector<std::string> serverDataFiles) {
  _serverDataFiles = std::move(serverDataFiles);
}

void PackageContentFile::generate() {
  Lines lines;
  for (const std::string& relative : _clientDataFiles) {
    try {
      // An entry that throws is logged and left out, and the listing is still written with the
      // others.
      lines.push_back(entryLine(_productClientDataDir, relative));
    } catch (const std::exception& e) {
      logger().error(e.what(), e);
    }
  }
  rewrite(std::move(lines));
}

Lines PackageContentFile::readListingLines() {
  const std::string bytes = readBytes();
  // Only a listing that starts with a UTF-16 byte order mark is decoded; strict mode refuses
  // malformed input.
  if (codec::hasUtf16Bom(bytes)) return text::splitlines(codec::decode(bytes, "utf-16", "strict"));
  // The paths are the file system's bytes, written as they are: a name
  // that is not UTF-8 must come back as the same bytes to match the
  // depot's and the local names, so the lines are never decoded.
  Lines out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    // The line break stays with its line: "a\nb" gives "a\n" and "b". A break at the end of the
    // file adds no empty line.
    end = end == std::string::npos ? bytes.size() : end + 1;
    out.emplace_back(bytes.substr(start, end - start));
    start = end;
  }
  return out;
}

PackageContent PackageContentFile::parse(const Lines& lines) {
  Lines read;
  if (lines.empty()) read = readListingLines();
  // `read` is declared outside the condition because this reference, and the views taken from its
  // lines, must stay valid through the loop.
  const Lines& source = lines.empty() ? read : lines;
  // Runs after the file was read, so a failed read keeps the old content. A bad line further on
  // throws with the entries before it already stored and _parsed not yet set.
  _content.clear();
  for (const std::string& raw : source) {
    std::string_view line = trimmed(raw);
    std::size_t typeEnd = 0;
    while (typeEnd < line.size() && !isBlank(line[typeEnd])) ++typeEnd;
    // A blank line, or a type with nothing behind it, ends the whole parse and is not skipped.
    if (typeEnd == 0 || typeEnd == line.size())
      throw ValueError(fmt::format("Bad line in package content file: '{}'", raw));
    const std::string type(line.substr(0, typeEnd));
    std::string_view rest = trimmed(line.substr(typeEnd));

    // The path: up to the first quote that no backslash precedes; "\'" is a quote.
    std::string path;
    // For "'it\'s' 5 ab" the quote at 4 follows a backslash, which pop_back removes from the path
    // again. The quote at 6 ends the loop with the path "it's".
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (i == 0 && c == '\'') continue;
      if (c == '\'' && (i == 0 || rest[i - 1] != '\\')) break;
      if (c == '\'') path.pop_back();
      path += c;
    }
    // Skips the closing quote and one blank. When the line ends with the path, the remainder is
    // empty and the size stays 0.
    std::string_view remainder = i + 2 <= rest.size() ? rest.substr(i + 2) : std::string_view{};

    std::string_view sizeText = "0", additional = remainder;
    // "5 ab" gives size 5 and additional "ab". A single field is taken as additional, with size 0.
    if (remainder.find(' ') != std::string_view::npos) {
      std::size_t start = 0;
      while (start < remainder.size() && isBlank(remainder[start])) ++start;
      std::size_t end = start;
      while (end < remainder.size() && !isBlank(remainder[end])) ++end;
      sizeText = remainder.substr(start, end - start);
      while (end < remainder.size() && isBlank(remainder[end])) ++end;
      additional = remainder.substr(end);
    }
    PackageContentEntry entry;
    entry.type = type;
    // The whole field must be a number in range: "12x" stops before the end and is refused, as is
    // a value too large for entry.size.
    auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), entry.size);
    if (ec != std::errc() || ptr != sizeText.data() + sizeText.size() || sizeText.empty())
      throw ValueError(fmt::format("Invalid size '{}' in package content file line: '{}'", sizeText, raw));
    // A link's target is quoted like a path, so its first and last characters are cut off; the
    // length check keeps that subtraction from wrapping around.
    if (type == "f") entry.md5sum = std::string(additional);
    else if (type == "l" && additional.size() >= 2) entry.target = unescapeQuotes(additional.substr(1, additional.size() - 2));
    // When a path occurs twice, the later line wins.
    _content[path] = std::move(entry);
  }
  _parsed = true;
  return _content;
}

namespace zuvo_file {

// "dir/foo_bar_1.0-2.zuvo" loses its directory and everything from the last ".zuvo" on, then
// splits at the last underscore into "foo_bar" and "1.0-2". A product id may thus hold
// underscores, a version may not.
std::optional<FileInfo> parseFilename(const std::string& filename) {
  std::string name = filename;
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.rfind(".zuvo"); dot != std::string::npos) name.erase(dot);
  auto underscore = name.rfind('_');
  if (underscore == std::string::npos) return std::nullopt;
  FileInfo info{name.substr(0, underscore), name.substr(underscore + 1)};
  // "_1.0" and "foo_" have an empty half and give no result.
  if (info.productId.empty() || info.version.empty()) return std::nullopt;
  return info;
}

}  // namespace zuvo_file

}  // namespace zuvo::legacy

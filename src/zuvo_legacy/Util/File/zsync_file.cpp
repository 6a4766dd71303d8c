/*
 * Reads a zsync control file into an ordered header list and a block of raw data, and writes both
 * back without the modification time. Each generate overload that starts from new control
 * information first writes the full file, then parses it and rewrites it from the parsed parts.
 * Called without a data file, generate uses the header and data already held, so parse must have
 * run before.
 */
#include "zuvo_legacy/Util/File/zsync_file.hpp"

#include <fmt/format.h>

#include "blockmend/zsync_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Returns a view into its argument, so the text behind it must outlive the result.
std::string_view trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

ZsyncFile::ZsyncFile(std::string filename, int lockFailTimeout) : LockableFile(std::move(filename), lockFailTimeout) {}

void ZsyncFile::parse() {
  logger().debug(fmt::format("Parsing zsync file {}", _filename));
  open("rb");
  std::string content;
  try {
    content = read();
  } catch (...) {
    close();
    throw;
  }
  // Closed before the header is examined, so a malformed line throws with the file already
  // released.
  close();
  _header.clear();
  _data.clear();
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t next = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view line = trimmed(std::string_view(content).substr(pos, next - pos));
    pos = next;
    if (line.empty()) {
      // `pos` is already behind the empty line, so the data is taken byte for byte. For "A:
      // 1\n\nXY" it is 6 here and the data is "XY".
      _data = content.substr(pos);
      break;
    }
    // Valid UTF-8 decodes to itself.
    if (common::subprocess::decodeOutput(line) != line)
      throw ValueError(fmt::format("Zsync file header line is no UTF-8: {}", common::subprocess::decodeOutput(line)));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw ValueError(fmt::format("Invalid zsync header line '{}'", line));
    std::string key(trimmed(line.substr(0, colon))), value(trimmed(line.substr(colon + 1)));
    auto it = std::find_if(_header.begin(), _header.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != _header.end()) it->second = value;
    else _header.emplace_back(key, value);
  }
  _parsed = true;
}

void ZsyncFile::generate(const std::optional<std::string>& dataFile) {
  if (dataFile) {
    blockmend::create_zsync_file(*dataFile, _filename);
    parse();
  }
  std::string out;
  // The entry is skipped only in the output; header() still shows it.
  for (const auto& [key, value] : _header)
    if (lower(key) != "mtime") out += key + ": " + value + "\n";
  out += "\n";
  out += _data;
  common::writeFileWhole(_filename, out);
}

void ZsyncFile::generate(const blockmend::ZsyncFileInfo& info) {
  common::writeFileWhole(_filename, blockmend::zsync_file_text(info));
  parse();
  generate();
}

}  // namespace zuvo::legacy

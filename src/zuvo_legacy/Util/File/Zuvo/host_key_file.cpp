/*
 * Keeps a map from host id to key in step with a text file of one pair per line. Parsing splits
 * each line, normalises both halves and stores them, while bad lines are logged and passed over.
 * The accessors ask for parsing first and then work on the map alone, so changes reach the file
 * only through generate().
 */
#include "zuvo_legacy/Util/File/Zuvo/host_key_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits "<host id>:<blanks><32 hex digits><blanks>"; false for another form.
bool splitLine(const std::string& line, std::string& hostId, std::string& key) {
  // The first colon ends the host id. In "pc1:", two blanks and 32 digits, the colon is at 3 and
  // the key starts at 6.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::size_t pos = colon + 1;
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && std::isxdigit(static_cast<unsigned char>(line[pos]))) ++pos;
  // The whole run of hex digits is counted, so 33 digits fail just as 31 do.
  if (pos - start != 32) return false;
  for (std::size_t i = pos; i < line.size(); ++i)
    if (!isBlank(line[i])) return false;
  hostId = line.substr(0, colon);
  key = line.substr(start, 32);
  return true;
}

// A line as the log shows it: the host key after the first colon is a
// secret and never reaches the log, also when the line is malformed.
std::string shownLine(const std::string& line) {
  // "pc1:abc" is shown as "pc1:***redacted***".
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon + 1 == line.size()) return line;
  return line.substr(0, colon + 1) + "***redacted***";
}

}  // namespace

HostKeyFile::HostKeyFile(std::string filename, int lockFailTimeout)
    : ConfigFile(std::move(filename), lockFailTimeout, {";", "/", "#"}) {}

const Map& HostKeyFile::parse(const Lines& lines) {
  for (const std::string& line : ConfigFile::parse(lines)) {
    std::string rawHost, rawKey;
    if (!splitLine(line, rawHost, rawKey)) {
      logger().error(fmt::format("Found bad formatted line '{}' in pckey file '{}'", shownLine(line), _filename));
      continue;
    }
    // Filled inside the try and stored after it, so a line with one bad half changes nothing in
    // the map.
    std::string hostId, key;
    try {
      hostId = common::forceHostId(rawHost);
      key = common::forceZuvoHostKey(rawKey);
    } catch (const Exception& e) {
      logger().error(
          fmt::format("Found bad formatted line '{}' in pckey file '{}': {}", shownLine(line), _filename, e.message()));
      continue;
    }
    // The map is not emptied before parsing, so a host left from an earlier parse is reported as a
    // duplicate too.
    if (_zuvoHostKeys.contains(hostId))
      logger().error(fmt::format("Found duplicate host '{}' in pckey file '{}'", hostId, _filename));
    _zuvoHostKeys.set(hostId, key);
  }
  return _zuvoHostKeys;
}

void HostKeyFile::generate() {
  std::vector<const Map::Entry*> entries;
  for (const auto& entry : _zuvoHostKeys) entries.push_back(&entry);
  // Sorts pointers into the map, which must not change until the lines are built. Hosts with equal
  // keys keep their map order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Map::Entry* a, const Map::Entry* b) { return a->second.asText() < b->second.asText(); });
  Lines lines;
  for (const auto* entry : entries) lines.push_back(entry->first + ":" + entry->second.asText());
  // The file holds every host's key: never cut short by a kill.
  replace(std::move(lines));
}

std::optional<std::string> HostKeyFile::getZuvoHostKey(const Value& hostId) {
  requiresParsing();
  const Value* key = _zuvoHostKeys.find(common::forceHostId(hostId));
  if (!key) return std::nullopt;
  return key->asText();
}

void HostKeyFile::setZuvoHostKey(const Value& hostId, const Value& zuvoHostKey) {
  // Must precede the change: a parse that came later would put the file's key over the new one.
  requiresParsing();
  _zuvoHostKeys.set(common::forceHostId(hostId), common::forceZuvoHostKey(zuvoHostKey));
}

void HostKeyFile::deleteZuvoHostKey(const Value& hostId) {
  // Parsing after the erase would bring the host back from the file.
  requiresParsing();
  _zuvoHostKeys.erase(common::forceHostId(hostId));
}

}  // namespace zuvo::legacy

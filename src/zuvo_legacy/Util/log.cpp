/*
 * Cuts long log text down to its tail, counting UTF-8 characters rather than bytes so that no
 * multi-byte character is split.
 */
#include "zuvo_legacy/Util/log.hpp"

#include <cstddef>

namespace zuvo::legacy {

namespace {

/// Byte offsets of the characters of a UTF-8 text.
std::size_t characterCount(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character, so only the other bytes are counted.
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// Gives the byte position where character number index starts, or the size of s when there are
// fewer characters.
std::size_t byteOffsetOfCharacter(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

}  // namespace

std::string truncateLogData(std::string_view text, std::int64_t maxSize) {
  const std::size_t length = characterCount(text);
  if (maxSize < 0) maxSize = 0;
  if (length <= static_cast<std::size_t>(maxSize)) return std::string(text);
  std::size_t start = byteOffsetOfCharacter(text, length - static_cast<std::size_t>(maxSize));
  // "one\ntwo\nthree" with maxSize 7 is cut at the "o" of "two", moves on to the next line feed
  // and yields "three". Without a later line feed the cut stays where it fell.
  std::size_t lineFeed = text.find('\n', start);
  if (lineFeed != std::string_view::npos) start = lineFeed;
  std::string_view kept = text.substr(start);
  std::size_t first = kept.find_first_not_of(" \t\n\r\v\f");
  return first == std::string_view::npos ? std::string() : std::string(kept.substr(first));
}

}  // namespace zuvo::legacy

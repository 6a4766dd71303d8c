/*
 * Classifies white space and line boundaries directly on UTF-8 bytes and builds stripping and line
 * splitting on those two tests. spaceAt and lineBreakAt return the byte length of the character at
 * an offset, or 0, so callers can advance by the result. Nothing is shared between calls. The
 * strip functions and splitlines return copies, while withoutLineEnd returns a view into its
 * argument, which must outlive it.
 */
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::common::pytext {

namespace {

// Length of the white-space character starting at s[i], 0 when none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  auto rest = s.substr(i);
  for (std::string_view u : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                             "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (rest.starts_with(u)) return u.size();
  }
  // U+2000 .. U+200A
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

std::size_t leftEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Scans from the front because a multi-byte space is recognised only at its first byte. For "a b
// " the end moves to 1, then 3, and stays there; text that is all white space gives 0.
std::size_t rightEnd(std::string_view s) {
  // Walk forward remembering where the trailing run of white space starts.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n == 0) {
      // Skips the lead byte and its continuation bytes, so end falls behind a whole character.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return end;
}

}  // namespace

std::size_t lineBreakAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  // 0x1f is not a line boundary, although spaceAt takes it as white space.
  if (c == '\n' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e)) return 1;
  auto rest = s.substr(i);
  if (rest.starts_with("\xc2\x85")) return 2;
  if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) return 3;
  return 0;
}

bool hasLineBreak(std::string_view s) {
  // Single-byte steps suffice: a UTF-8 continuation byte never equals the first byte of a break.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lineBreakAt(s, i) > 0) return true;
  return false;
}

std::string strip(std::string_view s) {
  std::size_t b = leftEnd(s);
  // rightEnd sees only the text from b on, so its result is a length counted from b.
  return std::string(s.substr(b, rightEnd(s.substr(b))));
}
std::string lstrip(std::string_view s) { return std::string(s.substr(leftEnd(s))); }
std::string rstrip(std::string_view s) { return std::string(s.substr(0, rightEnd(s))); }
bool startsWithSpace(std::string_view s) { return !s.empty() && spaceAt(s, 0) > 0; }

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t len = lineBreakAt(s, i);
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    lines.emplace_back(s.substr(start, i - start));
    start = i;
  }
  // Keeps an unterminated last line; "a\n" gives one line and empty text gives none.
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string_view withoutLineEnd(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    std::size_t len = lineBreakAt(line, i);
    // Only a break that reaches the end is cut, and only one: "a\r\n" gives "a", "a\n\n" gives
    // "a\n".
    if (len > 0 && i + len == line.size()) return line.substr(0, i);
  }
  return line;
}

}  // namespace zuvo::common::pytext

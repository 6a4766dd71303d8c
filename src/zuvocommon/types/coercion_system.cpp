// The parts of coercion that stand on system libraries: ICU's Unicode
// tables and case mapping, and the C locale's reading of decimal numbers.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/types/coercion_internal.hpp"

namespace zuvo::common {

namespace coercion_detail {

namespace {
// The control bytes 0x1c to 0x1f count as blank here, though Unicode's White_Space property, asked
// for non-ASCII characters below, leaves them out.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
}  // namespace

// Narrows a [begin, end) window from both sides and returns a view into the caller's bytes, so the
// result lives only as long as they do. All-blank input closes the window and gives an empty view.
// For bytes C2 A0 20 78, begin goes 0, 2, 3 and only the last byte is left.
std::string_view stripWhitespace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    if (p[begin] < 0x80) {
      if (!isAsciiSpace(p[begin])) break;
      ++begin;
      continue;
    }
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    // A negative c marks a malformed sequence, which ends the strip and stays in the result.
    // U8_NEXT moved only the copy i, so begin still points at the character's first byte.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    if (p[end - 1] < 0x80) {
      if (!isAsciiSpace(p[end - 1])) break;
      --end;
      continue;
    }
    int32_t i = end;
    UChar32 c;
    // Steps back no further than begin, so the leading part already stripped is not read again.
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  // ICU's macros index with int32_t, so a longer text is refused before the narrowed n is used.
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace coercion_detail

// ---- Case mapping ----------------------------------------------------------

namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Pure ASCII is changed in place; a single byte of 0x80 or more sends the whole text through ICU,
// where it can grow: upper-casing the two-byte U+0390 gives three code points in six bytes.
template <class Map>
std::string mapCase(std::string text, Map icuMap, char (*ascii)(char)) {
  if (isAscii(text)) {
    for (char& c : text) c = ascii(c);
    return text;
  }
  std::string out;
  out.reserve(text.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icuMap("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, err);
  if (U_FAILURE(err)) return text;  // only on allocation failure or > 2 GiB text
  return out;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string toLower(std::string text) {
  return mapCase(
      std::move(text),
      [](const char* loc, uint32_t opt, icu::StringPiece src, icu::ByteSink& sink, icu::Edits* edits,
         UErrorCode& err) { icu::CaseMap::utf8ToLower(loc, opt, src, sink, edits, err); },
      asciiLower);
}

std::string toUpper(std::string text) {
  return mapCase(
      std::move(text),
      [](const char* loc, uint32_t opt, icu::StringPiece src, icu::ByteSink& sink, icu::Edits* edits,
         UErrorCode& err) { icu::CaseMap::utf8ToUpper(loc, opt, src, sink, edits, err); },
      asciiUpper);
}

namespace coercion_detail {

double parseDecimal(const std::string& text) {
  // The C locale keeps "." as the decimal point whatever the process locale.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // No end pointer is taken, so a partial read goes unreported: "1.5x" gives 1.5, and text without
  // a number gives 0.
  return strtod_l(text.c_str(), nullptr, cLocale);
}

}  // namespace coercion_detail

}  // namespace zuvo::common

// Windows form of what coercion takes from system libraries
// (zuvocommon/types/coercion_system.cpp), whose product source uses ICU,
// of which Debian has no MinGW build:
// - white space is ASCII's and the fixed list of Unicode White_Space code
//   points (the same set ICU's table gives);
// - UTF-8 is checked by the system's converter, which refuses overlong forms,
//   encoded surrogates and code points past U+10FFFF as ICU does;
// - case mapping is the system's invariant simple mapping (LCMapStringEx):
//   ASCII texts map as with ICU; beyond ASCII the rare full mappings that
//   change a text's length (German sharp s to "SS") are not made;
// - decimal numbers are read in the C locale of the runtime library.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <locale.h>

#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/types/coercion_internal.hpp"

namespace zuvo::common {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

bool isUnicodeSpace(char32_t c) {
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

/// The code point of the well-formed sequence at `text[i]` and its length;
/// length 0 for a malformed one.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {0, 0};
  const int size = static_cast<int>(length);
  wchar_t units[2];
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i, size, units, 2) <= 0) return {0, 0};
  char32_t c = units[0];
  if (length == 4) c = 0x10000 + ((static_cast<char32_t>(units[0]) - 0xd800) << 10) + (units[1] - 0xdc00);
  return {c, length};
}

/// Start of the sequence that ends just before `end` (no further back than `begin`).
std::size_t sequenceStart(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t i = end - 1;
  while (i > begin && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) --i;
  return i;
}

std::wstring wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string mapCase(std::string text, DWORD how) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    for (char& c : text) {
      if (how == LCMAP_LOWERCASE && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (how == LCMAP_UPPERCASE && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return text;
  }
  if (!coercion_detail::isValidUtf8(text)) return text;
  const std::wstring in = wide(text);
  const int size = static_cast<int>(in.size());
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in.data(), size, nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return text;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in.data(), size, out.data(), n, nullptr, nullptr, 0);
  return narrow(out);
}

}  // namespace

namespace coercion_detail {

std::string_view stripWhitespace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    if (static_cast<unsigned char>(s[begin]) < 0x80) {
      if (!isAsciiSpace(static_cast<unsigned char>(s[begin]))) break;
      ++begin;
      continue;
    }
    const auto [c, length] = decodeAt(s, begin);
    if (length == 0 || !isUnicodeSpace(c)) break;
    begin += length;
  }
  while (end > begin) {
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
      if (!isAsciiSpace(static_cast<unsigned char>(s[end - 1]))) break;
      --end;
      continue;
    }
    const std::size_t start = sequenceStart(s, begin, end);
    const auto [c, length] = decodeAt(s, start);
    if (length != end - start || !isUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = decodeAt(s, i).second;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

double parseDecimal(const std::string& text) {
  static const _locale_t cLocale = ::_create_locale(LC_ALL, "C");
  return ::_strtod_l(text.c_str(), nullptr, cLocale);
}

}  // namespace coercion_detail

std::string toLower(std::string text) { return mapCase(std::move(text), LCMAP_LOWERCASE); }

std::string toUpper(std::string text) { return mapCase(std::move(text), LCMAP_UPPERCASE); }

}  // namespace zuvo::common

#include "zuvocommon/system/windows_text.hpp"

#include <cstdint>
#include <optional>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unicode/uchar.h>
#endif

namespace zuvo::common::windows {

namespace {

bool isHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

/// Reads the code point at `at` (a surrogate standing alone included) and
/// moves past it; absent, without moving, at a byte that starts no
/// well-formed sequence.
std::optional<std::uint32_t> nextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length;
  std::uint32_t c;
  std::uint32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < least || c > 0x10FFFF) return std::nullopt;
  at += length;
  return c;
}

/// The code points of a Windows text; absent when it is none.
std::optional<std::u32string> codePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = nextCodePoint(text, at);
    if (!c) return std::nullopt;
    // A surrogate pair written as two three-byte forms is no Windows text:
    // read back it would be one character, not these two.
    if (isLowSurrogate(*c) && !out.empty() && isHighSurrogate(out.back())) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

#ifndef _WIN32
/// The name's code points, each simply case-folded; a byte that starts no
/// well-formed sequence stands for itself above every code point, so that
/// it equals only the same byte.
std::u32string foldedName(std::string_view name) {
  std::u32string out;
  for (std::size_t at = 0; at < name.size();) {
    if (const auto c = nextCodePoint(name, at)) {
      out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(*c), U_FOLD_CASE_DEFAULT)));
    } else {
      out.push_back(0x110000 + static_cast<unsigned char>(name[at]));
      ++at;
    }
  }
  return out;
}
#endif

}  // namespace

bool isWindowsText(std::string_view text) { return codePoints(text).has_value(); }

std::u16string utf16Of(std::string_view text) {
  const auto points = codePoints(text);
  if (!points) throw ValueError("Text is not valid Unicode");
  std::u16string out;
  out.reserve(points->size());
  for (const char32_t c : *points) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string textOfUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (isHighSurrogate(c) && i + 1 < units.size() && isLowSurrogate(units[i + 1]))
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    text_parts::appendUtf8(out, c);
  }
  return out;
}

int compareNamesWithoutCase(std::string_view a, std::string_view b) {
#ifdef _WIN32
  // Names that are no Windows text cannot reach the system; they are
  // refused before they are compared, and here equal only themselves.
  if (!isWindowsText(a) || !isWindowsText(b)) return a.compare(b);
  const std::u16string wa = utf16Of(a), wb = utf16Of(b);
  const int order = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(wa.data()), static_cast<int>(wa.size()),
                                           reinterpret_cast<const wchar_t*>(wb.data()), static_cast<int>(wb.size()), TRUE);
  return order == CSTR_LESS_THAN ? -1 : order == CSTR_GREATER_THAN ? 1 : 0;
#else
  return foldedName(a).compare(foldedName(b));
#endif
}

}  // namespace zuvo::common::windows

/*
 * Converts file bytes to UTF-8 text and back for UTF-8, UTF-16 and Latin-1, with iconv as a
 * separate way out for other charsets. decode and encode resolve the encoding name first and then
 * work by code point, with utf8At reading and checking UTF-8 and appendUtf8 writing it. With
 * strict errors, input that cannot be converted throws; otherwise decoding puts in U+FFFD and
 * Latin-1 encoding '?'. Nothing is kept between calls, so a caller writing UTF-16 in pieces must
 * say which piece is the first.
 */
#include "zuvo_legacy/Util/File/codec.hpp"

#include <cerrno>
#include <cstdint>

#include <iconv.h>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"

namespace zuvo::legacy::codec {

namespace {

enum class Codec { utf8, utf16, latin1 };

Codec lookup(std::string_view encoding) {
  const std::string name = text::lower(encoding);
  if (name == "utf-8" || name == "utf8") return Codec::utf8;
  if (name == "utf-16" || name == "utf16") return Codec::utf16;
  if (name == "latin-1" || name == "latin1" || name == "iso-8859-1" || name == "iso8859-1") return Codec::latin1;
  // Only the spellings above are known, in any letter case; "utf_8", for one, ends here.
  throw LookupError(fmt::format("unknown encoding: {}", encoding));
}

[[noreturn]] void fail(std::string_view codec, std::string_view bytes, std::size_t pos) {
  throw ValueError(fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}", codec,
                               static_cast<unsigned char>(bytes[pos]), pos));
}

std::string decodeUtf8(std::string_view s, bool strict) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::uint32_t cp;
    std::size_t len = utf8At(s, pos, cp);
    if (len == 0) {
      if (strict) fail("utf-8", s, pos);
      out += "\xef\xbf\xbd";
      // Moves on by a single byte, so a broken sequence can give several marks: E2 82 followed by
      // "A" decodes to two U+FFFD and then "A".
      ++pos;
      continue;
    }
    out.append(s.substr(pos, len));
    pos += len;
  }
  return out;
}

std::string decodeUtf16(std::string_view s, bool strict) {
  // Little-endian is assumed when there is no byte order mark. A mark overrides this and is left
  // out of the result.
  bool little = true;
  std::size_t pos = 0;
  if (hasUtf16Bom(s)) {
    little = static_cast<unsigned char>(s[0]) == 0xff;
    pos = 2;
  }
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto lo = static_cast<unsigned char>(s[little ? i : i + 1]);
    auto hi = static_cast<unsigned char>(s[little ? i + 1 : i]);
    return static_cast<std::uint32_t>(hi << 8 | lo);
  };
  std::string out;
  while (pos < s.size()) {
    // A single byte is left over. This check also keeps unit() from reading past the end.
    if (pos + 2 > s.size()) {
      if (strict) fail("utf-16", s, pos);
      out += "\xef\xbf\xbd";
      break;
    }
    std::uint32_t u = unit(pos);
    // The length test must come before unit(pos + 2), which reads two more bytes.
    if (u >= 0xd800 && u <= 0xdbff && pos + 4 <= s.size() && unit(pos + 2) >= 0xdc00 && unit(pos + 2) <= 0xdfff) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (unit(pos + 2) - 0xdc00));
      pos += 4;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      // A surrogate without its partner. Only this unit is consumed, so the next one is read
      // afresh.
      if (strict) fail("utf-16", s, pos);
      out += "\xef\xbf\xbd";
      pos += 2;
    } else {
      appendUtf8(out, u);
      pos += 2;
    }
  }
  return out;
}

}  // namespace

void appendUtf8(std::string& out, std::uint32_t cp) { common::text_parts::appendUtf8(out, cp); }

// Returns the length of the sequence at `pos`, or 0 when it is not valid UTF-8; `cp` is meaningful
// only when the result is not 0. `pos` must lie inside `s`.
std::size_t utf8At(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) { cp = c; return 1; }
  // C0 and C1 could only start overlong forms, and bytes above F4 would exceed U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; min = 0x80; }
  else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; min = 0x800; }
  else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(pos + i) & 0x3f);
  }
  // Refuses what has the right shape but a forbidden value: E0 80 80 is overlong, ED A0 80 is a
  // surrogate and F4 90 80 80 lies above U+10FFFF.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Called for its exception only: an unknown name throws LookupError.
void check(std::string_view encoding) { lookup(encoding); }

bool isUtf16(std::string_view encoding) { return lookup(encoding) == Codec::utf16; }

bool hasUtf16Bom(std::string_view b) {
  return b.size() >= 2 && ((b[0] == '\xff' && b[1] == '\xfe') || (b[0] == '\xfe' && b[1] == '\xff'));
}

std::string decode(std::string_view bytes, std::string_view encoding, std::string_view errors) {
  // Any value other than "strict" means replacement.
  const bool strict = errors == "strict";
  switch (lookup(encoding)) {
    case Codec::utf8: return decodeUtf8(bytes, strict);
    case Codec::utf16: return decodeUtf16(bytes, strict);
    case Codec::latin1: {
      std::string out;
      // The cast keeps bytes from 0x80 up from turning negative where char is signed. Each byte is
      // its own code point, so this branch cannot fail.
      for (char c : bytes) appendUtf8(out, static_cast<unsigned char>(c));
      return out;
    }
  }
  return {};
}

std::string encode(std::string_view textUtf8, std::string_view encoding, std::string_view errors, bool atStart,
                   bool bigEndian) {
  const Codec codec = lookup(encoding);
  // Returned as it is, so invalid bytes pass through even with strict errors.
  if (codec == Codec::utf8) return std::string(textUtf8);
  const bool strict = errors == "strict";
  std::string out;
  if (codec == Codec::utf16 && atStart) out += bigEndian ? "\xfe\xff" : "\xff\xfe";
  std::size_t pos = 0;
  while (pos < textUtf8.size()) {
    std::uint32_t cp;
    std::size_t len = utf8At(textUtf8, pos, cp);
    if (len == 0) {
      // An invalid byte counts as U+FFFD, which UTF-16 can hold; for Latin-1 it then throws or
      // becomes '?' below.
      cp = 0xfffd;
      len = 1;
    }
    pos += len;
    if (codec == Codec::latin1) {
      if (cp > 0xff) {
        if (strict) throw ValueError(fmt::format("'latin-1' codec can't encode character U+{:04X}", cp));
        cp = '?';
      }
      out.push_back(static_cast<char>(cp));
      continue;
    }
    auto put = [&](std::uint32_t u) {
      const char low = static_cast<char>(u & 0xff), high = static_cast<char>(u >> 8);
      out.push_back(bigEndian ? high : low);
      out.push_back(bigEndian ? low : high);
    };
    if (cp >= 0x10000) {
      // The reverse of the pairing in decodeUtf16: U+1F600 leaves 0xF600, which splits into D83D
      // and DE00.
      put(0xd800 + ((cp - 0x10000) >> 10));
      put(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string encodeCharset(std::string_view textUtf8, const std::string& charset) {
  iconv_t cd = ::iconv_open(charset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw LookupError(fmt::format("unknown encoding: {}", charset));
  // Sized for a single iconv call: one ASCII byte can grow to four in UTF-32, and the extra four
  // leave room for a byte order mark.
  std::string out(textUtf8.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(textUtf8.data());
  std::size_t inLeft = textUtf8.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  // A positive result only counts inexact conversions and is no failure. The position reported is
  // a byte offset into the UTF-8 input.
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) {
    throw ValueError(fmt::format("'{}' codec can't encode the character at position {}", text::lower(charset),
                                 textUtf8.size() - inLeft));
  }
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace zuvo::legacy::codec

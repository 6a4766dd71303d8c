// The text codecs of the file classes: "utf-8", "utf-16" (with byte-order
// mark) and "latin-1", each with the error modes "strict" (ValueError) and
// "replace" (U+FFFD when decoding, "?" when encoding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuvo::legacy::codec {

/// Throws LookupError "unknown encoding: <name>" for a codec not listed above.
void check(std::string_view encoding);
/// Whether the codec is "utf-16" (under any of its names).
bool isUtf16(std::string_view encoding);
/// Bytes to UTF-8 text.
std::string decode(std::string_view bytes, std::string_view encoding, std::string_view errors);
/// UTF-8 text to bytes; `atStart` writes the UTF-16 byte-order mark. UTF-16
/// is little-endian unless `bigEndian` (a stream that began with the
/// big-endian mark goes on in that order).
std::string encode(std::string_view textUtf8, std::string_view encoding, std::string_view errors, bool atStart,
                   bool bigEndian = false);
/// Whether the bytes start with a UTF-16 byte-order mark.
bool hasUtf16Bom(std::string_view bytes);

/// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, std::uint32_t codePoint);
/// Length of the valid UTF-8 sequence at `pos` (its code point in
/// `codePoint`); 0 when the bytes there are no valid UTF-8.
std::size_t utf8At(std::string_view s, std::size_t pos, std::uint32_t& codePoint);

/// UTF-8 text to the bytes of any character set iconv knows ("CP1250",
/// ...), strictly: throws ValueError "'<charset>' codec can't encode the
/// character at position <n>" for the first character the set cannot hold
/// (or invalid UTF-8), and LookupError "unknown encoding: <charset>".
std::string encodeCharset(std::string_view textUtf8, const std::string& charset);

}  // namespace zuvo::legacy::codec

// JSON encoding and decoding of Value.
//
// Decoding keeps member order, tells integers from floats from booleans and
// decodes straight into Value. Encoding writes objects of the object model
// in their wire form, dates and date-times as ISO 8601 text, and refuses
// bytes (TypeError), as the service's own encoder does.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo {

struct JsonOptions {
  /// Pretty-print with this many blanks per level (absent: one line).
  std::optional<int> indent;
  /// Item and key separators; defaults depend on `indent` as in the
  /// dynamic language: (", ", ": ") on one line, (",", ": ") indented.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  /// Escape every non-ASCII character as \uXXXX.
  bool ensure_ascii = false;
  /// Write map members sorted by key.
  bool sort_keys = false;

  /// The compact form of json_encode: no blanks, UTF-8.
  static JsonOptions compact() {
    JsonOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
  }
};

/// The value as JSON text (UTF-8). Default options give the compact form.
/// A text that is not UTF-8 fails with ValueError "Text is not UTF-8 at byte
/// <n>: it cannot be written as JSON".
std::string json_encode(const Value& value, const JsonOptions& options = JsonOptions::compact());
/// Appends the JSON text of value to out.
void json_encode_to(std::string& out, const Value& value, const JsonOptions& options = JsonOptions::compact());

/// The JSON text with the line separators that JSON leaves bare (U+0085,
/// U+2028, U+2029; they only stand inside strings) written as \u escapes,
/// which read back the same: a reader that splits lines at every Unicode
/// line boundary then keeps the text on one line.
std::string json_escape_line_separators(std::string json);

/// Writes the JSON text of value to `out` as it is made (in chunks, never
/// the whole text at once). Throws RuntimeError when writing fails.
void json_write(std::FILE* out, const Value& value, const JsonOptions& options = JsonOptions::compact());

/// The offset of the first byte of `text` that is not part of a UTF-8
/// sequence (overlong forms, surrogates and code points above U+10FFFF
/// count as not UTF-8), or npos when the whole text is UTF-8.
std::size_t first_invalid_utf8(std::string_view text);

/// `text` as valid UTF-8: every byte that is no part of a UTF-8 sequence
/// shown as "\x" and two hexadecimal digits (a backslash itself stays).
std::string escaped_utf8(std::string_view text);

/// Parses JSON text. Throws ValueError with the parser's reason on invalid input.
Value json_decode(std::string_view text);
/// json_decode for a text given away: the memory of the part already read
/// is reused for the result, so a large document needs little fresh memory.
Value json_decode_consuming(std::string text);

}  // namespace zuvo

// TOML reading into Value and a small TOML emitter that keeps the order in
// which tables and keys are written (the reader sorts table keys, so files
// whose layout is specified are written by hand through TomlWriter).
#pragma once

#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

/// Parses a TOML document: tables become maps, arrays lists, dates and times
/// their TOML text. Throws ValueError "Invalid TOML in '<source>' (line <n>):
/// <reason>" on a syntax error.
Map toml_decode(std::string_view text, const std::string& source);

/// A key, bare when it is made of letters, digits, "_" and "-", else quoted.
std::string tomlKey(std::string_view key);
/// A basic string "..." with the required escapes.
std::string tomlString(std::string_view text);
/// A multi-line basic string """...""" with the standard escapes (backslash,
/// quote, control characters; line feeds and tabs kept as they are).
std::string tomlMultilineString(std::string_view text);
/// An inline value: text, bool, integer, float, list (inline array) or map
/// (inline table). Throws TypeError for other kinds.
std::string tomlValue(const Value& value);
/// An array written one element per line.
std::string tomlArrayPerLine(const List& values);

/// Writes a document in the order of the calls.
class TomlWriter {
 public:
  /// "[name]", after a blank line unless it is the first line.
  void table(std::string_view name);
  /// "[[name]]", after a blank line unless it is the first line.
  void tableArrayItem(std::string_view name);
  /// "key = value" with a value already rendered (tomlValue, tomlString, ...).
  void key(std::string_view key, std::string_view rendered);
  const std::string& text() const { return text_; }

 private:
  void header(std::string_view header);
  std::string text_;
};

}  // namespace zuvo::common

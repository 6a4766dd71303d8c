// Editing of a TOML text that keeps its layout: only the text of the keys
// that are set changes or is added; order, comments and formatting of
// everything else stay as they are.
//
// Keys are placed by the parsed document (each node's source position), so
// dotted keys, inline tables, arrays of tables and values that span lines
// are understood. Every edit is checked by parsing the result: it must hold
// exactly the old document plus the one change. An edit that cannot be made
// that way is refused and leaves the text as it was.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common::config {

/// A TOML basic string literal: "..." with the required escapes.
std::string tomlBasicString(std::string_view value);

class TomlEditor {
 public:
  explicit TomlEditor(std::string text) : text_(std::move(text)) {}

  /// Sets `key` in the top-level table `table` to the text `value`:
  /// - an existing value gets the new one in its place, keeping indentation,
  ///   spacing and a trailing comment around it;
  /// - otherwise `key = "value"` is added after the table's last entry
  ///   (directly after its header when it has none), as `table.key = ...`
  ///   beside the table's dotted keys, or inside its inline table;
  /// - a missing table is appended at the end of the text.
  /// Returns false and changes nothing when the text is not valid TOML, when
  /// `table` or `key` names something other than a table or a plain value
  /// (an array of tables, a table of dotted keys), or when the result would
  /// not read back as the old document with only this value changed.
  [[nodiscard]] bool setString(std::string_view table, std::string_view key, std::string_view value);

  /// Appends an empty `[table]` when the document has no such table.
  /// Returns false and changes nothing when `table` names something else
  /// (an array of tables, a value) or the text is not valid TOML.
  [[nodiscard]] bool ensureTable(std::string_view table);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zuvo::common::config

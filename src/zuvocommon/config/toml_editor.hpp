// Line-based editing of a TOML text that keeps its layout: only the lines of
// the keys that are set change or are added; order, comments and formatting
// of everything else stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common::config {

/// A TOML basic string literal: "..." with the required escapes.
std::string tomlBasicString(std::string_view value);

class TomlEditor {
 public:
  explicit TomlEditor(std::string text) : text_(std::move(text)) {}

  /// Sets `key` in the table `[table]` to the text `value`:
  /// - an existing `key = ...` line of that table gets the new value, keeping
  ///   its indentation, spacing and a trailing comment;
  /// - otherwise `key = "value"` is inserted after the table's last key line
  ///   (directly after its header when it has none);
  /// - a missing table is appended at the end of the text.
  void setString(std::string_view table, std::string_view key, std::string_view value);

  /// Appends an empty `[table]` when the text has no such header.
  void ensureTable(std::string_view table);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zuvo::common::config

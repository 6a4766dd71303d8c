/*
 * Changes a TOML text by cutting at the positions the parser reports, then checks the change by
 * parsing again. setString and ensureTable parse the held text, apply the change once to the
 * parsed document and once to a copy of the text, and accept the new text when both agree.
 * Positions turns the parser's lines and columns into byte offsets, and the header helpers find
 * where a table's own entries end. The held text is replaced as the last step, so a refused edit
 * leaves it untouched.
 */
#include "zuvocommon/config/toml_editor.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::common::config {

namespace {

// Byte offsets of the lines of a text, for turning the parser's positions
// (1-based lines, 1-based columns counted in code points) into offsets.
class Positions {
 public:
  // Keeps a reference, so the text must outlive this object and stay unchanged. A text ending in a
  // line break gets one more entry equal to its size: a\nb\n gives 0, 2 and 4.
  explicit Positions(const std::string& text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  /// Offset of the start of `line`; the text's size past the last line.
  std::size_t lineStart(std::size_t line) const { return line - 1 < starts_.size() ? starts_[line - 1] : text_.size(); }

  // Steps over one code point per column by skipping the UTF-8 continuation bytes. In the line "é"
  // = 1 the value has column 7; six steps reach byte offset 7, not 6, as é takes two bytes.
  std::size_t offset(const toml::source_position& p) const {
    std::size_t at = lineStart(p.line);
    for (std::size_t column = 1; column < p.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

 private:
  const std::string& text_;
  std::vector<std::size_t> starts_;
};

std::optional<toml::table> parseText(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool isBareKey(std::string_view key) {
  // all_of is true for an empty range, so the empty key, which has to be quoted, needs its own
  // test.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

// A key such as a.b has to be quoted, or its dot would split it into two keys.
std::string keyText(std::string_view key) {
  return isBareKey(key) ? std::string(key) : tomlBasicString(key);
}

bool isArrayOfTables(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return false;
  // One table with a header of its own is enough. An array of inline tables is a plain value here,
  // so setString may replace it.
  for (const toml::node& e : *a)
    if (const toml::table* t = e.as_table(); t && !t->is_inline()) return true;
  return false;
}

// The key path of the table header that starts at `at` ("[a . "b"]" gives
// a, b), or nothing for an array-of-tables header or a name with escapes.
std::optional<std::vector<std::string>> headerPath(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[' || (at + 1 < text.size() && text[at + 1] == '[')) return std::nullopt;
  std::vector<std::string> path;
  std::size_t i = at + 1;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (;;) {
    blanks();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i];
      std::size_t close = text.find(quote, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view part = text.substr(i + 1, close - i - 1);
      if (part.find('\\') != std::string_view::npos || part.find('\n') != std::string_view::npos) return std::nullopt;
      path.emplace_back(part);
      i = close + 1;
    } else {
      std::size_t b = i;
      while (i < text.size() && isBareKey(text.substr(i, 1))) ++i;
      if (i == b) return std::nullopt;
      path.emplace_back(text.substr(b, i - b));
    }
    blanks();
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') return path;
    return std::nullopt;
  }
}

// Lines and offsets of every table header: the tables (and array-of-tables
// elements) whose source begins with "[".
void collectHeaders(const toml::node& n, const std::string& text, const Positions& pos,
                    std::map<std::uint32_t, std::size_t>& headers) {
  // The map is ordered by line, so setString can ask it for the header after a given one. The
  // search also goes below tables that have no header, as a table inside them may have one.
  if (const toml::table* t = n.as_table()) {
    if (!t->is_inline()) {
      std::size_t at = pos.offset(t->source().begin);
      if (at < text.size() && text[at] == '[') headers.emplace(t->source().begin.line, at);
    }
    for (const auto& [k, v] : *t) collectHeaders(v, text, pos, headers);
  } else if (const toml::array* a = n.as_array()) {
    for (const toml::node& e : *a) collectHeaders(e, text, pos, headers);
  }
}

// The last line of the nodes below `n` that begin after line `after` and
// before line `before`; 0 when there are none.
std::uint32_t lastLineBetween(const toml::node& n, std::uint32_t after, std::uint32_t before) {
  std::uint32_t last = 0;
  auto visit = [&](const toml::node& child) {
    const auto& src = child.source();
    if (src.begin.line > after && src.begin.line < before) last = std::max<std::uint32_t>(last, src.end.line);
    last = std::max(last, lastLineBetween(child, after, before));
  };
  if (const toml::table* t = n.as_table()) {
    for (const auto& [k, v] : *t) visit(v);
  } else if (const toml::array* a = n.as_array()) {
    for (const toml::node& e : *a) visit(e);
  }
  return last;
}

// Inserts `line` and a line break at the start of the line after `after`.
void insertLineAfter(std::string& text, const Positions& pos, std::uint32_t after, const std::string& line) {
  // The offsets describe the text before any edit, so this must be the first change made to it.
  std::size_t at = pos.lineStart(after + 1);
  if (at >= text.size()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line + "\n";
  } else {
    text.insert(at, line + "\n");
  }
}

void appendTable(std::string& text, std::string_view table, const std::string& line) {
  // Ends an unfinished last line and puts a blank line before the header, except in an empty text.
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!text.empty()) text += '\n';
  text += "[" + keyText(table) + "]\n";
  if (!line.empty()) text += line + "\n";
}

}  // namespace

std::string tomlBasicString(std::string_view value) { return tomlString(value); }

bool TomlEditor::ensureTable(std::string_view table) {
  std::optional<toml::table> doc = parseText(text_);
  if (!doc) return false;
  // An existing table counts as success without an edit, also when it is inline or made by dotted
  // keys.
  if (const toml::node* n = doc->get(table)) return n->is_table();
  std::string edited = text_;
  appendTable(edited, table, {});
  doc->insert(table, toml::table{});
  std::optional<toml::table> result = parseText(edited);
  if (!result || *result != *doc) return false;
  text_ = std::move(edited);
  return true;
}

bool TomlEditor::setString(std::string_view table, std::string_view key, std::string_view value) {
  std::optional<toml::table> doc = parseText(text_);
  if (!doc) return false;
  toml::table expected = *doc;
  const std::string literal = tomlBasicString(value);
  const std::string line = keyText(key) + " = " + literal;
  const Positions pos(text_);
  std::string edited = text_;

  if (toml::node* n = doc->get(table); !n) {
    appendTable(edited, table, line);
    expected.insert(table, toml::table{});
  } else if (toml::table* t = n->as_table(); !t) {
    return false;
  } else if (const toml::node* old = t->get(key)) {
    if (old->is_table() || isArrayOfTables(*old)) return false;
    std::size_t b = pos.offset(old->source().begin), e = pos.offset(old->source().end);
    // Without a usable extent the replacement would insert a second value beside the old one.
    if (e <= b) return false;
    edited.replace(b, e - b, literal);
  } else if (t->is_inline()) {
    // Inline tables are one line: the new key goes before the closing brace.
    std::size_t close = pos.offset(t->source().end);
    // The end position lies one past the brace, so the character before it must be the brace
    // itself.
    if (close == 0 || edited[close - 1] != '}') return false;
    --close;
    if (t->empty()) {
      // Both {} and { } become { key = "value" }: the leading blank is added when there is none.
      edited.insert(close, (close > 0 && edited[close - 1] == ' ' ? "" : " ") + line + " ");
    } else {
      std::size_t lastEnd = 0;
      // Going by the end of the last value and not by the brace keeps the blank before the brace:
      // { a = 1 } becomes { a = 1, b = "x" }.
      for (const auto& [k, v] : *t) lastEnd = std::max(lastEnd, pos.offset(v.source().end));
      edited.insert(lastEnd, ", " + line);
    }
  } else {
    std::map<std::uint32_t, std::size_t> headers;
    collectHeaders(*doc, text_, pos, headers);
    // The table's own header has a path of one name. [host.sub] opens a table below host, and a
    // key added there would land in that one.
    std::optional<std::uint32_t> own;
    for (const auto& [lineNo, at] : headers)
      if (auto path = headerPath(text_, at); path && path->size() == 1 && (*path)[0] == table) own = lineNo;
    if (own) {
      // The entries end where the next header begins, whichever table it opens; after the last
      // header they run to the end of the text.
      auto next = headers.upper_bound(*own);
      std::uint32_t before = next == headers.end() ? UINT32_MAX : next->first;
      std::uint32_t last = lastLineBetween(*t, *own, before);
      insertLineAfter(edited, pos, last ? last : *own, line);
    } else {
      // No header of its own: dotted keys before the first header, or only
      // headers of tables below it.
      std::uint32_t first = headers.empty() ? UINT32_MAX : headers.begin()->first;
      std::uint32_t last = lastLineBetween(*t, 0, first);
      if (last)
        insertLineAfter(edited, pos, last, keyText(table) + "." + line);
      else
        appendTable(edited, table, line);
    }
  }
  expected[table].as_table()->insert_or_assign(key, std::string(value));

  std::optional<toml::table> result = parseText(edited);
  if (!result || *result != expected) return false;
  text_ = std::move(edited);
  return true;
}

}  // namespace zuvo::common::config

#include "zuvocommon/config/toml_editor.hpp"

#include <optional>
#include <vector>

#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::common::config {

namespace {

struct Line {
  std::size_t begin;  // offset of the first character
  std::size_t end;    // offset of the line break (or text end)
};

std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    lines.push_back({b, e});
    b = e + 1;
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Name of a [table] header line, or nothing (array-of-tables headers count as
// headers of another table, so they end the current one).
std::optional<std::string> headerName(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  bool array = t.size() > 1 && t[1] == '[';
  auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(t.substr(array ? 2 : 1, close - (array ? 2 : 1)));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  return array ? "[[" + std::string(name) + "]]" : std::string(name);
}

// Key of a `key = value` line and the offset of its value within the line.
std::optional<std::pair<std::string, std::size_t>> keyOf(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] == '#' || line[i] == '[') return std::nullopt;
  std::string key;
  if (line[i] == '"' || line[i] == '\'') {
    char q = line[i];
    auto close = line.find(q, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    key = std::string(line.substr(i + 1, close - i - 1));
    i = close + 1;
  } else {
    std::size_t b = i;
    while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
    key = std::string(line.substr(b, i - b));
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return std::make_pair(key, i);
}

// End of the value that starts at `v` in `line` (before trailing blanks and comment).
std::size_t valueEnd(std::string_view line, std::size_t v) {
  if (v < line.size() && (line[v] == '"' || line[v] == '\'')) {
    char q = line[v];
    for (std::size_t i = v + 1; i < line.size(); ++i) {
      if (q == '"' && line[i] == '\\') {
        ++i;
        continue;
      }
      if (line[i] == q) return i + 1;
    }
    return line.size();
  }
  auto hash = line.find('#', v);
  std::size_t e = hash == std::string_view::npos ? line.size() : hash;
  while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r')) --e;
  return e;
}

}  // namespace

std::string tomlBasicString(std::string_view value) { return tomlString(value); }

void TomlEditor::ensureTable(std::string_view table) {
  for (const Line& l : splitLines(text_)) {
    auto h = headerName(std::string_view(text_).substr(l.begin, l.end - l.begin));
    if (h && *h == table) return;
  }
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  if (!text_.empty()) text_ += '\n';
  text_ += "[" + std::string(table) + "]\n";
}

void TomlEditor::setString(std::string_view table, std::string_view key, std::string_view value) {
  ensureTable(table);
  const std::string literal = tomlBasicString(value);
  std::vector<Line> lines = splitLines(text_);
  bool inTable = false;
  std::optional<std::size_t> insertAfter;  // offset just past the line to insert after
  for (const Line& l : lines) {
    std::string_view line = std::string_view(text_).substr(l.begin, l.end - l.begin);
    if (auto h = headerName(line)) {
      if (inTable) break;
      inTable = *h == table;
      if (inTable) insertAfter = l.end;
      continue;
    }
    if (!inTable) continue;
    auto kv = keyOf(line);
    if (!kv) continue;
    if (kv->first == key) {
      std::size_t vEnd = valueEnd(line, kv->second);
      text_.replace(l.begin + kv->second, vEnd - kv->second, literal);
      return;
    }
    insertAfter = l.end;
  }
  std::size_t at = *insertAfter;
  std::string newLine = std::string(key) + " = " + literal;
  if (at >= text_.size()) {
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
    text_ += newLine + "\n";
  } else {
    text_.insert(at + 1, newLine + "\n");
  }
}

}  // namespace zuvo::common::config

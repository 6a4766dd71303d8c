/*
 * Converts TOML text to a Map and renders values back as TOML. Reading lets toml++ parse the whole
 * text, then copies its node tree recursively. Writing works in pieces: the free functions return
 * rendered keys and values, and TomlWriter appends them to one growing text. A key line belongs to
 * the last header written before it, so the order of the writer's calls decides the structure.
 */
#include "zuvocommon/utils/toml_text.hpp"

#include <cstdio>
#include <sstream>

#include <toml++/toml.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

namespace {

Value fromNode(const toml::node& n) {
  if (auto s = n.as_string()) return Value(s->get());
  if (auto b = n.as_boolean()) return Value(b->get());
  if (auto i = n.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (auto f = n.as_floating_point()) return Value(f->get());
  if (auto t = n.as_table()) {
    Map m;
    // toml++ holds the keys of a table sorted, so the order in the document is not carried over.
    for (const auto& [k, v] : *t) m.set(std::string(k.str()), fromNode(v));
    return Value(std::move(m));
  }
  if (auto a = n.as_array()) {
    List l;
    for (const auto& v : *a) l.push_back(fromNode(v));
    return Value(std::move(l));
  }
  // Dates, times and date-times end up here and become their printed text, so tomlValue would
  // write them back as quoted strings.
  std::ostringstream s;
  n.visit([&](const auto& v) { s << v; });
  return Value(s.str());
}

void escapeInto(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

Map toml_decode(std::string_view text, const std::string& source) {
  try {
    toml::table doc = toml::parse(text, source);
    // The root of a document is a table, so fromNode returns a map here.
    return fromNode(doc).asMap();
  } catch (const toml::parse_error& e) {
    throw ValueError("Invalid TOML in '" + source + "' (line " + std::to_string(e.source().begin.line) +
                     "): " + std::string(e.description()));
  }
}

std::string tomlKey(std::string_view key) {
  // An empty key must be quoted. So must one with a dot: bare a.b would be a path of two keys.
  bool bare = !key.empty();
  for (unsigned char c : key)
    bare = bare && (std::isalnum(c) || c == '_' || c == '-');
  return bare ? std::string(key) : tomlString(key);
}

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) escapeInto(out, c);
  return out + "\"";
}

// Quotes are still escaped, so three of them in the text cannot end the string early. Only line
// feeds and tabs stay literal.
std::string tomlMultilineString(std::string_view text) {
  std::string out = "\"\"\"";
  // The reader drops a line feed right after the opening quotes.
  if (text.starts_with('\n')) out += '\n';
  for (unsigned char c : text) {
    if (c == '\n' || c == '\t') out += static_cast<char>(c);
    else escapeInto(out, c);
  }
  return out + "\"\"\"";
}

std::string tomlValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::text: return tomlString(value.asText());
    case Value::Kind::boolean: return value.asBool() ? "true" : "false";
    case Value::Kind::integer: return std::to_string(value.asInt());
    case Value::Kind::floating: return value.str();
    case Value::Kind::list: {
      std::string out = "[";
      // The size is 1 only while out holds just the bracket, so the first element gets no comma.
      for (const Value& v : value.asList()) out += (out.size() > 1 ? ", " : "") + tomlValue(v);
      return out + "]";
    }
    case Value::Kind::map: {
      std::string out = "{";
      // Written as an inline table on one line, such as { a = 1, b = 2 }; an empty map gives {}.
      for (const auto& [k, v] : value.asMap()) out += (out.size() > 1 ? ", " : " ") + tomlKey(k) + " = " + tomlValue(v);
      return out + (out.size() > 1 ? " }" : "}");
    }
    default: throw TypeError("Cannot write a value of type " + std::string(value.kindName()) + " as TOML");
  }
}

std::string tomlArrayPerLine(const List& values) {
  if (values.empty()) return "[]";
  std::string out = "[\n";
  // TOML allows the comma after the last array element, so every line can end alike.
  for (const Value& v : values) out += "    " + tomlValue(v) + ",\n";
  return out + "]";
}

void TomlWriter::header(std::string_view header) {
  // Puts a blank line before each header unless the text is still empty.
  if (!text_.empty()) text_ += '\n';
  text_ += header;
  text_ += '\n';
}

void TomlWriter::table(std::string_view name) { header("[" + tomlKey(name) + "]"); }

// Splits the name at its dots and quotes each part by itself, so "a.b c" gives [[a."b c"]].
// table() instead takes the whole name as one key.
void TomlWriter::tableArrayItem(std::string_view name) {
  std::string dotted;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    dotted += (dotted.empty() ? "" : ".") + tomlKey(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  header("[[" + dotted + "]]");
}

// The rendered text goes in unchanged, so it must already be valid TOML, for example from
// tomlValue or tomlArrayPerLine.
void TomlWriter::key(std::string_view key, std::string_view rendered) {
  text_ += tomlKey(key);
  text_ += " = ";
  text_ += rendered;
  text_ += '\n';
}

}  // namespace zuvo::common

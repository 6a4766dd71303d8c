#include "zuvocommon/utils/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zuvocommon/exceptions.hpp"

namespace zuvo {

namespace {

void writeString(std::string& out, std::string_view s, bool ensureAscii) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Copy runs of characters that need no escaping in one go.
    std::size_t start = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || (ensureAscii && c >= 0x80)) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[32];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    // Non-ASCII with ensure_ascii: decode UTF-8 and write \uXXXX (surrogate pairs above the BMP).
    int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    unsigned long cp = len == 1 ? 0xfffd : c & (0xff >> (len + 1));
    if (i + len > n) len = 1, cp = 0xfffd;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04lx\\u%04lx", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04lx", cp);
    }
    out += buf;
  }
  out += '"';
}

struct Writer {
  const JsonOptions& opt;
  std::string& out;
  std::string itemSep;
  std::string keySep;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(*opt.indent * depth), ' ');
  }

  void write(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::none: out += "null"; return;
      case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; return;
      case Value::Kind::integer: out += std::to_string(v.asInt()); return;
      case Value::Kind::floating: {
        double d = v.asDouble();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += floatRepr(d);
        return;
      }
      case Value::Kind::text: writeString(out, v.asText(), opt.ensure_ascii); return;
      case Value::Kind::bytes: throw TypeError("Object of type bytes is not JSON serializable");
      case Value::Kind::date: writeString(out, isoFormat(v.asDate()), false); return;
      case Value::Kind::datetime: writeString(out, isoFormat(v.asDateTime()), false); return;
      case Value::Kind::object: write(v.asObject()->toWireValue(), depth); return;
      case Value::Kind::list: {
        const List& l = v.asList();
        if (l.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : l) {
          if (!first) out += itemSep;
          first = false;
          if (opt.indent) newline(depth + 1);
          write(e, depth + 1);
        }
        if (opt.indent) newline(depth);
        out += ']';
        return;
      }
      case Value::Kind::map: {
        const Map& m = v.asMap();
        if (m.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        std::vector<const Map::Entry*> order;
        order.reserve(m.size());
        for (const auto& e : m) order.push_back(&e);
        if (opt.sort_keys)
          std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
        bool first = true;
        for (const auto* e : order) {
          if (!first) out += itemSep;
          first = false;
          if (opt.indent) newline(depth + 1);
          writeString(out, e->first, opt.ensure_ascii);
          out += keySep;
          write(e->second, depth + 1);
        }
        if (opt.indent) newline(depth);
        out += '}';
        return;
      }
    }
  }
};

Value fromElement(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::NULL_VALUE: return Value();
    case element_type::BOOL: return Value(bool(el.get_bool().value_unsafe()));
    case element_type::INT64: return Value(static_cast<std::int64_t>(el.get_int64().value_unsafe()));
    case element_type::UINT64: return Value(static_cast<double>(el.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return Value(el.get_double().value_unsafe());
    case element_type::STRING: return Value(std::string(el.get_string().value_unsafe()));
    case element_type::ARRAY: {
      simdjson::dom::array arr = el.get_array().value_unsafe();
      List l;
      l.reserve(arr.size());
      for (auto child : arr) l.push_back(fromElement(child));
      return Value(std::move(l));
    }
    case element_type::OBJECT: {
      simdjson::dom::object obj = el.get_object().value_unsafe();
      Map m;
      m.reserve(obj.size());
      for (auto field : obj) m.append(std::string(field.key), fromElement(field.value));
      return Value(std::move(m));
    }
  }
  return Value();
}

// Python's decoder accepts NaN, Infinity and -Infinity; simdjson does not.
// Handled only for a whole document made of one of them.
bool specialFloat(std::string_view text, double& out) {
  auto b = text.find_first_not_of(" \t\r\n");
  auto e = text.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos) return false;
  std::string_view t = text.substr(b, e - b + 1);
  if (t == "NaN") out = std::nan("");
  else if (t == "Infinity") out = HUGE_VAL;
  else if (t == "-Infinity") out = -HUGE_VAL;
  else return false;
  return true;
}

}  // namespace

void json_encode_to(std::string& out, const Value& value, const JsonOptions& options) {
  Writer w{options, out, {}, {}};
  w.itemSep = options.item_separator.value_or(options.indent ? "," : ", ");
  w.keySep = options.key_separator.value_or(": ");
  w.write(value, 0);
}

std::string json_encode(const Value& value, const JsonOptions& options) {
  std::string out;
  json_encode_to(out, value, options);
  return out;
}

Value json_decode(std::string_view text) {
  double special;
  if (specialFloat(text, special)) return Value(special);
  // Reuse one parser per thread for ordinary sizes; very large documents get
  // their own so that the thread does not keep their buffers.
  constexpr std::size_t kReuseLimit = 16u << 20;
  thread_local simdjson::dom::parser shared;
  simdjson::dom::parser own;
  simdjson::dom::parser& parser = text.size() <= kReuseLimit ? shared : own;
  simdjson::padded_string padded(text);
  auto result = parser.parse(padded);
  if (result.error()) {
    throw ValueError(std::string("Invalid JSON: ") + simdjson::error_message(result.error()));
  }
  return fromElement(result.value_unsafe());
}

}  // namespace zuvo

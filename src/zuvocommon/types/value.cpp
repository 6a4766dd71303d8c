#include "zuvocommon/types/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "zuvocommon/exceptions.hpp"

namespace zuvo {

// ---------------------------------------------------------------- Map

namespace {
// Maps up to this size are searched linearly; larger ones build an index.
constexpr std::size_t kIndexThreshold = 24;
}  // namespace

struct Map::Index {
  std::unordered_map<std::string_view, std::size_t> pos;
};

Map::Map() = default;
Map::Map(std::initializer_list<Entry> init) {
  entries_.reserve(init.size());
  for (const auto& e : init) set(e.first, e.second);
}
Map::Map(const Map& other) : entries_(other.entries_) {}
Map::Map(Map&& other) noexcept : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {}
Map& Map::operator=(const Map& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_.reset();
  }
  return *this;
}
Map& Map::operator=(Map&& other) noexcept {
  entries_ = std::move(other.entries_);
  index_ = std::move(other.index_);
  return *this;
}
Map::~Map() = default;

void Map::clear() {
  entries_.clear();
  index_.reset();
}

void Map::invalidateIndex() { index_.reset(); }

const std::size_t* Map::indexFind(std::string_view key) const {
  if (!index_) {
    index_ = std::make_unique<Index>();
    index_->pos.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->pos.emplace(entries_[i].first, i);
  }
  auto it = index_->pos.find(key);
  return it == index_->pos.end() ? nullptr : &it->second;
}

const Value* Map::find(std::string_view key) const {
  if (entries_.size() <= kIndexThreshold) {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  const std::size_t* i = indexFind(key);
  return i ? &entries_[*i].second : nullptr;
}

Value* Map::find(std::string_view key) { return const_cast<Value*>(static_cast<const Map*>(this)->find(key)); }

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(quoteText(key));
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(quoteText(key));
}

const Value& Map::get(std::string_view key, const Value& fallback) const {
  const Value* v = find(key);
  return v ? *v : fallback;
}

Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  append(std::string(key), Value());
  return entries_.back().second;
}

void Map::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  append(std::string(key), std::move(value));
}

void Map::append(std::string key, Value value) {
  // Keep the index valid: string_views point into entries_, which may move.
  if (entries_.size() == entries_.capacity()) index_.reset();
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    auto [it, inserted] = index_->pos.emplace(entries_.back().first, entries_.size() - 1);
    if (!inserted) {
      // Duplicate key: the new value replaces the old one in its place.
      entries_[it->second].second = std::move(entries_.back().second);
      entries_.pop_back();
    }
  } else if (entries_.size() > kIndexThreshold) {
    const std::size_t* i = indexFind(entries_.back().first);
    if (i && *i != entries_.size() - 1) {
      entries_[*i].second = std::move(entries_.back().second);
      entries_.pop_back();
      index_.reset();
    }
  } else {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
      if (entries_[i].first == entries_.back().first) {
        entries_[i].second = std::move(entries_.back().second);
        entries_.pop_back();
        break;
      }
    }
  }
}

bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      index_.reset();
      return true;
    }
  }
  return false;
}

Value Map::pop(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      Value v = std::move(it->second);
      entries_.erase(it);
      index_.reset();
      return v;
    }
  }
  return Value();
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// ---------------------------------------------------------------- Value

Value::Value(List l) : v_(Box<List>(std::move(l))) {}
Value::Value(Map m) : v_(Box<Map>(std::move(m))) {}
Value::Value(ObjectPtr o) {
  if (o) v_ = std::move(o);
}
Value::Value(const Value& other) = default;
Value& Value::operator=(const Value& other) = default;

Value::~Value() {
  // Deeply nested containers would otherwise recurse once per level; the
  // decoders cap nesting, so plain recursion is fine here.
}

Value Value::list(std::initializer_list<Value> items, ListKind kind) {
  List l(items);
  l.kind = kind;
  return Value(std::move(l));
}

Value Value::map(std::initializer_list<std::pair<std::string, Value>> items) { return Value(Map(items)); }

std::string_view Value::kindName() const {
  switch (kind()) {
    case Kind::none: return "NoneType";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::floating: return "float";
    case Kind::text: return "str";
    case Kind::bytes: return "bytes";
    case Kind::list:
      switch (std::get<Box<List>>(v_).p->kind) {
        case ListKind::tuple: return "tuple";
        case ListKind::set: return "set";
        default: return "list";
      }
    case Kind::map: return "dict";
    case Kind::date: return "date";
    case Kind::datetime: return "datetime";
    case Kind::object: return "object";
  }
  return "unknown";
}

namespace {
[[noreturn]] void wrongKind(const Value& v, const char* expected) {
  throw TypeError(std::string("expected ") + expected + ", got " + std::string(v.kindName()));
}
}  // namespace

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrongKind(*this, "bool");
}
std::int64_t Value::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  wrongKind(*this, "int");
}
double Value::asDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  wrongKind(*this, "float");
}
const std::string& Value::asText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrongKind(*this, "str");
}
std::string& Value::asText() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrongKind(*this, "str");
}
const Bytes& Value::asBytes() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return *b;
  wrongKind(*this, "bytes");
}
const List& Value::asList() const {
  if (auto* l = std::get_if<Box<List>>(&v_)) return *l->p;
  wrongKind(*this, "list");
}
List& Value::asList() {
  if (auto* l = std::get_if<Box<List>>(&v_)) return *l->p;
  wrongKind(*this, "list");
}
const Map& Value::asMap() const {
  if (auto* m = std::get_if<Box<Map>>(&v_)) return *m->p;
  wrongKind(*this, "dict");
}
Map& Value::asMap() {
  if (auto* m = std::get_if<Box<Map>>(&v_)) return *m->p;
  wrongKind(*this, "dict");
}
const Date& Value::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
  wrongKind(*this, "date");
}
const DateTime& Value::asDateTime() const {
  if (auto* d = std::get_if<DateTime>(&v_)) return *d;
  wrongKind(*this, "datetime");
}
const ObjectPtr& Value::asObject() const {
  if (auto* o = std::get_if<ObjectPtr>(&v_)) return *o;
  wrongKind(*this, "object");
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::none: return false;
    case Kind::boolean: return std::get<bool>(v_);
    case Kind::integer: return std::get<std::int64_t>(v_) != 0;
    case Kind::floating: return std::get<double>(v_) != 0.0;
    case Kind::text: return !std::get<std::string>(v_).empty();
    case Kind::bytes: return !std::get<Bytes>(v_).data.empty();
    case Kind::list: return !asList().empty();
    case Kind::map: return !asMap().empty();
    default: return true;
  }
}

namespace {
bool listEquals(const List& a, const List& b) {
  if (a.kind != b.kind || a.size() != b.size()) return false;
  if (a.kind == ListKind::set) {
    // Sets compare without order; sizes are equal, so containment suffices.
    for (const auto& x : a)
      if (std::find(b.begin(), b.end(), x) == b.end()) return false;
    return true;
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool mapEquals(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* o = b.find(k);
    if (!o || *o != v) return false;
  }
  return true;
}
}  // namespace

bool Value::operator==(const Value& other) const {
  if (isNumber() && other.isNumber()) {
    if ((isInt() || isBool()) && (other.isInt() || other.isBool())) return asInt() == other.asInt();
    return asDouble() == other.asDouble();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::none: return true;
    case Kind::text: return asText() == other.asText();
    case Kind::bytes: return asBytes() == other.asBytes();
    case Kind::list: return listEquals(asList(), other.asList());
    case Kind::map: return mapEquals(asMap(), other.asMap());
    case Kind::date: return asDate() == other.asDate();
    case Kind::datetime: return asDateTime() == other.asDateTime();
    case Kind::object: {
      const auto& a = asObject();
      const auto& b = other.asObject();
      if (a == b) return true;
      return a && b && a->equals(*b);
    }
    default: return false;
  }
}

const Value& Value::operator[](std::string_view key) const { return asMap().at(key); }
Value& Value::operator[](std::string_view key) { return asMap()[key]; }
bool Value::contains(std::string_view key) const { return isMap() && asMap().contains(key); }

// ---------------------------------------------------------------- text forms

std::string floatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(pos, epos - pos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int decpt = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  }
  return out;
}

namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an invalid byte.
long decodeUtf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? c : c & (0xff >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}
}  // namespace

std::string quoteText(std::string_view s) {
  bool hasSingle = s.find('\'') != std::string_view::npos;
  bool hasDouble = s.find('"') != std::string_view::npos;
  char q = (hasSingle && !hasDouble) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    long cp = decodeUtf8(s, i);
    char buf[16];
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
    } else if (cp == q || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      std::snprintf(buf, sizeof buf, "\\x%02lx", cp);
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += q;
  return out;
}

namespace {
std::string bytesRepr(const Bytes& b) {
  bool hasSingle = b.data.find('\'') != std::string::npos;
  bool hasDouble = b.data.find('"') != std::string::npos;
  char q = (hasSingle && !hasDouble) ? '"' : '\'';
  std::string out = "b";
  out += q;
  for (unsigned char c : b.data) {
    char buf[8];
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string dateText(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string dateTimeText(const DateTime& d) {
  std::string out = dateText(Date{d.year, d.month, d.day}) + " " + two(d.hour) + ":" + two(d.minute) + ":" + two(d.second);
  if (d.microsecond) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", d.microsecond);
    out += buf;
  }
  return out;
}

void appendRepr(const Value& v, std::string& out);
}  // namespace

std::string isoFormat(const Date& d) { return dateText(d); }
std::string isoFormat(const DateTime& d) {
  std::string out = dateTimeText(d);
  out[10] = 'T';
  return out;
}

namespace {

void appendList(const List& l, std::string& out) {
  if (l.kind == ListKind::set && l.empty()) {
    out += "set()";
    return;
  }
  const char* open = l.kind == ListKind::tuple ? "(" : l.kind == ListKind::set ? "{" : "[";
  const char* close = l.kind == ListKind::tuple ? ")" : l.kind == ListKind::set ? "}" : "]";
  out += open;
  bool first = true;
  for (const auto& e : l) {
    if (!first) out += ", ";
    first = false;
    appendRepr(e, out);
  }
  if (l.kind == ListKind::tuple && l.size() == 1) out += ",";
  out += close;
}

void appendRepr(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::text: out += quoteText(v.asText()); return;
    case Value::Kind::bytes: out += bytesRepr(v.asBytes()); return;
    case Value::Kind::list: appendList(v.asList(), out); return;
    case Value::Kind::map: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out += ", ";
        first = false;
        out += quoteText(k);
        out += ": ";
        appendRepr(e, out);
      }
      out += "}";
      return;
    }
    default: out += v.str(); return;
  }
}
}  // namespace

std::string Value::str() const {
  switch (kind()) {
    case Kind::none: return "None";
    case Kind::boolean: return asBool() ? "True" : "False";
    case Kind::integer: return std::to_string(asInt());
    case Kind::floating: return floatRepr(asDouble());
    case Kind::text: return asText();
    case Kind::bytes: return bytesRepr(asBytes());
    case Kind::date: return dateText(asDate());
    case Kind::datetime: return dateTimeText(asDateTime());
    case Kind::object: return asObject()->displayText();
    default: {
      std::string out;
      appendRepr(*this, out);
      return out;
    }
  }
}

std::string Value::repr() const {
  std::string out;
  appendRepr(*this, out);
  return out;
}

}  // namespace zuvo

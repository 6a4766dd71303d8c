// The dynamic value that carries every piece of data passing between the
// service, files, command lines and the object model.
//
// A Value is one of: absent (None), bool, int64, double, text (UTF-8), bytes,
// list (shown as list, tuple or set), map (insertion-ordered, text keys),
// date, date-time, or a shared reference to an object of the object model.
// UUIDs, IP values and enumeration members travel as text.
//
// Values have value semantics (copies are deep, moves are cheap) except for
// object references, which are shared like references in a dynamic language.
// Python-compatible behaviour (display form, truthiness, numeric equality)
// lives here and in value_text.cpp only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuvo {

class Value;
class List;
class Map;

/// Raw bytes, distinct from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Date {
  int year = 1970, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};

struct DateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  bool operator==(const DateTime&) const = default;
};

/// How a list shows and compares: a list, a fixed tuple or a set.
enum class ListKind : std::uint8_t { list, tuple, set };

/// Interface that objects of the object model implement so that a Value can
/// carry them. The object model owns the implementation.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  /// The class name ("ZuvoClient", ...).
  virtual std::string className() const = 0;
  /// Text form used by the display form of containers holding the object.
  virtual std::string displayText() const = 0;
  /// Wire form (hash form with ISO dates and "ident"), used by the codecs.
  virtual Value toWireValue() const = 0;
  /// Equality as the object model defines it (may be asymmetric).
  virtual bool equals(const ValueObject& other) const = 0;
};
using ObjectPtr = std::shared_ptr<ValueObject>;

class Value {
 public:
  enum class Kind : std::uint8_t { none, boolean, integer, floating, text, bytes, list, map, date, datetime, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l);
  Value(Map m);
  Value(Date d) : v_(d) {}
  Value(DateTime d) : v_(d) {}
  Value(ObjectPtr o);

  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;
  ~Value();

  /// A list value from elements, e.g. Value::list({1, "a"}).
  static Value list(std::initializer_list<Value> items, ListKind kind = ListKind::list);
  static Value tuple(std::initializer_list<Value> items) { return list(items, ListKind::tuple); }
  static Value map(std::initializer_list<std::pair<std::string, Value>> items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  /// Name of the kind as the dynamic language calls it ("NoneType", "int", "str", ...).
  std::string_view kindName() const;

  bool isNone() const { return kind() == Kind::none; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isInt() const { return kind() == Kind::integer; }
  bool isFloat() const { return kind() == Kind::floating; }
  /// int, float or bool (booleans are numbers in the dynamic language).
  bool isNumber() const { return isInt() || isFloat() || isBool(); }
  bool isText() const { return kind() == Kind::text; }
  bool isBytes() const { return kind() == Kind::bytes; }
  bool isList() const { return kind() == Kind::list; }
  bool isMap() const { return kind() == Kind::map; }
  bool isDate() const { return kind() == Kind::date; }
  bool isDateTime() const { return kind() == Kind::datetime; }
  bool isObject() const { return kind() == Kind::object; }

  // Unchecked-kind accessors throw TypeError naming the expected and actual kind.
  bool asBool() const;
  std::int64_t asInt() const;
  /// int, float or bool as double.
  double asDouble() const;
  const std::string& asText() const;
  std::string& asText();
  const Bytes& asBytes() const;
  const List& asList() const;
  List& asList();
  const Map& asMap() const;
  Map& asMap();
  const Date& asDate() const;
  const DateTime& asDateTime() const;
  const ObjectPtr& asObject() const;

  /// Python truthiness.
  bool truthy() const;
  explicit operator bool() const = delete;  // use truthy(): avoids accidental bool conversion

  /// Python equality: 1 == 1.0 == True, maps compare without order, sets
  /// without order, a list never equals a tuple.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  /// str(): text alone is itself, everything else its display form.
  std::string str() const;
  /// repr(): the display form, texts quoted.
  std::string repr() const;

  // Map conveniences (TypeError when not a map).
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);
  bool contains(std::string_view key) const;

 private:
  template <class T>
  struct Box {
    std::unique_ptr<T> p;
    Box() : p(std::make_unique<T>()) {}
    explicit Box(T&& t) : p(std::make_unique<T>(std::move(t))) {}
    Box(const Box& o) : p(std::make_unique<T>(*o.p)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) { p = std::make_unique<T>(*o.p); return *this; }
    Box& operator=(Box&&) noexcept = default;
  };
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Box<List>, Box<Map>,
                               Date, DateTime, ObjectPtr>;
  Storage v_;
};

/// A list of values with its display kind.
class List : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
  List() = default;
  ListKind kind = ListKind::list;
};

/// Insertion-ordered map with text keys. Lookups are linear for small maps
/// and go through a lazily built hash index for large ones.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map();
  Map(std::initializer_list<Entry> init);
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear();

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// Pointer to the value under key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// Value under key; throws KeyError when missing.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  /// Value under key, or `fallback` when missing.
  const Value& get(std::string_view key, const Value& fallback) const;
  /// Inserts absent under a new key (at the end) and returns a reference.
  Value& operator[](std::string_view key);
  /// Sets key to value: replaces in place when present, else appends.
  void set(std::string_view key, Value value);
  /// Appends without checking for an existing key (for decoders that know
  /// keys are new; a duplicate key replaces the earlier value instead).
  void append(std::string key, Value value);
  /// Removes key; returns whether it was there. Keeps the order of the rest.
  bool erase(std::string_view key);
  /// Removes key and returns its value (absent when missing).
  Value pop(std::string_view key);
  std::vector<std::string> keys() const;

 private:
  struct Index;
  const std::size_t* indexFind(std::string_view key) const;
  void invalidateIndex();

  std::vector<Entry> entries_;
  mutable std::unique_ptr<Index> index_;
};

/// ISO 8601 text: "2024-01-02" and "2024-01-02T03:04:05[.ffffff]".
std::string isoFormat(const Date& d);
std::string isoFormat(const DateTime& d);

/// Python repr of a float: "1.0", "1e+16", "inf", "nan", "1e-05".
std::string floatRepr(double d);
/// Python repr of a text: single quotes unless the text holds a single quote
/// and no double quote; backslash escapes for control characters.
std::string quoteText(std::string_view s);

}  // namespace zuvo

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
// lives here only.
//
// Layout: a Value is 16 bytes, a kind tag and a payload. Texts of up to 14
// bytes are held inline, longer ones in one allocation; a map is one
// allocation holding its entries; map keys are shared handles, so the same
// key text in many maps (a service answer of many records) is stored once.
// Copying and destroying do not recurse once per nesting level, so deeply
// nested values from any source are safe.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

/// The text of a text value: a view into the value that converts to
/// std::string where one is needed. Valid while the value is alive and not
/// changed; `c_str()` is NUL-terminated (a value's text always is).
class TextRef : public std::string_view {
 public:
  constexpr TextRef() noexcept = default;
  constexpr TextRef(const char* p, std::size_t n) noexcept : std::string_view(p, n) {}
  operator std::string() const { return std::string(data(), size()); }
  const char* c_str() const noexcept { return data(); }
  std::string str() const { return std::string(data(), size()); }
};

inline std::string operator+(const std::string& a, TextRef b) { return std::string(a).append(b); }
inline std::string operator+(std::string&& a, TextRef b) { return std::move(a.append(b)); }
inline std::string operator+(TextRef a, const std::string& b) { return std::string(a).append(b); }
inline std::string operator+(const char* a, TextRef b) { return std::string(a).append(b); }
inline std::string operator+(TextRef a, const char* b) { return std::string(a).append(b); }
inline std::string operator+(TextRef a, char b) { return std::string(a) + b; }
inline std::string operator+(char a, TextRef b) { return std::string(1, a).append(b); }

/// A map key: an immutable text shared by every map that holds the same key
/// (copies share it). Converts to `const std::string&` and `std::string_view`.
class Key {
 public:
  Key() noexcept = default;
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(std::string_view s);
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(TextRef s) : Key(static_cast<std::string_view>(s)) {}
  Key(const Key& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Key(Key&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  Key& operator=(const Key& o) noexcept {
    Key copy(o);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~Key() { release(rep_); }

  const std::string& str() const noexcept { return rep_ ? rep_->text : emptyText(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }
  std::size_t size() const noexcept { return str().size(); }
  std::size_t length() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  auto begin() const noexcept { return str().begin(); }
  auto end() const noexcept { return str().end(); }
  char operator[](std::size_t i) const noexcept { return str()[i]; }
  bool starts_with(std::string_view p) const noexcept { return std::string_view(str()).starts_with(p); }
  bool ends_with(std::string_view p) const noexcept { return std::string_view(str()).ends_with(p); }
  std::size_t find(std::string_view p, std::size_t pos = 0) const noexcept { return str().find(p, pos); }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return str().find(c, pos); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const { return str().substr(pos, n); }
  /// Hash of the text (the same for equal texts).
  std::uint32_t hash() const noexcept { return rep_ ? rep_->hash : 0; }
  /// Whether both keys hold the same text.
  bool sameText(const Key& o) const noexcept { return rep_ == o.rep_ || (hash() == o.hash() && str() == o.str()); }

  friend bool operator==(const Key& a, std::string_view b) noexcept { return std::string_view(a.str()) == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return std::string_view(a.str()) <=> b;
  }
  friend std::string operator+(const Key& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(const std::string& a, const Key& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const Key& b) { return a + b.str(); }
  friend std::string operator+(const Key& a, char b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& os, const Key& k);

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::uint32_t hash;
    std::string text;
  };
  friend struct KeyCache;
  static const std::string& emptyText() noexcept;
  static void release(Rep* r) noexcept {
    if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
  }
  Rep* rep_ = nullptr;
};

class Value {
 public:
  enum class Kind : std::uint8_t { none, boolean, integer, floating, text, bytes, list, map, date, datetime, object };

  Value() noexcept { setTag(Kind::none); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { setScalar(Kind::boolean, b); }
  Value(int i) noexcept { setScalar(Kind::integer, static_cast<std::int64_t>(i)); }
  Value(long i) noexcept { setScalar(Kind::integer, static_cast<std::int64_t>(i)); }
  Value(long long i) noexcept { setScalar(Kind::integer, static_cast<std::int64_t>(i)); }
  Value(unsigned i) noexcept { setScalar(Kind::integer, static_cast<std::int64_t>(i)); }
  Value(unsigned long i) noexcept { setScalar(Kind::integer, static_cast<std::int64_t>(i)); }
  Value(unsigned long long i) noexcept { setScalar(Kind::integer, static_cast<std::int64_t>(i)); }
  Value(double d) noexcept { setScalar(Kind::floating, d); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s) { setText(s.data(), s.size()); }
  Value(TextRef s) : Value(static_cast<std::string_view>(s)) {}
  Value(const Key& k) : Value(static_cast<std::string_view>(k)) {}
  Value(Bytes b);
  Value(List l);
  Value(Map m) noexcept;
  Value(Date d);
  Value(DateTime d);
  Value(ObjectPtr o);

  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.setTag(Kind::none);
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value old(std::move(*this));
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.setTag(Kind::none);
    }
    return *this;
  }
  ~Value() {
    if (ownsMemory()) release();
  }

  /// A list value from elements, e.g. Value::list({1, "a"}).
  static Value list(std::initializer_list<Value> items, ListKind kind = ListKind::list);
  static Value tuple(std::initializer_list<Value> items) { return list(items, ListKind::tuple); }
  static Value map(std::initializer_list<std::pair<std::string, Value>> items);

  Kind kind() const noexcept { return static_cast<Kind>(raw_[0] & 0x0f); }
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
  /// The text (see TextRef: a view into this value).
  TextRef asText() const;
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
  friend class Map;
  friend struct ValueTree;

  // raw_[0]: kind in the low four bits; for inline text its length in the
  // high four bits and the bytes (NUL-terminated) in raw_[1..15]. Other
  // kinds keep their payload (number or pointer) in raw_[8..15].
  static constexpr std::size_t kInlineText = 14;

  void setTag(Kind k, unsigned extra = 0) noexcept { raw_[0] = static_cast<unsigned char>(static_cast<unsigned>(k) | (extra << 4)); }
  template <class T>
  void setScalar(Kind k, T v) noexcept {
    setTag(k);
    std::memcpy(raw_ + 8, &v, sizeof v);
  }
  template <class T>
  T payload() const noexcept {
    T v;
    std::memcpy(&v, raw_ + 8, sizeof v);
    return v;
  }
  void setText(const char* p, std::size_t n);
  bool inlineText() const noexcept { return (raw_[0] & 0x0f) == static_cast<unsigned>(Kind::text) && raw_[0] >> 4 != 0xf; }
  bool ownsMemory() const noexcept {
    Kind k = kind();
    return k >= Kind::bytes || (k == Kind::text && raw_[0] >> 4 == 0xf);
  }
  void release() noexcept;

  alignas(8) unsigned char raw_[16];
};
static_assert(sizeof(Value) == 16);

/// A list of values with its display kind.
class List : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
  List() = default;
  ListKind kind = ListKind::list;
};

/// Insertion-ordered map with text keys, held in one allocation. Lookups
/// are linear for small maps and go through a lazily built hash index for
/// large ones.
class Map {
 public:
  struct Entry {
    Key first;
    Value second;
  };
  using iterator = Entry*;
  using const_iterator = const Entry*;
  using value_type = Entry;

  Map() noexcept = default;
  Map(std::initializer_list<Entry> init);
  Map(const Map& other);
  Map(Map&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t n);
  void clear();

  iterator begin() noexcept { return rep_ ? rep_->entries() : nullptr; }
  iterator end() noexcept { return rep_ ? rep_->entries() + rep_->size : nullptr; }
  const_iterator begin() const noexcept { return rep_ ? rep_->entries() : nullptr; }
  const_iterator end() const noexcept { return rep_ ? rep_->entries() + rep_->size : nullptr; }
  std::span<const Entry> entries() const noexcept { return {begin(), size()}; }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// Pointer to the value under key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// Value under key; throws KeyError when missing.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  /// Value under key, or `fallback` when missing. A copy, so that a
  /// temporary fallback cannot leave a dangling reference behind.
  Value get(std::string_view key, const Value& fallback) const;
  /// Inserts absent under a new key (at the end) and returns a reference.
  Value& operator[](std::string_view key);
  /// Sets key to value: replaces in place when present, else appends.
  void set(std::string_view key, Value value);
  /// Appends; a duplicate key replaces the earlier value in its place (the
  /// later value wins, as in the codecs).
  void append(Key key, Value value);
  /// Removes key; returns whether it was there. Keeps the order of the rest.
  bool erase(std::string_view key);
  /// Removes key and returns its value (absent when missing).
  Value pop(std::string_view key);
  std::vector<std::string> keys() const;

 private:
  friend class Value;
  friend struct ValueTree;
  struct Index;
  struct Rep {
    std::uint32_t size;
    std::uint32_t capacity;
    Index* index;
    Entry* entries() noexcept { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const noexcept { return reinterpret_cast<const Entry*>(this + 1); }
  };
  static_assert(sizeof(Rep) == 16);

  static Rep* allocate(std::size_t capacity);
  static void deallocate(Rep* rep) noexcept;
  void grow(std::size_t capacity);
  std::size_t indexFind(std::string_view key) const;
  void dropIndex() const noexcept;
  Entry& appendNew(Key&& key, Value&& value);

  Rep* rep_ = nullptr;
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

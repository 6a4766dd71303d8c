#include "zuvocommon/utils/msgpack.hpp"

#include <msgpack.hpp>

#include <cstring>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/shared_text.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo {

namespace {

constexpr std::size_t kMaxDepth = 1024;

struct Buffer {
  std::string data;
  void write(const char* p, std::size_t n) { data.append(p, n); }
};

void pack(msgpack::packer<Buffer>& pk, Buffer& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none: pk.pack_nil(); return;
    case Value::Kind::boolean: v.asBool() ? pk.pack_true() : pk.pack_false(); return;
    case Value::Kind::integer: pk.pack_int64(v.asInt()); return;
    case Value::Kind::floating: {
      // msgpack-cxx's pack_double writes integral doubles as integers; a
      // float must stay a float on the wire, so write float64 directly.
      double d = v.asDouble();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      char buf[9];
      buf[0] = static_cast<char>(0xcb);
      for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
      out.write(buf, sizeof buf);
      return;
    }
    case Value::Kind::text: {
      const std::string_view s = v.asText();
      pk.pack_str(static_cast<std::uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
      return;
    }
    case Value::Kind::bytes: {
      const std::string& s = v.asBytes().data;
      pk.pack_bin(static_cast<std::uint32_t>(s.size()));
      pk.pack_bin_body(s.data(), static_cast<std::uint32_t>(s.size()));
      return;
    }
    case Value::Kind::date: pack(pk, out, Value(isoFormat(v.asDate()))); return;
    case Value::Kind::datetime: pack(pk, out, Value(isoFormat(v.asDateTime()))); return;
    case Value::Kind::object: pack(pk, out, v.asObject()->toWireValue()); return;
    case Value::Kind::list: {
      const List& l = v.asList();
      pk.pack_array(static_cast<std::uint32_t>(l.size()));
      for (const auto& e : l) pack(pk, out, e);
      return;
    }
    case Value::Kind::map: {
      const Map& m = v.asMap();
      pk.pack_map(static_cast<std::uint32_t>(m.size()));
      for (const auto& [k, e] : m) {
        pk.pack_str(static_cast<std::uint32_t>(k.size()));
        pk.pack_str_body(k.data(), static_cast<std::uint32_t>(k.size()));
        pack(pk, out, e);
      }
      return;
    }
  }
}

// Builds a Value from parser events with an explicit stack (no recursion).
// Lists are sized from their headers (bounded by the bytes left, so a
// forged count cannot reserve more than the data could fill); the members
// of maps are collected on a scratch stack and then moved into one exactly
// sized allocation; map keys go through the record key shapes.
class Builder : public msgpack::null_visitor {
 public:
  Builder(const char* data, std::size_t dataSize, DecodeArena& arena) : data_(data), dataSize_(dataSize), arena_(arena) {}

  Value result;
  std::string error;

  bool visit_nil() { return put(Value()); }
  bool visit_boolean(bool b) { return put(Value(b)); }
  bool visit_positive_integer(std::uint64_t v) {
    // A value holds integers of 64 bits with sign: a larger unsigned one has
    // no exact form, and rounding it to a float would change it unseen.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      error = "Invalid MessagePack data: integer " + std::to_string(v) + " is above the largest integer " +
              std::to_string(INT64_MAX);
      return false;
    }
    return put(Value(static_cast<std::int64_t>(v)));
  }
  bool visit_negative_integer(std::int64_t v) { return put(Value(v)); }
  bool visit_float32(float v) { return put(Value(static_cast<double>(v))); }
  bool visit_float64(double v) { return put(Value(v)); }
  bool visit_str(const char* p, std::uint32_t n) {
    // A str is text: UTF-8, as every reader of the data expects.
    if (const std::size_t bad = first_invalid_utf8(std::string_view(p, n)); bad != std::string_view::npos) {
      error = "Invalid MessagePack data: text is not UTF-8 at byte " +
              std::to_string(static_cast<std::size_t>(p - data_) + bad);
      return false;
    }
    arena_.consumed(p);
    if (!stack_.empty() && stack_.back().expectKey) {
      Frame& f = stack_.back();
      bool hit;
      f.key = keys_.key(stack_.size(), entries_.size() - f.base, std::string_view(p, n), hit);
      f.allHit = f.allHit && hit;
      return true;
    }
    return put(sharedText(std::string_view(p, n)));
  }
  bool visit_bin(const char* p, std::uint32_t n) { return put(Value(Bytes{std::string(p, n)})); }
  bool visit_ext(const char* p, std::uint32_t n) {
    // Extension types carry no meaning for us: keep the raw bytes (type byte first).
    return put(Value(Bytes{std::string(p, n)}));
  }
  bool start_array(std::uint32_t n) {
    if (!push()) return false;
    List l = reservedList(std::min<std::size_t>(n, dataSize_));
    stack_.push_back(Frame{Value(std::move(l)), {}, 0, false, false, false});
    return true;
  }
  bool end_array() {
    Value done = std::move(stack_.back().list);
    stack_.pop_back();
    return put(std::move(done));
  }
  bool start_map(std::uint32_t) {
    if (!push()) return false;
    stack_.push_back(Frame{Value(), {}, entries_.size(), true, false, true});
    return true;
  }
  bool start_map_key() {
    stack_.back().expectKey = true;
    return true;
  }
  bool start_map_value() {
    stack_.back().expectKey = false;
    return true;
  }
  bool end_map() {
    Frame& f = stack_.back();
    const std::size_t base = f.base;
    Value done = keys_.finish(stack_.size(), entries_.data() + base, entries_.size() - base, f.allHit);
    entries_.resize(base);
    stack_.pop_back();
    return put(std::move(done));
  }
  void parse_error(std::size_t /*parsedOffset*/, std::size_t errorOffset) {
    // The first offset is the one before the failing byte (it wraps around
    // for the first byte); the second is the failing byte itself.
    error = "Invalid MessagePack data at byte " + std::to_string(errorOffset);
  }
  void insufficient_bytes(std::size_t, std::size_t) { error = "Truncated MessagePack data"; }

 private:
  struct Frame {
    Value list;  // the list being filled
    Key key;     // the key whose value comes next
    std::size_t base;  // a map's first entry in entries_
    bool isMap;
    bool expectKey;
    bool allHit;
  };

  bool push() {
    if (stack_.size() >= kMaxDepth) {
      error = "MessagePack data nested too deeply";
      return false;
    }
    return true;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.isMap) {
      f.list.asList().push_back(std::move(v));
    } else if (f.expectKey) {
      // Keys that are not text take their display form, as Python's repr
      // of a number, None or bytes shows it; a container as key would take
      // the text of texts of texts (quoting doubles per level), so it fails.
      if (v.isList() || v.isMap()) {
        error = "Invalid MessagePack data: map key is not text";
        return false;
      }
      bool hit;
      f.key = keys_.key(stack_.size(), entries_.size() - f.base, v.str(), hit);
      f.allHit = f.allHit && hit;
    } else {
      entries_.push_back(Map::Entry{std::move(f.key), std::move(v)});
    }
    return true;
  }

  const char* data_;
  std::size_t dataSize_;
  DecodeArena& arena_;
  std::vector<Frame> stack_;
  std::vector<Map::Entry, ScratchAllocator<Map::Entry>> entries_;
  KeyShapes keys_;
};

}  // namespace

std::string msgpack_encode(const Value& value) {
  Buffer buf;
  msgpack::packer<Buffer> pk(buf);
  pack(pk, buf, value);
  return std::move(buf.data);
}

namespace {
Value decode(std::string_view data, DecodeArena& arena) {
  Builder b(data.data(), data.size(), arena);
  std::size_t off = 0;
  bool ok = false;
  try {
    ok = msgpack::v2::parse(data.data(), data.size(), off, b);
  } catch (const std::exception& e) {
    throw ValueError(std::string("Invalid MessagePack data: ") + e.what());
  }
  if (!ok) throw ValueError(b.error.empty() ? "Invalid MessagePack data" : b.error);
  if (off != data.size()) throw ValueError("Extra data after MessagePack value");
  return std::move(b.result);
}
}  // namespace

Value msgpack_decode(std::string_view data) {
  DecodeArena arena(data.size());
  return decode(data, arena);
}

Value msgpack_decode_consuming(std::string data) {
  DecodeArena arena(std::move(data));
  return decode(arena.document(), arena);
}

}  // namespace zuvo

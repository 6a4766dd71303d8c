/*
 * Turns values into JSON text and JSON text into values. Encoding walks the value recursively and
 * appends to one string, which is either the result itself or a buffer emptied into a file chunk
 * by chunk. Decoding is a recursive descent over the text with a single cursor: finished children
 * wait on scratch stacks shared by all levels until their container closes, and the arena is told
 * how far reading has come. Both directions check text with the same UTF-8 routine, so neither
 * lets malformed sequences through.
 */
#include "zuvocommon/utils/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/shared_text.hpp"

namespace zuvo {

namespace {

// The length of the UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, at most U+10FFFF); 0 when the bytes there are not UTF-8.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A
  // continuation byte such as 0x80 matches no case and gives 0.
  const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len <= 1 || s.size() - i < len) return len == 1 ? 1 : 0;
  // Keeps the payload bits of the lead byte: for three bytes the mask is 0xff >> 4 = 0x0f. Each
  // later byte then adds six bits.
  unsigned long cp = c & (0xff >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // The smallest code point that needs each length, indexed by length. The bytes C0 80 decode to
  // 0, which is below 0x80, so they are refused as overlong.
  static constexpr unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return 0;
  return len;
}

[[noreturn]] void notUtf8(std::size_t at) {
  throw ValueError("Text is not UTF-8 at byte " + std::to_string(at) + ": it cannot be written as JSON");
}

// Alternates between copying a run of plain characters and escaping the one character that ended
// it. Malformed UTF-8 throws with its offset within this text, not within the whole output.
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
      if (c >= 0x80) {
        const std::size_t len = utf8SequenceAt(s, i);
        if (len == 0) notUtf8(i);
        i += len;
        continue;
      }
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
    const std::size_t len = utf8SequenceAt(s, i);
    if (len == 0) notUtf8(i);
    unsigned long cp = c & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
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

// Holds references to the options and the output, so both must outlive it. The separators are
// filled in by the caller before write runs, since their defaults depend on the indent.
struct Writer {
  const JsonOptions& opt;
  std::string& out;
  std::string itemSep;
  std::string keySep;
  // When set, the text goes there in chunks of about this size.
  std::FILE* sink = nullptr;
  static constexpr std::size_t kChunk = 1 << 16;

  // Needs a sink. Clearing the string keeps its place as the buffer for the next chunk; after a
  // short write the exception leaves the earlier chunks in the file.
  void flush() {
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), sink) != out.size())
      throw RuntimeError(std::string("Cannot write output: ") + std::strerror(errno));
    out.clear();
  }
  void maybeFlush() {
    if (sink && out.size() >= kChunk) flush();
  }

  // Needs opt.indent to be set: with an indent of 2, depth 3 gives six blanks.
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
      // The wire value takes the place of the object, so it is written at the same depth.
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
          // The size is checked between elements, not inside a text, so the buffer can grow past
          // kChunk by the length of a long element before it is emptied.
          maybeFlush();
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
        bool first = true;
        auto member = [&](const Map::Entry& e) {
          if (!first) out += itemSep;
          first = false;
          if (opt.indent) newline(depth + 1);
          writeString(out, e.first, opt.ensure_ascii);
          out += keySep;
          write(e.second, depth + 1);
          maybeFlush();
        };
        if (opt.sort_keys) {
          // Sorts pointers to the entries, which leaves the map in its own order and copies no
          // keys or values.
          std::vector<const Map::Entry*> order;
          order.reserve(m.size());
          for (const auto& e : m) order.push_back(&e);
          std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
          for (const auto* e : order) member(*e);
        } else {
          for (const auto& e : m) member(e);
        }
        if (opt.indent) newline(depth);
        out += '}';
        return;
      }
    }
  }
};

// Reads JSON text straight into values: no copy of the text, no parse tree
// beside the result. Containers are collected on scratch stacks and then
// moved into one exactly sized allocation each; map keys go through the
// shared key texts, so the keys of many records are held once.
class Reader {
 public:
  // The reader keeps pointers into the text and a reference to the arena, so both must outlive it.
  Reader(std::string_view text, DecodeArena& arena)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), arena_(arena) {}

  // Accepts exactly one value with blanks around it; anything left over is an error, so "1 2"
  // fails at the 2.
  Value document() {
    skipBlank();
    if (p_ == end_) fail("The JSON document is empty");
    Value v = value(0);
    skipBlank();
    if (p_ != end_) fail("Unexpected content after the JSON value");
    return v;
  }

 private:
  // Bounds the recursion through value, object and array, and with it the use of the call stack.
  // The outermost container has depth 1, so 1024 levels pass and the next one fails.
  static constexpr int kMaxDepth = 1024;

  // Reports the position of the cursor, so a caller that has moved past the offending byte must
  // step back first.
  [[noreturn]] void fail(std::string_view reason) const {
    throw ValueError(fmt::format("Invalid JSON: {} (at byte {})", reason, p_ - begin_));
  }

  void skipBlank() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Does not look at what follows the word: in "truex" the x is refused by the caller, which
  // expects a separator, a closing bracket or the end.
  void expectWord(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      fail("Unknown literal");
    p_ += word.size();
  }

  // The cursor must stand on a byte, not at the end; each caller checks this first.
  Value value(int depth) {
    // Tells the arena that the text before the cursor is done with. When the text was given away,
    // that memory may be reused for results, so no view into the earlier part may be read after
    // this.
    arena_.consumed(p_);
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        ++p_;
        return sharedText(string());
      }
      case 't': expectWord("true"); return Value(true);
      case 'f': expectWord("false"); return Value(false);
      case 'n': expectWord("null"); return Value();
      // The writer's words for the floats JSON has no number for, read
      // wherever a value stands, as the dynamic language's reader does.
      case 'N': expectWord("NaN"); return Value(std::nan(""));
      case 'I': expectWord("Infinity"); return Value(HUGE_VAL);
      // Only "-I" can begin the negative infinity; every other minus sign belongs to a number.
      case '-':
        if (end_ - p_ > 1 && p_[1] == 'I') {
          expectWord("-Infinity");
          return Value(-HUGE_VAL);
        }
        return number();
      default: return number();
    }
  }

  Value object(int depth) {
    if (depth > kMaxDepth) fail("The document is nested too deeply");
    ++p_;
    skipBlank();
    // Enclosing objects have their finished entries below this index. With two entries there, this
    // object collects from index 2 on and cuts the stack back to 2 when it closes.
    const std::size_t base = entries_.size();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return Value(Map());
    }
    // Stays true while each key either matched its prediction or was reported as a hit by the key
    // lookup; finish receives the outcome.
    bool allHit = true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') fail("Expected a member name");
      ++p_;
      const std::size_t position = entries_.size() - base;
      Key key;
      // Tries the key expected at this depth and position by comparing raw bytes, which skips the
      // string scan and the lookup. The closing quote must follow directly, so an expected "id"
      // does not match "idx", and the strict size test leaves room to read that quote.
      const Key* predicted = keys_.plainPrediction(static_cast<std::size_t>(depth), position);
      if (predicted && static_cast<std::size_t>(end_ - p_) > predicted->size() &&
          std::memcmp(p_, predicted->data(), predicted->size()) == 0 && p_[predicted->size()] == '"') {
        key = *predicted;
        p_ += predicted->size() + 1;
      } else {
        bool hit;
        // The view from string() may point into scratch_ or into text the arena is about to reuse,
        // so it becomes a Key before the member's value is read.
        key = keys_.key(static_cast<std::size_t>(depth), position, string(), hit);
        allHit = allHit && hit;
      }
      skipBlank();
      if (p_ == end_ || *p_ != ':') fail("Expected ':' after a member name");
      ++p_;
      skipBlank();
      if (p_ == end_) fail("Unexpected end of the document");
      Value v = value(depth);
      entries_.push_back(Map::Entry{std::move(key), std::move(v)});
      skipBlank();
      if (p_ == end_) fail("Unexpected end of the document");
      if (*p_ == ',') {
        // The loop now demands another name, so a trailing comma as in {"a":1,} fails.
        ++p_;
        skipBlank();
        continue;
      }
      if (*p_ != '}') fail("Expected ',' or '}'");
      ++p_;
      break;
    }
    // The entries are handed over by pointer, so this must come before the resize that drops them
    // from the stack.
    Value out = keys_.finish(static_cast<std::size_t>(depth), entries_.data() + base, entries_.size() - base, allHit);
    entries_.resize(base);
    return out;
  }

  // Collects elements on items_ in the same way as object does on entries_: nested arrays work
  // above base and cut back to it.
  Value array(int depth) {
    if (depth > kMaxDepth) fail("The document is nested too deeply");
    ++p_;
    skipBlank();
    const std::size_t base = items_.size();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return Value(List());
    }
    for (;;) {
      if (p_ == end_) fail("Unexpected end of the document");
      items_.push_back(value(depth));
      skipBlank();
      if (p_ == end_) fail("Unexpected end of the document");
      if (*p_ == ',') {
        // After a trailing comma, as in [1,], value meets the bracket and number refuses it.
        ++p_;
        skipBlank();
        continue;
      }
      if (*p_ != ']') fail("Expected ',' or ']'");
      ++p_;
      break;
    }
    // The count is known by now, so the list is reserved once and the elements are moved into it.
    List l = reservedList(items_.size() - base);
    std::move(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(), std::back_inserter(l));
    items_.resize(base);
    return Value(std::move(l));
  }

  // Tests eight bytes at once. XOR with a repeated character turns each match into a zero byte,
  // and subtracting 1 from a zero byte sets its high bit, which the mask picks out. A borrow can
  // reach a neighbouring byte, but only when a real match started it, so the yes-or-no answer is
  // right; byte order does not matter either.
  static bool plainWord(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // No quote, backslash, control character or non-ASCII byte among the eight.
    return !(hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs));
  }

  // The text of a string whose opening quote was read; a view into the
  // document when it holds no escape, else into a scratch buffer.
  std::string_view string() {
    // First pass: no copying, as long as no escape appears. The returned view excludes both quotes
    // and the cursor ends after the closing one.
    const char* start = p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        // Copying the bytes allows a load from any alignment. A word with a special byte is left
        // to the single-byte steps below, after which the word loop is tried again.
        std::memcpy(&w, p_, 8);
        if (!plainWord(w)) break;
        p_ += 8;
      }
      if (p_ == end_) fail("Unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view s(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return s;
      }
      if (c == '\\') break;
      if (c < 0x20) fail("Control character in a string");
      if (c >= 0x80) utf8();
      else ++p_;
    }
    // The first escape ends the hope for a plain view: the part read so far is copied, and the
    // rest is decoded behind it. The view returned from here lasts only until scratch_ is next
    // assigned.
    scratch_.assign(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
      if (p_ == end_) fail("Unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return scratch_;
      }
      if (c < 0x20) fail("Control character in a string");
      if (c >= 0x80) {
        const char* from = p_;
        utf8();
        scratch_.append(from, static_cast<std::size_t>(p_ - from));
        continue;
      }
      if (c != '\\') {
        scratch_ += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (++p_ == end_) fail("Unterminated string");
      switch (*p_++) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': unicodeEscape(); break;
        // Steps back so that the error names the character after the backslash.
        default: --p_; fail("Invalid escape in a string");
      }
    }
  }

  // Reads exactly four digits in either case, most significant first: "00e9" gives 0xe9.
  unsigned hex4() {
    if (end_ - p_ < 4) fail("Invalid \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\u escape");
    }
    return v;
  }

  void unicodeEscape() {
    unsigned cp = hex4();
    if (cp >= 0xd800 && cp < 0xdc00) {
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail("Unpaired surrogate in a \\u escape");
      p_ += 2;
      unsigned low = hex4();
      if (low < 0xdc00 || low >= 0xe000) fail("Unpaired surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    } else if (cp >= 0xdc00 && cp < 0xe000) {
      fail("Unpaired surrogate in a \\u escape");
    }
    // Encodes the code point as UTF-8 in the shortest form: U+00E9 becomes C3 A9, from 0xc0 | 3
    // and 0x80 | 0x29.
    char buf[4];
    int n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xc0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3f));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xe0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3f));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xf0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3f));
      n = 4;
    }
    scratch_.append(buf, static_cast<std::size_t>(n));
  }

  // Checks one UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  void utf8() {
    const std::size_t len = utf8SequenceAt(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (len == 0) fail("Invalid UTF-8 in a string");
    p_ += len;
  }

  // Checks the JSON grammar by hand while summing up the integer digits; a fraction or an exponent
  // makes the token a float, whose text is then converted as a whole.
  Value number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("Invalid value");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero stands alone, so "01" reads as 0 and the caller then refuses the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        unsigned d = static_cast<unsigned>(*p_ - '0');
        // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a digit 5
        // still fits, while a 6 sets the flag. The flag matters for integers only, because floats
        // are read again from the text.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        else magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("Invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("Invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral && !overflow) {
      if (!negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX))
        return Value(static_cast<std::int64_t>(magnitude));
      // The negative range reaches one further than the positive: 9223372036854775808 with a minus
      // sign is still accepted. Negating it as unsigned avoids signed overflow.
      if (negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)
        return Value(static_cast<std::int64_t>(0 - magnitude));
      // A value holds integers of 64 bits with sign: a larger one has no
      // exact form, and rounding it to a float would change it unseen (the
      // MessagePack reader refuses it the same way).
      if (!negative) {
        // Moves the error position back to the first byte of the number.
        p_ = start;
        fail(fmt::format("integer {} is above the largest integer {}", magnitude, INT64_MAX));
      }
    }
    // Reached by negative integers below the range and by those too long even for 64 unsigned
    // bits, whose value cannot be quoted in the message.
    if (integral) fail("Integer out of range");
    double d = 0;
    // Must use up the whole token that the scan above accepted, sign included.
    auto res = std::from_chars(start, p_, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Python gives inf for an exponent past the range and 0.0 below it.
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != p_) {
      fail("Invalid number");
    }
    return Value(d);
  }

  const char* begin_;
  // The next unread byte; it is never moved past end_.
  const char* p_;
  const char* end_;
  DecodeArena& arena_;
  // Finished members of all objects still open, innermost last; items_ does the same for arrays.
  std::vector<Map::Entry, ScratchAllocator<Map::Entry>> entries_;
  std::vector<Value, ScratchAllocator<Value>> items_;
  KeyShapes keys_;
  std::string scratch_;
};

}  // namespace

// Without a sink nothing is flushed, so text already in out stays in front. If encoding throws,
// the part written so far remains there.
void json_encode_to(std::string& out, const Value& value, const JsonOptions& options) {
  Writer w{options, out, {}, {}};
  // The indented default has no blank after the comma, as a line break follows it.
  w.itemSep = options.item_separator.value_or(options.indent ? "," : ", ");
  w.keySep = options.key_separator.value_or(": ");
  w.write(value, 0);
}

void json_write(std::FILE* out, const Value& value, const JsonOptions& options) {
  std::string buffer;
  // The extra room lets the buffer pass the chunk size a little without a new allocation.
  buffer.reserve(Writer::kChunk + 4096);
  Writer w{options, buffer, {}, {}};
  w.itemSep = options.item_separator.value_or(options.indent ? "," : ", ");
  w.keySep = options.key_separator.value_or(": ");
  w.sink = out;
  w.write(value, 0);
  // Writes the remainder below one chunk. The file is neither flushed nor closed here, so that is
  // left to the caller.
  w.flush();
}

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceAt(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string json_escape_line_separators(std::string json) {
  // One pass: U+0085 is C2 85, U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  const auto bare = [&](std::size_t i) -> std::string_view {
    // compare stops at the end of the text, so a lead byte with too few bytes behind it simply
    // does not match.
    if (json.compare(i, 2, "\xc2\x85") == 0) return "\\u0085";
    if (json.compare(i, 3, "\xe2\x80\xa8") == 0) return "\\u2028";
    if (json.compare(i, 3, "\xe2\x80\xa9") == 0) return "\\u2029";
    return {};
  };
  // Text without either lead byte is returned as it came. Otherwise the part before the first
  // candidate is copied whole.
  std::size_t i = json.find_first_of("\xc2\xe2");
  if (i == std::string::npos) return json;
  std::string out(json, 0, i);
  out.reserve(json.size() + 16);
  for (; i < json.size(); ++i) {
    const std::string_view escaped = json[i] == '\xc2' || json[i] == '\xe2' ? bare(i) : std::string_view();
    if (escaped.empty()) {
      out += json[i];
    } else {
      out += escaped;
      // Skips the rest of the sequence; the loop itself steps over one byte.
      i += json[i] == '\xc2' ? 1 : 2;
    }
  }
  return out;
}

std::string json_encode(const Value& value, const JsonOptions& options) {
  std::string out;
  json_encode_to(out, value, options);
  return out;
}

Value json_decode(std::string_view text) {
  // The arena is declared first because the reader refers to it throughout.
  DecodeArena arena(text.size());
  return Reader(text, arena).document();
}

Value json_decode_consuming(std::string text) {
  DecodeArena arena(std::move(text));
  // The text now belongs to the arena, so the reader must take its view from there and not from
  // the moved-from parameter.
  return Reader(arena.document(), arena).document();
}

std::string escaped_utf8(std::string_view text) {
  std::string out;
  // Only the one bad byte is dropped before the scan resumes, so a cut-off sequence E2 82 is shown
  // as \xe2\x82, one escape per byte.
  for (std::size_t bad; (bad = first_invalid_utf8(text)) != std::string_view::npos; text.remove_prefix(bad + 1)) {
    out.append(text.substr(0, bad));
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[bad]));
  }
  out.append(text);
  return out;
}

}  // namespace zuvo

/*
 * Carries out named text operations, indexing, slicing, comparison, arithmetic and conversion on
 * `Value` operands. Where positions, lengths or single characters matter, text is decoded into one
 * char32_t per code point, worked on there and encoded back. callOperation is the way in for named
 * operations: it checks the name against a fixed table, then hands text to textOperation, which
 * checks the argument count before it reads an argument. Searching, splitting, counting and
 * replacing share one linear-time matcher. Failures leave as ValueError, TypeError or IndexError,
 * and what is remembered between calls is two per-thread tables of case mappings.
 */
#include "zuvo_legacy/System/value_text_operations.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zuvo_legacy/System/value_operations.hpp"
#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::value_ops::detail {

namespace {

// ---- code points ------------------------------------------------------------

// Bytes that are no valid UTF-8 become U+DC80..U+DCFF and turn back into the
// same byte, so nothing is lost on the way through.
constexpr char32_t kEscapeBase = 0xDC00;

// textOperation checks the width against this before zfilled allocates any padding. It counts code
// points, not bytes.
constexpr std::size_t kMaxZfillWidth = 64 * 1024;

// One element per code point, so an index into the result is a character position: "é" takes two
// bytes but one element. A byte that starts no valid sequence is consumed alone, so 0xFF becomes
// U+DCFF and reading resumes at the next byte.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = codec::utf8At(s, i, cp);
    if (len == 0) {
      out.push_back(kEscapeBase + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The range starts at 0x80 because ASCII bytes are valid on their own and need no escape. An
// escape must not go through the UTF-8 writer, or the original byte would not come back.
void appendCodePoint(std::string& out, char32_t cp) {
  if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
    out.push_back(static_cast<char>(cp - kEscapeBase));
  } else {
    codec::appendUtf8(out, cp);
  }
}

// The inverse of decode: text that is decoded and encoded without a change in between comes back
// byte for byte. The reserve is a lower bound, since a code point takes one byte or more.
std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) appendCodePoint(out, cp);
  return out;
}

Value textValue(std::u32string_view s) { return Value(encode(s)); }

/// White space as the dynamic language's text operations know it.
bool isSpace(char32_t c) {
  // Besides tab to carriage return and the space, the four ASCII separators 0x1C to 0x1F count as
  // white space here, which C's isspace does not accept.
  if (c < 0x80) return (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x20);
  // An escape stands for a raw byte, not a character: a stray byte 0xA0 is held as U+DCA0 and must
  // not be stripped as if it were the no-break space U+00A0.
  if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) return false;
  if (c == 0x85 || c == 0xA0) return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_charType(cp) == U_SPACE_SEPARATOR) return true;
  const auto dir = u_charDirection(cp);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

// titleCase uses this to find where words begin. Digits and punctuation are not cased, so a letter
// after one of them starts a new word.
bool isCased(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0;
}

/// Appends the full title-case mapping of one code point. ASCII and code
/// points that titling leaves alone are copied; the others (a few thousand
/// in all) are mapped once per thread, so a long text costs a table look-up
/// per code point, not a call into the Unicode library.
void appendTitleOf(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= U'a' && c <= U'z' ? c - 0x20 : c);
    return;
  }
  if ((c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) ||
      !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_TITLECASED)) {
    appendCodePoint(out, c);
    return;
  }
  // Being per thread, the table needs no lock. Its size is bounded because ASCII and code points
  // without a title mapping have already returned above.
  thread_local std::unordered_map<char32_t, std::string> mapped;
  auto it = mapped.find(c);
  if (it == mapped.end()) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    // The root locale keeps the result independent of the machine's language settings. A mapping
    // may be longer than its source: "ß" gives "Ss", which is why the table holds strings and not
    // single code points.
    s.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    std::string title;
    s.toUTF8String(title);
    it = mapped.emplace(c, std::move(title)).first;
  }
  out += it->second;
}

/// Appends the full lower-case mapping of one code point (not a capital
/// sigma, whose form depends on its neighbours), mapped once per thread like
/// the title case.
void appendLowerOf(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= U'A' && c <= U'Z' ? c + 0x20 : c);
    return;
  }
  // The property test comes before the table look-up, so code points that lower-casing leaves
  // alone are copied and never fill the table.
  if ((c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) ||
      !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    appendCodePoint(out, c);
    return;
  }
  thread_local std::unordered_map<char32_t, std::string> mapped;
  auto it = mapped.find(c);
  if (it == mapped.end()) it = mapped.emplace(c, common::toLower(encode(std::u32string(1, c)))).first;
  out += it->second;
}

/// Finds one pattern in time linear in the text (Knuth-Morris-Pratt),
/// forwards or backwards; std::basic_string::find compares at every position
/// and takes text length times pattern length. Works on code points and on
/// UTF-8 bytes alike (a UTF-8 pattern cannot match inside a character).
template <typename Char>
class Searcher {
 public:
  using View = std::basic_string_view<Char>;
  static constexpr std::size_t npos = View::npos;

  // Builds the border table: border_[i] is the length of the longest proper prefix of the pattern
  // that also ends at i, so "abab" gives 0, 0, 1, 2. When backwards is set, at() reads the pattern
  // from its end, and the same loop prepares it for a text scanned from right to left.
  Searcher(View pattern, bool backwards) : pattern_(pattern), backwards_(backwards), border_(pattern.size(), 0) {
    for (std::size_t i = 1, k = 0; i < pattern_.size(); ++i) {
      while (k > 0 && at(i) != at(k)) k = border_[k - 1];
      if (at(i) == at(k)) ++k;
      border_[i] = k;
    }
  }

  /// Forwards: the first match starting at or after `from`. Backwards: the
  /// start of the last match ending at or before `from`. npos when none;
  /// an empty pattern matches at `from`.
  std::size_t next(View text, std::size_t from) const {
    // An empty pattern must return here, because step() would read at(0), which does not exist.
    const std::size_t m = pattern_.size();
    if (m == 0) return std::min(from, text.size());
    // Matching starts afresh on each call, so a caller that resumes just past a hit gets matches
    // that do not overlap.
    std::size_t k = 0;
    if (!backwards_) {
      for (std::size_t j = from; j < text.size(); ++j) {
        k = step(k, text[j]);
        if (k == m) return j + 1 - m;
      }
    } else {
      // Scanning down from `from`, the last pattern character is met first and the full match is
      // complete at its first character, so j is already the start. For "X" in "aXbX", from 4
      // gives 3, and from 3 gives 1.
      for (std::size_t j = std::min(from, text.size()); j-- > 0;) {
        k = step(k, text[j]);
        if (k == m) return j;
      }
    }
    return npos;
  }

 private:
  Char at(std::size_t i) const { return backwards_ ? pattern_[pattern_.size() - 1 - i] : pattern_[i]; }
  // Expects k below the pattern length; next() returns as soon as k reaches it. On a mismatch k
  // falls back to the next shorter border instead of moving back in the text, which keeps the
  // whole scan linear.
  std::size_t step(std::size_t k, Char c) const {
    while (k > 0 && c != at(k)) k = border_[k - 1];
    return c == at(k) ? k + 1 : k;
  }

  // A view, not a copy: the pattern's storage must outlive the searcher.
  View pattern_;
  bool backwards_;
  std::vector<std::size_t> border_;
};

using TextSearcher = Searcher<char32_t>;

/// `title` (capitalizeOnly false) and `capitalize` (true).
std::string titleCase(const std::u32string& s, bool capitalizeOnly) {
  std::string out;
  // Collects the code points between two title-cased ones, so that a sigma among them can be
  // lowered with its neighbours in view.
  std::u32string lowerRun;
  auto flush = [&] {
    // Only a capital sigma lowers by its neighbours (at a word's end); any
    // other code point lowers on its own.
    if (lowerRun.find(U'\u03a3') != std::u32string::npos) {
      out += common::toLower(encode(lowerRun));
    } else {
      for (char32_t c : lowerRun) appendLowerOf(out, c);
    }
    lowerRun.clear();
  };
  bool previousCased = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For a title, a code point is raised when the one before it is not cased: "it's 3d" becomes
    // "It'S 3D". For capitalize, just the first code point is raised and the rest is lowered.
    const bool upper = capitalizeOnly ? i == 0 : !previousCased;
    if (upper) {
      // The pending run comes before this code point in the text, so it has to be written first.
      flush();
      appendTitleOf(out, s[i]);
    } else {
      lowerRun.push_back(s[i]);
    }
    previousCased = isCased(s[i]);
  }
  // The text usually ends inside a run; without this last flush its tail would be lost.
  flush();
  return out;
}

// ---- arguments --------------------------------------------------------------

std::string kindOf(const Value& v) { return std::string(v.kindName()); }

[[noreturn]] void noOperation(std::string_view name, const Value& base) {
  throw TypeError(fmt::format("'{}' object has no operation '{}'", kindOf(base), name));
}

// Call this before indexing args: the operations read args[0] and args[1] without checking the
// size themselves.
void checkArgCount(std::string_view name, const List& args, std::size_t min, std::size_t max) {
  if (args.size() < min || args.size() > max) {
    throw ValueError(fmt::format("'{}' takes {} argument(s), {} given", name,
                                 min == max ? std::to_string(min) : fmt::format("{} to {}", min, max), args.size()));
  }
}

std::u32string textArg(std::string_view name, const Value& v) {
  if (!v.isText()) throw TypeError(fmt::format("'{}' argument must be str, not {}", name, kindOf(v)));
  return decode(v.asText());
}

std::int64_t intArg(std::string_view name, const Value& v) {
  if (!v.isInt()) throw TypeError(fmt::format("'{}' argument must be int, not {}", name, kindOf(v)));
  return v.asInt();
}

// ---- the text operations -----------------------------------------------------

std::u32string stripped(const std::u32string& s, const List& args, bool left, bool right, std::string_view name) {
  std::u32string chars;
  // No argument means white space, while an empty text as argument is an empty set that strips
  // nothing.
  const bool whiteSpace = args.empty();
  if (!whiteSpace) chars = textArg(name, args[0]);
  // Sorted, so that a long set of characters costs a binary search per code
  // point, not a scan.
  std::sort(chars.begin(), chars.end());
  auto drop = [&](char32_t c) { return whiteSpace ? isSpace(c) : std::binary_search(chars.begin(), chars.end(), c); };
  // The kept part is [b, e). The right-hand scan stops at b, so a text made up wholly of dropped
  // characters yields an empty result. Stripping "xy" from "xxabyx" moves b to 2 and e to 4,
  // leaving "ab".
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e && drop(s[b])) ++b;
  if (right)
    while (e > b && drop(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::u32string replaced(const std::u32string& s, const std::u32string& from, const std::u32string& to,
                        std::int64_t count) {
  // A negative count means no limit; the largest integer lets the loops below treat both cases
  // alike.
  if (count < 0) count = std::numeric_limits<std::int64_t>::max();
  // The size of the result is known before it is built: more code points
  // than the bound allows in bytes is refused at once.
  std::size_t hits = 0;
  if (from.empty()) {
    // An empty pattern has one place before each code point and one at the end, so "ab" offers 3.
    hits = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(s.size()) + 1));
  } else {
    const TextSearcher search(from, false);
    for (std::size_t at = search.next(s, 0); at != TextSearcher::npos && static_cast<std::int64_t>(hits) < count;
         at = search.next(s, at + from.size()))
      ++hits;
  }
  if (to.size() > from.size() && hits > 0) {
    const std::size_t growth = to.size() - from.size();
    // The division comes first so that hits * growth cannot overflow in the last test. Replacing
    // "X" by "--" in "aXbX" has 2 hits and a growth of 1, hence 4 + 2 = 6 code points. As each
    // code point encodes to at least one byte, a result that fits the limit is not refused here.
    if (growth > kMaxResultBytes || hits > kMaxResultBytes / growth || s.size() + hits * growth > kMaxResultBytes)
      throw ValueError(fmt::format("replace result longer than {} bytes", kMaxResultBytes));
  }
  std::u32string out;
  if (from.empty()) {
    // An empty old text matches before every code point and at the end.
    std::size_t i = 0;
    // Runs to i == s.size() inclusive for the match at the end: "ab" with "-" gives "-a-b-". With
    // count 1 the loop stops at i = 1 and the append below adds the untouched rest, giving "-ab".
    for (; i <= s.size(); ++i) {
      if (count-- <= 0) break;
      out += to;
      if (i < s.size()) out.push_back(s[i]);
    }
    if (i < s.size()) out.append(s, i, std::u32string::npos);
    return out;
  }
  std::size_t pos = 0;
  const TextSearcher search(from, false);
  while (count > 0) {
    const std::size_t hit = search.next(s, pos);
    if (hit == std::u32string::npos) break;
    // Copies the stretch between the previous match and this one. The search resumes after the
    // match in the source, so inserted text is not searched again.
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    --count;
  }
  out.append(s, pos, std::u32string::npos);
  return out;
}

List splitText(const std::u32string& s, const List& args, bool fromRight) {
  const std::string_view name = fromRight ? "rsplit" : "split";
  std::int64_t maxsplit = args.size() > 1 ? intArg(name, args[1]) : -1;
  // Split no further than the bound on items allows: one field more than
  // the bound means the whole result is too long.
  if (maxsplit < 0 || maxsplit > static_cast<std::int64_t>(kMaxResultItems))
    maxsplit = static_cast<std::int64_t>(kMaxResultItems);
  const auto bounded = [&](const std::vector<std::u32string>& fields) {
    if (fields.size() > kMaxResultItems)
      throw ValueError(fmt::format("{} result with more than {} items", name, kMaxResultItems));
  };
  List out;
  if (args.empty()) {
    // Runs of white space separate; empty fields are dropped.
    std::vector<std::u32string> fields;
    if (!fromRight) {
      std::size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i == s.size()) break;
        // Without arguments maxsplit is always the cap, so this branch is reached at field
        // 100,001. It takes the rest of the text as one field, and `bounded` then rejects the
        // result.
        if (maxsplit-- <= 0) {
          fields.push_back(s.substr(i));
          break;
        }
        std::size_t j = i;
        while (j < s.size() && !isSpace(s[j])) ++j;
        fields.push_back(s.substr(i, j - i));
        i = j;
      }
    } else {
      std::size_t i = s.size();
      while (i > 0) {
        while (i > 0 && isSpace(s[i - 1])) --i;
        if (i == 0) break;
        if (maxsplit-- <= 0) {
          fields.push_back(s.substr(0, i));
          break;
        }
        std::size_t j = i;
        while (j > 0 && !isSpace(s[j - 1])) --j;
        fields.push_back(s.substr(j, i - j));
        i = j;
      }
      // Fields were gathered from the right; the result must be in text order.
      std::reverse(fields.begin(), fields.end());
    }
    bounded(fields);
    for (const auto& p : fields) out.push_back(textValue(p));
    return out;
  }
  const std::u32string sep = textArg(name, args[0]);
  // An empty separator would match at `pos` without moving it forward, so the loops below would
  // make no progress.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::u32string> fields;
  const TextSearcher search(sep, fromRight);
  if (!fromRight) {
    std::size_t pos = 0;
    for (;;) {
      // With an explicit separator empty fields are kept: "a,,b" gives "a", "", "b", and an empty
      // text gives one empty field, where the white space form gives an empty list.
      const std::size_t hit = maxsplit > 0 ? search.next(s, pos) : std::u32string::npos;
      if (hit == std::u32string::npos) {
        fields.push_back(s.substr(pos));
        break;
      }
      fields.push_back(s.substr(pos, hit - pos));
      pos = hit + sep.size();
      --maxsplit;
    }
  } else {
    std::size_t end = s.size();
    for (;;) {
      // `end` is the end of the part not yet split, and a match must lie wholly before it. For
      // "a.b.c" with one split the hit is 3, the field is "c", end becomes 3, and the remainder
      // "a.b" is added as the last field before the reversal.
      const std::size_t hit = maxsplit > 0 ? search.next(s, end) : std::u32string::npos;
      if (hit == std::u32string::npos) {
        fields.push_back(s.substr(0, end));
        break;
      }
      fields.push_back(s.substr(hit + sep.size(), end - hit - sep.size()));
      end = hit;
      --maxsplit;
    }
    std::reverse(fields.begin(), fields.end());
  }
  bounded(fields);
  for (const auto& p : fields) out.push_back(textValue(p));
  return out;
}

// A list argument means that one matching item is enough, and an empty list matches nothing. Items
// are checked in order, so one that is not text raises TypeError only if no earlier item matched.
bool affix(const std::u32string& s, const Value& arg, bool atEnd, std::string_view name) {
  auto test = [&](const Value& v) {
    const std::u32string a = textArg(name, v);
    if (a.size() > s.size()) return false;
    return atEnd ? s.compare(s.size() - a.size(), a.size(), a) == 0 : s.compare(0, a.size(), a) == 0;
  };
  if (arg.isList()) {
    for (const auto& v : arg.asList())
      if (test(v)) return true;
    return false;
  }
  return test(arg);
}

std::int64_t countText(const std::u32string& s, const std::u32string& sub) {
  // An empty text is found before each code point and at the end, in step with `replaced`. Other
  // matches do not overlap: "aa" occurs twice in "aaaa".
  if (sub.empty()) return static_cast<std::int64_t>(s.size()) + 1;
  std::int64_t n = 0;
  const TextSearcher search(sub, false);
  for (std::size_t pos = search.next(s, 0); pos != TextSearcher::npos; pos = search.next(s, pos + sub.size())) ++n;
  return n;
}

std::u32string zfilled(const std::u32string& s, std::int64_t width) {
  if (width <= static_cast<std::int64_t>(s.size())) return s;
  const std::size_t fill = static_cast<std::size_t>(width) - s.size();
  std::u32string out(fill, U'0');
  out += s;
  // A leading sign moves in front of the padding. "-5" at width 4 is first "00-5"; then out[0]
  // takes the sign and the sign's old place, out[2], becomes a zero, giving "-005".
  if (!s.empty() && (s[0] == U'+' || s[0] == U'-')) {
    out[0] = s[0];
    out[fill] = U'0';
  }
  return out;
}

Value textOperation(std::string_view name, const Value& base, const List& args) {
  const std::u32string s = decode(base.asText());
  if (name == "lower" || name == "upper" || name == "title" || name == "capitalize") {
    checkArgCount(name, args, 0, 0);
    // Works on the stored bytes instead of the decoded copy, as the whole text is mapped at once
    // and no position is needed.
    if (name == "lower") return Value(common::toLower(std::string(base.asText())));
    if (name == "upper") return Value(common::toUpper(std::string(base.asText())));
    return Value(titleCase(s, name == "capitalize"));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    checkArgCount(name, args, 0, 1);
    return textValue(stripped(s, args, name != "rstrip", name != "lstrip", name));
  }
  if (name == "replace") {
    checkArgCount(name, args, 2, 3);
    return textValue(replaced(s, textArg(name, args[0]), textArg(name, args[1]),
                              args.size() > 2 ? intArg(name, args[2]) : -1));
  }
  if (name == "split" || name == "rsplit") {
    checkArgCount(name, args, 0, 2);
    return Value(splitText(s, args, name == "rsplit"));
  }
  if (name == "startswith" || name == "endswith") {
    checkArgCount(name, args, 1, 1);
    return Value(affix(s, args[0], name == "endswith", name));
  }
  if (name == "find" || name == "rfind") {
    checkArgCount(name, args, 1, 1);
    const std::u32string sub = textArg(name, args[0]);
    // The result is a code point position, or -1 when nothing is found. An empty search text gives
    // 0 for find and the text's length for rfind, since it matches at the starting point.
    const std::size_t hit = TextSearcher(sub, name == "rfind").next(s, name == "find" ? 0 : s.size());
    return Value(hit == std::u32string::npos ? std::int64_t{-1} : static_cast<std::int64_t>(hit));
  }
  if (name == "count") {
    checkArgCount(name, args, 1, 1);
    return Value(countText(s, textArg(name, args[0])));
  }
  if (name == "zfill") {
    checkArgCount(name, args, 1, 1);
    // The width comes from configuration text: bounded like the text itself.
    const std::int64_t width = intArg(name, args[0]);
    if (width > static_cast<std::int64_t>(kMaxZfillWidth))
      throw ValueError(fmt::format("zfill width {} larger than {}", width, kMaxZfillWidth));
    return textValue(zfilled(s, width));
  }
  throw ValueError(fmt::format("unknown operation '{}'", name));
}

}  // namespace

// This table and the branches in textOperation must stay in step: callOperation refuses a name
// missing here before any branch is tried.
bool isOperation(std::string_view name) {
  static constexpr std::string_view kNames[] = {"lower", "upper",  "title",      "capitalize", "strip", "lstrip",
                                                "rstrip", "replace", "split",     "rsplit",     "startswith",
                                                "endswith", "find",  "rfind",     "count",      "zfill"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

namespace {

/// Normalises a Python-style index against `size`; nullopt when outside.
std::optional<std::size_t> position(std::int64_t index, std::size_t size) {
  // Negative indexes count from the end. With size 3, -1 becomes 2, while -4 becomes -1 and is
  // outside; an empty value has no valid index.
  const auto n = static_cast<std::int64_t>(size);
  if (index < 0) index += n;
  if (index < 0 || index >= n) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// Unlike position(), a bound outside the value is moved to the nearest end, so slices do not fail
// on range. With size 3, -5 becomes 0 and 10 becomes 3. A missing bound takes the fallback.
std::size_t clampBound(std::optional<std::int64_t> bound, std::size_t size, std::size_t fallback) {
  if (!bound) return fallback;
  const auto n = static_cast<std::int64_t>(size);
  std::int64_t b = *bound;
  if (b < 0) b = std::max<std::int64_t>(b + n, 0);
  return static_cast<std::size_t>(std::min(b, n));
}

// ---- numbers -----------------------------------------------------------------

bool isNumeric(const Value& v) { return v.isInt() || v.isFloat() || v.isBool(); }
bool isWhole(const Value& v) { return v.isInt() || v.isBool(); }
// Booleans count as 1 and 0 in arithmetic and ordering. Call it only after isWhole has accepted
// the value.
std::int64_t wholeOf(const Value& v) { return v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt(); }

[[noreturn]] void overflow() { throw ValueError("integer result out of range (whole numbers are 64-bit)"); }

[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  throw TypeError(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, kindOf(a), kindOf(b)));
}

/// Floor division and remainder of decimals with the divisor's sign.
std::pair<double, double> floatDivmod(double a, double b) {
  // b must not be zero; arithmetic checks that first. fmod gives the dividend's sign, so the pair
  // is shifted by one divisor when the signs differ: -7.5 and 2 give -1.5 and -3, corrected to 0.5
  // and -4.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder still carries the divisor's sign, as a signed zero.
    mod = std::copysign(0.0, b);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div should be whole already but may sit slightly under it after rounding; floor would then
    // land one too low, and this step brings it back.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
  return {floordiv, mod};
}

// Accepts surrounding white space, one optional sign and ASCII digits, nothing else: "2.5",
// "1_000" and an empty text are ValueErrors.
std::int64_t parseWhole(std::string_view text) {
  const std::u32string s = decode(text);
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  std::string digits = encode(s.substr(b, e - b));
  std::string_view d = digits;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  const bool allDigits = !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  if (!allDigits) throw ValueError(fmt::format("invalid literal for int() with base 10: {}", quoteText(text)));
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude);
  // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
  // accepted only with a minus sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || ptr != d.data() + d.size() || magnitude > limit) overflow();
  // The negation is done on the unsigned value, because 2^63 has no positive signed counterpart to
  // negate.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

double parseDecimal(std::string_view text) {
  const std::u32string s = decode(text);
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  std::string t = encode(s.substr(b, e - b));
  std::string_view d = t;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  // from_chars reads a minus sign by itself, so after the explicit sign has been removed a second
  // one must be refused here, or "+-5" would pass as a number.
  const bool startsWell = !d.empty() && d[0] != '+' && d[0] != '-';
  if (!startsWell || ptr != d.data() + d.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw ValueError(fmt::format("could not convert string to float: {}", quoteText(text)));
  // Out of range, from_chars leaves the result alone: the C reading gives the
  // infinity of an overflow and the zero of an underflow.
  if (ec == std::errc::result_out_of_range) out = common::forceFloat(Value(std::string(d)));
  return negative ? -out : out;
}

int orderOf(const Value& a, const Value& b, std::string_view op);

int orderLists(const List& a, const List& b, std::string_view op) {
  // The first unequal pair decides and later items are not looked at; if the shared part is equal,
  // the shorter list comes first. So [1, 9] is below [2], and [1] is below [1, 0]. A TypeError
  // arises only if the deciding pair has no order.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return orderOf(a[i], b[i], op);
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

/// -1, 0 or 1; TypeError where the kinds have no order between them.
int orderOf(const Value& a, const Value& b, std::string_view op) {
  if (isNumeric(a) && isNumeric(b)) {
    // Whole numbers are compared as integers, because a double cannot tell neighbouring values
    // apart above 2^53.
    if (isWhole(a) && isWhole(b)) {
      const auto x = wholeOf(a), y = wholeOf(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const double x = a.asDouble(), y = b.asDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.isText() && b.isText()) {
    const std::u32string x = decode(a.asText()), y = decode(b.asText());
    const int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.isList() && b.isList()) return orderLists(a.asList(), b.asList(), op);
  throw TypeError(fmt::format("'{}' not supported between instances of '{}' and '{}'", op, kindOf(a), kindOf(b)));
}

}  // namespace

Value callOperation(std::string_view name, const Value& base, const List& args) {
  // The name is checked before the base's kind, so an unknown name is a ValueError on any value,
  // while a known one on the wrong kind is a TypeError. Lists offer only `count`.
  if (!isOperation(name)) throw ValueError(fmt::format("unknown operation '{}'", name));
  if (base.isText()) return textOperation(name, base, args);
  if (base.isList() && name == "count") {
    checkArgCount(name, args, 1, 1);
    std::int64_t n = 0;
    for (const auto& v : base.asList())
      if (v == args[0]) ++n;
    return Value(n);
  }
  noOperation(name, base);
}

// Indexing a text gives a text of one code point, as there is no separate character kind; indexing
// a list gives the item itself.
Value indexValue(const Value& base, std::int64_t index) {
  if (base.isText()) {
    const std::u32string s = decode(base.asText());
    const auto at = position(index, s.size());
    if (!at) throw IndexError("string index out of range");
    return textValue(s.substr(*at, 1));
  }
  if (base.isList()) {
    const List& l = base.asList();
    const auto at = position(index, l.size());
    if (!at) throw IndexError("list index out of range");
    return l[*at];
  }
  throw TypeError(fmt::format("'{}' object is not subscriptable", kindOf(base)));
}

Value sliceValue(const Value& base, std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
  if (base.isText()) {
    const std::u32string s = decode(base.asText());
    const std::size_t b = clampBound(lower, s.size(), 0), e = clampBound(upper, s.size(), s.size());
    return textValue(b < e ? s.substr(b, e - b) : std::u32string());
  }
  if (base.isList()) {
    const List& l = base.asList();
    const std::size_t b = clampBound(lower, l.size(), 0), e = clampBound(upper, l.size(), l.size());
    List out;
    // The copied items do not say what kind of list they came from, so the kind is carried over
    // separately.
    out.kind = l.kind;
    if (b < e) out.assign(l.begin() + static_cast<std::ptrdiff_t>(b), l.begin() + static_cast<std::ptrdiff_t>(e));
    return Value(std::move(out));
  }
  throw TypeError(fmt::format("'{}' object is not subscriptable", kindOf(base)));
}

// Equality works between any two values, while the four order tests go through orderOf and raise
// TypeError for kinds without an order. The operator text is passed along just for that message.
bool compareValues(Compare op, const Value& left, const Value& right) {
  switch (op) {
    case Compare::eq:
      return left == right;
    case Compare::ne:
      return left != right;
    case Compare::lt:
      return orderOf(left, right, "<") < 0;
    case Compare::le:
      return orderOf(left, right, "<=") <= 0;
    case Compare::gt:
      return orderOf(left, right, ">") > 0;
    case Compare::ge:
      return orderOf(left, right, ">=") >= 0;
    case Compare::in:
    case Compare::notIn: {
      bool found = false;
      if (right.isList()) {
        for (const auto& v : right.asList())
          if (v == left) found = true;
      } else if (right.isText()) {
        if (!left.isText())
          throw TypeError(fmt::format("'in <string>' requires string as left operand, not {}", kindOf(left)));
        // Runs on the raw bytes, as only a yes or no is needed and no position is reported. An
        // empty left text is found in every text.
        found = Searcher<char>(left.asText(), false).next(right.asText(), 0) != std::string_view::npos;
      } else {
        throw TypeError(fmt::format("argument of type '{}' is not iterable", kindOf(right)));
      }
      return op == Compare::in ? found : !found;
    }
  }
  return false;
}

Value arithmetic(Arith op, const Value& a, const Value& b) {
  // Indexed by the numeric value of Arith, so the order of the symbols must follow the
  // enumerators.
  static constexpr std::string_view kSymbols[] = {"+", "-", "*", "/", "//", "%"};
  const std::string_view symbol = kSymbols[static_cast<int>(op)];
  if (op == Arith::add && a.isText() && b.isText()) return Value(std::string(a.asText()) + b.asText());
  if (!isNumeric(a) || !isNumeric(b)) unsupported(symbol, a, b);
  // Two whole operands stay in integer arithmetic, with overflow reported instead of wrapped; a
  // decimal on either side sends both to the double path below.
  if (isWhole(a) && isWhole(b)) {
    const std::int64_t x = wholeOf(a), y = wholeOf(b);
    std::int64_t r = 0;
    switch (op) {
      case Arith::add:
        if (__builtin_add_overflow(x, y, &r)) overflow();
        return Value(r);
      case Arith::sub:
        if (__builtin_sub_overflow(x, y, &r)) overflow();
        return Value(r);
      case Arith::mul:
        if (__builtin_mul_overflow(x, y, &r)) overflow();
        return Value(r);
      case Arith::div:
        if (y == 0) throw ValueError("division by zero");
        // True division gives a decimal even when it comes out even: 6 / 3 is 2.0.
        return Value(static_cast<double>(x) / static_cast<double>(y));
      case Arith::floorDiv:
      case Arith::mod: {
        if (y == 0) throw ValueError(op == Arith::mod ? "integer modulo by zero" : "integer division by zero");
        // The quotient would be 2^63, and the machine division is undefined for this pair, even
        // when just the remainder is wanted. The remainder is 0, so only the floor division fails.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          if (op == Arith::mod) return Value(std::int64_t{0});
          overflow();
        }
        std::int64_t q = x / y, m = x % y;
        // C++ division truncates toward zero, so a remainder whose sign differs from the divisor's
        // needs one step down. For -7 and 2, q = -3 and m = -1 become -4 and 1, and q * y + m is
        // still -7.
        if (m != 0 && ((m < 0) != (y < 0))) {
          m += y;
          q -= 1;
        }
        return op == Arith::mod ? Value(m) : Value(q);
      }
    }
  }
  const double x = a.asDouble(), y = b.asDouble();
  switch (op) {
    case Arith::add:
      return Value(x + y);
    case Arith::sub:
      return Value(x - y);
    case Arith::mul:
      return Value(x * y);
    case Arith::div:
      if (y == 0) throw ValueError("float division by zero");
      return Value(x / y);
    case Arith::floorDiv:
    case Arith::mod: {
      if (y == 0) throw ValueError(op == Arith::mod ? "float modulo" : "float floor division by zero");
      auto [q, m] = floatDivmod(x, y);
      return Value(op == Arith::mod ? m : q);
    }
  }
  return Value();
}

bool isConversion(std::string_view name) { return name == "int" || name == "float" || name == "str" || name == "len"; }

// The names handled here must match those isConversion lists.
Value convert(std::string_view name, const Value& v) {
  if (name == "int") {
    if (isWhole(v)) return Value(wholeOf(v));
    if (v.isFloat()) {
      // Drops the fraction toward zero, so -2.7 gives -2, where floor division by 1 would give -3.
      const double d = std::trunc(v.asDouble());
      // The upper bound is exclusive: 2^63 is exactly representable as a double but does not fit
      // in 64 signed bits, whereas -2^63 does. Casting an infinity, a NaN or a value outside this
      // range would be undefined.
      if (!std::isfinite(d) || d < -9.223372036854775808e18 || d >= 9.223372036854775808e18)
        throw ValueError(fmt::format("cannot convert float {} to integer", floatRepr(v.asDouble())));
      return Value(static_cast<std::int64_t>(d));
    }
    if (v.isText()) return Value(parseWhole(v.asText()));
    throw TypeError(fmt::format("int() argument must be a string or a number, not '{}'", kindOf(v)));
  }
  if (name == "float") {
    if (isNumeric(v)) return Value(v.asDouble());
    if (v.isText()) return Value(parseDecimal(v.asText()));
    throw TypeError(fmt::format("float() argument must be a string or a number, not '{}'", kindOf(v)));
  }
  if (name == "str") return Value(v.str());
  if (name == "len") {
    // Counts code points, in agreement with the positions that find, indexing and slicing use.
    if (v.isText()) return Value(static_cast<std::int64_t>(decode(v.asText()).size()));
    if (v.isList()) return Value(static_cast<std::int64_t>(v.asList().size()));
    if (v.isMap()) return Value(static_cast<std::int64_t>(v.asMap().size()));
    throw TypeError(fmt::format("object of type '{}' has no len()", kindOf(v)));
  }
  throw ValueError(fmt::format("unknown conversion '{}'", name));
}

}  // namespace zuvo::legacy::value_ops::detail

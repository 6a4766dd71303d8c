// General kinds: lists, texts, maps, truth values, numbers, UUIDs, times.
// Identifiers, addresses and states are in coercion_names.cpp; what stands
// on system libraries (Unicode tables, case mapping, the C locale's number
// reading) in coercion_system.cpp.
#include "zuvocommon/types/coercion.hpp"

#include <cmath>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/types/coercion_internal.hpp"
#include "zuvocommon/types/error_text.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common {

using coercion_detail::eachOf;
using coercion_detail::fail;

namespace {
// Changes only the bytes A to Z ('A' is 65, 'a' is 97), so the bytes of a multi-byte UTF-8
// character pass through untouched.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

// ---- Lists, texts and maps ----------------------------------------------------

List forceList(const Value& value) {
  if (value.isList()) {
    List out(value.asList());
    out.kind = ListKind::list;
    // The copy takes over the kind of its source, so a tuple or set would stay one without this
    // reset.
    return out;
  }
  List out;
  out.push_back(value);
  return out;
}

List forceList(Value&& value) {
  if (value.isList()) {
    // Takes the elements out of the argument instead of copying them; the caller must not count on
    // its contents afterwards.
    List out(std::move(value.asList()));
    out.kind = ListKind::list;
    return out;
  }
  List out;
  out.push_back(std::move(value));
  return out;
}

std::string forceString(const Value& value) {
  if (value.isText()) return value.asText();
  // Bytes that are not well-formed UTF-8 fall through to the display form, so the conversion has a
  // result for them too.
  if (value.isBytes() && coercion_detail::isValidUtf8(value.asBytes().data)) return value.asBytes().data;
  return value.str();
}

std::string forceErrorString(const std::exception& error) {
  const auto* os = dynamic_cast<const OSError*>(&error);
  // Tested before the general case, which would otherwise answer for an OSError that is also an
  // Exception. On other platforms an OSError takes the paths below.
  if (os && is_windows()) return "[Error " + std::to_string(os->errnum()) + "] " + os->message();
  if (const auto* known = dynamic_cast<const Exception*>(&error)) return known->text();
  return error.what();
}

std::string forceStringLower(const Value& value) { return toLower(forceString(value)); }
std::string forceStringUpper(const Value& value) { return toUpper(forceString(value)); }

List forceStringList(const Value& value) {
  return eachOf(value, [](const Value& e) { return forceString(e); });
}

List forceUnicodeLowerList(const Value& value) {
  return eachOf(value, [](const Value& e) { return forceStringLower(e); });
}

Map forceDict(const Value& value) {
  if (value.isNone()) return Map();
  if (value.isMap()) return value.asMap();
  fail("Not a dict '" + value.str() + "'");
}

Map forceDict(Value&& value) {
  if (value.isMap()) return std::move(value.asMap());
  // Reached by an absent value and by anything that is no map: the const overload gives the empty
  // map or raises the error.
  return forceDict(static_cast<const Value&>(value));
}

List forceDictList(const Value& value) {
  return eachOf(value, [](const Value& e) { return forceDict(e); });
}

List forceUniqueList(const Value& value) {
  List out;
  // Texts equal only texts, so they are deduplicated through a hash set;
  // other values are compared with the (numeric-aware) value equality.
  std::unordered_set<std::string_view> texts;
  // Positions in `out` of the elements that are not texts. Each new one is compared with all of
  // these, so many distinct non-texts cost quadratic time.
  std::vector<std::size_t> others;
  auto add = [&](const Value& e) {
    if (e.isText()) {
      // The set's views point into the texts of the input, which outlives the set, and not into
      // `out`, whose elements may move.
      if (!texts.insert(e.asText()).second) return;
    } else {
      for (std::size_t i : others)
        if (out[i] == e) return;
      // Must run before the push below: the current size is the index the new element is about to
      // get.
      others.push_back(out.size());
    }
    out.push_back(e);
  };
  if (value.isList()) {
    out.reserve(value.asList().size());
    for (const Value& e : value.asList()) add(e);
  } else {
    add(value);
  }
  return out;
}

// ---- Truth values --------------------------------------------------------------

namespace {
std::size_t codePoints(std::string_view s, std::size_t stopAfter) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx; counting the others counts characters, not bytes.
    if ((c & 0xC0) != 0x80) ++n;
    // Ends the scan once the answer is known, so a long text costs a few bytes of reading and the
    // result is at most stopAfter + 1.
    if (n > stopAfter) break;
  }
  return n;
}
}  // namespace

bool forceBool(const Value& value) {
  if (value.isBool()) return value.asBool();
  // "false", the longest word, has five letters. Longer texts skip the copy and, like short texts
  // that are none of the words, go by truthy().
  if (value.isText() && codePoints(value.asText(), 5) <= 5) {
    // Only ASCII letters can lower-case into the words below.
    std::string t = value.asText();
    for (char& c : t) c = asciiLower(c);
    if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
    if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  }
  return value.truthy();
}

List forceBoolList(const Value& value) {
  return eachOf(value, [](const Value& e) { return forceBool(e); });
}

// ---- Numbers ------------------------------------------------------------------------

namespace {

// Removes the underscores that the number syntax allows between two digits;
// false when an underscore stands anywhere else.
bool dropDigitSeparators(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '_') {
      out += in[i];
      continue;
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Both neighbours must exist and be digits: "1_000" gives "1000", while "_1", "1_", "1__0" and
    // "1_.5" are refused. On refusal `out` holds only a part of the text.
    if (i == 0 || i + 1 == in.size() || !digit(in[i - 1]) || !digit(in[i + 1])) return false;
  }
  return true;
}

// Decimal integer text; reason set on failure.
bool parseIntText(std::string_view text, std::int64_t& result, std::string& reason) {
  std::string_view s = coercion_detail::stripWhitespace(text);
  std::string digits;
  bool ok = !s.empty() && dropDigitSeparators(s, digits);
  std::size_t i = 0;
  bool negative = false;
  // Reading digits[0] relies on `ok`: the text was not empty, and an underscore is dropped only
  // between digits that stay.
  if (ok && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    i = 1;
  }
  // Refuses a sign with nothing after it.
  ok = ok && i < digits.size();
  unsigned long long magnitude = 0;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  bool overflow = false;
  for (; ok && i < digits.size(); ++i) {
    char c = digits[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Tests before multiplying, so the magnitude cannot wrap. With 922337203685477580 read and
    // digit 8 next, the positive limit gives 922337203685477579 and overflows, while the negative
    // limit gives 922337203685477580 and the digit fits. The scan goes on after an overflow, so
    // that a later bad character is still reported as an invalid literal.
    if (magnitude > (limit - static_cast<unsigned>(c - '0')) / 10) overflow = true;
    else magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok) {
    reason = "invalid literal for int() with base 10: " + quoteText(text);
    return false;
  }
  if (overflow) {
    reason = "int too large to convert";
    return false;
  }
  // Negates while still unsigned: the magnitude of the smallest integer, 2^63, has no positive
  // signed form to negate.
  result = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool intFromDouble(double d, std::int64_t& result, std::string& reason) {
  // NaN makes both range comparisons below false, so without this test it would reach the cast,
  // which is undefined for it.
  if (std::isnan(d)) {
    reason = "cannot convert float NaN to integer";
    return false;
  }
  if (std::isinf(d)) {
    reason = "cannot convert float infinity to integer";
    return false;
  }
  double t = std::trunc(d);
  // Both bounds are exact as doubles. -2^63 is a valid result; 2^63 is one past the largest
  // integer, hence "<" on one side and ">=" on the other.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    reason = "int too large to convert";
    return false;
  }
  result = static_cast<std::int64_t>(t);
  return true;
}

// The view points into the value and is valid only as long as that lives unchanged.
std::optional<std::string_view> numberText(const Value& value) {
  if (value.isText()) return value.asText();
  if (value.isBytes()) return value.asBytes().data;
  return std::nullopt;
}

}  // namespace

std::int64_t forceInt(const Value& value) {
  std::int64_t result = 0;
  std::string reason;
  bool ok;
  if (value.isInt() || value.isBool()) return value.asInt();
  if (value.isFloat()) ok = intFromDouble(value.asDouble(), result, reason);
  else if (auto text = numberText(value)) ok = parseIntText(*text, result, reason);
  else {
    ok = false;
    reason = "int() argument must be a string, a bytes-like object or a real number, not '" +
             std::string(value.kindName()) + "'";
  }
  if (!ok) fail("Bad int value '" + value.str() + "': " + reason);
  return result;
}

List forceIntList(const Value& value) {
  return eachOf(value, [](const Value& e) { return forceInt(e); });
}

std::int64_t forceUnsignedInt(const Value& value) {
  std::int64_t v = forceInt(value);
  // The smallest integer has no positive counterpart, so negating it below would overflow.
  if (v == std::numeric_limits<std::int64_t>::min()) fail("Bad int value '" + value.str() + "': int too large to convert");
  return v < 0 ? -v : v;
}

std::int64_t forceOct(const Value& value) {
  // An integer is taken as already converted: the number 755 stays 755, while the text "755" goes
  // 7, 7*8+5 = 61, 61*8+5 = 493.
  if (value.isInt() || value.isBool()) return value.asInt();
  std::string text = forceString(value);
  std::string reason;
  std::int64_t result = 0;
  if (text.empty()) reason = "empty text";
  // Accepts bare digits only: a sign, white space, an underscore or a "0o" prefix ends the loop
  // with a reason.
  for (char c : text) {
    if (c == '8' || c == '9') {
      reason = std::string(1, c) + " is too big";
      break;
    }
    if (c < '0' || c > '7') {
      reason = "invalid octal digit " + quoteText(std::string_view(&c, 1));
      break;
    }
    // The shifted maximum is 2^60 - 1; times 8 plus 7 that is exactly 2^63 - 1, so any result that
    // passes can take one more digit.
    if (result > (std::numeric_limits<std::int64_t>::max() >> 3)) {
      reason = "int too large to convert";
      break;
    }
    result = result * 8 + (c - '0');
  }
  if (!reason.empty()) fail("Bad oct value " + value.str() + ": " + reason);
  return result;
}

namespace {

// Folds only `a`; `b` must be given in lower case.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != b[i]) return false;
  return true;
}

// Decimal float text as the dynamic language reads it; reason set on failure.
bool parseFloatText(std::string_view text, double& result, std::string& reason) {
  std::string_view s = coercion_detail::stripWhitespace(text);
  std::string t;
  bool ok = !s.empty() && dropDigitSeparators(s, t);
  if (ok) {
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    std::string_view body(t.data() + i, t.size() - i);
    // The words are settled before the scan below, which knows only digits, a point and an
    // exponent.
    if (equalsNoCase(body, "inf") || equalsNoCase(body, "infinity") || equalsNoCase(body, "nan")) {
      double v = body[0] == 'n' || body[0] == 'N' ? std::numeric_limits<double>::quiet_NaN()
                                                 : std::numeric_limits<double>::infinity();
      result = t[0] == '-' ? -v : v;
      return true;
    }
    auto isDigit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    std::size_t mantissaDigits = 0;
    while (isDigit(i)) ++i, ++mantissaDigits;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (isDigit(i)) ++i, ++mantissaDigits;
    }
    // Digits on either side of the point suffice: "5." and ".5" pass, while "." and a lone sign do
    // not.
    ok = mantissaDigits > 0;
    if (ok && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      // An exponent mark needs at least one digit after its optional sign, so "1e" and "1e+" are
      // refused.
      ok = isDigit(i);
      while (isDigit(i)) ++i;
    }
    // Anything left over refuses the text: "1.5x" stops at position 3 of 4.
    ok = ok && i == t.size();
  }
  if (!ok) {
    reason = "could not convert string to float: " + quoteText(text);
    return false;
  }
  // The scan above establishes the form parseDecimal() requires. A number out of range is no
  // failure: "1e999" gives infinity.
  result = coercion_detail::parseDecimal(t);
  return true;
}

}  // namespace

double forceFloat(const Value& value) {
  if (value.isFloat()) return value.asDouble();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value.isInt() || value.isBool()) return static_cast<double>(value.asInt());
  double result = 0;
  std::string reason;
  if (auto text = numberText(value)) {
    if (parseFloatText(*text, result, reason)) return result;
  } else {
    reason = "float() argument must be a string or a real number, not '" + std::string(value.kindName()) + "'";
  }
  fail("Bad float value '" + value.str() + "': " + reason);
}

// ---- UUIDs --------------------------------------------------------------------------

std::string forceUUID(const Value& value) {
  static constexpr const char* kReason = "badly formed hexadecimal UUID string";
  if (!value.isText()) fail(kReason);
  const std::string& in = value.asText();
  if (in.size() > 256) fail(kReason);  // far beyond any spelling of 32 digits
  std::string s = in;
  for (std::string_view prefix : {std::string_view("urn:"), std::string_view("uuid:")}) {
    // Removes the prefix wherever it stands, in lower case only. Each search starts over, so one
    // formed by an earlier removal goes too: "ururn:n:" becomes "urn:", then nothing.
    for (std::size_t pos; (pos = s.find(prefix)) != std::string::npos;) s.erase(pos, prefix.size());
  }
  // Braces are trimmed at the ends only; one further inside stays and fails the checks below. A
  // text of nothing but braces leaves `hex` empty and fails on its length.
  std::size_t b = s.find_first_not_of("{}");
  std::size_t e = s.find_last_not_of("{}");
  std::string hex;
  if (b != std::string::npos) {
    for (std::size_t i = b; i <= e; ++i)
      if (s[i] != '-') hex += s[i];
  }
  if (hex.size() != 32) fail(kReason);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    char c = asciiLower(hex[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) fail(kReason);
    // Hyphens before digits 8, 12, 16 and 20 give the groups 8-4-4-4-12, 36 characters in all.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

std::string forceUUIDString(const Value& value) { return forceUUID(value); }

// ---- Times ------------------------------------------------------------------------------

Value forceTime(const Value& value) {
  double seconds;
  if (value.isDateTime()) {
    const DateTime& d = value.asDateTime();
    std::tm tm = toStructTm(d);
    // Lets mktime() find out whether daylight saving time applies at that local time.
    tm.tm_isdst = -1;
    seconds = static_cast<double>(std::mktime(&tm)) + d.microsecond / 1e6;
  } else if (value.isInt() || value.isBool() || value.isFloat()) {
    seconds = value.asDouble();
  } else {
    fail("Not a time " + value.str());
  }
  // time_t covers far more, but the broken-down year must fit an int.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 6.7e16) fail("Not a time " + value.str());
  // Rounds down, not toward zero, so a moment before the epoch falls in its own second: -0.5 gives
  // -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) fail("Not a time " + value.str());
  // The structure counts years from 1900 and months from 0: 124 and 0 stand for January 2024.
  return Value(DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0});
}

}  // namespace zuvo::common

// Stop-gap definitions of the coercions that the file classes use, until the
// shared coercion module's implementation is in the tree. They are weak: the
// real definitions replace them at link time. Delete this file then.
#include <time.h>

#include <cctype>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

// Turns loosely typed values into plain strings, lists, booleans and local times, and throws
// ValueError for input that fails a format check. Host names, product ids and email addresses go
// through one helper that lower-cases before matching, so their patterns name only lower-case
// letters and callers get lower-case text back. URLs are matched and returned with their case
// kept.
#define ZUVO_WEAK __attribute__((weak))

namespace zuvo::common {

namespace {
// The error quotes the value as it was passed in, not the lower-cased text that failed the match.
std::string checked(const Value& value, const char* pattern, const char* what) {
  const Regex re(pattern);
  std::string text = legacy::text::lower(value.str());
  if (!re.matches(text)) throw ValueError(fmt::format("Bad {}: '{}'", what, value.str()));
  return text;
}
}  // namespace

ZUVO_WEAK std::string forceString(const Value& value) { return value.str(); }

ZUVO_WEAK List forceList(const Value& value) {
  if (value.isList()) return value.asList();
  return List{value};
}

ZUVO_WEAK bool forceBool(const Value& value) {
  if (value.isText()) {
    const std::string t = legacy::text::lower(legacy::text::strip(value.asText()));
    if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
    if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  }
  // Text outside the two word lists is not an error; it is judged by its truthiness, like a
  // non-text value.
  return value.truthy();
}

ZUVO_WEAK std::string forceFqdn(const Value& value) {
  std::string text = value.str();
  // Only one trailing dot is dropped. The pattern then needs at least three labels:
  // "Host.Example.Com." gives "host.example.com", while "example.com" throws.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return checked(Value(text), R"(^[a-z0-9][a-z0-9\-]{0,62}\.((\w[\w\-]{0,62}\.)+)[a-z]{2,}$)", "fqdn");
}

ZUVO_WEAK std::string forceZuvoHostKey(const Value& value) {
  const Regex re("^[0-9a-f]{32}$");
  std::string text = legacy::text::lower(value.str());
  if (!re.matches(text)) throw ValueError("Bad ZUVO host key");
  return text;
}

ZUVO_WEAK std::string forceProductId(const Value& value) {
  return checked(value, R"(^[a-z0-9\_\.-]+$)", "product id");
}

ZUVO_WEAK std::string forceEmailAddress(const Value& value) {
  return checked(value, R"(^[a-z0-9._+\-]+@([a-z0-9\-]+\.)+[a-z]{2,}$)", "email address");
}

ZUVO_WEAK std::string forceUrl(const Value& value) {
  const Regex re(R"(^[a-z0-9]+://[/a-zA-Z0-9@:%._\+~#?&=\[\]\-]+$)");
  if (!re.matches(value.str())) throw ValueError(fmt::format("Bad url: '{}'", value.str()));
  return value.str();
}

ZUVO_WEAK Value forceTime(const Value& value) {
  if (value.isDateTime()) return value;
  if (value.isNumber()) {
    time_t t = static_cast<time_t>(value.asDouble());
    struct tm tm {};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1. The cast to
    // time_t has already dropped any fraction of a second.
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
  }
  throw ValueError(fmt::format("Not a time {}", value.repr()));
}

}  // namespace zuvo::common

// Identifiers, names, host addresses, keys, timestamps and product states.
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <optional>

#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/types/coercion_internal.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common {

using coercion_detail::eachOf;
using coercion_detail::fail;

namespace {

// Every pattern of the coercion functions, compiled once on first use. "$"
// means the very end of the text (not before a final line feed).
struct Patterns {
  static constexpr unsigned kFlags = Regex::dollarEndOnly;
  Regex objectId{R"(^[a-z0-9][a-z0-9-_. ]*$)", kFlags};
  Regex productId{R"(^[a-z0-9-_\.]{1,128}$)", kFlags};
  Regex nonBlank{R"(^\S+$)", kFlags};
  Regex licenseId{R"(^[a-z0-9][a-z0-9-_. :]*$)", kFlags};
  Regex username{R"(^[a-z0-9\-_\.@\\]{1,64}$)", kFlags};
  Regex packageCustomName{R"(^[a-zA-Z0-9]+$)", kFlags};
  Regex productVersion{R"(^[a-zA-Z0-9.]{1,32}$)", kFlags};
  Regex packageVersion{R"(^[a-zA-Z0-9.]{1,16}$)", kFlags};
  Regex languageCode{R"(^([a-z]{2,3})[-_]?([a-z]{4})?[-_]?([a-z]{2})?$)", kFlags};
  Regex architecture{R"(^(x86|x64|arm64|all)$)", kFlags};
  Regex fqdn{R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)", kFlags};
  Regex hostname{R"(^[a-z0-9][a-z0-9\-]*$)", kFlags};
  Regex domain{R"(^((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)", kFlags};
  Regex netmask{R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
                R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)",
                kFlags};
  Regex hardwareAddress{R"(^([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?)"
                        R"(([0-9a-f]{2})[:-]?([0-9a-f]{2})$)",
                        kFlags};
  Regex hardwareId{R"(^[a-fA-F0-9]{4}$)", kFlags};
  // The URL and mail patterns only have to match at the start of the text.
  // Their tails are cut to what decides the outcome ("one or more" after
  // "://" needs one character; the part after "@" may match nothing), and
  // the mail prefix loop is possessive (a separator run never gives back),
  // so a megabyte text costs one linear pass and no backtracking state.
  Regex url{R"(^[a-z0-9]+:\/\/[/a-zA-Z0-9@:%._\+~#?&=\[\]])", kFlags};
  Regex email{R"(^(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*+[A-Za-z0-9]+@)",
              kFlags};
  Regex hostKey{R"(^[0-9a-f]{32}$)", kFlags};
  Regex timestamp{R"(^(\d{4})-?(\d{2})-?(\d{2})\s?(\d{2}):?(\d{2}):?(\d{2})\.?\d*$)", kFlags};
  Regex date{R"(^(\d{4})-?(\d{2})-?(\d{2})$)", kFlags};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string quoted(std::string_view what, const std::string& value) {
  return std::string(what) + ": '" + value + "'";
}

// The converted text when it matches the pattern; else fails with message(text).
template <class Message>
std::string requireMatch(std::string s, const Regex& re, Message message) {
  if (!re.matches(s)) fail(message(s));
  return s;
}

// Message "<what>: '<text>'".
auto named(std::string_view what) {
  return [what](const std::string& s) { return quoted(what, s); };
}

std::string lowerMatching(const Value& value, const Regex& re, std::string_view what) {
  return requireMatch(forceStringLower(value), re, named(what));
}

std::string lowerOneOf(const Value& value, std::initializer_list<std::string_view> allowed, std::string_view what) {
  // A text that is one of the (lower-case) values already is its own result.
  if (value.isText())
    for (std::string_view a : allowed)
      if (value.asText() == a) return std::string(a);
  std::string s = forceStringLower(value);
  for (std::string_view a : allowed)
    if (s == a) return s;
  fail(quoted(what, s));
}

// lower-case text compared with (alias, canonical) pairs; the error shows the input.
std::string lowerMapped(const Value& value, std::initializer_list<std::pair<std::string_view, std::string_view>> table,
                        std::string_view what) {
  // A text that is a lower-case alias, or a canonical form whose ASCII
  // lower-case spelling is an alias of that same form, maps at once.
  if (value.isText()) {
    const std::string_view text = value.asText();
    const auto asciiLowerEquals = [](std::string_view a, std::string_view lower) {
      if (a.size() != lower.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
      }
      return true;
    };
    for (const auto& [alias, canonical] : table)
      if (text == alias || (text == canonical && asciiLowerEquals(canonical, alias))) return std::string(canonical);
  }
  std::string s = forceStringLower(value);
  for (const auto& [alias, canonical] : table)
    if (s == alias) return std::string(canonical);
  fail(quoted(what, value.str()));
}

// Whether every byte of the text is one of the set (a-z, 0-9 and `extra`;
// upper-case letters too with `upper`) and its length is within [1, max].
// Such a text is left unchanged by lower-casing and stripping, so it is its
// own coerced form wherever the pattern accepts exactly these bytes.
bool onlyNameBytes(std::string_view s, std::string_view extra, std::size_t max, bool upper = false) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper && c >= 'A' && c <= 'Z') ||
                    extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- Identifiers and names ------------------------------------------------------

std::string forceObjectId(const Value& value) {
  std::string s(coercion_detail::stripWhitespace(forceStringLower(value)));
  if (!patterns().objectId.matches(s)) fail(quoted("Bad object id", s));
  return s;
}

std::string forceProductId(const Value& value) {
  // A product id as stored: what both patterns accept, unchanged.
  if (value.isText()) {
    const std::string_view text = value.asText();
    if (onlyNameBytes(text, "-_.", 128) && text[0] != '-' && text[0] != '_' && text[0] != '.') return value.asText();
  }
  return requireMatch(forceObjectId(value), patterns().productId, named("Bad product id"));
}

// The object-id pattern that follows forceObjectId always holds, so the
// group id's own message is never reached.
std::string forceGroupId(const Value& value) { return forceObjectId(value); }

std::string forceConfigId(const Value& value) {
  return lowerMatching(value, patterns().nonBlank, "Bad config id");
}
std::string forceProductPropertyId(const Value& value) {
  return lowerMatching(value, patterns().nonBlank, "Bad product property id");
}
std::string forceLicenseContractId(const Value& value) {
  return lowerMatching(value, patterns().licenseId, "Bad license contract id");
}
std::string forceSoftwareLicenseId(const Value& value) {
  return lowerMatching(value, patterns().licenseId, "Bad software license id");
}
std::string forceLicensePoolId(const Value& value) {
  return lowerMatching(value, patterns().licenseId, "Bad license pool id");
}
std::string forceUsername(const Value& value) { return lowerMatching(value, patterns().username, "Bad username"); }
std::string forcePackageCustomName(const Value& value) {
  return lowerMatching(value, patterns().packageCustomName, "Bad package custom name");
}
std::string forceArchitecture(const Value& value) {
  return lowerMatching(value, patterns().architecture, "Bad architecture");
}

std::string forceProductVersion(const Value& value) {
  if (value.isText() && onlyNameBytes(value.asText(), ".", 32, /*upper=*/true)) return value.asText();
  return requireMatch(forceString(value), patterns().productVersion, named("Bad product version"));
}

std::string forcePackageVersion(const Value& value) {
  if (value.isText() && onlyNameBytes(value.asText(), ".", 16, /*upper=*/true)) return value.asText();
  return requireMatch(forceString(value), patterns().packageVersion, named("Bad package version"));
}

std::string forceLanguageCode(const Value& value) {
  std::string s = forceStringLower(value);
  auto m = patterns().languageCode.match(s);
  if (!m) fail(quoted("Bad language code", s));
  std::string out = m->group(1);
  if (m->matched(2)) {
    std::string script = m->group(2);
    script[0] = static_cast<char>(script[0] - 'a' + 'A');
    out += "-" + script;
  }
  if (m->matched(3)) {
    std::string region = m->group(3);
    for (char& c : region) c = static_cast<char>(c - 'a' + 'A');
    out += "-" + region;
  }
  return out;
}

std::string forceProductType(const Value& value) {
  return lowerMapped(value,
                     {{"localboot", "LocalbootProduct"},
                      {"localbootproduct", "LocalbootProduct"},
                      {"netboot", "NetbootProduct"},
                      {"netbootproduct", "NetbootProduct"}},
                     "Unknown product type");
}

std::string forceProductPropertyType(const Value& value) {
  return lowerMapped(value,
                     {{"unicode", "UnicodeProductProperty"},
                      {"unicodeproductproperty", "UnicodeProductProperty"},
                      {"bool", "BoolProductProperty"},
                      {"boolproductproperty", "BoolProductProperty"}},
                     "Unknown product property type");
}

std::string forceGroupType(const Value& value) {
  return lowerMapped(value, {{"hostgroup", "HostGroup"}, {"productgroup", "ProductGroup"}}, "Unknown group type");
}

#define ZUVO_LIST_VARIANT(Name, Single) \
  List Name(const Value& value) { return eachOf(value, [](const Value& e) { return Single(e); }); }

ZUVO_LIST_VARIANT(forceObjectIdList, forceObjectId)
ZUVO_LIST_VARIANT(forceProductIdList, forceProductId)
ZUVO_LIST_VARIANT(forceGroupIdList, forceGroupId)
ZUVO_LIST_VARIANT(forceLicenseContractIdList, forceLicenseContractId)
ZUVO_LIST_VARIANT(forceSoftwareLicenseIdList, forceSoftwareLicenseId)
ZUVO_LIST_VARIANT(forceLicensePoolIdList, forceLicensePoolId)
ZUVO_LIST_VARIANT(forceProductVersionList, forceProductVersion)
ZUVO_LIST_VARIANT(forcePackageVersionList, forcePackageVersion)
ZUVO_LIST_VARIANT(forceLanguageCodeList, forceLanguageCode)
ZUVO_LIST_VARIANT(forceArchitectureList, forceArchitecture)
ZUVO_LIST_VARIANT(forceGroupTypeList, forceGroupType)
ZUVO_LIST_VARIANT(forceHostIdList, forceHostId)
ZUVO_LIST_VARIANT(forceActionRequestList, forceActionRequest)

#undef ZUVO_LIST_VARIANT

// ---- Host names ------------------------------------------------------------------------

namespace {
std::optional<std::string> fqdnOf(const std::string& s) {
  if (!patterns().fqdn.matches(s)) return std::nullopt;
  if (!s.empty() && s.back() == '.') return s.substr(0, s.size() - 1);
  return s;
}
}  // namespace

namespace {
// A name the fqdn pattern accepts for certain, checked without it: labels
// of ASCII lower-case letters, digits, "_" and inner "-" joined by ".", at
// least three of them (and an optional final "."), where the first label is
// 1 to 64 letters, digits and "-" not beginning with "-", every middle label
// has at most 63 bytes, and the last label 2 to 16 letters, digits and "_"
// (no "-"). Texts it does not take go to the pattern.
bool isPlainFqdn(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const std::size_t firstDot = s.find('.');
  const std::size_t lastDot = s.rfind('.');
  if (firstDot == std::string_view::npos || firstDot == lastDot) return false;
  const auto wordByte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  const std::string_view first = s.substr(0, firstDot);
  if (first.empty() || first.size() > 64 || first[0] == '-') return false;
  for (char c : first)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  for (std::size_t start = firstDot + 1; start <= lastDot;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!wordByte(c) && c != '-') return false;
    start = dot + 1;
  }
  const std::string_view last = s.substr(lastDot + 1);
  if (last.size() < 2 || last.size() > 16) return false;
  for (char c : last)
    if (!wordByte(c)) return false;
  return true;
}
}  // namespace

std::string forceFqdn(const Value& value) {
  if (value.isText() && isPlainFqdn(value.asText())) {
    std::string_view s = value.asText();
    if (s.back() == '.') s.remove_suffix(1);
    return std::string(s);
  }
  std::string s = forceStringLower(value);
  if (patterns().fqdn.matches(s)) {
    if (s.back() == '.') s.pop_back();
    return s;
  }
  fail(quoted("Bad fqdn", s));
}

std::string forceHostname(const Value& value) { return lowerMatching(value, patterns().hostname, "Bad hostname"); }
std::string forceDomain(const Value& value) { return lowerMatching(value, patterns().domain, "Bad domain"); }

// ---- IP addresses and networks ------------------------------------------------------

namespace {

struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return v6 ? 128 : 32; }
};

std::optional<IpAddress> parseIp(std::string_view text) {
  // The longest IPv6 spelling ("ffff:...:255.255.255.255") has 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool isV4Mapped(const IpAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[static_cast<std::size_t>(i)]) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Compressed text: dotted IPv4, or lower-case IPv6 hextets without leading
// zeros, the first longest run of two or more zero hextets written "::".
std::string formatIp(const IpAddress& a, int offset = 0) {
  char buf[8];
  std::string out;
  if (!a.v6 || offset) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(a.bytes[static_cast<std::size_t>(offset + i)]);
    }
    return out;
  }
  unsigned h[8];
  for (int i = 0; i < 8; ++i) h[i] = (a.bytes[static_cast<std::size_t>(2 * i)] << 8) | a.bytes[static_cast<std::size_t>(2 * i + 1)];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (h[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && h[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", h[i]);
    out += buf;
  }
  return out;
}

std::optional<std::string> ipAddressOf(std::string_view text) {
  auto a = parseIp(text);
  if (!a) return std::nullopt;
  return isV4Mapped(*a) ? formatIp(*a, 12) : formatIp(*a);
}

// Prefix length of a contiguous mask (leading ones), or -1.
int prefixOfMask(const IpAddress& mask) {
  int prefix = 0;
  bool zeros = false;
  for (int i = 0; i < mask.bits(); ++i) {
    bool bit = mask.bytes[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8));
    if (bit && zeros) return -1;
    if (bit) ++prefix;
    else zeros = true;
  }
  return prefix;
}

}  // namespace

std::string forceIPAddress(const Value& value) {
  if (!value.isText()) fail("Invalid ip address: '" + value.str() + "'");
  if (auto r = ipAddressOf(value.asText())) return *r;
  fail(quoteText(value.asText()) + " does not appear to be an IPv4 or IPv6 address");
}

std::string forceNetmask(const Value& value) { return lowerMatching(value, patterns().netmask, "Invalid netmask"); }

std::string forceNetworkAddress(const Value& value) {
  if (!value.isText()) fail("Invalid network address: '" + value.str() + "'");
  const std::string& text = value.asText();
  auto bad = [&]() -> std::string { fail(quoteText(text) + " does not appear to be an IPv4 or IPv6 network"); };
  std::size_t slash = text.find('/');
  std::string_view addrText = std::string_view(text).substr(0, slash);
  auto addr = parseIp(addrText);
  if (!addr) bad();
  int prefix = addr->bits();
  if (slash != std::string::npos) {
    std::string_view p = std::string_view(text).substr(slash + 1);
    bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      std::size_t first = p.find_first_not_of('0');
      std::string_view significant = first == std::string_view::npos ? "0" : p.substr(first);
      if (significant.size() > 3) bad();
      prefix = std::stoi(std::string(significant));
      if (prefix > addr->bits()) bad();
    } else {
      auto mask = addr->v6 ? std::nullopt : parseIp(p);
      if (!mask || mask->v6) bad();
      prefix = prefixOfMask(*mask);
      if (prefix < 0) {  // a host mask (leading zeros) serves as well
        for (int i = 0; i < 4; ++i) mask->bytes[static_cast<std::size_t>(i)] ^= 0xff;
        prefix = prefixOfMask(*mask);
        if (prefix < 0) bad();
      }
    }
  }
  for (int i = prefix; i < addr->bits(); ++i) {
    if (addr->bytes[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8)))
      fail(formatIp(*addr) + "/" + std::to_string(prefix) + " has host bits set");
  }
  return formatIp(*addr) + "/" + std::to_string(prefix);
}

std::string forceHostAddress(const Value& value) {
  std::string s = forceStringLower(value);
  if (auto r = ipAddressOf(s)) return *r;
  if (auto r = fqdnOf(s)) return *r;
  if (patterns().hostname.matches(s)) return s;
  fail(quoted("Invalid host address", s));
}

// ---- Hardware, URLs, mail, keys ------------------------------------------------------

namespace {
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The form the coercion gives, checked without a pattern: lower-case pairs
// of hexadecimal digits joined by ':' ("00:1a:2b:3c:4d:5e").
bool isCanonicalHardwareAddress(std::string_view s) {
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < 17; ++i)
    if (i % 3 == 2 ? s[i] != ':' : !isHexDigit(s[i])) return false;
  return true;
}

// "2024-01-02 03:04:05", the form forceZuvoTimestamp gives.
bool isCanonicalTimestamp(std::string_view s) {
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
  return true;
}
}  // namespace

std::string forceHardwareAddress(const Value& value) {
  if (value.isText() && isCanonicalHardwareAddress(value.asText())) return value.asText();
  std::string s = forceStringLower(value);
  if (s.empty()) return s;
  auto m = patterns().hardwareAddress.match(s);
  if (!m) fail("Invalid hardware address: " + s);
  std::string out = m->group(1);
  for (std::size_t i = 2; i <= 6; ++i) out += ":" + m->group(i);
  return out;
}

std::string forceHardwareVendorId(const Value& value) {
  return requireMatch(forceStringUpper(value), patterns().hardwareId,
                      [](const std::string& s) { return "Bad hardware vendor id '" + s + "'"; });
}

std::string forceHardwareDeviceId(const Value& value) {
  return requireMatch(forceStringUpper(value), patterns().hardwareId,
                      [](const std::string& s) { return "Bad hardware device id '" + s + "'"; });
}

std::string forceUrl(const Value& value) { return requireMatch(forceString(value), patterns().url, named("Bad url")); }

std::string forceEmailAddress(const Value& value) {
  return lowerMatching(value, patterns().email, "Bad email address");
}

std::string forceZuvoHostKey(const Value& value) {
  // The rejected text may be a mistyped key: it is not repeated.
  return requireMatch(forceStringLower(value), patterns().hostKey,
                      [](const std::string&) { return std::string("Bad ZUVO host key"); });
}

// ---- Product and client states --------------------------------------------------------

std::string forceZuvoTimestamp(const Value& value) {
  if (value.isText() && isCanonicalTimestamp(value.asText())) return value.asText();
  if (!value.truthy()) return "0000-00-00 00:00:00";
  char buf[64];
  if (value.isDateTime()) {
    const DateTime& d = value.asDateTime();
    const auto inRange = [](int v, int max) { return v >= 0 && v <= max; };
    if (inRange(d.year, 9999) && inRange(d.month, 99) && inRange(d.day, 99) && inRange(d.hour, 99) &&
        inRange(d.minute, 99) && inRange(d.second, 99)) {
      // Read for every date cell of a result: digits by position.
      std::string out = "0000-00-00 00:00:00";
      const auto put = [&](std::size_t at, int v, int digits) {
        for (int i = digits - 1; i >= 0; --i, v /= 10) out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      };
      put(0, d.year, 4);
      put(5, d.month, 2);
      put(8, d.day, 2);
      put(11, d.hour, 2);
      put(14, d.minute, 2);
      put(17, d.second, 2);
      return out;
    }
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    return buf;
  }
  std::string s = forceString(value);
  if (auto m = patterns().timestamp.match(s))
    return m->group(1) + "-" + m->group(2) + "-" + m->group(3) + " " + m->group(4) + ":" + m->group(5) + ":" +
           m->group(6);
  if (auto m = patterns().date.match(s)) return m->group(1) + "-" + m->group(2) + "-" + m->group(3) + " 00:00:00";
  fail("Bad ZUVO timestamp: " + s);
}

std::int64_t forceProductPriority(const Value& value) {
  std::int64_t v = forceInt(value);
  return v < -100 ? -100 : v > 100 ? 100 : v;
}

std::string forceProductTargetConfiguration(const Value& value) {
  return lowerOneOf(value, {"", "installed", "always", "forbidden", "undefined"}, "Bad product target configuration");
}

std::string forceInstallationStatus(const Value& value) {
  return lowerOneOf(value, {"", "installed", "not_installed", "unknown"}, "Bad installation status");
}

Value forceActionRequest(const Value& value) {
  if (value.isText()) {  // already one of the lower-case requests: itself
    const std::string_view text = value.asText();
    for (std::string_view a : {"", "setup", "uninstall", "update", "always", "once", "custom", "none"})
      if (text == a) return value;
  }
  std::string s = forceStringLower(value);
  if (s == "undefined") return Value();
  if (s.empty()) return Value(std::move(s));
  for (std::string_view a : {"setup", "uninstall", "update", "always", "once", "custom", "none"})
    if (s == a) return Value(std::move(s));
  fail(quoted("Bad action request", s));
}

Value forceActionResult(const Value& value) {
  if (value.isText()) {  // already one of the lower-case results: itself
    const std::string_view text = value.asText();
    for (std::string_view a : {"failed", "successful", "none"})
      if (text == a) return value;
  }
  std::string s = forceStringLower(value);
  if (s.empty()) return Value();
  for (std::string_view a : {"failed", "successful", "none"})
    if (s == a) return Value(std::move(s));
  fail(quoted("Bad action result", s));
}

Value forceRequirementType(const Value& value) {
  std::string s = forceStringLower(value);
  if (s.empty()) return Value();
  if (s == "before" || s == "after") return Value(std::move(s));
  fail(quoted("Bad requirement type", s));
}

std::int64_t forceAuditState(const Value& value) {
  std::int64_t v = forceInt(value);
  if (v != 0 && v != 1) fail("Bad audit state value: " + std::to_string(v));
  return v;
}

}  // namespace zuvo::common

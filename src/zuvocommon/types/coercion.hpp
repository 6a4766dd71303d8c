// Coercion of loose values into the canonical values of each kind.
//
// Every value that enters the system (command lines, configuration files,
// service answers, control files, object constructors) passes through one of
// these functions. Each takes a value of any kind and returns the canonical
// form of its kind, or throws zuvo::ValueError with the message of its kind
// ("Bad product id: '<value>'"). In messages, a value after conversion is the
// converted text; an argument as passed shows as Value::str().
//
// Coercion never logs and never changes global state. Patterns are compiled
// once on first use; every call does at most one text conversion, one case
// change and two pattern matches. All functions are thread-safe.
//
// A list variant (name ending in "List") applies forceList to its argument and
// then the single-value function to each element, failing on the first
// element that fails.
#pragma once

#include <cstdint>
#include <string>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

// ---- General kinds -------------------------------------------------------

/// A list, tuple or set: a new list of its elements; anything else (absent
/// included): a list holding that one value. Never fails.
List forceList(const Value& value);
List forceList(Value&& value);

/// Text unchanged; bytes decoded as UTF-8 (their display form when not valid
/// UTF-8); anything else its display form. Never fails.
std::string forceString(const Value& value);
std::string forceStringLower(const Value& value);
std::string forceStringUpper(const Value& value);
List forceStringList(const Value& value);
List forceUnicodeLowerList(const Value& value);
inline std::string forceUnicode(const Value& value) { return forceString(value); }
inline std::string forceUnicodeLower(const Value& value) { return forceStringLower(value); }
inline std::string forceUnicodeUpper(const Value& value) { return forceStringUpper(value); }
inline List forceUnicodeList(const Value& value) { return forceStringList(value); }
inline std::string forceFilename(const Value& value) { return forceString(value); }
inline std::string forceActionProgress(const Value& value) { return forceString(value); }

/// Absent: a new empty map; a map: that map. "Not a dict '<input>'".
Map forceDict(const Value& value);
Map forceDict(Value&& value);
List forceDictList(const Value& value);

/// Truth value with the words "true", "yes", "on", "1" / "false", "no", "off",
/// "0" for short texts (any case). Never fails.
bool forceBool(const Value& value);
List forceBoolList(const Value& value);

/// Integers (booleans count) unchanged, decimal text (surrounding white space
/// allowed), floats truncated toward zero. "Bad int value '<input>': <reason>".
std::int64_t forceInt(const Value& value);
List forceIntList(const Value& value);
/// forceInt, then the absolute value.
std::int64_t forceUnsignedInt(const Value& value);
/// Integers unchanged; otherwise the text read as octal digits ("755" -> 493).
/// "Bad oct value <input>: <reason>".
std::int64_t forceOct(const Value& value);
/// "Bad float value '<input>': <reason>".
double forceFloat(const Value& value);

/// Canonical lower-case hyphenated UUID text (8-4-4-4-12). Accepts "urn:",
/// "uuid:", surrounding braces and any hyphens around 32 hex digits.
std::string forceUUID(const Value& value);
std::string forceUUIDString(const Value& value);

/// Broken-down local time as a date-time value (microseconds zero): a
/// date-time is normalised through local time, a number of seconds since the
/// epoch is converted. "Not a time <input>".
Value forceTime(const Value& value);

/// The distinct elements of forceList(value) in order of first occurrence.
List forceUniqueList(const Value& value);

// ---- Identifiers and names -----------------------------------------------

std::string forceObjectId(const Value& value);
std::string forceProductId(const Value& value);
std::string forceGroupId(const Value& value);
std::string forceConfigId(const Value& value);
std::string forceProductPropertyId(const Value& value);
std::string forceLicenseContractId(const Value& value);
std::string forceSoftwareLicenseId(const Value& value);
std::string forceLicensePoolId(const Value& value);
std::string forceUsername(const Value& value);
inline std::string forceUserId(const Value& value) { return forceUsername(value); }
std::string forcePackageCustomName(const Value& value);
std::string forceProductVersion(const Value& value);
std::string forcePackageVersion(const Value& value);
/// "de_de" -> "de-DE", "zh-hant-tw" -> "zh-Hant-TW".
std::string forceLanguageCode(const Value& value);
std::string forceArchitecture(const Value& value);
/// "LocalbootProduct" or "NetbootProduct".
std::string forceProductType(const Value& value);
/// "UnicodeProductProperty" or "BoolProductProperty".
std::string forceProductPropertyType(const Value& value);
/// "HostGroup" or "ProductGroup".
std::string forceGroupType(const Value& value);

List forceObjectIdList(const Value& value);
List forceProductIdList(const Value& value);
List forceGroupIdList(const Value& value);
List forceLicenseContractIdList(const Value& value);
List forceSoftwareLicenseIdList(const Value& value);
List forceLicensePoolIdList(const Value& value);
List forceProductVersionList(const Value& value);
List forcePackageVersionList(const Value& value);
List forceLanguageCodeList(const Value& value);
List forceArchitectureList(const Value& value);
List forceGroupTypeList(const Value& value);

// ---- Hosts, addresses and keys -------------------------------------------

/// Lower-case fully qualified name of at least three labels; one trailing
/// "." removed.
std::string forceFqdn(const Value& value);
inline std::string forceHostId(const Value& value) { return forceFqdn(value); }
List forceHostIdList(const Value& value);
std::string forceHostname(const Value& value);
std::string forceDomain(const Value& value);
/// The result of the first of forceIPAddress, forceFqdn, forceHostname that
/// accepts the lower-cased text. "Invalid host address: '<value>'".
std::string forceHostAddress(const Value& value);
/// Compressed address text; an IPv4-mapped IPv6 address gives its IPv4 text.
std::string forceIPAddress(const Value& value);
inline std::string forceIpAddress(const Value& value) { return forceIPAddress(value); }
std::string forceNetmask(const Value& value);
/// "<compressed address>/<prefix length>"; host bits must be zero.
std::string forceNetworkAddress(const Value& value);
/// Six lower-case hex pairs joined by ":", or the empty text.
std::string forceHardwareAddress(const Value& value);
std::string forceHardwareVendorId(const Value& value);
std::string forceHardwareDeviceId(const Value& value);
std::string forceUrl(const Value& value);
std::string forceEmailAddress(const Value& value);
/// 32 lower-case hex digits. "Bad ZUVO host key" (the text is not repeated).
std::string forceZuvoHostKey(const Value& value);

// ---- Product and client states -------------------------------------------

/// "YYYY-MM-DD HH:MM:SS"; a false value gives "0000-00-00 00:00:00".
std::string forceZuvoTimestamp(const Value& value);
/// forceInt clamped to -100 ... 100.
std::int64_t forceProductPriority(const Value& value);
std::string forceProductTargetConfiguration(const Value& value);
std::string forceInstallationStatus(const Value& value);
/// Text, or absent for "undefined".
Value forceActionRequest(const Value& value);
List forceActionRequestList(const Value& value);
/// Text, or absent for the empty text.
Value forceActionResult(const Value& value);
/// "before", "after", or absent for the empty text.
Value forceRequirementType(const Value& value);
/// 0 or 1.
std::int64_t forceAuditState(const Value& value);

// ---- Case mapping shared with other modules -------------------------------

/// Full Unicode lower- and upper-case mapping of UTF-8 text (ASCII fast path;
/// ill-formed bytes are kept as they are).
std::string toLower(std::string text);
std::string toUpper(std::string text);

}  // namespace zuvo::common

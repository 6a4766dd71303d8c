/*
 * Runs the coercion functions over tables of inputs and expected outcomes. wrap gives functions
 * with different return types one signature, functions() maps them by name, and run looks a Case
 * up there, calls it and checks either the value or the exact ValueError text. A new function
 * therefore needs an entry in the map before a row can name it. Moved arguments, NaN, the
 * enumerations and the error texts don't fit the table and are checked directly.
 */
#include "zuvocommon/types/coercion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "support/scoped_system.hpp"
#include "zuvocommon/types/error_text.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/enums.hpp"

namespace zuvo::common {
namespace {

using Fn = std::function<Value(const Value&)>;

// Taking a function pointer with a const Value& parameter settles which overload &name means if a
// function also has one for rvalues, so the tables go through the const one. int64_t may be long,
// a type distinct from long long, hence the cast before the Value is built.
template <class R>
Fn wrap(R (*f)(const Value&)) {
  return [f](const Value& v) -> Value {
    if constexpr (std::is_same_v<R, std::int64_t>) return Value(static_cast<long long>(f(v)));
    else return Value(f(v));
  };
}

// Every coercion function under its name.
const std::map<std::string, Fn>& functions() {
  // F derives both the key and the function from one name, so they can't drift apart. The map is
  // built on the first call and then shared by the tests.
  static const std::map<std::string, Fn> table = {
#define F(name) {#name, wrap(&name)}
      F(forceList), F(forceString), F(forceUnicode), F(forceStringLower), F(forceUnicodeLower),
      F(forceStringUpper), F(forceUnicodeUpper), F(forceStringList), F(forceUnicodeList),
      F(forceUnicodeLowerList), F(forceFilename), F(forceActionProgress), F(forceDict), F(forceDictList),
      F(forceBool), F(forceBoolList), F(forceInt), F(forceIntList), F(forceUnsignedInt), F(forceOct),
      F(forceFloat), F(forceUUID), F(forceUUIDString), F(forceTime), F(forceUniqueList), F(forceObjectId),
      F(forceProductId), F(forceGroupId), F(forceConfigId), F(forceProductPropertyId), F(forceLicenseContractId),
      F(forceSoftwareLicenseId), F(forceLicensePoolId), F(forceUsername), F(forceUserId),
      F(forcePackageCustomName), F(forceProductVersion), F(forcePackageVersion), F(forceLanguageCode),
      F(forceArchitecture), F(forceProductType), F(forceProductPropertyType), F(forceGroupType),
      F(forceObjectIdList), F(forceProductIdList), F(forceGroupIdList), F(forceLicenseContractIdList),
      F(forceSoftwareLicenseIdList), F(forceLicensePoolIdList), F(forceProductVersionList),
      F(forcePackageVersionList), F(forceLanguageCodeList), F(forceArchitectureList), F(forceGroupTypeList),
      F(forceFqdn), F(forceHostId), F(forceHostIdList), F(forceHostname), F(forceDomain), F(forceHostAddress),
      F(forceIPAddress), F(forceIpAddress), F(forceNetmask), F(forceNetworkAddress), F(forceHardwareAddress),
      F(forceHardwareVendorId), F(forceHardwareDeviceId), F(forceUrl), F(forceEmailAddress),
      F(forceZuvoHostKey), F(forceZuvoTimestamp), F(forceProductPriority), F(forceProductTargetConfiguration),
      F(forceInstallationStatus), F(forceActionRequest), F(forceActionRequestList), F(forceActionResult),
      F(forceRequirementType), F(forceAuditState),
#undef F
  };
  return table;
}

// A row with three parts expects a value; one with four leaves expected as {} and gives the
// message.
struct Case {
  const char* fn;
  Value input;
  Value expected;         // ignored when error is set
  std::optional<std::string> error = std::nullopt;  // exact ValueError message
};

Value L(std::initializer_list<Value> items) { return Value::list(items); }
const Value kNone;

void run(const Case& c) {
  SCOPED_TRACE(std::string(c.fn) + "(" + c.input.repr() + ")");
  const auto& table = functions();
  auto it = table.find(c.fn);
  // A fatal check leaves only run, so the rows after a failing one are still tried.
  ASSERT_NE(it, table.end()) << "unknown function " << c.fn;
  if (c.error) {
    try {
      // Only ValueError is caught. Another exception type leaves run and ends the test, with the
      // later rows untried.
      Value got = it->second(c.input);
      ADD_FAILURE() << "expected failure \"" << *c.error << "\", got " << got.repr();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), *c.error);
    }
  } else {
    Value got;
    ASSERT_NO_THROW(got = it->second(c.input));
    // Kind is checked apart from equality because equal values can differ in kind: forceUniqueList
    // takes 1, 1.0 and true for duplicates.
    EXPECT_EQ(got.kind(), c.expected.kind()) << got.repr();
    EXPECT_EQ(got, c.expected) << got.repr();
  }
}

// None and maps become the one element of a list, while a tuple turns into a list of its items.
// forceString writes numbers, lists and booleans the Python way and decodes bytes as UTF-8 if it
// can: C3 A9 becomes one letter, while FF alone gives the text b'\xff'. forceBool ignores case in
// its words for false but doesn't trim, so 'false ' with a blank is true. The text 0.0 is true
// though the number 0.0 is false, and [0] is true because only an empty list is false.
TEST(Coercion, GeneralKinds) {
  // Numbers lose their fraction toward zero, 3.9 to 3 and -3.9 to -3, but the text 3.9 is refused.
  // Text may have outer blanks and underscores, and 9223372036854775807 is the largest value that
  // fits; one more is an error, not a wrap. forceOct reads text as base 8, 755 being 7 * 64 + 5 *
  // 8 + 5 = 493, and hands a number through as it is. Floats overflow to infinity, as with 1e999,
  // instead of failing. forceUniqueList keeps the first of equal items and the order.
  const Case cases[] = {
      {"forceList", Value::map({{"a", 1}}), L({Value::map({{"a", 1}})})},
      {"forceList", kNone, L({kNone})},
      {"forceList", Value::tuple({1, "x"}), L({1, "x"})},
      {"forceList", "ab", L({"ab"})},
      {"forceString", 5, "5"},
      {"forceString", true, "True"},
      {"forceString", kNone, "None"},
      {"forceString", L({1, 2}), "[1, 2]"},
      {"forceString", L({"a", 1.0}), "['a', 1.0]"},
      {"forceString", 1e16, "1e+16"},
      {"forceString", " keep  ", " keep  "},
      {"forceString", Bytes{"caf\xc3\xa9"}, "caf\xc3\xa9"},
      {"forceString", Bytes{"\xff"}, "b'\\xff'"},
      {"forceStringList", kNone, L({"None"})},
      {"forceUnicodeList", L({1, kNone}), L({"1", "None"})},
      {"forceStringLower", "\xc4\xb0STANBUL", "i\xcc\x87stanbul"},  // full mapping: dotted capital I
      {"forceStringUpper", "Stra\xc3\x9f" "e", "STRASSE"},
      {"forceUnicodeLowerList", L({"AB", 1}), L({"ab", "1"})},
      {"forceDict", kNone, Value(Map())},
      {"forceDict", Value::map({{"k", 1}}), Value::map({{"k", 1}})},
      {"forceDict", L({1}), {}, "Not a dict '[1]'"},
      {"forceDict", "x", {}, "Not a dict 'x'"},
      {"forceDictList", kNone, L({Value(Map())})},
      {"forceDictList", L({kNone, 3}), {}, "Not a dict '3'"},
      {"forceBool", "YES", true},
      {"forceBool", "Off", false},
      {"forceBool", "false ", true},
      {"forceBool", "None", true},
      {"forceBool", 0, false},
      {"forceBool", 0.0, false},
      {"forceBool", "0", false},
      {"forceBool", "0.0", true},
      {"forceBool", "", false},
      {"forceBool", kNone, false},
      {"forceBool", L({}), false},
      {"forceBool", L({0}), true},
      {"forceBoolList", L({"on", "no", 2}), L({true, false, true})},
      {"forceInt", 3.9, 3},
      {"forceInt", -3.9, -3},
      {"forceInt", " 42 ", 42},
      {"forceInt", "-17", -17},
      {"forceInt", "1_000", 1000},
      {"forceInt", true, 1},
      {"forceInt", "9223372036854775807", 9223372036854775807LL},
      {"forceInt", "3.9", {}, "Bad int value '3.9': invalid literal for int() with base 10: '3.9'"},
      {"forceInt", "", {}, "Bad int value '': invalid literal for int() with base 10: ''"},
      {"forceInt", "9223372036854775808", {}, "Bad int value '9223372036854775808': int too large to convert"},
      {"forceInt", kNone, {},
       "Bad int value 'None': int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"forceInt", std::nan(""), {}, "Bad int value 'nan': cannot convert float NaN to integer"},
      {"forceIntList", L({"1", 2.5}), L({1, 2})},
      {"forceUnsignedInt", -5, 5},
      {"forceUnsignedInt", "-7", 7},
      {"forceOct", "755", 493},
      {"forceOct", 493, 493},
      {"forceOct", "789", {}, "Bad oct value 789: 8 is too big"},
      {"forceOct", "", {}, "Bad oct value : empty text"},
      {"forceOct", "7a", {}, "Bad oct value 7a: invalid octal digit 'a'"},
      {"forceFloat", 2, 2.0},
      {"forceFloat", " 1.5e3 ", 1500.0},
      {"forceFloat", "-inf", -std::numeric_limits<double>::infinity()},
      {"forceFloat", "1e999", std::numeric_limits<double>::infinity()},
      {"forceFloat", ".5", 0.5},
      {"forceFloat", "abc", {}, "Bad float value 'abc': could not convert string to float: 'abc'"},
      {"forceFloat", "0x10", {}, "Bad float value '0x10': could not convert string to float: '0x10'"},
      {"forceFloat", L({}), {}, "Bad float value '[]': float() argument must be a string or a real number, not 'list'"},
      {"forceUniqueList", L({"b", "a", "b", "c"}), L({"b", "a", "c"})},
      {"forceUniqueList", L({1, 1.0, true, "1", kNone, kNone}), L({1, "1", kNone})},
      {"forceUniqueList", "x", L({"x"})},
  };
  for (const auto& c : cases) run(c);
}

TEST(Coercion, RvalueOverloadsMoveTheContainer) {
  Value list = L({"a", "b"});
  EXPECT_EQ(forceList(std::move(list)).size(), 2u);
  // A temporary that is no list still has to be wrapped into one, just as an empty Value has to
  // give an empty map below.
  EXPECT_EQ(forceList("x").size(), 1u);
  EXPECT_EQ(forceDict(Value::map({{"k", 1}})).size(), 1u);
  EXPECT_TRUE(forceDict(Value()).empty());
}

TEST(Coercion, FloatNanAndUuid) {
  // NaN is unequal to itself, so a table row could never match it.
  EXPECT_TRUE(std::isnan(forceFloat("nan")));
  // Braces and the lowercase prefix urn:uuid: are dropped, hyphens may be missing, and the result
  // is lowercase with hyphens. What is left must be 32 hexadecimal digits: 1234 is too short, and
  // g fails at the right length. Uppercase is fine for the digits but not for the prefix, as the
  // first row shows.
  const Case cases[] = {
      {"forceUUID", "{URN:UUID:12345678-1234-5678-1234-567812345678}", {}, "badly formed hexadecimal UUID string"},
      {"forceUUID", "urn:uuid:12345678-1234-5678-1234-567812345678", "12345678-1234-5678-1234-567812345678"},
      {"forceUUID", "{12345678123456781234567812345678}", "12345678-1234-5678-1234-567812345678"},
      {"forceUUIDString", "ABCDEF00-0000-0000-0000-0000000000FF", "abcdef00-0000-0000-0000-0000000000ff"},
      {"forceUUID", "1234", {}, "badly formed hexadecimal UUID string"},
      {"forceUUID", "g2345678123456781234567812345678", {}, "badly formed hexadecimal UUID string"},
      {"forceUUID", 5, {}, "badly formed hexadecimal UUID string"},
  };
  for (const auto& c : cases) run(c);
}

TEST(Coercion, TimeIsBrokenDownLocalTime) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may make the pointer from getenv stale.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new zone; the expected values below hold for UTC.
  tzset();
  // 86400 + 3661 seconds is one day, one hour, one minute and one second, hence January 2 at
  // 01:01:01. Fractions are cut, not rounded: 1.9 gives second 1, and 600000 microseconds vanish.
  // Text isn't parsed, even in date form, and infinity has no time.
  const Case cases[] = {
      {"forceTime", 86400 + 3661, DateTime{1970, 1, 2, 1, 1, 1, 0}},
      {"forceTime", 1.9, DateTime{1970, 1, 1, 0, 0, 1, 0}},
      {"forceTime", DateTime{2024, 1, 2, 3, 4, 5, 600000}, DateTime{2024, 1, 2, 3, 4, 5, 0}},
      {"forceTime", "2024-01-02", {}, "Not a time 2024-01-02"},
      {"forceTime", kNone, {}, "Not a time None"},
      {"forceTime", std::numeric_limits<double>::infinity(), {}, "Not a time inf"},
  };
  for (const auto& c : cases) run(c);
  // oldTz serves only to tell unset from empty, which are different settings for the C library.
  // Without the reset, later tests in the same process would run in UTC.
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Object ids are trimmed and lowercased, and may hold blanks inside. Product ids go through the
// object id check first and then a narrower one, so the message tells which stage refused: -abc is
// a bad object id, while "my product" passes that stage and is a bad product id. Config ids aren't
// trimmed, so abc with a newline fails there but is cut to abc as a product id.
TEST(Coercion, IdentifiersAndNames) {
  const std::string allowed129(129, 'a');
  // Lengths are tested on both sides of the limit: 128 for product ids, 32 for product versions,
  // 16 for package versions. Versions keep their case. Language codes are rebuilt part by part,
  // language lower, script capitalized, region upper, so zh-hant-tw becomes zh-Hant-TW; the
  // message shows the lowered text with hyphens. Product types match in short or full form without
  // regard to case, LocalBoot and NETBOOTPRODUCT alike, and yield one fixed spelling.
  const Case cases[] = {
      {"forceObjectId", " Some Id ", "some id"},
      {"forceObjectId", "-abc", {}, "Bad object id: '-abc'"},
      {"forceProductId", " My.Product ", "my.product"},
      {"forceProductId", allowed129, {}, ("Bad product id: '" + allowed129 + "'")},
      {"forceProductId", "my product", {}, "Bad product id: 'my product'"},
      {"forceProductId", "-abc", {}, "Bad object id: '-abc'"},
      // Ids as stored come back unchanged; near misses still fail.
      {"forceProductId", "product_1-a.b", "product_1-a.b"},
      {"forceProductId", std::string(128, 'a'), std::string(128, 'a')},
      {"forceProductId", "_abc", {}, "Bad object id: '_abc'"},
      {"forceProductId", "abc\n", "abc"},
      {"forceProductId", "", {}, "Bad object id: ''"},
      {"forceGroupId", "Group 1", "group 1"},
      {"forceGroupId", "_x", {}, "Bad object id: '_x'"},
      {"forceConfigId", "Some.Config", "some.config"},
      {"forceConfigId", "a b", {}, "Bad config id: 'a b'"},
      {"forceConfigId", "abc\n", {}, "Bad config id: 'abc\n'"},
      {"forceProductPropertyId", "", {}, "Bad product property id: ''"},
      {"forceLicenseContractId", "C:1 2", "c:1 2"},
      {"forceSoftwareLicenseId", ":x", {}, "Bad software license id: ':x'"},
      {"forceLicensePoolId", "Pool_1", "pool_1"},
      {"forceUsername", "DOM\\User@x.y", "dom\\user@x.y"},
      {"forceUserId", std::string(65, 'u'), {}, ("Bad username: '" + std::string(65, 'u') + "'")},
      {"forcePackageCustomName", "Custom1", "custom1"},
      {"forcePackageCustomName", "cus-tom", {}, "Bad package custom name: 'cus-tom'"},
      {"forceProductVersion", "1.0A", "1.0A"},
      {"forceProductVersion", "1.0-1", {}, "Bad product version: '1.0-1'"},
      {"forceProductVersion", std::string(32, 'Z'), std::string(32, 'Z')},
      {"forcePackageVersion", std::string(16, '1'), std::string(16, '1')},
      {"forcePackageVersion", std::string(17, '1'), {}, ("Bad package version: '" + std::string(17, '1') + "'")},
      {"forceProductVersion", std::string(33, '1'), {}, ("Bad product version: '" + std::string(33, '1') + "'")},
      {"forcePackageVersion", 3, "3"},
      {"forcePackageVersion", std::string(17, '1'), {}, ("Bad package version: '" + std::string(17, '1') + "'")},
      {"forcePackageVersionList", L({1, "2"}), L({"1", "2"})},
      {"forceLanguageCode", "de_de", "de-DE"},
      {"forceLanguageCode", "zh-hant-tw", "zh-Hant-TW"},
      {"forceLanguageCode", "EN", "en"},
      {"forceLanguageCode", "en-US-x", {}, "Bad language code: 'en-us-x'"},
      {"forceLanguageCodeList", L({"DE", "fr_fr"}), L({"de", "fr-FR"})},
      {"forceArchitecture", "X64", "x64"},
      {"forceArchitecture", "ia64", {}, "Bad architecture: 'ia64'"},
      {"forceProductType", "LocalBoot", "LocalbootProduct"},
      {"forceProductType", "netbootproduct", "NetbootProduct"},
      {"forceProductType", "Other", {}, "Unknown product type: 'Other'"},
      {"forceProductType", "LocalbootProduct", "LocalbootProduct"},
      {"forceProductType", "NETBOOTPRODUCT", "NetbootProduct"},
      {"forceProductPropertyType", "BOOL", "BoolProductProperty"},
      {"forceProductPropertyType", "unicodeProductProperty", "UnicodeProductProperty"},
      {"forceProductPropertyType", 1, {}, "Unknown product property type: '1'"},
      {"forceGroupType", "HostGroup", "HostGroup"},
      {"forceGroupTypeList", L({"productgroup"}), L({"ProductGroup"})},
      {"forceGroupType", "group", {}, "Unknown group type: 'group'"},
      {"forceProductIdList", L({"A", " b "}), L({"a", "b"})},
      {"forceProductIdList", L({"a", "b c"}), {}, "Bad product id: 'b c'"},
  };
  // A list fails as a whole on a bad element, and the message names just that element.
  for (const auto& c : cases) run(c);
}

// A host id is lowercased, loses a closing dot and needs at least three labels. The first label
// holds up to 64 characters and no underscore, though a later one may have it. The last label ends
// at 16 characters and takes no hyphen; one letter is too few, which is why a.b.c fails. The label
// before it has a lower limit than a middle one: 64 times b passes before .c.test but not before
// .test. forceDomain keeps the closing dot, while forceHostAddress drops it from a name.
TEST(Coercion, HostsAndAddresses) {
  const Case cases[] = {
      {"forceHostId", "Client.Domain.Test.", "client.domain.test"},
      {"forceHostId", "client.test", {}, "Bad fqdn: 'client.test'"},
      {"forceHostId", "client_1.domain.test", {}, "Bad fqdn: 'client_1.domain.test'"},
      {"forceHostId", "client.my_site.test", "client.my_site.test"},
      {"forceFqdn", "a-b.c-d.e.test", "a-b.c-d.e.test"},
      // Names of the plain shape, and near misses that the pattern decides.
      {"forceHostId", "client00001.example.org", "client00001.example.org"},
      {"forceHostId", "client00001.example.org.", "client00001.example.org"},
      {"forceHostId", "a.b--c.test", "a.b--c.test"},
      {"forceHostId", "a.b.c", {}, "Bad fqdn: 'a.b.c'"},
      {"forceHostId", "-a.b.test", {}, "Bad fqdn: '-a.b.test'"},
      {"forceHostId", "a.-b.test", {}, "Bad fqdn: 'a.-b.test'"},
      {"forceHostId", "a.b-.test", {}, "Bad fqdn: 'a.b-.test'"},
      {"forceHostId", "a.b.te-st", {}, "Bad fqdn: 'a.b.te-st'"},
      {"forceHostId", "a..b.test", {}, "Bad fqdn: 'a..b.test'"},
      {"forceHostId", std::string(64, 'a') + ".b.test", std::string(64, 'a') + ".b.test"},
      {"forceHostId", std::string(65, 'a') + ".b.test", {}, "Bad fqdn: '" + std::string(65, 'a') + ".b.test'"},
      {"forceHostId", "a." + std::string(64, 'b') + ".c.test", "a." + std::string(64, 'b') + ".c.test"},
      {"forceHostId", "a." + std::string(64, 'b') + ".test", {}, "Bad fqdn: 'a." + std::string(64, 'b') + ".test'"},
      {"forceHostId", "a.b." + std::string(16, 't'), "a.b." + std::string(16, 't')},
      {"forceHostId", "a.b." + std::string(17, 't'), {}, "Bad fqdn: 'a.b." + std::string(17, 't') + "'"},
      {"forceHostIdList", L({"A.B.Test"}), L({"a.b.test"})},
      {"forceHostname", "Client-1", "client-1"},
      {"forceHostname", "client.x", {}, "Bad hostname: 'client.x'"},
      {"forceDomain", "Domain.Test.", "domain.test."},
      {"forceDomain", "test", {}, "Bad domain: 'test'"},
      {"forceHostAddress", "FE80::1", "fe80::1"},
      {"forceHostAddress", "Host.Domain.Test.", "host.domain.test"},
      {"forceHostAddress", "Host", "host"},
      {"forceHostAddress", "host name", {}, "Invalid host address: 'host name'"},
      {"forceIPAddress", "::ffff:10.0.0.1", "10.0.0.1"},
      {"forceIPAddress", "FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"forceIPAddress", "2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"forceIPAddress", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"forceIPAddress", "::", "::"},
      {"forceIPAddress", "::1.2.3.4", "::102:304"},
      {"forceIpAddress", "192.168.1.1", "192.168.1.1"},
      {"forceIPAddress", 17, {}, "Invalid ip address: '17'"},
      {"forceIPAddress", "010.0.0.1", {}, "'010.0.0.1' does not appear to be an IPv4 or IPv6 address"},
      {"forceIPAddress", "256.0.0.1", {}, "'256.0.0.1' does not appear to be an IPv4 or IPv6 address"},
      {"forceNetmask", "255.255.255.0", "255.255.255.0"},
      {"forceNetmask", "255.255.256.0", {}, "Invalid netmask: '255.255.256.0'"},
      {"forceNetworkAddress", "10.0.0.0/255.255.255.0", "10.0.0.0/24"},
      {"forceNetworkAddress", "10.0.0.0/0.0.0.255", "10.0.0.0/24"},
      {"forceNetworkAddress", "10.0.0.1", "10.0.0.1/32"},
      {"forceNetworkAddress", "FE80::/10", "fe80::/10"},
      {"forceNetworkAddress", "::1", "::1/128"},
      {"forceNetworkAddress", "10.0.0.1/24", {}, "10.0.0.1/24 has host bits set"},
      {"forceNetworkAddress", "10.0.0.0/33", {}, "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
      {"forceNetworkAddress", "10.0.0.0/255.0.255.0", {},
       "'10.0.0.0/255.0.255.0' does not appear to be an IPv4 or IPv6 network"},
      {"forceNetworkAddress", "10.0.0.0/8/8", {}, "'10.0.0.0/8/8' does not appear to be an IPv4 or IPv6 network"},
      {"forceNetworkAddress", kNone, {}, "Invalid network address: 'None'"},
      {"forceHardwareAddress", "00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
      {"forceHardwareAddress", "001a2b3c4d5e", "00:1a:2b:3c:4d:5e"},
      {"forceHardwareAddress", "", ""},
      {"forceHardwareAddress", "00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"forceHardwareAddress", "00:1a:2b:3c:4d:5g", {}, "Invalid hardware address: 00:1a:2b:3c:4d:5g"},
      {"forceHardwareAddress", "00:1a:2b:3c:4d-5e", "00:1a:2b:3c:4d:5e"},
      {"forceHardwareAddress", "00:1a:2b:3c:4d", {}, "Invalid hardware address: 00:1a:2b:3c:4d"},
      {"forceHardwareAddress", kNone, {}, "Invalid hardware address: none"},
      {"forceHardwareVendorId", "8086", "8086"},
      {"forceHardwareVendorId", "abcd", "ABCD"},
      {"forceHardwareVendorId", "80861", {}, "Bad hardware vendor id '80861'"},
      {"forceHardwareDeviceId", "xyz1", {}, "Bad hardware device id 'XYZ1'"},
      {"forceUrl", "file:///var/lib/zuvo/repository", "file:///var/lib/zuvo/repository"},
      {"forceUrl", "FILE:///var/lib/zuvo/repository", {}, "Bad url: 'FILE:///var/lib/zuvo/repository'"},
      {"forceUrl", "http://-host", {}, "Bad url: 'http://-host'"},
      {"forceUrl", "smb://a b", "smb://a b"},
      {"forceEmailAddress", "First.Last+tag@", "first.last+tag@"},
      {"forceEmailAddress", "a_b-c@mail.example.org trailing", "a_b-c@mail.example.org trailing"},
      {"forceEmailAddress", "@example.org", {}, "Bad email address: '@example.org'"},
      {"forceZuvoHostKey", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
      {"forceZuvoHostKey", "0123456789abcdef0123456789abcde", {}, "Bad ZUVO host key"},
  };
  for (const auto& c : cases) run(c);
}

// Fourteen digits get their separators, fractions are dropped and a date alone means midnight.
// Only the shape is checked, not the calendar, so month 13 passes. None, 0 and an empty text give
// the all-zero timestamp. Years above 9999 print in full, as 12024 does, and a closing blank is
// refused because the text is not trimmed.
TEST(Coercion, StatesAndTimestamps) {
  // Priorities are clamped to -100 to 100, so 250 gives 100. Missing states differ by function:
  // for forceActionRequest None becomes the text none, undefined becomes None and an empty text
  // stays; forceActionResult and forceRequirementType turn an empty text into None, while
  // forceInstallationStatus keeps it. A list keeps an undefined request as a None element, so its
  // length doesn't change.
  const Case cases[] = {
      {"forceZuvoTimestamp", "20240102030405", "2024-01-02 03:04:05"},
      {"forceZuvoTimestamp", "2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      {"forceZuvoTimestamp", "2024-01-02 03:04:0x", {}, "Bad ZUVO timestamp: 2024-01-02 03:04:0x"},
      {"forceZuvoTimestamp", "2024-01-02T03:04:05", {}, "Bad ZUVO timestamp: 2024-01-02T03:04:05"},
      {"forceZuvoTimestamp", "2024-01-02 03:04:05.123", "2024-01-02 03:04:05"},
      {"forceZuvoTimestamp", "2024-01-02", "2024-01-02 00:00:00"},
      {"forceZuvoTimestamp", "2024-13-02", "2024-13-02 00:00:00"},
      {"forceZuvoTimestamp", 0, "0000-00-00 00:00:00"},
      {"forceZuvoTimestamp", "", "0000-00-00 00:00:00"},
      {"forceZuvoTimestamp", kNone, "0000-00-00 00:00:00"},
      {"forceZuvoTimestamp", DateTime{2024, 1, 2, 3, 4, 5, 999}, "2024-01-02 03:04:05"},
      {"forceZuvoTimestamp", DateTime{12024, 11, 30, 23, 59, 7, 0}, "12024-11-30 23:59:07"},
      {"forceZuvoTimestamp", Date{2024, 1, 2}, "2024-01-02 00:00:00"},
      {"forceZuvoTimestamp", "2024-01-02 03:04:05 ", {}, "Bad ZUVO timestamp: 2024-01-02 03:04:05 "},
      {"forceProductPriority", 250, 100},
      {"forceProductPriority", "-300", -100},
      {"forceProductPriority", "42", 42},
      {"forceProductTargetConfiguration", "Always", "always"},
      {"forceProductTargetConfiguration", "never", {}, "Bad product target configuration: 'never'"},
      {"forceInstallationStatus", "", ""},
      {"forceInstallationStatus", "Not_Installed", "not_installed"},
      {"forceInstallationStatus", "gone", {}, "Bad installation status: 'gone'"},
      {"forceActionRequest", kNone, "none"},
      {"forceActionRequest", "Undefined", kNone},
      {"forceActionRequest", "", ""},
      {"forceActionRequest", "SETUP", "setup"},
      {"forceActionRequest", "reboot", {}, "Bad action request: 'reboot'"},
      {"forceActionRequestList", L({"once", "undefined"}), L({"once", kNone})},
      {"forceActionResult", "", kNone},
      {"forceActionResult", "Successful", "successful"},
      {"forceActionResult", "ok", {}, "Bad action result: 'ok'"},
      {"forceRequirementType", "", kNone},
      {"forceRequirementType", "Before", "before"},
      {"forceRequirementType", "during", {}, "Bad requirement type: 'during'"},
      {"forceAuditState", "1", 1},
      {"forceAuditState", 2, {}, "Bad audit state value: 2"},
  };
  for (const auto& c : cases) run(c);
}

// Lookup changes the case of the text first: systems and architectures are lowercased, firmware
// types uppercased, which the messages show with 'solaris' and 'COREBOOT'. A number is looked up
// by its text, so 7 is reported as '7'.
TEST(Enumerations, LookupAndValues) {
  EXPECT_EQ(OperatingSystem(Value("Windows")), OperatingSystem::WINDOWS);
  EXPECT_EQ(OperatingSystem(Value("zuvo-local-image")).value(), "zuvo-local-image");
  // AMD64 and x86_64 are other names for X64, whose inf_value is amd64 again.
  EXPECT_EQ(Architecture(Value("AMD64")), Architecture::X64);
  EXPECT_EQ(Architecture(Value("x86_64")), Architecture::X64);
  EXPECT_EQ(Architecture(Value("x86_64")).inf_value(), "amd64");
  EXPECT_EQ(Architecture(Value("ARM64")).inf_value(), "arm64");
  EXPECT_EQ(FirmwareType(Value("uefi")), FirmwareType::UEFI);
  EXPECT_TRUE(FirmwareType(FirmwareType::BIOS) == "BIOS");
  // The lookups sit in lambdas so that they throw inside the try below, not while the table is
  // being built.
  struct Bad {
    std::function<void()> lookup;
    const char* message;
  } bad[] = {
      {[] { OperatingSystem{Value("Solaris")}; }, "'solaris' is not a valid OperatingSystem"},
      {[] { Architecture{Value("SPARC")}; }, "'sparc' is not a valid Architecture"},
      {[] { FirmwareType{Value("coreboot")}; }, "'COREBOOT' is not a valid FirmwareType"},
      {[] { OperatingSystem{Value(7)}; }, "'7' is not a valid OperatingSystem"},
  };
  for (const auto& b : bad) {
    try {
      b.lookup();
      ADD_FAILURE() << "no failure for " << b.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

}  // namespace
}  // namespace zuvo::common

// Under the Windows name an OSError, or the FileNotFoundError here, gets its number in front of
// the message, so 5 gives "[Error 5] Access is denied." The other exceptions keep their plain
// text. For Linux the expected text is taken from text() itself rather than spelled out.
TEST(Coercion, ForceStringOfAnError) {
  struct Case {
    std::string_view system;
    // Throwing for real and catching as std::exception hands over just a base reference, so the
    // function must find out the actual type.
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {"windows", [] { throw zuvo::OSError("Access is denied.", 5); }, "[Error 5] Access is denied."},
      {"windows", [] { throw zuvo::FileNotFoundError("The system cannot find the file specified.", 2); },
       "[Error 2] The system cannot find the file specified."},
      {"linux", [] { throw zuvo::OSError("Permission denied", 13); }, zuvo::OSError("Permission denied", 13).text()},
      {"windows", [] { throw zuvo::ValueError("bad"); }, "bad"},
      {"windows", [] { throw std::runtime_error("plain"); }, "plain"},
  };
  for (const auto& c : cases) {
    // Has to exist before forceErrorString runs, as the text depends on the platform name; it
    // lives for one turn of the loop.
    zuvo::test::ScopedSystem system(c.system);
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(zuvo::common::forceErrorString(e), c.text) << c.system;
    }
  }
}

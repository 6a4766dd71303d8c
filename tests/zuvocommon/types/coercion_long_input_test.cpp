// Long and hostile input: megabyte texts and deep nesting end in a result or
// a ValueError, never in a crash or a stall.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Appends whole units until total is reached, so the result can run over by up to one unit less a
// byte: "config." gives 149797 * 7 = 1048579 bytes. The reserve covers that excess.
std::string repeat(std::string_view unit, std::size_t total) {
  std::string s;
  s.reserve(total + unit.size());
  while (s.size() < total) s += unit;
  return s;
}

// accepted means the result has as many bytes as the input; otherwise a ValueError is due.
struct LongCase {
  const char* name;
  std::function<std::string(const Value&)> fn;
  std::string input;
  bool accepted;
};

TEST(CoercionLongInput, MegabyteTexts) {
  const std::string url = "http://" + repeat("a/", kMiB);
  const std::string configId = repeat("config.", kMiB);
  const std::string letters = repeat("a", kMiB);
  // Several faulty inputs are well-formed up to the last byte, so a matcher has gone through a
  // megabyte before it can refuse; deep recursion or backtracking would show there. The accepted
  // ones are ASCII without outer blanks, so lowercasing or trimming leaves their length alone.
  const LongCase cases[] = {
      {"forceString", forceString, letters, true},
      {"forceUrl valid", forceUrl, url, true},
      {"forceUrl valid start, blank later", forceUrl, url + " tail", true},
      {"forceUrl invalid", forceUrl, "HTTP://" + letters, false},
      {"forceConfigId valid", forceConfigId, configId, true},
      {"forceConfigId blank at end", forceConfigId, configId + " ", false},
      {"forceObjectId", forceObjectId, letters, true},
      {"forceProductId too long", forceProductId, letters, false},
      {"forceLicensePoolId invalid end", forceLicensePoolId, letters + "!", false},
      {"forceUsername", forceUsername, letters, false},
      {"forceProductVersion", forceProductVersion, letters, false},
      {"forceLanguageCode", forceLanguageCode, letters, false},
      {"forceHostId labels", forceHostId, repeat("a.", kMiB) + "!", false},
      {"forceHostId dashes", forceHostId, "a." + repeat("a-", kMiB) + "!", false},
      {"forceDomain", forceDomain, repeat("a-a.", kMiB) + "-", false},
      {"forceHostAddress", forceHostAddress, repeat("a.", kMiB) + "!", false},
      {"forceHostname", forceHostname, letters + ".", false},
      {"forceIPAddress", forceIPAddress, repeat("1.", kMiB), false},
      {"forceNetworkAddress", forceNetworkAddress, "10.0.0.0/" + repeat("1", kMiB), false},
      {"forceNetmask", forceNetmask, repeat("255.", kMiB), false},
      {"forceHardwareAddress", forceHardwareAddress, repeat("00:", kMiB), false},
      {"forceEmailAddress runs", forceEmailAddress, repeat("a_", kMiB), false},
      {"forceEmailAddress domain", forceEmailAddress, "a@" + repeat("b-c.", kMiB), true},
      {"forceEmailAddress long local part", forceEmailAddress, repeat("a_b.", kMiB) + "a@", true},
      {"forceZuvoHostKey", forceZuvoHostKey, repeat("0", kMiB), false},
      {"forceZuvoTimestamp", forceZuvoTimestamp, "2024-01-02 03:04:05." + repeat("1", kMiB) + "x", false},
      {"forceUUID", forceUUID, repeat("-", kMiB), false},
      {"forceActionRequest", [](const Value& v) { return forceActionRequest(v).str(); }, letters, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      std::string got;
      try {
        got = c.fn(Value(c.input));
      } catch (const ValueError& e) {
        // Cuts the message, which may quote the whole input.
        ADD_FAILURE() << "rejected: " << e.message().substr(0, 80);
      }
      // Only lengths are compared, so a failure prints two numbers, not two megabyte texts.
      EXPECT_EQ(got.size(), c.input.size());
    } else {
      EXPECT_THROW(c.fn(Value(c.input)), ValueError);
    }
  }
}

TEST(CoercionLongInput, MegabyteNumbers) {
  EXPECT_THROW(forceInt(std::string(kMiB, '9')), ValueError);
  EXPECT_THROW(forceOct(std::string(kMiB, '7')), ValueError);
  // Too many digits overflow to infinity for a float, while an int refuses them. The x in the next
  // line must still be noticed behind a number that overflows.
  EXPECT_EQ(forceFloat(std::string(kMiB, '9')), std::numeric_limits<double>::infinity());
  EXPECT_THROW(forceFloat(std::string(kMiB, '9') + "x"), ValueError);
  // A long run of n is not one of the words for false, so it counts as true.
  EXPECT_TRUE(forceBool(std::string(kMiB, 'n')));
}

TEST(CoercionLongInput, DeepNesting) {
  Value v = 1;
  for (int i = 0; i < 5000; ++i) v = Value(List{std::move(v)});
  std::string text = forceString(v);
  // 5000 opening brackets, the digit 1 and 5000 closing brackets.
  EXPECT_EQ(text.size(), 10001u);
  EXPECT_EQ(forceList(v).size(), 1u);
  // Finding the duplicate means comparing the two nests down through 5000 levels.
  EXPECT_EQ(forceUniqueList(Value(List{v, v})).size(), 1u);
  EXPECT_THROW(forceProductId(v), ValueError);
  EXPECT_THROW(forceInt(v), ValueError);
}

}  // namespace
}  // namespace zuvo::common

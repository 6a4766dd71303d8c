#include "zuvocommon/utils/versions.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char *v1, *cond, *v2;
    bool expected;
  };
  const Case cases[] = {
      {"1.0-1", "==", "1.0-1~dev", true}, {"4.3.1-2", ">", "4.3.1-10", false}, {"1.0", "==", "1.0.0", true},
      {"1.0", "", "1.0", true},           {"1.0", "=", "1.1", false},           {"2.10", ">", "2.9", true},
      {"1.0rc1", "<", "1.0", true},       {"1.0pre1", "<", "1.0", true},        {"1.0-2", "<", "1.0-10", true},
      {"1.0a", "<", "1.0", true},         {"1.0dev", "<", "1.0", true},         {"3.1", ">=", "3.1", true},
      {"3.1", "<=", "3.0.9", false},      {"100000000", "<", "99999999", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.v1, c.cond, c.v2), c.expected) << c.v1 << " " << c.cond << " " << c.v2;
}

TEST(CompareVersions, Errors) {
  try {
    compare_versions("1-2-3", "==", "1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Bad package version provided: '1-2-3'");
  }
  EXPECT_THROW(compare_versions(std::string(33, '1'), "==", "1"), ValueError);
  EXPECT_THROW(compare_versions("1-" + std::string(17, '1'), "==", "1"), ValueError);
  try {
    compare_versions("1", "!=", "2");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Bad condition != provided to compare_versions");
  }
}

TEST(LegacyVersion, EqualByKeyKeepsText) {
  LegacyVersion a("1.0"), b("1.0.0");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.str(), "1.0");
  EXPECT_EQ(LegacyVersionHash{}(a), LegacyVersionHash{}(b));
  EXPECT_LT(LegacyVersion("1.0rc1"), LegacyVersion("1.0"));
}

struct FakeProduct {
  std::string getProductVersion() const { return "4.3"; }
  std::string getPackageVersion() const { return "7"; }
};

TEST(CombineVersions, JoinsWithDash) { EXPECT_EQ(combine_versions(FakeProduct{}), "4.3-7"); }

}  // namespace
}  // namespace zuvo::common

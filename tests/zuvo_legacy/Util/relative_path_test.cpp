#include "zuvo_legacy/Util/relative_path.hpp"

#include <gtest/gtest.h>

#include "support/scoped_system.hpp"

namespace zuvo::legacy {

TEST(RelativePath, OneRuleForBothSeparatorsOnWindows) {
  struct Case {
    std::string_view path;
    bool plainOnLinux, plainOnWindows;
    bool parentOnLinux, parentOnWindows;
  } cases[] = {
      {"a/b.txt", true, true, false, false},
      {"a\\b.txt", true, true, false, false},
      {"../secret", false, false, true, true},
      {"..\\secret", true, false, false, true},
      {"c\\..\\..\\secret", true, false, false, true},
      {"/..\\secret", false, false, false, true},
      {"c/..\\x", true, false, false, true},
      {".. \\secret", true, false, false, true},
      {"...", true, false, false, true},
      {"a\\.\\b", true, false, false, false},
      {"C:secret", true, false, false, false},
      {"a//b", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    {
      test::ScopedSystem linux("linux");
      EXPECT_EQ(isPlainRelativePath(c.path), c.plainOnLinux);
      EXPECT_EQ(hasParentComponent(c.path), c.parentOnLinux);
    }
    test::ScopedSystem windows("windows");
    EXPECT_EQ(isPlainRelativePath(c.path), c.plainOnWindows);
    EXPECT_EQ(hasParentComponent(c.path), c.parentOnWindows);
  }
}

}  // namespace zuvo::legacy

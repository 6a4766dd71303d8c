#include "zuvocommon/utils/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

TEST(Regex, MatchIsAnchoredAtTheStartSearchIsNot) {
  Regex re(R"((\d+)-(\w+)?)");
  EXPECT_FALSE(re.match("x12-ab"));
  auto m = re.search("x12-ab");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "12-ab");
  EXPECT_EQ(m->group(1), "12");
  EXPECT_EQ(m->group(2), "ab");
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 6u);
  auto partial = re.match("7-");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 3u);
  EXPECT_FALSE(partial->matched(2));
  EXPECT_EQ(partial->group(2), "");
  EXPECT_EQ(re.groupCount(), 2u);
}

TEST(Regex, UnicodePropertiesAndCaseless) {
  EXPECT_TRUE(Regex(R"(^\w+$)").matches("gr\xc3\xbc\xc3\x9f"));  // letters beyond ASCII
  EXPECT_TRUE(Regex("^abc$", Regex::caseless).matches("ABC"));
}

TEST(Regex, DollarEndOnlyRejectsAFinalLineFeed) {
  EXPECT_TRUE(Regex("^a$").matches("a\n"));
  EXPECT_FALSE(Regex("^a$", Regex::dollarEndOnly).matches("a\n"));
}

TEST(Regex, InvalidUtf8IsNoMatchNotAnError) {
  Regex re(R"(^\S+$)");
  EXPECT_FALSE(re.matches("ab\xff" "cd"));
  EXPECT_TRUE(Regex("cd").matches("ab\xff" "cd"));
}

TEST(Regex, CatastrophicBacktrackingEndsAsNoMatch) {
  Regex re(R"(^(a|aa)+$)");
  EXPECT_FALSE(re.matches(std::string(60, 'a') + "b"));
  EXPECT_TRUE(re.matches(std::string(60, 'a')));
}

TEST(Regex, BadPatternThrowsValueError) {
  try {
    Regex re("(unclosed");
    FAIL() << "compiled";
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("(unclosed"), std::string::npos) << e.message();
  }
}

TEST(Regex, SharedBetweenThreads) {
  Regex re(R"(^([a-z]+)(\d+)$)");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto m = re.match("abc" + std::to_string(i));
        if (m && m->group(2) == std::to_string(i)) ++hits[static_cast<std::size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

}  // namespace
}  // namespace zuvo::common

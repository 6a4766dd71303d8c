// The generic filter test.
#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

// The tests call objectHashMatches with an object's attributes and a filter, and compare the
// answer with a table of cases. Most cases start from this one client hash, which holds texts, a
// number, a list, a boolean and a null, so that each kind of value meets a condition. The other
// tests cover conditions that raise an error instead of giving an answer, and values of 100 KiB.
Map client() {
  return Map{{"id", "client.domain.test"}, {"description", "line one\nline two"}, {"version", "4.3"},
             {"count", 5},   {"groups", Value::list({"a", "b"})}, {"flag", true}, {"empty", Value()},
             {"type", "ZuvoClient"}};
}

TEST(ObjectHashMatches, FilterCases) {
  struct Case {
    const char* what;
    Map hash;
    Map filter;
    bool matches;
  };
  // A config server is also a depot server and a host, so filters on either class must find it.
  Map configserver{{"id", "config.domain.test"}, {"type", "ZuvoConfigserver"}};
  // Conditions within one attribute are alternatives, while the attributes of a filter must all
  // pass. Empty or false conditions and attributes the hash lacks restrict nothing. Comparisons go
  // by version, so "5.0" equals the number 5. A pattern covers the whole value: "4*" takes 4.3 but
  // not 14.3. Its star stops at a line break.
  const Case cases[] = {
      {"empty filter", client(), {}, true},
      {"equal text", client(), {{"id", "client.domain.test"}}, true},
      {"other text", client(), {{"id", "other.domain.test"}}, false},
      {"one of a list of conditions", client(), {{"id", Value::list({"x", "client.domain.test"})}}, true},
      {"empty list places no condition", client(), {{"id", List{}}}, true},
      {"false places no condition", client(), {{"id", false}}, true},
      {"0 places no condition", client(), {{"id", 0}}, true},
      {"empty text places no condition", client(), {{"id", ""}}, true},
      {"attribute the hash lacks", client(), {{"nothere", "x"}}, true},
      {"Host matches a client", client(), {{"type", "Host"}}, true},
      {"depot server matches a config server", configserver, {{"type", "ZuvoDepotserver"}}, true},
      {"Host matches a config server", configserver, {{"type", "Host"}}, true},
      {"Group does not match a client", client(), {{"type", "Group"}}, false},
      {"a client does not match a depot server", client(), {{"type", "ZuvoDepotserver"}}, false},
      {"own class name", client(), {{"type", "ZuvoClient"}}, true},
      {"list value holds condition", client(), {{"groups", "b"}}, true},
      {"list value lacks condition", client(), {{"groups", "c"}}, false},
      {"list value equals list", client(), {{"groups", Value::list({"a", "b"})}}, true},
      {">=4.2 against 4.3", client(), {{"version", ">=4.2"}}, true},
      {">= 4.4 against 4.3", client(), {{"version", ">= 4.4"}}, false},
      {">=4.2 against 4.1", Map{{"version", "4.1"}}, {{"version", ">=4.2"}}, false},
      {"refused operator is no match", client(), {{"version", "=>4.2"}}, false},
      {"4* against 4.3", client(), {{"version", "4*"}}, true},
      {"4* against 14.3", Map{{"version", "14.3"}}, {{"version", "4*"}}, false},
      {"number against >3", client(), {{"count", ">3"}}, true},
      {"number against <3", client(), {{"count", "<3"}}, false},
      {"number against plain 5", Map{{"count", 5}}, {{"count", "5.0"}}, true},
      {"number against a non-version", Map{{"count", 5}}, {{"count", "five"}}, false},
      {"boolean value, other text", client(), {{"flag", "yes"}}, false},
      {"boolean value, its text", client(), {{"flag", "True"}}, true},
      {"null value", client(), {{"empty", "x*"}}, false},
      {"* on its own", Map{{"id", "abc"}}, {{"id", "*"}}, true},
      {"* crosses no line break", client(), {{"description", "*"}}, false},
      {"pattern over one line", client(), {{"description", "line one*"}}, false},
      {"characters keep their pattern meaning", Map{{"id", "client.domain.test"}}, {{"id", "client.d[o]main*"}}, true},
      {"whole value must match", Map{{"id", "xclient"}}, {{"id", "client*"}}, false},
      {"every attribute must pass", client(), {{"id", "client*"}, {"version", "5*"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(objectHashMatches(c.hash, c.filter), c.matches) << c.what;
}

TEST(ObjectHashMatches, FailuresAreBackendErrors) {
  struct Case {
    Map filter;
    const char* message;
  };
  // An unknown class and an unclosed parenthesis cannot be tested at all, which is an error and
  // not a mere "no match".
  const Case cases[] = {
      {{{"type", "NoSuchClass"}},
       "Testing match of filter NoSuchClass of attribute 'type' with value ZuvoClient failed: "},
      {{{"id", "client(*"}}, "Testing match of filter client(* of attribute 'id' with value client.domain.test failed: "},
  };
  for (const Case& c : cases) {
    try {
      objectHashMatches(client(), c.filter);
      // Reached only when nothing was thrown; the message tells which case it was.
      ADD_FAILURE() << c.message;
    } catch (const BackendError& e) {
      // Just the beginning is compared, because the reason after "failed: " comes from the layer
      // below.
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
    }
  }
  // A pattern against a value that is no text.
  EXPECT_THROW(objectHashMatches(Map{{"when", Date{2024, 1, 2}}}, Map{{"when", "2024*"}}), BackendError);
}

TEST(ObjectHashMatches, LongValues) {
  std::string big(100 * 1024, 'a');
  // Without an x the matcher has to go through 102400 characters before it can say no, and must
  // still return an answer.
  EXPECT_FALSE(objectHashMatches(Map{{"notes", big}}, Map{{"notes", "*x*"}}));
  // One x at index 51200 leaves long runs on both sides for the two stars.
  big[big.size() / 2] = 'x';
  EXPECT_TRUE(objectHashMatches(Map{{"notes", big}}, Map{{"notes", "*x*"}}));
  EXPECT_TRUE(objectHashMatches(Map{{"notes", big}}, Map{{"notes", "*a"}}));
}

}  // namespace
}  // namespace zuvo::legacy::backend

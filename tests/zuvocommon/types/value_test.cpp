/*
 * Pins down how Value and the containers it holds look from outside: the text they display as,
 * truth value, equality, map order, typed access, copying and fallback lookup. The expected
 * strings are those Python's str and repr give for the same values. Each test builds its own
 * values and shares no state with the others, so their order does not matter. The later tests turn
 * to storage: large maps, nesting 300000 levels deep and texts of different lengths.
 */
#include "zuvocommon/types/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>

#include "zuvocommon/exceptions.hpp"

namespace zuvo {
namespace {

TEST(FloatRepr, MatchesTheDynamicLanguage) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},       {1e16, "1e+16"},       {1e15, "1000000000000000.0"}, {0.1, "0.1"},
      {-2.5, "-2.5"},     {1e-5, "1e-05"},       {0.0001, "0.0001"},          {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"}, {0.0, "0.0"},      {-0.0, "-0.0"},              {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"}, {2.5e-7, "2.5e-07"}, {1234567890123456789.0, "1.2345678901234568e+18"},
  };
  // The switch to exponent form is fixed at both ends: 1e15 is still written out while 1e16
  // becomes "1e+16", and 0.0001 stays plain while 1e-5 becomes "1e-05".
  for (const auto& c : cases) EXPECT_EQ(floatRepr(c.in), c.out) << c.out;
}

TEST(DisplayForm, ScalarsAndContainers) {
  EXPECT_EQ(Value().str(), "None");
  EXPECT_EQ(Value(true).str(), "True");
  EXPECT_EQ(Value(false).str(), "False");
  EXPECT_EQ(Value(-5).str(), "-5");
  EXPECT_EQ(Value("abc").str(), "abc");
  EXPECT_EQ(Value("abc").repr(), "'abc'");
  EXPECT_EQ(Value::list({1, 2}).str(), "[1, 2]");
  EXPECT_EQ(Value::list({"a", Value(), 1.0, true}).str(), "['a', None, 1.0, True]");
  // The trailing comma tells a one-element tuple from a parenthesised value.
  EXPECT_EQ(Value::tuple({1}).str(), "(1,)");
  EXPECT_EQ(Value::tuple({1, "x"}).str(), "(1, 'x')");
  EXPECT_EQ(Value(List{}).str(), "[]");
  EXPECT_EQ(Value::map({{"a", 1}, {"b", Value::list({"x"})}}).str(), "{'a': 1, 'b': ['x']}");
  EXPECT_EQ(Value::map({{"n", Value::map({{"k", Value()}})}}).str(), "{'n': {'k': None}}");
  EXPECT_EQ(Value(Bytes{"a\x01"}).str(), "b'a\\x01'");
  // The last field is zero here, so no fraction is shown.
  EXPECT_EQ(Value(DateTime{2024, 1, 2, 3, 4, 5, 0}).str(), "2024-01-02 03:04:05");
  EXPECT_EQ(Value(Date{2024, 1, 2}).str(), "2024-01-02");
}

TEST(DisplayForm, QuotingOfTexts) {
  // Single quotes are the default. Double quotes are taken only when the text holds a single quote
  // and no double one; with both present, single quotes stay and the inner single quote is
  // escaped.
  EXPECT_EQ(quoteText("it's"), "\"it's\"");
  EXPECT_EQ(quoteText("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(quoteText("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(quoteText("a\\b\nc\t"), "'a\\\\b\\nc\\t'");
  EXPECT_EQ(quoteText("\x01"), "'\\x01'");
  EXPECT_EQ(quoteText("Grüße"), "'Grüße'");
}

TEST(Truthiness, FollowsTheDynamicLanguage) {
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value(0).truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_FALSE(Value(List{}).truthy());
  EXPECT_FALSE(Value(Map{}).truthy());
  EXPECT_TRUE(Value("0").truthy());
  EXPECT_TRUE(Value(-1).truthy());
  EXPECT_TRUE(Value::list({Value()}).truthy());
}

TEST(Equality, NumbersAcrossKinds) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(0.0), Value(false));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(), Value(0));
  // The kind of sequence counts in equality, even when the elements match.
  EXPECT_NE(Value::list({1}), Value::tuple({1}));
  // Maps compare without regard to order, and their values by the numeric rule, so 2 equals 2.0.
  EXPECT_EQ(Value::map({{"a", 1}, {"b", 2}}), Value::map({{"b", 2.0}, {"a", 1}}));
  EXPECT_EQ(Value::list({1, 2}, ListKind::set), Value::list({2, 1}, ListKind::set));
  EXPECT_NE(Value(Bytes{"a"}), Value("a"));
}

TEST(MapOrder, InsertionOrderKeptAndDuplicatesReplaceInPlace) {
  Map m;
  m.set("z", 1);
  m.set("a", 2);
  m.set("m", 3);
  m.set("a", 4);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(m.at("a"), Value(4));
  EXPECT_TRUE(m.erase("z"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "m"}));
  EXPECT_THROW(m.at("nope"), KeyError);
}

TEST(MapOrder, LargeMapsUseTheIndexConsistently) {
  Map m;
  for (int i = 0; i < 200; ++i) m.append("k" + std::to_string(i), i);
  m.append("k5", 55);  // duplicate through the indexed path
  EXPECT_EQ(m.size(), 200u);
  EXPECT_EQ(m.at("k5"), Value(55));
  EXPECT_EQ(m.at("k199"), Value(199));
  // Removing the first entry must leave lookups of the entries behind it correct, not just make k0
  // disappear.
  m.erase("k0");
  EXPECT_EQ(m.at("k1"), Value(1));
  EXPECT_FALSE(m.contains("k0"));
  Map copy = m;
  EXPECT_EQ(copy.at("k150"), Value(150));
}

TEST(Accessors, WrongKindThrowsTypeError) {
  EXPECT_THROW(Value("x").asInt(), TypeError);
  EXPECT_THROW(Value(1).asText(), TypeError);
  EXPECT_EQ(Value(true).asInt(), 1);
  EXPECT_EQ(Value(3).asDouble(), 3.0);
}

TEST(Copies, AreDeep) {
  Value a = Value::map({{"l", Value::list({1})}});
  Value b = a;
  b["l"].asList().push_back(2);
  EXPECT_EQ(a["l"].asList().size(), 1u);
  EXPECT_EQ(b["l"].asList().size(), 2u);
}

TEST(Copies, DeepNestingNeedsNoDeepStack) {
  // Far deeper than any stack holds one frame per level.
  constexpr int kLevels = 300000;
  for (bool maps : {false, true}) {
    Value v = "leaf of sixteen+ bytes";
    // Each level is moved into the next. Copying instead would duplicate the whole chain at each
    // step and make building it quadratic.
    for (int i = 0; i < kLevels; ++i) {
      if (maps) {
        Map m;
        m.append("k", std::move(v));
        v = Value(std::move(m));
      } else {
        List l;
        l.push_back(std::move(v));
        v = Value(std::move(l));
      }
    }
    Value copy = v;
    Value* inner = &copy;
    // Walks down in a loop, one container per step, so the check itself needs no deep stack
    // either.
    for (int i = 0; i < kLevels; ++i) inner = maps ? &inner->asMap().at("k") : &inner->asList()[0];
    EXPECT_EQ(inner->asText(), "leaf of sixteen+ bytes");
    // Overwriting drops the whole chain, so destruction is tested for depth here as copying was
    // above.
    copy = Value();
    v = Value(1);
  }
}

TEST(Texts, InlineAndAllocatedTextsBehaveAlike) {
  for (std::size_t n : {0u, 1u, 13u, 14u, 15u, 16u, 1000u}) {
    const std::string text(n, 'q');
    Value v(text);
    EXPECT_EQ(v.asText(), text);
    // Holds only if a zero byte directly follows the text, whichever way it is stored.
    EXPECT_EQ(std::strlen(v.asText().c_str()), n);
    EXPECT_EQ(v.truthy(), n > 0);
    Value moved = std::move(v);
    EXPECT_EQ(moved.asText(), text);
    EXPECT_EQ(Value(moved), Value(text));
    std::string converted = moved.asText();
    EXPECT_EQ(converted, text);
  }
}

TEST(MapGet, FallbackComesBackAsACopy) {
  // A reference to a temporary fallback would dangle after the statement.
  Map m{{"a", 1}};
  static_assert(std::is_same_v<decltype(m.get("x", Value())), Value>);
  // The returned Value is bound to a const reference and so lives until the end of the test, while
  // the fallback argument is gone after this statement.
  const Value& missing = m.get("x", Value("fallback text of some length"));
  EXPECT_EQ(missing, Value("fallback text of some length"));
  EXPECT_EQ(m.get("a", Value()), Value(1));
}

}  // namespace
}  // namespace zuvo

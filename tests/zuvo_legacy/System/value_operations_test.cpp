/*
 * Tests an evaluator for small expressions and method chains whose supported operations give the
 * results Python would. applyChain starts from a value it is handed, evaluateExpression takes a
 * text or a sequence of code parts and ready values, and parseLiteral and parseSourceList read
 * constants only. Most tests are tables of text and expected result. The rest cover the limits on
 * nesting, size, items, total work and number range, where evaluation must end in an error that
 * names the expression.
 */
#include "zuvo_legacy/System/value_operations.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zuvocommon/exceptions.hpp"

using namespace zuvo;
using namespace zuvo::legacy::value_ops;

namespace {

// One chain applied to a text. The chain is written without a leading dot, because the base value
// stands in front of it.
struct ChainCase {
  const char* base;
  const char* chain;
  Value expected;
};

TEST(ValueOperations, ChainsOnTexts) {
  // An empty search text matches before each character and at the end, so "abc" becomes "-a-b-c-",
  // or "-a-bc" with a limit of 2. Slices clamp out-of-range bounds: [-100:2] starts at 0. title()
  // raises the letter after any non-letter, hence "They'Re", and upper() may lengthen a text, as
  // with "STRASSE".
  const ChainCase cases[] = {
      {"Core Duo 2", "split()[0]", Value("Core")},
      {"abc", "find('x') != -1", Value(false)},
      {"abcd", "upper()[1:3]", Value("BC")},
      {"A", "lower() in ('a', 'b')", Value(true)},
      {"A", "lower() not in ('a', 'b')", Value(false)},
      {"Intel Corp", "lower() in 'amd corporation'", Value(false)},
      {"intel", "lower() in 'intel corporation'", Value(true)},
      {"a-b-c-d", "replace('-', '+', 2)", Value("a+b+c-d")},
      {"abc", "replace('', '-')", Value("-a-b-c-")},
      {"abc", "replace('', '-', 2)", Value("-a-bc")},
      {"a,b,,c", "split(',')", Value::list({"a", "b", "", "c"})},
      {"a,b,,c", "rsplit(',', 1)", Value::list({"a,b,", "c"})},
      {"  a b  c ", "split()", Value::list({"a", "b", "c"})},
      {"  a b  c ", "rsplit()[-1]", Value("c")},
      {"PCI bus 0", "startswith(('USB', 'PCI'))", Value(true)},
      {"PCI bus 0", "endswith('1')", Value(false)},
      {"abcdef", "lower()[-1]", Value("f")},
      {"abcdef", "lower()[-100:2]", Value("ab")},
      {"abcdef", "lower()[4:100]", Value("ef")},
      {"abcdef", "lower()[:]", Value("abcdef")},
      {"abcdef", "lower()[5:2]", Value("")},
      {"-5", "zfill(4)", Value("-005")},
      {"+7", "zfill(3)", Value("+07")},
      {"42", "zfill(1)", Value("42")},
      {"xxhixx", "strip('x')", Value("hi")},
      {" \t hi \n", "lstrip()", Value("hi \n")},
      {" \t hi \n", "rstrip()", Value(" \t hi")},
      {"hello world", "title()", Value("Hello World")},
      {"they're bill's", "title()", Value("They'Re Bill'S")},
      {"hELLO wORLD", "capitalize()", Value("Hello world")},
      {"straße", "upper()", Value("STRASSE")},
      {"ǆemal", "title()", Value("ǅemal")},
      {"ÄÖÜ", "lower()", Value("äöü")},
      {"ÄÖÜ", "lower()[1]", Value("ö")},
      {"banana", "count('an')", Value(2)},
      {"banana", "rfind('an')", Value(3)},
      {"banana", "find('an') >= 1", Value(true)},
      {"b", "upper() < 'C'", Value(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " . " + c.chain);
    EXPECT_EQ(applyChain(c.chain, Value(c.base)), c.expected);
  }
}

TEST(ValueOperations, ChainsOnListsAndNumbers) {
  // On a list, count compares whole items; on a text it counts occurrences of a part.
  EXPECT_EQ(applyChain("count('a')", Value::list({"a", "b", "a"})), Value(2));
  EXPECT_EQ(applyChain("split()[1:][0]", Value("x y z")), Value("y"));
  EXPECT_EQ(applyChain("split()[-1]", Value("x y z")), Value("z"));
  // Numbers, lists and the empty value are not converted to text for a text method; they fail.
  EXPECT_THROW(applyChain("upper()", Value(5)), TypeError);
  EXPECT_THROW(applyChain("upper()", Value::list({"a"})), TypeError);
  EXPECT_THROW(applyChain("lower()", Value()), TypeError);
  // A single index past the end fails, unlike a slice, which is clamped.
  EXPECT_THROW(applyChain("split()[5]", Value("a b")), IndexError);
}

TEST(ValueOperations, ExpressionsFollowTheDynamicLanguage) {
  // Division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4 and -7 % 3 is
  // 2, where the C++ operators give -3 and -1. Number texts outside the range of a double become
  // infinity or zero and do not fail.
  const std::pair<const char*, Value> cases[] = {
      {"-7 // 2", Value(-4)},
      {"7 // -2", Value(-4)},
      {"-7 % 3", Value(2)},
      {"7 % -3", Value(-2)},
      {"-7.5 // 2", Value(-4.0)},
      {"-7.5 % 2", Value(0.5)},
      {"1 + 2 * 3", Value(7)},
      {"(1 + 2) * 3", Value(9)},
      {"10 - 2 - 3", Value(5)},
      {"7 / 2", Value(3.5)},
      {"1 + 2 == 3", Value(true)},
      {"int(' 42 ')", Value(42)},
      {"int('-42') + 1", Value(-41)},
      {"int(4.9)", Value(4)},
      {"float('2.5') * 2", Value(5.0)},
      {"float('1e400')", Value(std::numeric_limits<double>::infinity())},
      {"float('-1e400')", Value(-std::numeric_limits<double>::infinity())},
      {"float('1e-400')", Value(0.0)},
      {"1e400 > 1e308", Value(true)},
      {"str(1536.0)", Value("1536.0")},
      {"str(3 * 512)", Value("1536")},
      {"str(1 == 1)", Value("True")},
      {"len('äöü')", Value(3)},
      {"len(('a', 'b'))", Value(2)},
      {"'a' + 'b'", Value("ab")},
      {"'a\\'b' + \"\\\"\\n\\t\\\\\"", Value("a'b\"\n\t\\")},
      {"str(int('1024') // 1024) + ' MB'", Value("1 MB")},
      {"'Intel(R) Core'.split('(')[0].upper()", Value("INTEL")},
      {"str(1536).zfill(6)", Value("001536")},
      {"'abc' in ('abc', 'def')", Value(true)},
      {"'b' not in 'abc'", Value(false)},
      {"1.5e3", Value(1500.0)},
      {"()", Value::tuple({})},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const Value got = evaluateExpression(text);
    EXPECT_EQ(got, expected) << got.repr();
    // The kind is checked as well because it changes the printed form: str(3 * 512) gives "1536"
    // but str(1536.0) gives "1536.0".
    EXPECT_EQ(got.kind(), expected.kind()) << got.repr();
  }
}

TEST(ValueOperations, TextOutsideTheFixedSetFails) {
  // Covers unknown names and attributes, mixed types, chained comparisons, broken syntax, division
  // by zero and whole numbers beyond 64 bits. The zfill case asks for a huge width, which has to
  // be refused before any memory is taken for it.
  const char* failing[] = {
      "'a'.unknown()", "'a'.__class__", "os.system('x')", "__import__('os')", "'x' + 1", "1 + 'x'",
      "'a' < 1", "1 < 2 < 3", "int('4.2')", "int('')", "1 / 0", "5 // 0", "5 % 0", "'a' * 3", "-'a'",
      "'abc", "1 = 1", "lambda: 1", "[1, 2]", "'a'.split('')", "9223372036854775807 + 1", "9223372036854775808",
      "open('/etc/passwd')", "'1'.zfill(100000000000)", "'a'.replace('a')", "'x'.zfill('3')", "1; 2",
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    // The base class is expected because the cases fail with different error types.
    EXPECT_THROW(evaluateExpression(text), zuvo::Exception);
  }
  try {
    evaluateExpression("str(1).__class__");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("str(1).__class__"), std::string::npos) << e.message();
    // Positions count from zero: str(1) fills 0 to 5, the dot is at 6 and the refused name starts
    // at 7.
    EXPECT_NE(e.message().find("position 7"), std::string::npos) << e.message();
  }
  // The smallest number has no positive counterpart in 64 bits, so its minus sign must be read
  // together with the digits; without the sign the same digits fail in the table above.
  EXPECT_EQ(evaluateExpression("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
}

TEST(ValueOperations, HugeOrDeepTextsFailCleanly) {
  // Deep nesting has to end in an ordinary error and not in an exhausted call stack, while 64
  // levels must still work.
  const std::string deep = std::string(10000, '(') + "1" + std::string(10000, ')');
  EXPECT_THROW(evaluateExpression(deep), ValueError);
  EXPECT_EQ(evaluateExpression(std::string(64, '(') + "1" + std::string(64, ')')), Value(1));
  std::string big = "1";
  while (big.size() < 1'000'000) big += " + 1";
  try {
    evaluateExpression(big);
    FAIL();
  } catch (const ValueError& e) {
    // The text is about a million characters long, so the message may quote only a part of it.
    EXPECT_LT(e.message().size(), 400u);
    EXPECT_NE(e.message().find("65536"), std::string::npos) << e.message();
  }
  std::string items = "(";
  for (int i = 0; i < 1001; ++i) items += "1,";
  items += ")";
  // The item limit holds for a literal on its own and for one used as a method argument.
  EXPECT_THROW(parseLiteral(items), ValueError);
  EXPECT_THROW(applyChain("startswith(" + items + ")", Value("1")), ValueError);
}

// Every text and list an evaluation makes is bounded (1 MiB, 100,000 items):
// an expression that would grow past the bounds fails, naming itself, before
// the result is built.
TEST(ValueOperations, ResultsAreBounded) {
  // Each replace puts 16 characters into every gap, so length n becomes n + 16 * (n + 1) and n + 1
  // grows by a factor of 17. From one character, four steps give 2 * 83521 - 1 = 167041 and a
  // fifth gives 2839713, which is over the limit.
  std::string seven = "'a'";
  for (int i = 0; i < 7; ++i) seven += ".replace('', 'aaaaaaaaaaaaaaaa')";
  std::string four = "'a'";
  for (int i = 0; i < 4; ++i) four += ".replace('', 'aaaaaaaaaaaaaaaa')";
  // Within the limit by itself, at 700 KiB; doubling each character or adding the text to itself
  // makes 1400 KiB.
  const std::string big(700 * 1024, 'x');
  struct Case {
    std::vector<ExpressionPart> parts;
    const char* reason;
  };
  // The split case has 100,000 commas and so 100,001 pieces. The last case stays within the text
  // limit, with 400,000 spaces turned into 800,000 bytes, so only the item limit can stop it.
  const Case cases[] = {
      {{ExpressionPart::text(seven)}, "replace result longer than 1048576 bytes"},
      {{ExpressionPart::text(four + ".replace('', 'aaaaaaaaaaaaaaaa')")}, "replace result longer than 1048576 bytes"},
      {{ExpressionPart::term(Value(big), "#x#"), ExpressionPart::text(".replace('x', 'yy')")},
       "replace result longer than 1048576 bytes"},
      {{ExpressionPart::term(Value(big), "#x#"), ExpressionPart::text(" + "), ExpressionPart::term(Value(big), "#x#")},
       "result longer than 1048576 bytes"},
      {{ExpressionPart::term(Value(std::string(100'000, ',')), "#x#"), ExpressionPart::text(".split(',')")},
       "split result with more than 100000 items"},
      {{ExpressionPart::term(Value(std::string(300'000, ' ') + std::string(100'000, ' ')), "#x#"),
        ExpressionPart::text(".replace(' ', 'a ').rsplit()")},
       "rsplit result with more than 100000 items"},
  };
  for (const auto& c : cases) {
    // Messages show a ready value by its written placeholder and not by its content, so the
    // expected text depends on the kind of the first part.
    const std::string shown = c.parts[0].value ? c.parts[0].written : c.parts[0].code;
    SCOPED_TRACE(shown.substr(0, 80));
    try {
      evaluateExpression(c.parts);
      // Records the failure but lets the loop go on; FAIL would leave the test and skip the
      // remaining cases.
      ADD_FAILURE() << "evaluated";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message().rfind("Cannot evaluate '", 0), 0u) << e.message();
      EXPECT_NE(e.message().find(shown.substr(0, 50)), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
    }
  }
  // Up to the bounds everything works.
  EXPECT_EQ(evaluateExpression("len(" + four + ")"), Value(167041));
  // 99,999 separators give exactly 100,000 pieces, the largest number allowed.
  EXPECT_EQ(applyChain("split(',')", Value(std::string(99'999, ','))).asList().size(), 100'000u);
}

// The work of one evaluation is bounded as a whole (each step is bounded on
// its own already): long chains and many terms over a large text fail,
// naming the expression, after a bounded amount of work; the same
// operations over a small text, or a few over the large one, still work.
TEST(ValueOperations, TotalWorkIsBounded) {
  // One byte under the text limit, so each operation is acceptable alone and only the sum of the
  // work can fail.
  const Value large(std::string(1024 * 1024 - 1, 'x'));
  std::string chain;
  // Every step passes over about 1 MiB, so 200 steps far exceed the 64 MiB allowed. The last step
  // is upper(), which is why the small text below ends as "ABC".
  for (int i = 0; i < 200; ++i) chain += i % 2 ? ".upper()" : ".lower()";
  std::vector<ExpressionPart> manyTerms;
  // Here each result is only a small number, which shows that the work spent counts and not the
  // size of what is kept.
  for (int i = 0; i < 100; ++i) {
    if (i) manyTerms.push_back(ExpressionPart::text(" + "));
    manyTerms.push_back(ExpressionPart::term(large, "#x#"));
    manyTerms.push_back(ExpressionPart::text(".count('y')"));
  }
  const std::vector<std::vector<ExpressionPart>> failing = {
      {ExpressionPart::term(large, "#x#"), ExpressionPart::text(chain)},
      manyTerms,
  };
  for (const auto& parts : failing) {
    try {
      const Value v = evaluateExpression(parts);
      ADD_FAILURE() << "evaluated to " << v.repr().substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message().rfind("Cannot evaluate '#x#", 0), 0u) << e.message().substr(0, 300);
      EXPECT_NE(e.message().find("more than 67108864 bytes of work"), std::string::npos) << e.message().substr(0, 300);
    }
  }
  // Drops the leading dot, since applyChain supplies the value in front of the chain.
  EXPECT_THROW(applyChain(chain.substr(1), large), ValueError);
  EXPECT_EQ(applyChain(chain.substr(1), Value("AbC")), Value("ABC"));
  EXPECT_EQ(
      evaluateExpression({ExpressionPart::term(large, "#x#"), ExpressionPart::text(".upper().lower().count('x')")}),
      Value(1024 * 1024 - 1));
}

// The searches (forwards and backwards, non-overlapping, overlapping
// patterns such as "aa" in "aaa") find what the standard library's search
// finds, over every text of up to seven characters of "a" and "b" and every
// pattern of up to three, and over code points beyond ASCII.
TEST(ValueOperations, SearchesFindWhatTheStandardSearchFinds) {
  // The reference versions below are plain loops over std::string. This one continues after the
  // whole match, so "aa" is counted once in "aaa".
  auto count = [](const std::string& s, const std::string& p) {
    std::int64_t n = 0;
    for (std::size_t at = s.find(p); at != std::string::npos; at = s.find(p, at + p.size())) ++n;
    return n;
  };
  auto replace = [](const std::string& s, const std::string& p, const std::string& to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at = s.find(p); at != std::string::npos; at = s.find(p, pos)) {
      out += s.substr(pos, at - pos) + to;
      pos = at + p.size();
    }
    return out + s.substr(pos);
  };
  auto split = [](const std::string& s, const std::string& p) {
    List out;
    std::size_t pos = 0;
    for (std::size_t at = s.find(p); at != std::string::npos; at = s.find(p, pos)) {
      out.push_back(Value(s.substr(pos, at - pos)));
      pos = at + p.size();
    }
    out.push_back(Value(s.substr(pos)));
    return out;
  };
  // Matches are taken from the right: "aaa" split at "aa" gives "a" and "" here, but "" and "a" in
  // the forward version.
  auto rsplit = [](const std::string& s, const std::string& p) {
    List out;
    std::size_t end = s.size();
    // Keeps end - p.size() from wrapping around below zero once the remaining text is shorter than
    // the pattern.
    while (end >= p.size()) {
      const std::size_t at = s.rfind(p, end - p.size());
      if (at == std::string::npos) break;
      out.insert(out.begin(), Value(s.substr(at + p.size(), end - at - p.size())));
      end = at;
    }
    out.insert(out.begin(), Value(s.substr(0, end)));
    return out;
  };
  std::vector<std::string> texts{""};
  // The list grows while it is walked, each text being extended by one letter, until all 255 texts
  // of up to seven letters exist. It goes by index because push_back may move the elements and
  // invalidate iterators.
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() < 7)
      for (const char* c : {"a", "b"}) texts.push_back(texts[i] + c);
  std::vector<std::string> patterns;
  for (const std::string& t : texts)
    if (!t.empty() && t.size() <= 3) patterns.push_back(t);
  for (const std::string& s : texts) {
    for (const std::string& p : patterns) {
      SCOPED_TRACE("'" + s + "' / '" + p + "'");
      const Value text(s);
      // The standard search reports a miss as npos, the evaluator as -1.
      const auto int64 = [](std::size_t at) { return Value(at == std::string::npos ? -1 : std::int64_t(at)); };
      EXPECT_EQ(applyChain("find('" + p + "')", text), int64(s.find(p)));
      EXPECT_EQ(applyChain("rfind('" + p + "')", text), int64(s.rfind(p)));
      EXPECT_EQ(applyChain("count('" + p + "')", text), Value(count(s, p)));
      EXPECT_EQ(applyChain("replace('" + p + "', 'x')", text), Value(replace(s, p, "x")));
      EXPECT_EQ(applyChain("split('" + p + "')", text), Value(split(s, p)));
      EXPECT_EQ(applyChain("rsplit('" + p + "')", text), Value(rsplit(s, p)));
      EXPECT_EQ(evaluateExpression("'" + p + "' in '" + s + "'"), Value(s.find(p) != std::string::npos));
    }
  }
  // Positions count code points; a pattern never matches inside a character.
  const Value text("\xc3\xa9\xe4\xb8\xad\xc3\xa9\xe4\xb8\xad\xc3\xa9");  // é中é中é
  // The match starts at byte 2 but is the second character, so the position is 1; the last match
  // is at character 3, byte 7.
  EXPECT_EQ(applyChain("find('\xe4\xb8\xad\xc3\xa9')", text), Value(1));
  EXPECT_EQ(applyChain("rfind('\xe4\xb8\xad\xc3\xa9')", text), Value(3));
  EXPECT_EQ(applyChain("rsplit('\xc3\xa9\xe4\xb8\xad', 1)", text), Value::list({"\xc3\xa9\xe4\xb8\xad", "\xc3\xa9"}));
  // Title case may turn one character into two, as the first words show, and a letter that follows
  // a digit or a character without case is raised too.
  EXPECT_EQ(applyChain("title()", Value("\xc3\x9f" "a \xef\xac\x81x \xc3\xa9t\xc3\xa9 1a \xe4\xb8\xad" "b")),
            Value("Ssa Fix \xc3\x89t\xc3\xa9 1A \xe4\xb8\xad" "B"));
  EXPECT_EQ(applyChain("strip('ba')", Value("abcab")), Value("c"));
}

// Whole numbers are 64-bit: a result that does not fit fails, naming the
// expression; it never wraps around.
TEST(ValueOperations, WholeNumbersThatDoNotFitFail) {
  // Intermediate results count as well: the sum before // 2 is already too large, although the
  // final value would fit.
  const char* failing[] = {
      "9223372036854775807 + 1",   "-9223372036854775808 - 1",   "3037000500 * 3037000500",
      "-9223372036854775808 // -1", "int('9223372036854775808')", "int(' -9223372036854775809 ')",
      "(4611686018427387904 + 4611686018427387904) // 2",        "int(1e19)",
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    try {
      const Value v = evaluateExpression(text);
      ADD_FAILURE() << v.repr();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message().rfind(std::string("Cannot evaluate '") + text + "'", 0), 0u) << e.message();
    }
  }
  // These sit right at the edge. The remainder of the smallest number by -1 is 0, yet the plain
  // C++ operator has undefined behaviour there, so it needs its own handling.
  const std::pair<const char*, Value> fitting[] = {
      {"9223372036854775806 + 1", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775807 - 1", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775808 % -1", Value(0)},
      {"int('-9223372036854775808')", Value(std::numeric_limits<std::int64_t>::min())},
      {"3037000499 * 3037000499", Value(std::int64_t{9223372030926249001})},
  };
  for (const auto& [text, expected] : fitting) EXPECT_EQ(evaluateExpression(text), expected) << text;
}

TEST(ValueOperations, SplicedValuesAreNeverLexed) {
  // Pasted into the expression as text, this value would close the quote and call str. As a ready
  // value it stays data, and upper() merely changes its letters.
  const Value source("' + str(1) + '#");
  const std::vector<ExpressionPart> parts{ExpressionPart::term(source, "#{'A': 'b'}#"),
                                          ExpressionPart::text(".upper() + '!'")};
  EXPECT_EQ(evaluateExpression(parts), Value("' + STR(1) + '#!"));
  // A position after the term counts the written placeholder.
  try {
    evaluateExpression({ExpressionPart::term(Value(1), "#{'A': 'b'}#"), ExpressionPart::text(" + 'x'")});
    FAIL();
  } catch (const TypeError& e) {
    // The placeholder is 12 characters long and a space follows, so the plus sign is at position
    // 13.
    EXPECT_NE(e.message().find("position 13"), std::string::npos) << e.message();
  }
}

TEST(ValueOperations, LiteralsAndSourceLists) {
  // A literal may hold signed numbers and nested tuples, including an empty one.
  EXPECT_EQ(parseLiteral("('a', -2, 1.5, ())"), Value::tuple({"a", -2, 1.5, Value::tuple({})}));
  // Pairs come back in written order; both quote styles, spaces around the colon and a trailing
  // comma are accepted.
  const auto pairs = parseSourceList("{'CPU': 'name', \"BIOS\" : 'vendor',}");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"CPU", "name"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"BIOS", "vendor"}));
  // Names and values must be quoted, and nothing may follow the closing brace.
  EXPECT_THROW(parseSourceList("{'CPU': name}"), ValueError);
  EXPECT_THROW(parseSourceList("{'CPU': 'name'} + 1"), ValueError);
}

TEST(ValueOperations, TruthAndEmptiness) {
  // A filled map counts as not true, unlike a filled list.
  const std::pair<Value, bool> truth[] = {{Value(true), true},  {Value(false), false}, {Value(2), true},
                                          {Value(0), false},    {Value(0.0), false},   {Value("x"), true},
                                          {Value(""), false},   {Value::list({1}), true}, {Value(List{}), false},
                                          {Value(), false},     {Value(Map{{"a", 1}}), false}};
  for (const auto& [v, expected] : truth) {
    EXPECT_EQ(isTrue(v), expected) << v.repr();
    // For the other kinds, emptiness is the exact opposite of truth, so 0 and false count as
    // empty. Maps are exempt because a filled one is not true either.
    if (!v.isMap()) {
      EXPECT_EQ(isEmptyValue(v), !expected) << v.repr();
    }
  }
}

}  // namespace

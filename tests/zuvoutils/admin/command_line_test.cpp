/*
 * Pins down how a command line is split into words and how words are joined back into a line.
 * Parsing also separates a trailing shell command after "|" and reports the word under the cursor,
 * which completion needs. Assembling is the counterpart: it adds quotes where the parser would
 * otherwise split or drop a word, and throws ValueError for words that no quoting here can carry
 * through.
 */
#include "zuvoutils/admin/command_line.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::utils {
namespace {

using Words = std::vector<std::string>;

// Single quotes group and vanish, so c'd e'f becomes the one word "cd ef". Double quotes also
// group but stay in the word, which keeps JSON strings intact, and a single quote between them is
// plain text. A quote left open runs to the end of the line.
TEST(ParseCommandLine, QuoteRules) {
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {R"(method x '' "a b" c'd e'f)", {"method", "x", "", R"("a b")", "cd ef"}},
      {"  method   list  ", {"method", "list"}},
      {R"(method m '{"a": "x|y"}')", {"method", "m", R"({"a": "x|y"})"}},
      {R"(a "it's" b)", {"a", R"("it's")", "b"}},
      {"open 'quote at end", {"open", "quote at end"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.line, 0);
    EXPECT_EQ(parsed.words, c.words) << c.line;
  }
}

// Only a "|" outside quotes splits the line. The command keeps the blank before the bar, while the
// shell command starts after the blank that follows it.
TEST(ParseCommandLine, PipeSplit) {
  auto p = parseCommandLine("method host_getObjects | grep id", 0);
  EXPECT_EQ(p.command, "method host_getObjects ");
  EXPECT_EQ(p.shellCommand, "grep id");
  EXPECT_EQ(p.words, (Words{"method", "host_getObjects"}));

  p = parseCommandLine(R"(method m '{"a": "x|y"}')", 0);
  EXPECT_EQ(p.shellCommand, "");

  p = parseCommandLine(R"(method m 'x | y' | wc -l)", 0);
  EXPECT_EQ(p.command, "method m 'x | y' ");
  EXPECT_EQ(p.shellCommand, "wc -l");

  // An unbalanced quote before the "|" keeps the whole line as the command.
  p = parseCommandLine("method 'abc | grep x", 0);
  EXPECT_EQ(p.command, "method 'abc | grep x");
  EXPECT_EQ(p.shellCommand, "");
}

TEST(ParseCommandLine, WordAtCursor) {
  auto p = parseCommandLine("hel", 3);
  EXPECT_EQ(p.wordIndex, 0);
  EXPECT_EQ(p.currentWord, "hel");

  // A cursor after a trailing blank stands on a new, empty word, which is added to the words so
  // that completion has something to fill.
  p = parseCommandLine("method ", 7);
  EXPECT_EQ(p.words, (Words{"method", ""}));
  EXPECT_EQ(p.wordIndex, 1);
  EXPECT_EQ(p.currentWord, "");

  p = parseCommandLine("method host", 0);
  EXPECT_EQ(p.wordIndex, -1);

  // Position 11 lies inside "host_get", which covers positions 7 to 14; the whole word is
  // reported, not just the part before the cursor.
  p = parseCommandLine("method host_get x", 11);
  EXPECT_EQ(p.wordIndex, 1);
  EXPECT_EQ(p.currentWord, "host_get");

  // Multi-byte characters count as one position each.
  p = parseCommandLine("set ä", 5);
  EXPECT_EQ(p.wordIndex, 1);
  EXPECT_EQ(p.currentWord, "ä");
}

TEST(AssembleCommandLine, QuotesEmptyWordsBlanksAndPipesInsideWords) {
  EXPECT_EQ(assembleCommandLine({"method", "config_getObjects", "", R"({"id": "a b"})"}),
            R"(method config_getObjects '' '{"id": "a b"}')");
  EXPECT_EQ(assembleCommandLine({"method", "m", R"(["x|y"])"}), R"(method m '["x|y"]')");
  // A word that is just "|" stays bare and acts as the pipe, unlike a bar inside a longer word,
  // which gets quotes.
  EXPECT_EQ(assembleCommandLine({"method", "host_getObjects", "|", "grep", "id"}), "method host_getObjects | grep id");
  EXPECT_EQ(assembleCommandLine({"method", "m", R"({"a":"b"})"}), R"(method m {"a":"b"})");
}

TEST(AssembleCommandLine, WordsThatParseBackUnchanged) {
  const Words words{"method", "m", "", R"({"id": "a b"})", "x|y", R"("quoted")", "plain"};
  auto parsed = parseCommandLine(assembleCommandLine(words), 0);
  EXPECT_EQ(parsed.words, words);
  EXPECT_EQ(parsed.shellCommand, "");
}

// The first word is copied as it is, blanks, quotes and line feed included, and so is a word
// consisting of just a line feed. A line feed inside a later word is refused instead.
TEST(AssembleCommandLine, FirstWordAndLineFeedWordsCarryCommandText) {
  EXPECT_EQ(assembleCommandLine({"method echo 'a b'\nhelp"}), "method echo 'a b'\nhelp");
  EXPECT_EQ(assembleCommandLine({"method", "echo", "a", "\n", "help"}), "method echo a \n help");
}

// The parser would strip the single quote in it's, and the double quote in a"b has no partner;
// balanced double quotes, as in compact JSON, are accepted.
TEST(AssembleCommandLine, RefusesWordsTheParserWouldAlter) {
  for (const Words& words : {Words{"method", "m", "it's"}, Words{"method", "m", "a\nb"}, Words{"method", "m", "a\"b"}}) {
    EXPECT_THROW(assembleCommandLine(words), ValueError);
  }
}

}  // namespace
}  // namespace zuvo::utils

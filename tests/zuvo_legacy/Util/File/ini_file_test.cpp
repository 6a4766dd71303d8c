/*
 * Checks how IniFile reads, orders and writes ini files, and how the IniDocument it returns
 * answers queries. Parsing gives a document and, on request, a map of comments by section and
 * option; generate takes both and writes them to the object's path. The order of the output
 * depends on a section sequence and on whether the order of an existing file is kept. References
 * inside values are expanded when a value is fetched, not while parsing.
 */
#include "zuvo_legacy/Util/File/ini_file.hpp"

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Sections and options are out of alphabetical order, names have mixed case, and one option uses a
// colon and an inline comment, so that each normalisation shows in the results.
const char* const kGolden =
    "; head comment\n"
    "\n"
    "[Second]\n"
    "# about Key\n"
    "Key = Value With Case\n"
    "other: 1 ; inline\n"
    "[first]\n"
    "b = 2\n"
    "a = 1\n";

// Section names are lowered by default, values keep their case, and the document keeps the order
// of the file. Comments are keyed by section, then by option, with "[]" for those that stand
// before the section header.
TEST(IniFile, ParseLowersNamesAndKeepsValuesAndComments) {
  TempDir dir;
  writeFile(dir / "g.ini", kGolden);
  IniFile ini(dir / "g.ini");
  auto [doc, comments] = ini.parseWithComments();
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(doc.options("second"), (std::vector<std::string>{"key", "other"}));
  EXPECT_EQ(doc.get("second", "key"), "Value With Case");
  EXPECT_EQ(doc.get("second", "other"), "1");
  // A comment belongs to what follows it, so the lines at the top of the file go to the first
  // section. Blank lines are kept as empty strings.
  EXPECT_EQ(comments["second"]["[]"], (Lines{"; head comment", ""}));
  EXPECT_EQ(comments["second"]["key"], Lines{"# about Key"});
  // An inline comment moves onto its own line before the next option or section.
  EXPECT_EQ(comments["first"]["[]"], Lines{"; inline"});

  // The third argument turns off the lowering of section names.
  IniFile keepCase(dir / "g.ini", 2000, false);
  IniDocument exact = keepCase.parse();
  EXPECT_EQ(exact.sections(), (std::vector<std::string>{"Second", "first"}));
  EXPECT_TRUE(exact.hasOption("Second", "key"));  // option names are always lower-cased
}

// Sections and options come out sorted, and comments move with their owner. "; inline" was
// attached to [first], so it now opens the file. The colon of "other" becomes an equals sign.
TEST(IniFile, RoundTripWritesCommentsAndSortedOrder) {
  TempDir dir;
  writeFile(dir / "g.ini", kGolden);
  IniFile ini(dir / "g.ini");
  auto [doc, comments] = ini.parseWithComments();
  ini.generate(doc, comments);
  EXPECT_EQ(readFile(dir / "g.ini"),
            "; inline\n"
            "[first]\n"
            "a = 1\n"
            "b = 2\n"
            "; head comment\n"
            "\n"
            "[second]\n"
            "# about Key\n"
            "key = Value With Case\n"
            "other = 1\n");
  // The generated file reads back to the same document.
  IniFile again(dir / "g.ini");
  // A second object reads the file from disk, so nothing kept in the first one can hide a loss.
  IniDocument reread = again.parse();
  for (const auto& section : doc.sections())
    for (const auto& [option, value] : doc.items(section)) EXPECT_EQ(reread.get(section, option), value);
}

TEST(IniFile, GenerateOrdersBySectionSequenceAndExistingFile) {
  TempDir dir;
  IniDocument doc;
  for (const char* s : {"b", "a", "c"}) {
    doc.addSection(s);
    doc.set(s, "x", "1");
    doc.set(s, "y", "2");
  }
  IniFile ini(dir / "out.ini");
  // Sections in the sequence come first and the rest follow sorted. "z" is not in the document and
  // writes nothing, so the order is c, a, b.
  ini.setSectionSequence({"c", "z"});
  ini.generate(doc);
  EXPECT_EQ(readFile(dir / "out.ini"),
            "[c]\nx = 1\ny = 2\n\n[a]\nx = 1\ny = 2\n\n[b]\nx = 1\ny = 2\n\n");

  // The existing file now sets the order: [b] before [a], and y before x in [b]. Its values are
  // ignored, as y = 2 comes from the document. [c] is not in the file and goes last, although the
  // section sequence still names it.
  writeFile(dir / "out.ini", "[b]\ny = 0\nx = 0\n[a]\n");
  ini.setKeepOrdering(true);
  ini.generate(doc);
  EXPECT_EQ(readFile(dir / "out.ini"),
            "[b]\ny = 2\nx = 1\n\n[a]\nx = 1\ny = 2\n\n[c]\nx = 1\ny = 2\n\n");

  EXPECT_THROW(ini.generate(std::nullopt), ValueError);
}

TEST(IniFile, ReaderErrorsNameTheFile) {
  // In order: a repeated section, an option repeated in another case (names are lowered, so x and
  // X collide), an option before any section, and a line without a delimiter.
  const Lines bad[] = {
      {"[a]\n", "[a]\n"},
      {"[a]\n", "x = 1\n", "X = 2\n"},
      {"x = 1\n"},
      {"[a]\n", "novalue\n"},
  };
  for (const auto& lines : bad) {
    IniFile ini("bad.ini");
    try {
      ini.parse(lines);
      ADD_FAILURE() << lines.back();
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(e.message().starts_with("Failed to parse ini file 'bad.ini': ")) << e.message();
    }
    // A failed parse must leave no half-read document behind.
    EXPECT_FALSE(ini.configParser().has_value());
  }
}

// Options of [DEFAULT] are visible in every section, but the section itself is not listed. With
// false as the fourth argument %(base)s is expanded and %% becomes a single %. With true the value
// is returned as written, even when it refers to an undefined option.
TEST(IniFile, InterpolationAndDefaultSection) {
  IniFile ini("x.ini", 2000, false, false);
  IniDocument doc = ini.parse({"[DEFAULT]\n", "base = /srv\n", "[paths]\n", "data = %(base)s/data 100%%\n"});
  EXPECT_EQ(doc.sections(), std::vector<std::string>{"paths"});
  EXPECT_EQ(doc.get("paths", "data"), "/srv/data 100%");
  EXPECT_EQ(doc.get("paths", "base"), "/srv");
  IniFile raw("x.ini", 2000, false, true);
  EXPECT_EQ(raw.parse({"[p]\n", "v = %(x)s\n"}).get("p", "v"), "%(x)s");
}

// Ten references per value chained seven deep: 483 bytes that would expand
// to 100 MB. The expansion stops at the size cap with an error naming the option.
TEST(IniFile, InterpolationStopsAtTheSizeCap) {
  // l0 has 10 characters and each level is ten times longer, so level n has 10^(n+1): l5 has
  // 1,000,000 and l6 would have 10,000,000. Parsing succeeds because nothing is expanded yet.
  std::vector<std::string> lines = {"[p]\n", "l0 = 0123456789\n"};
  for (int level = 1; level <= 7; ++level) {
    std::string line = "l" + std::to_string(level) + " = ";
    for (int n = 0; n < 10; ++n) line += "%(l" + std::to_string(level - 1) + ")s";
    lines.push_back(line + "\n");
  }
  IniDocument doc = IniFile("x.ini", 2000, false, false).parse(lines);
  EXPECT_EQ(doc.get("p", "l5").size(), 1000000u);
  try {
    doc.get("p", "l7");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The request is for l7, but expansion works through the nested references and fails at l6, so
    // the error names that option.
    EXPECT_NE(e.message().find("Value substitution too large: option 'l6' in section 'p'"), std::string::npos) << e.message();
  }
  // items expands all values of the section, so one that is too large fails the whole call.
  EXPECT_THROW(doc.items("p"), ValueError);
}

}  // namespace
}  // namespace zuvo::legacy

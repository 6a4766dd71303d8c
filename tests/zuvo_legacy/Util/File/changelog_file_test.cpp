/*
 * Checks the changelog model in both directions: entries given as maps are written out as text,
 * and text is parsed back into entries. The round trip works on real files in a temporary
 * directory, while the parser and validation tests pass lines or entries straight in and give a
 * path that is never written. Bad text is expected as ValueError and an entry lacking a key as
 * KeyError.
 */
#include "zuvo_legacy/Util/File/changelog_file.hpp"

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

Value wizardEntry() {
  return Value::map({{"package", "MyProd"},
                     {"version", "1.0-1"},
                     {"release", "testing"},
                     {"urgency", "low"},
                     {"changelog", Value::list({"  * Initial package"})},
                     {"maintainerName", "Jane Doe"},
                     {"maintainerEmail", "Jane@Example.org"},
                     {"date", DateTime{2024, 3, 5, 14, 7, 9, 0}}});
}

TEST(ChangelogFile, GenerateThenParseRoundTrip) {
  TempDir dir;
  ChangelogFile file(dir / "changelog");
  file.addEntry(wizardEntry());
  file.generate();
  const std::string expected =
      "myprod (1.0-1) testing; urgency=low\n"
      "\n"
      "  * Initial package\n"
      "\n"
      " -- Jane Doe <jane@example.org>  Tue, 05 Mar 2024 14:07:09 +0000\n"
      "\n";
  EXPECT_EQ(readFile(dir / "changelog"), expected);
  EXPECT_EQ(file.getLines().front(), "myprod (1.0-1) testing; urgency=low\n");

  // No parse() call is needed here: getEntries() on a new object already gives what the file
  // holds.
  ChangelogFile reader(dir / "changelog");
  const List& entries = reader.getEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["package"], Value("myprod"));
  EXPECT_EQ(entries[0]["maintainerEmail"], Value("jane@example.org"));
  EXPECT_EQ(entries[0]["date"], Value(DateTime{2024, 3, 5, 14, 7, 9, 0}));
  // The blank line after the trailer becomes a last empty change line.
  EXPECT_EQ(entries[0]["changelog"], Value::list({"  * Initial package", ""}));

  // Regenerating the parsed entries gives the same text back.
  ChangelogFile rewrite(dir / "again");
  // The parsed change list now ends in "", yet the text must not gain a second blank line before
  // the trailer.
  rewrite.setEntries(Value(entries));
  rewrite.generate();
  EXPECT_EQ(readFile(dir / "again"), expected);
}

TEST(ChangelogFile, TrailerDatesAndMaintainer) {
  ChangelogFile file("unused");
  const List& entries = file.parse({"p (1) stable; urgency=high\n", "\n", "  * x\n", "\n",
                                    " -- A B <a@b.org>  Mon, 01 Jan 2024 00:00:00 +0100\n"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["changelog"], Value::list({"  * x"}));
  // The +0100 offset is accepted but not applied: midnight stays midnight instead of becoming
  // 23:00 of the day before.
  EXPECT_EQ(entries[0]["date"], Value(DateTime{2024, 1, 1, 0, 0, 0, 0}));
}

TEST(ChangelogFile, ParseErrorsCarryTheLineNumber) {
  struct Case {
    Lines lines;
    std::string message;
  } cases[] = {
      {{"hello\n"}, "Parse error in line 0: text not in release"},
      {{"p (1) s; urgency=low\n", " -- A <a@b.org> Mon, 01 Jan 2024 00:00:00\n"},
       "Parse error in line 1: maintainer must be separated from date using two spaces"},
      {{" -- A <a@b.org>  Mon, 01 Jan 2024 00:00:00\n"}, "Parse error in line 0: found trailer out of release"},
      {{"p (1) s; urgency=low\n", " -- A <a@b.org>  Mon, 01 Jan 2024 00:00:00 -0100\n"},
       "Parse error in line 1: time data 'Mon, 01 Jan 2024 00:00:00 -0100' does not match format "
       "'%a, %d %b %Y %H:%M:%S'"},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps a failed parse from affecting the next one.
    ChangelogFile file("unused");
    try {
      file.parse(c.lines);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Without a trailer the last entry fails validation, unwrapped.
  ChangelogFile file("unused");
  try {
    file.parse({"p (1) s; urgency=low\n"});
    ADD_FAILURE();
  } catch (const KeyError& e) {
    // Only the start is compared, as the message goes on with the entry's contents.
    EXPECT_TRUE(e.message().starts_with("Missing key 'date' in entry {")) << e.message();
  }
}

TEST(ChangelogFile, ValidationAndEmptyGenerate) {
  ChangelogFile file("unused");
  Value entry = wizardEntry();
  entry.asMap().erase("date");
  EXPECT_THROW(file.setEntries(Value::list({entry})), KeyError);
  // The rejected list was not kept, so there is nothing to write.
  EXPECT_THROW(file.generate(), ValueError);
  Value noMail = wizardEntry();
  // The key is present but empty, which gives ValueError rather than the KeyError of a missing
  // key.
  noMail["maintainerEmail"] = "";
  EXPECT_THROW(file.addEntry(noMail), ValueError);
}

}  // namespace
}  // namespace zuvo::legacy

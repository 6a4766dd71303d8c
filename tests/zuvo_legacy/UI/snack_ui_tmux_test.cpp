// The newt dialogs on a real terminal: a test-only driver runs one dialog in
// a shell inside tmux and prints its result once the screen has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/tmux_session.hpp"

namespace zuvo::legacy {
namespace {

class SnackUITmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_TMUX();
  }

  // Runs the driver on a terminal of the given size; a shell follows it.
  void runDriver(const std::string& arguments, int columns = 80, int rows = 24) {
    const std::string line = std::string(ZUVO_SNACK_UI_DRIVER) + " " + arguments + "; exec /bin/sh";
    auto started = term_.start({"/bin/sh", "-c", line}, columns, rows, {{"TERM", "screen"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(started.exitCode, 0) << started.err;
  }
  // The driver's result line, once it printed it.
  std::string result() {
    const std::string shown = term_.waitFor("RESULT: ");
    const auto at = shown.find("RESULT: ");
    return shown.substr(at + 8, shown.find('\n', at) - at - 8);
  }
  // After the driver the terminal echoes and runs commands again.
  void expectUsableTerminal() {
    term_.type("echo usable-$((6*7))");
    term_.keys({"Enter"});
    EXPECT_NE(term_.waitFor("usable-42").find("usable-42"), std::string::npos);
  }

  test::TmuxSession term_;
};

TEST_F(SnackUITmuxTest, EscapeCancelsTheValue) {
  runDriver("value");
  term_.waitFor("Type a name");
  EXPECT_NE(term_.screen().find("<ESC> Cancel | <F12> OK"), std::string::npos) << term_.screen();
  term_.keys({"Escape"});
  EXPECT_EQ(result(), "null");
  expectUsableTerminal();
}

// A smaller window lays the open dialog out again: whole and centred in the
// new size, with the help line on the new last row and what was typed kept.
TEST_F(SnackUITmuxTest, DialogIsLaidOutAgainAfterTheWindowShrinks) {
  runDriver("value", 100, 30);
  term_.waitFor("Type a name");
  term_.keys({"End"});
  term_.type("+x");
  term_.waitFor("default+x");
  ASSERT_EQ(term_.tmux({"resize-window", "-t", "test", "-x", "60", "-y", "26"}).exitCode, 0);
  // The row of the title: the whole top edge of the frame, both corners
  // inside the 60 columns.
  const auto titleRow = [](const std::string& screen) {
    const auto at = screen.find("Name");
    if (at == std::string::npos) return std::string();
    const auto start = screen.rfind('\n', at) == std::string::npos ? 0 : screen.rfind('\n', at) + 1;
    return screen.substr(start, screen.find('\n', at) - start);
  };
  std::string after;
  const bool whole = term_.waitUntil([&](const std::string& screen) {
    after = screen;
    const std::string row = titleRow(screen);
    return row.find("\u250c") != std::string::npos && row.find("\u2510") != std::string::npos;
  });
  ASSERT_TRUE(whole) << after;
  std::vector<std::string> rows;
  for (std::size_t start = 0; start < after.size();) {
    auto end = after.find('\n', start);
    if (end == std::string::npos) end = after.size();
    rows.push_back(after.substr(start, end - start));
    start = end + 1;
  }
  while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("<ESC> Cancel | <F12> OK", 0), 0u) << after;
  EXPECT_LE(rows.size(), 26u) << after;
  // Centred: about as many blanks left of the frame as right of it.
  const std::string row = titleRow(after);
  const std::size_t left = row.find("\u250c");
  EXPECT_GT(left, 0u) << after;
  EXPECT_LT(left, 10u) << after;
  EXPECT_NE(after.find("default+x"), std::string::npos) << after;
  term_.keys({"F12"});
  EXPECT_EQ(result(), "\"default+x\"");
  expectUsableTerminal();
}

// After a window-size change the user goes on where they were: in the same
// field, at the same place in its text, on the same entry of a list. Each
// step waits for the screen (or the terminal's cursor) to show that the
// dialog took the one before.
class SnackUIResizeTest : public SnackUITmuxTest {
 protected:
  // The terminal's cursor as "<column>,<row>".
  std::string cursor() {
    auto r = term_.tmux({"display-message", "-p", "-t", "test", "#{cursor_x},#{cursor_y}"});
    return r.out.substr(0, r.out.find('\n'));
  }
  // Waits until the cursor leaves `from`; returns where it is then.
  std::string waitForCursorMove(const std::string& from) {
    std::string now = from;
    EXPECT_TRUE(term_.waitUntil([&](const std::string&) { return (now = cursor()) != from; })) << from;
    return now;
  }
  // Makes the window `columns` wide and waits until the dialog titled
  // `title` stands whole in it again (both corners of its frame).
  void resizeAndWait(int columns, int rows, const std::string& title) {
    ASSERT_EQ(term_.tmux({"resize-window", "-t", "test", "-x", std::to_string(columns), "-y", std::to_string(rows)})
                  .exitCode,
              0);
    std::string last;
    const bool whole = term_.waitUntil([&](const std::string& screen) {
      last = screen;
      const auto at = screen.find(title);
      if (at == std::string::npos) return false;
      const auto start = screen.rfind('\n', at) == std::string::npos ? 0 : screen.rfind('\n', at) + 1;
      const std::string row = screen.substr(start, screen.find('\n', at) - start);
      const auto left = row.find("\u250c"), right = row.find("\u2510");
      // The old layout is wider than the new window: both corners inside
      // it show the dialog laid out again.
      return left != std::string::npos && right != std::string::npos && left > 0;
    });
    ASSERT_TRUE(whole) << last;
  }
};

TEST_F(SnackUIResizeTest, CursorStaysInTheMiddleOfTheEntry) {
  runDriver("value", 100, 30);
  term_.waitFor("Type a name");
  std::string at = cursor();
  for (int i = 0; i < 3; ++i) {
    term_.keys({"Left"});
    at = waitForCursorMove(at);
  }
  resizeAndWait(60, 26, "Name");
  term_.type("X");
  term_.waitFor("defaXult");
  term_.keys({"F12"});
  EXPECT_EQ(result(), "\"defaXult\"");
}

TEST_F(SnackUIResizeTest, FocusStaysInTheSecondFieldOfAForm) {
  runDriver("form65", 80, 24);
  term_.waitFor("Product name");
  const std::string first = cursor();
  term_.keys({"Tab"});
  waitForCursorMove(first);
  // Below 70 columns the fixed width no longer fits: laid out again whole.
  resizeAndWait(56, 24, "Product");
  term_.type("Y");
  term_.waitFor("NameY");
  term_.keys({"F12"});
  const std::string answer = result();
  EXPECT_NE(answer.find("\"name\":\"Product id\",\"value\":\"p\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"name\":\"Product name\",\"value\":\"NameY\""), std::string::npos) << answer;
}

TEST_F(SnackUIResizeTest, CurrentListEntryStaysWhereTheUserMovedTo) {
  runDriver("list65", 80, 24);
  term_.waitFor("it");
  std::string at = cursor();
  for (int i = 0; i < 2; ++i) {
    term_.keys({"Down"});
    at = waitForCursorMove(at);
  }
  resizeAndWait(56, 24, "Languages");
  term_.keys({"Space"});
  term_.waitFor("[*] fr");
  term_.keys({"F12"});
  EXPECT_EQ(result(), "[\"de\",\"en\",\"fr\"]");
}

// The question keeps its focused button: Enter after the change presses it.
TEST_F(SnackUIResizeTest, QuestionKeepsItsFocusedButton) {
  runDriver("yesno", 80, 24);
  term_.waitFor("Go on with it?");
  const std::string first = cursor();
  term_.keys({"Tab"});  // from the text to Cancel
  waitForCursorMove(first);
  // The column of the frame's left corner in the title's row.
  const auto corner = [](const std::string& screen) {
    const auto at = screen.find("Question");
    if (at == std::string::npos) return std::string::npos;
    const auto start = screen.rfind('\n', at) == std::string::npos ? 0 : screen.rfind('\n', at) + 1;
    return screen.substr(start, at - start).find("\u250c");
  };
  const std::size_t before = corner(term_.screen());
  ASSERT_NE(before, std::string::npos) << term_.screen();
  ASSERT_EQ(term_.tmux({"resize-window", "-t", "test", "-x", "50", "-y", "20"}).exitCode, 0);
  // Centred anew in the narrower window: built again for the new size.
  ASSERT_TRUE(term_.waitUntil([&](const std::string& screen) {
    const std::size_t now = corner(screen);
    return now != std::string::npos && now != before;
  })) << term_.screen();
  term_.keys({"Enter"});
  EXPECT_EQ(result(), "false");
  expectUsableTerminal();
}

TEST_F(SnackUITmuxTest, F12AcceptsTheTypedValue) {
  runDriver("value");
  term_.waitFor("Type a name");
  // The cursor starts in the entry, not in the text box above it.
  term_.keys({"End", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  term_.type("Jörg");
  term_.keys({"F12"});
  EXPECT_EQ(result(), "\"Jörg\"");
  expectUsableTerminal();
}

TEST_F(SnackUITmuxTest, MultivalueAnswerBecomesAList) {
  runDriver("values");
  term_.waitFor("Servers");
  term_.type("a, b");
  term_.keys({"F12"});
  const std::string answer = result();
  EXPECT_NE(answer.find("\"value\":[\"a\",\"b\"]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"value\":\"pw\""), std::string::npos) << answer;
}

TEST_F(SnackUITmuxTest, SingleMultivalueAnswerStaysText) {
  runDriver("values");
  term_.waitFor("Servers");
  term_.type("a");
  term_.keys({"F12"});
  EXPECT_NE(result().find("\"value\":\"a\""), std::string::npos);
}

TEST_F(SnackUITmuxTest, RadioListStartsOnTheFirstPreselected) {
  runDriver("radio");
  term_.waitFor("gamma");
  term_.keys({"F12"});
  EXPECT_EQ(result(), "[\"beta\"]");
}

TEST_F(SnackUITmuxTest, CheckBoxesToggleWithSpace) {
  runDriver("checkbox");
  term_.waitFor("gamma");
  // alpha starts selected; beta is chosen too.
  term_.keys({"Down", "Space"});
  term_.keys({"F12"});
  EXPECT_EQ(result(), "[\"alpha\",\"beta\"]");
}

TEST_F(SnackUITmuxTest, TimedMessageGoesWithoutAKey) {
  runDriver("timed");
  term_.waitFor("Gone in a second");
  EXPECT_EQ(term_.screen().find("OK"), std::string::npos) << term_.screen();
  EXPECT_EQ(result(), "\"shown\"");
  expectUsableTerminal();
}

TEST_F(SnackUITmuxTest, ProgressBoxShowsItsScale) {
  runDriver("progressbox");
  const std::string shown = term_.waitFor("25%");
  EXPECT_NE(shown.find("Working"), std::string::npos) << shown;
  EXPECT_EQ(result(), "{\"state\":50,\"factor\":1.0}");
}

TEST_F(SnackUITmuxTest, DualBoxFollowsBothSubjects) {
  runDriver("dualbox");
  // The two bars and the text are drawn one after the other: each is
  // waited for.
  term_.waitFor("75%");
  term_.waitFor("25%");
  const std::string shown = term_.waitFor("[01:05 ETA] copying a");
  EXPECT_NE(shown.find("75%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("25%"), std::string::npos) << shown;
  EXPECT_EQ(result(), "{\"overall\":1,\"current\":150,\"text\":\"[01:05 ETA] copying a\\n\"}");
}

// OK and F12 accept, Cancel and ESC cancel.
class SnackUIYesnoTest : public SnackUITmuxTest,
                         public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(SnackUIYesnoTest, KeyGivesTheAnswer) {
  runDriver("yesno");
  term_.waitFor("Go on with it?");
  term_.keys({GetParam().first});
  EXPECT_EQ(result(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Keys, SnackUIYesnoTest,
                         ::testing::Values(std::pair{"Escape", "false"}, std::pair{"F12", "true"}),
                         [](const auto& info) { return std::string(info.param.first); });

TEST_F(SnackUITmuxTest, ConfidentialTextIsMaskedButNotTheTitle) {
  runDriver("confidential");
  const std::string shown = term_.waitFor("The password is");
  EXPECT_NE(shown.find("The password is *** confidential ***."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Title s3cr3t"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("is s3cr3t"), std::string::npos) << shown;
  term_.keys({"F12"});
  EXPECT_EQ(result(), "\"shown\"");
}

TEST_F(SnackUITmuxTest, EnterPressesTheMessageButton) {
  runDriver("confidential");
  term_.waitFor("The password is");
  term_.keys({"Enter"});
  EXPECT_EQ(result(), "\"shown\"");
}

TEST_F(SnackUITmuxTest, CopyBoxShowsTimeLeftAndKeepsTheLastLines) {
  runDriver("copybox");
  const std::string shown = term_.waitFor("[00:05 ETA] file 8");
  EXPECT_NE(shown.find("[00:05 ETA] file 5"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("[00:05 ETA] file 4"), std::string::npos) << shown;
  // The text box of a 10-row box holds 6 lines: the carriage-return line keeps its last part.
  EXPECT_EQ(result(),
            "{\"text\":\"[00:05 ETA] file 5\\n[00:05 ETA] file 6\\n[00:05 ETA] file 7\\n[00:05 ETA] file 8\\n"
            "20%\\r\\nend\",\"state\":200,\"factor\":0.25}");
}

TEST_F(SnackUITmuxTest, SmallTerminalRefusesSnackAndFallsBackToTheDummy) {
  runDriver("factory snack", 80, 20);
  EXPECT_EQ(result(), "\"error: Display to small (at least 24 lines by 40 columns needed)\"");
  expectUsableTerminal();
}

TEST_F(SnackUITmuxTest, SmallTerminalGivesTheDummyForAnUnnamedType) {
  runDriver("factory", 80, 20);
  EXPECT_EQ(result(), "\"dummy yesno=true getValue=absent\"");
  EXPECT_NE(term_.screen().find("WARNING: Failed to create SnackUI: Display to small"), std::string::npos)
      << term_.screen();
}

}  // namespace
}  // namespace zuvo::legacy

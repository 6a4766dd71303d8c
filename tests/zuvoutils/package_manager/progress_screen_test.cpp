// The package manager's progress screen on an in-memory terminal.
#include "zuvoutils/package_manager/user_interface.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/memory_screen.hpp"

namespace zuvo::utils::package_manager {
namespace {

using legacy::MessageSubject;
using legacy::ProgressSubject;
using test::MemoryTerminal;

// Amounts are in units of 1000. The state keeps up to three decimals but at least one, in a field
// of eight: 1234567 gives "1234.567", 1000000 gives "  1000.0". The speed drops its fraction, so
// 999 shows as 0 KB/s. The time left is minutes and seconds: 187 = 3 * 60 + 7 gives 03:07.
TEST(ProgressTextTest, MatchesTheScreenFormat) {
  EXPECT_EQ(progressText({}), "   0.00%      0.0 KB     0 KB/s    00:00 ETA");
  ProgressSubject::Values v;
  v.percent = 42.5;
  v.state = 1234567;
  v.speed = 250000;
  v.timeLeft = 187;
  EXPECT_EQ(progressText(v), "  42.50% 1234.567 KB   250 KB/s    03:07 ETA");
  v.state = 1000000;
  v.timeLeft = 3599;
  v.speed = 999;
  EXPECT_EQ(progressText(v), "  42.50%   1000.0 KB     0 KB/s    59:59 ETA");
  v.state = 1500;
  EXPECT_NE(progressText(v).find("     1.5 KB"), std::string::npos);
}

TEST(InfoLineTest, InfoLeftTransfersRight) {
  // The line is one column shorter than the width: 7 characters, 6 blanks and 11 characters make
  // 24 of 25.
  EXPECT_EQ(infoLine("Working", "2 transfers", 25), "Working      2 transfers");
  // Without room for both texts the padding shrinks to nothing; neither text is cut, so the result
  // may be longer than the width.
  EXPECT_EQ(infoLine("a rather long info message", "9", 10), "a rather long info message9");
}

// The clock stands still 10 seconds after the start, so figures derived from the time can't change
// between drawing a row and computing the text expected in it.
legacy::SubjectOptions fixedClock() {
  legacy::SubjectOptions o;
  o.clock = [] { return 1000.0; };
  o.timeStarted = 990.0;
  return o;
}

// Subjects outlive the screen that observes them: each test declares its
// subjects before it opens the screen.
class ProgressScreenTest : public ::testing::Test {
 protected:
  // The screen gets plain pointers to the fixture's two subjects, the info subject first and the
  // transfers second. Each call replaces terminal_, which the fixture shares with the screen so
  // that a test can read cells and windows directly.
  std::unique_ptr<UserInterface> open(int level = 0, bool colors = true, int lines = 24, int columns = 80) {
    terminal_ = std::make_shared<MemoryTerminal>(lines, columns, colors);
    return std::make_unique<UserInterface>(Map{{"consoleLogLevel", level}},
                                           std::vector<legacy::Subject*>{&info_, &transfers_}, terminal_);
  }
  // Row y of the progress window (screen row y + 1), trailing blanks removed.
  std::string progressRow(int y) {
    std::string r = terminal_->row(y + 1);
    // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    return r.erase(r.find_last_not_of(' ') + 1);
  }

  MessageSubject info_{"info"};
  MessageSubject transfers_{"transfers"};
  std::shared_ptr<MemoryTerminal> terminal_;
};

TEST_F(ProgressScreenTest, DepotsSortedAndPaddedAndUploadTakesItsDepotsRow) {
  MessageSubject b("b.example", "depot");
  MessageSubject a("depot-a.example", "depot");
  // The upload carries the same id as depot a; that is what puts it on this depot's row instead of
  // a row of its own.
  ProgressSubject upload("depot-a.example", "upload", "", fixedClock());
  auto ui = open();
  ui->addSubject(&b);
  ui->addSubject(&a);
  a.setMessage("waiting");
  b.setMessage("Jörg's depot ready");
  // Ids are padded to the longest one: "b.example" has 9 characters and gets 6 blanks to match the
  // 15 of "depot-a.example".
  EXPECT_EQ(progressRow(0), "b.example       | Jörg's depot ready");
  EXPECT_EQ(progressRow(1), "depot-a.example | waiting");

  ui->addSubject(&upload);
  upload.setEnd(4000);
  upload.setMessage("uploading pkg.zuvo");
  upload.setState(1000);
  const std::string progress = progressText(upload.getValues());
  const std::string row = progressRow(1);
  EXPECT_EQ(row.rfind("depot-a.example | uploading pkg.zuvo", 0), 0u) << row;
  // Id, separator and message take 36 columns and the progress text 44, which fills the 80
  // exactly. The text ends in "ETA", so trimming trailing blanks removes nothing.
  EXPECT_EQ(row.size(), 80u);
  EXPECT_EQ(row.substr(80 - progress.size()), progress);
  EXPECT_EQ(progressRow(0), "b.example       | Jörg's depot ready");
  // The id part is bold.
  EXPECT_TRUE(terminal_->windowAt(1)->cell(0, 0).attr.bold);
  // Column 20 lies in the message, which starts at column 18 after the id and " | ".
  EXPECT_FALSE(terminal_->windowAt(1)->cell(0, 20).attr.bold);
}

struct SeverityCase {
  std::int64_t severity;
  int pair;
};
// ProgressScreenTest already derives from ::testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class SeverityColourTest : public ProgressScreenTest, public ::testing::WithParamInterface<SeverityCase> {};

TEST_P(SeverityColourTest, MessageInTheSeverityColour) {
  MessageSubject depot("d.example", "depot");
  auto ui = open();
  ui->addSubject(&depot);
  depot.setMessage("state", GetParam().severity);
  // "d.example | " is 12 characters long, so column 12 holds the first character of the message
  // and column 0 belongs to the id.
  EXPECT_EQ(terminal_->windowAt(1)->cell(0, 12).ch, "s");
  EXPECT_EQ(terminal_->windowAt(1)->cell(0, 12).attr.pair, GetParam().pair);
  EXPECT_EQ(terminal_->windowAt(1)->cell(0, 0).attr.pair, 0);
}

// Red, yellow, green, white; 0 keeps the window's colour.
INSTANTIATE_TEST_SUITE_P(Severities, SeverityColourTest,
                         ::testing::Values(SeverityCase{2, 5}, SeverityCase{1, 5}, SeverityCase{3, 6},
                                           SeverityCase{4, 3}, SeverityCase{7, 4}, SeverityCase{0, 0}));

TEST_F(ProgressScreenTest, WithoutColoursNothingIsColouredButIdsStayBold) {
  MessageSubject depot("d.example", "depot");
  auto ui = open(0, false);
  ui->addSubject(&depot);
  // Severity 2 has a colour of its own on a colour terminal, so a pair of 0 here comes from the
  // missing colours and not from the severity.
  depot.setMessage("failed", 2);
  EXPECT_TRUE(terminal_->pairs.empty());
  EXPECT_EQ(terminal_->windowAt(1)->cell(0, 12).attr.pair, 0);
  EXPECT_TRUE(terminal_->windowAt(1)->cell(0, 0).attr.bold);
  EXPECT_EQ(terminal_->windowAt(0)->color(), 0);
}

TEST_F(ProgressScreenTest, MoreDepotsThanRowsFillTheWindow) {
  // The screen holds plain pointers to the depots. Owning each through a unique_ptr keeps its
  // address fixed while the vector grows.
  std::vector<std::unique_ptr<MessageSubject>> depots;
  auto ui = open(0, true, 6, 40);
  for (int i = 0; i < 7; ++i) {
    depots.push_back(std::make_unique<MessageSubject>("depot" + std::to_string(i), "depot"));
    ui->addSubject(depots.back().get());
    depots.back()->setMessage("message " + std::to_string(i));
  }
  // Of the 6 rows, the info line takes one and another stays outside the progress window, which
  // leaves 4 for depot0 to depot3.
  EXPECT_EQ(terminal_->windowAt(1)->height(), 4);
  EXPECT_EQ(progressRow(3), "depot3 | message 3");
  EXPECT_EQ(terminal_->text().find("depot4"), std::string::npos);
}

TEST_F(ProgressScreenTest, LongMessagesAreCutToTheRow) {
  MessageSubject depot("d.example", "depot");
  auto ui = open(0, true, 24, 30);
  ui->addSubject(&depot);
  depot.setMessage(std::string(100, 'x'));
  // The id part uses 12 of the 30 columns and the message the other 18, so a progress row is
  // filled up to its last column.
  EXPECT_EQ(progressRow(0), "d.example | " + std::string(18, 'x'));
}

struct LogAreaCase {
  int level;
  int height;
};
class LogAreaTest : public ProgressScreenTest, public ::testing::WithParamInterface<LogAreaCase> {};

TEST_P(LogAreaTest, HeightFollowsTheConsoleLevel) {
  auto ui = open(GetParam().level);
  EXPECT_EQ(ui->logHeight(), GetParam().height);
  const int L = GetParam().height;
  // With L = 2 the progress window covers rows 1 to 20, the header is on row 21 and the log on
  // rows 22 and 23. With L = 0 the header's row is still left out and stays blank.
  EXPECT_EQ(terminal_->windowAt(1)->height(), 24 - L - 2);
  if (L == 0) {
    EXPECT_EQ(terminal_->windows().size(), 2u);
    EXPECT_EQ(terminal_->row(23), std::string(80, ' '));
  } else {
    // A fatal check, because the next lines dereference this window.
    ASSERT_NE(terminal_->windowAt(24 - L - 1), nullptr);
    EXPECT_EQ(terminal_->windowAt(24 - L - 1)->row(0).substr(0, 12), "Log messages");
    EXPECT_EQ(terminal_->windowAt(24 - L - 1)->color(), 2);
    EXPECT_EQ(terminal_->windowAt(24 - L)->height(), L);
  }
}

// Levels of 0 and below give no log area, 1 and 4 give two rows, 5 and 9 give five.
INSTANTIATE_TEST_SUITE_P(Levels, LogAreaTest,
                         ::testing::Values(LogAreaCase{0, 0}, LogAreaCase{-1, 0}, LogAreaCase{4, 2},
                                           LogAreaCase{1, 2}, LogAreaCase{5, 5}, LogAreaCase{9, 5}));

TEST_F(ProgressScreenTest, InfoLineShowsInfoAndTransfers) {
  info_.setMessage("Installing");
  transfers_.setMessage("3 transfers");
  auto ui = open();
  // Both messages were set before the screen opened, so opening it must draw the subjects' present
  // state. The last column stays blank.
  EXPECT_EQ(terminal_->row(0), "Installing" + std::string(80 - 10 - 11 - 1, ' ') + "3 transfers ");
  EXPECT_EQ(terminal_->windowAt(0)->color(), 7);
  transfers_.setMessage("1 transfer");
  // The shorter text moves right to keep its end in column 78: 79 - 10 = 69.
  EXPECT_EQ(terminal_->row(0).substr(69, 10), "1 transfer");
}

TEST_F(ProgressScreenTest, ExitDetachesAndInitScreenComesBack) {
  MessageSubject depot("d.example", "depot");
  auto ui = open();
  ui->addSubject(&depot);
  depot.setMessage("one");
  ui->exit();
  EXPECT_FALSE(terminal_->started());
  depot.setMessage("two");  // not observed: nothing drawn, nothing fails
  // Leaving the screen again after exit() must do no harm.
  ui->exitScreen();
  ui->initScreen();
  EXPECT_EQ(terminal_->starts, 2);
  // "two" was set while nobody observed the depot, so the new screen has to read the message from
  // the subject rather than repeat what it last drew.
  EXPECT_EQ(progressRow(0), "d.example | two");
}

TEST_F(ProgressScreenTest, ResizedPutsTheWindowsBackAndShowsTheSubjects) {
  MessageSubject depot("d.example", "depot");
  auto ui = open(4);
  ui->addSubject(&depot);
  depot.setMessage("ready");
  // Wiping the window behind the screen's back makes sure that the row seen below was drawn by
  // resized().
  terminal_->windowAt(1)->clear();
  ui->resized();
  EXPECT_EQ(progressRow(0), "d.example | ready");
  // Level 4 gives two log rows, which puts the header on row 24 - 2 - 1 = 21.
  EXPECT_NE(terminal_->windowAt(21), nullptr);
}

TEST_F(ProgressScreenTest, LocaleFailureEndsTheRun) {
  terminal_ = std::make_shared<MemoryTerminal>(24, 80);
  terminal_->localeError = "unsupported locale setting";
  try {
    // Built directly and not through open(), which would replace the terminal that holds the
    // prepared locale error.
    UserInterface ui(Map{}, {}, terminal_);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Setting locale failed: unsupported locale setting - do you have $LC_ALL set?");
  }
}

TEST_F(ProgressScreenTest, ManyThreadsChangingSubjectsWhileTheScreenDraws) {
  constexpr int kWorkers = 8;
  std::vector<std::unique_ptr<MessageSubject>> depots;
  std::vector<std::unique_ptr<ProgressSubject>> uploads;
  // Declared after the subjects, so it is destroyed before them.
  auto ui = open(0, true, 40, 100);
  for (int i = 0; i < kWorkers; ++i) {
    const std::string id = "depot" + std::to_string(i) + ".example";
    depots.push_back(std::make_unique<MessageSubject>(id, "depot"));
    uploads.push_back(std::make_unique<ProgressSubject>(id, i % 2 ? "upload" : "other"));
    ui->addSubject(depots.back().get());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      ProgressSubject& upload = *uploads[i];
      // Adding and removing the upload inside the worker makes the set of observed subjects change
      // while other threads draw.
      ui->addSubject(&upload);
      upload.setEnd(100000);
      for (int n = 0; n < 2000; ++n) {
        depots[i]->setMessage("step " + std::to_string(n), n % 5);
        upload.addToState(10);
        upload.setMessage("uploading " + std::to_string(n));
      }
      depots[i]->setMessage("done " + std::to_string(i));
      // Once the upload is gone, the row falls back to the depot's own message, the "done" text
      // set just before.
      ui->removeSubject(&upload);
    });
  }
  std::thread redraws([&] {
    while (!stop) {
      ui->showProgress();
      ui->resized();
    }
  });
  // The workers are joined before stop is set, so redrawing goes on for as long as they make
  // changes.
  for (auto& w : workers) w.join();
  stop = true;
  redraws.join();

  info_.setMessage("finished");  // one more change after the workers stopped
  ui->showProgress();
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(progressRow(i), "depot" + std::to_string(i) + ".example | done " + std::to_string(i));
    // 2000 additions of 10 each; a lost update would leave less.
    EXPECT_EQ(uploads[i]->getState(), 20000);
  }
  EXPECT_EQ(terminal_->row(0).substr(0, 8), "finished");
}

// A line keeps one character less than the width, 9 of 10. Adding two lines to the one present
// makes three for a height of two, so the oldest goes. Resizing cuts the lines already held: at
// width 4 "second" becomes "sec".
TEST(TextWindowTest, CutsLongLinesAndKeepsTheLastThatFit) {
  MemoryTerminal terminal(24, 80);
  CursesTextWindow window(terminal.newWindow(2, 10, 0, 0));
  window.setLines({{"0123456789ABC", {}}});
  EXPECT_EQ(window.lines().at(0).text, "012345678");
  window.addLines({{"second", {}}, {"third", {}}});
  ASSERT_EQ(window.lines().size(), 2u);
  EXPECT_EQ(window.lines()[0].text, "second");
  window.resize(2, 4);
  EXPECT_EQ(window.lines()[0].text, "sec");
  EXPECT_EQ(window.lines()[1].text, "thi");
}

}  // namespace
}  // namespace zuvo::utils::package_manager

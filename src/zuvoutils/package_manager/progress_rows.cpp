/*
 * Turns subjects and screen sizes into plain data that a screen can draw, without touching a
 * terminal. Subjects go through collectRows, which makes one row per id, then through drawRows,
 * which pads, cuts and colours them and calls progressText for the figures. Widths are counted in
 * code points by textLength and cutText, so padding and cutting agree on UTF-8 text.
 */
#include "zuvoutils/package_manager/progress_rows.hpp"

#include <algorithm>
#include <cstdio>

namespace zuvo::utils::package_manager {

namespace {
// curses colour numbers
constexpr int kBlack = 0;
constexpr int kRed = 1;
constexpr int kGreen = 2;
constexpr int kYellow = 3;
constexpr int kBlue = 4;
constexpr int kWhite = 7;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

const std::vector<ColorPair>& colorPairs() {
  static const std::vector<ColorPair> pairs = {{1, kBlack, kGreen}, {2, kBlack, kWhite}, {3, kGreen, kBlack},
                                               {4, kWhite, kBlack}, {5, kRed, kBlack},   {6, kYellow, kBlack},
                                               {7, kWhite, kBlue}};
  return pairs;
}

// The numbers refer to colorPairs and must stay in step with it: severities 1 and 2 are red, 3
// yellow, 4 green and 5 to 9 white on black.
ColorTable ColorTable::withColors() {
  ColorTable t;
  t.info = 7;
  t.logHeader = 2;
  t.severity = {{1, 5}, {2, 5}, {3, 6}, {4, 3}};
  for (std::int64_t s = 5; s <= 9; ++s) t.severity[s] = 4;
  return t;
}

int ColorTable::forSeverity(std::int64_t level) const {
  auto it = severity.find(level);
  return it == severity.end() ? 0 : it->second;
}

int logAreaHeight(std::int64_t consoleLogLevel) {
  if (consoleLogLevel <= 0) return 0;
  if (consoleLogLevel <= 4) return 2;
  return 5;
}

// With 24 lines and a log of 5: info on row 0, progress on rows 1 to 17 (24 - 5 - 2), the log
// header on row 18 and the log on rows 19 to 23.
ScreenLayout screenLayout(int lines, int columns, int logHeight) {
  ScreenLayout l;
  l.info = {1, columns, 0, 0};
  l.progress = {lines - logHeight - 2, columns, 1, 0};
  if (logHeight > 0) {
    l.logHeader = WindowPlace{1, columns, lines - logHeight - 1, 0};
    l.log = WindowPlace{logHeight, columns, lines - logHeight, 0};
  }
  return l;
}

std::size_t textLength(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuationByte(c); }));
}

std::string cutText(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuationByte(text[i])) continue;
    // Stops at the first byte of the next character, so a multi-byte character is never split.
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string infoLine(const std::string& info, const std::string& transfers, int width) {
  const auto used = static_cast<long>(textLength(info) + textLength(transfers));
  // One column stays free at the right: width 80 with texts of 10 and 20 characters gives 49
  // blanks, 79 characters in all. Texts that leave no room are joined without a blank.
  const long blanks = std::max(static_cast<long>(width) - used - 1, 0L);
  return info + std::string(static_cast<std::size_t>(blanks), ' ') + transfers;
}

std::string progressText(const legacy::ProgressSubject::Values& v) {
  // Bytes in kilobytes, written exactly: the shortest fraction, at least one digit.
  const std::int64_t bytes = std::max<std::int64_t>(v.state, 0);
  std::string fraction = std::to_string(bytes % 1000);
  // Leading zeros are restored before trailing ones are dropped: 1005 bytes give "5", then "005"
  // and 1.005, while 1500 gives 1.5 and 2000 gives 2.0.
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const std::string kilobytes = std::to_string(bytes / 1000) + "." + fraction;

  const std::int64_t left = std::max<std::int64_t>(v.timeLeft, 0);
  char minutes[32];
  std::snprintf(minutes, sizeof minutes, "%02lld", static_cast<long long>(left / 60));
  char out[160];
  std::snprintf(out, sizeof out, " %6.2f%% %8s KB%6lld KB/s%6s:%02lld ETA", v.percent, kilobytes.c_str(),
                static_cast<long long>(v.speed / 1000), minutes, static_cast<long long>(left % 60));
  return out;
}

std::vector<SubjectRow> collectRows(const std::vector<legacy::Subject*>& subjects) {
  std::map<std::string, SubjectRow> byId;
  // Uploads come in the second pass so that their row replaces the whole depot row of the same id,
  // message and severity included.
  for (const char* type : {"depot", "upload"}) {
    for (legacy::Subject* subject : subjects) {
      if (subject->getType() != type) continue;
      SubjectRow row;
      row.id = subject->getId();
      if (auto* message = dynamic_cast<legacy::MessageSubject*>(subject)) {
        row.message = message->getMessage();
        row.severity = message->getSeverity();
      }
      auto* progress = dynamic_cast<legacy::ProgressSubject*>(subject);
      if (progress && subject->getClass() == "ProgressSubject") row.progress = progress->getValues();
      byId[row.id] = std::move(row);
    }
  }
  std::vector<SubjectRow> rows;
  rows.reserve(byId.size());
  for (auto& [id, row] : byId) rows.push_back(std::move(row));
  return rows;
}

std::vector<DrawnRow> drawRows(const std::vector<SubjectRow>& rows, int height, int width, const ColorTable& colors,
                               bool* cut) {
  std::size_t longest = 0;
  for (const SubjectRow& row : rows) longest = std::max(longest, textLength(row.id));
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  std::vector<DrawnRow> drawn;
  if (cut) *cut = false;
  for (const SubjectRow& row : rows) {
    if (static_cast<int>(drawn.size()) >= height) {
      if (cut) *cut = true;
      break;
    }
    DrawnRow out;
    // Padding to the longest id lines the separators up: with a longest id of 6 characters the id
    // part takes 9, and a width of 80 leaves 71 for the rest.
    out.id = cutText(row.id + std::string(longest - textLength(row.id), ' ') + " | ", w);
    const std::size_t idLength = textLength(out.id);
    if (idLength < w) {
      const std::size_t rest = w - idLength;
      std::string text = row.message;
      if (row.progress) {
        const std::string progress = progressText(*row.progress);
        const std::size_t used = textLength(text) + textLength(progress);
        // Pushes the progress text to the right edge. When both do not fit, they are joined and
        // the cut below drops the end, so the message takes precedence.
        if (used < rest) text += std::string(rest - used, ' ');
        text += progress;
      }
      out.rest = cutText(text, rest);
      if (row.severity != 0) out.pair = colors.forSeverity(row.severity);
    }
    drawn.push_back(std::move(out));
  }
  return drawn;
}

}  // namespace zuvo::utils::package_manager

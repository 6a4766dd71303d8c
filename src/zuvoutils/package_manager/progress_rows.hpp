// What the package manager's progress screen shows, composed apart from the
// terminal: the layout of its windows, the colour table, the info line, the
// progress text and the rows of the progress window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/Util/message.hpp"

namespace zuvo::utils::package_manager {

/// Colour pairs: number, foreground, background (curses colour numbers).
struct ColorPair {
  int pair;
  int foreground;
  int background;
};
/// 1 black on green, 2 black on white, 3 green on black, 4 white on black,
/// 5 red on black, 6 yellow on black, 7 white on blue.
const std::vector<ColorPair>& colorPairs();

/// Which pair draws what; empty without colour support.
struct ColorTable {
  int info = 0;
  int logHeader = 0;
  std::map<std::int64_t, int> severity;
  static ColorTable withColors();
  /// The pair of a severity (0: none).
  int forSeverity(std::int64_t severity) const;
};

/// Height of the log area for the console log level: 0 / 2 / 5.
int logAreaHeight(std::int64_t consoleLogLevel);

struct WindowPlace {
  int height;
  int width;
  int y;
  int x;
};
struct ScreenLayout {
  WindowPlace info;
  WindowPlace progress;
  std::optional<WindowPlace> logHeader;
  std::optional<WindowPlace> log;
};
/// Windows of a screen of `lines` × `columns` with a log area of `logHeight`.
ScreenLayout screenLayout(int lines, int columns, int logHeight);

/// Length in characters (code points) of UTF-8 text.
std::size_t textLength(std::string_view text);
/// The first `count` characters of UTF-8 text.
std::string cutText(std::string_view text, std::size_t count);

/// The info message on the left, the transfers message on the right of `width`.
std::string infoLine(const std::string& info, const std::string& transfers, int width);

/// " 42.50% 1234.567 KB   250 KB/s    03:07 ETA" (kilo is 1000).
std::string progressText(const legacy::ProgressSubject::Values& values);

/// One subject's part of the progress window.
struct SubjectRow {
  std::string id;
  std::string message;
  std::int64_t severity = 0;
  /// Set for a progress subject.
  std::optional<legacy::ProgressSubject::Values> progress;
};
/// Reads the rows from the subjects: every "depot" subject, then every
/// "upload" subject, which takes its depot's place; sorted by id.
std::vector<SubjectRow> collectRows(const std::vector<legacy::Subject*>& subjects);

/// A drawn row: the id part (bold), the rest (in `pair`, 0: uncoloured).
struct DrawnRow {
  std::string id;
  std::string rest;
  int pair = 0;
};
/// The rows as drawn in a window of `height` × `width`; rows beyond the
/// height are left out (`cut` is then set).
std::vector<DrawnRow> drawRows(const std::vector<SubjectRow>& rows, int height, int width, const ColorTable& colors,
                               bool* cut = nullptr);

}  // namespace zuvo::utils::package_manager

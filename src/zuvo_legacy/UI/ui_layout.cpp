/*
 * Computes sizes, texts and answers for dialogs and boxes from plain arguments, keeping no state
 * between calls. The layout functions first settle the outer size from the request and the screen,
 * then divide the rows between the text box and the other widgets. The entry helpers turn loosely
 * typed values into display text, and multivalueAnswer turns edited text back into a value. The
 * rest trims, masks and scales what the boxes show.
 */
#include "zuvo_legacy/UI/ui_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zuvocommon/utils/i18n.hpp"

namespace zuvo::legacy::ui {

namespace {

// Columns a dialog needs beside its given width: frame, shadow and the
// padding of a values form's grid.
constexpr int kWidthMargin = 12;

std::string translated(std::string_view text) { return common::i18n::translate(common::i18n::LEGACY_DOMAIN, text); }

// Fills each "%s" of a (translated) template with the next argument.
std::string fillIn(std::string pattern, std::initializer_list<std::string_view> args) {
  // Arguments are copied to the output and not scanned again, so a label that itself contains "%s"
  // stays intact. Placeholders beyond the last argument are kept literally.
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Returns one part more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string stripBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  // A non-blank character is known to exist here, so the search from the end cannot fail.
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Width 0 or less: the screen width - 15. A given width that does not fit
// the screen (a window made smaller, or a narrow terminal) is cut to it, so
// that the dialog stays whole with its frame.
int defaultWidth(int width, int screenWidth) {
  if (width <= 0) return screenWidth - 15;
  // On a 60-column screen a requested 70 becomes 48, while 40 stays 40. The floor of 10 keeps the
  // width positive on tiny screens, and an unknown screen width (0 or less) leaves the request
  // alone.
  return screenWidth > 0 ? std::min(width, std::max(screenWidth - kWidthMargin, 10)) : width;
}

}  // namespace

std::string maskText(std::string text, const std::vector<std::string>& confidential) {
  for (const std::string& secret : confidential) {
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask. Otherwise a confidential string that occurs in
    // the mask itself, such as "confidential", would be found again forever.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kConfidentialMask.size())) {
      text.replace(at, secret.size(), kConfidentialMask);
    }
  }
  return text;
}

// A trailing line feed counts as starting another line, so "a\n" has 2.
int lineCount(std::string_view text) { return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool accepts(DialogEnd end) { return end == DialogEnd::ok || end == DialogEnd::f12; }

DialogLayout messageDialogLayout(int width, int height, std::string_view text, int screenWidth) {
  DialogLayout l;
  l.width = defaultWidth(width, screenWidth);
  l.height = height <= 0 ? lineCount(text) + 2 : height;
  l.textHeight = l.height;
  return l;
}

DialogLayout valueDialogLayout(int width, int height, std::string_view text, int screenWidth, int screenHeight) {
  DialogLayout l;
  l.width = defaultWidth(width, screenWidth);
  l.height = height;
  if (!text.empty()) {
    const int lines = lineCount(text);
    if (height <= 0) {
      l.height = screenHeight - 15;
      // With 24 screen rows the dialog gets 9 and the text at most 4: one line of text takes 2
      // rows, ten lines take 4.
      l.textHeight = std::min(std::max(l.height - 5, 2), lines + 1);
    } else {
      l.textHeight = height - lines + 1;
    }
  }
  return l;
}

DialogLayout selectionDialogLayout(int width, int height, std::size_t entries, std::string_view text,
                                   int screenWidth, int screenHeight) {
  DialogLayout l;
  l.width = defaultWidth(width, screenWidth);
  const int count = static_cast<int>(entries);
  const int lines = text.empty() ? 0 : lineCount(text);
  l.height = height;
  // Requested heights up to 14 are treated like unset ones and recomputed, because 13 rows are
  // reserved for everything but the list and the text.
  if (height <= 14) {
    l.height = 13 + count + (text.empty() ? 0 : lines + 1);
    l.height = std::min(l.height, screenHeight - 5);
  }
  l.listHeight = std::min(count, l.height - 13);
  if (!text.empty()) {
    l.textHeight = lines + 1;
    // Rows that do not fit come off the list first. With 24 screen rows, 10 entries and 2 text
    // lines, the height is 19, the list starts at 6 and the text at 3; the excess of 3 leaves a
    // list of 3.
    const int excess = l.textHeight + l.listHeight + 13 - l.height;
    if (excess > 0) {
      l.listHeight -= excess;
      if (l.listHeight < 3) {
        // The list keeps at least 3 rows and the text pays for them. With 5 text lines in the same
        // case the list would drop to 0, so the text shrinks from 6 to 3 and the sum still matches
        // the height.
        l.textHeight = l.textHeight - 3 + l.listHeight;
        l.listHeight = 3;
      }
    }
  }
  return l;
}

DialogLayout valuesDialogLayout(int width, int height, std::size_t entries, std::string_view text, int screenWidth,
                                int screenHeight) {
  DialogLayout l;
  l.width = defaultWidth(width, screenWidth);
  const int count = static_cast<int>(entries);
  const int lines = text.empty() ? 0 : lineCount(text);
  l.height = height;
  if (height <= 0) l.height = std::min(11 + count + lines, screenHeight - 10);
  l.textHeight = lines;
  // Only the text gives way, since each entry needs its row. With 24 screen rows, 2 entries and 3
  // text lines, the height is 14 instead of 16, leaving 1 text row; at 0 the text box disappears.
  const int excess = lines + count + 11 - l.height;
  if (excess > 0) l.textHeight -= excess;
  if (l.textHeight < 0) l.textHeight = 0;
  return l;
}

DialogLayout yesnoLayout(int width, int height, std::string_view text, int screenWidth) {
  DialogLayout l;
  // Counts the bytes of the whole text, not its longest line: 20 bytes on 80 columns give 25, and
  // long texts stop at 65.
  l.width = width <= 0 ? std::min(screenWidth - 15, static_cast<int>(text.size()) + 5) : width;
  l.height = height <= 0 ? 10 : height;
  l.textHeight = l.height - 6;
  return l;
}

DialogLayout boxLayout(int width, int height, int otherRows, int screenWidth, int screenHeight) {
  DialogLayout l;
  l.width = width <= 0 ? screenWidth - 7 : width;
  l.height = height <= 0 ? screenHeight - 7 : height;
  l.textHeight = l.height - otherRows;
  return l;
}

ValuesGrid valuesGrid(int dialogWidth, const std::vector<std::string>& names) {
  ValuesGrid g;
  g.labelWidth = 10;
  for (const std::string& name : names) g.labelWidth = std::max(g.labelWidth, static_cast<int>(name.size()));
  // The minimum keeps the field usable beside a long name, so label and field together can exceed
  // the dialog width: 25 with a 30-byte name still gives a field of 5.
  g.fieldWidth = std::max(dialogWidth - g.labelWidth, 5);
  return g;
}

std::string questionHelpLine(std::string_view cancelLabel, std::string_view okLabel, bool hasText) {
  std::string line =
      fillIn(translated("<ESC> %s | <F12> %s | <Tab> move cursor | <Space> select"), {cancelLabel, okLabel});
  if (hasText) line += translated(" | <Up/Down> scroll text");
  return line;
}

std::string messageHelpLine(std::string_view okLabel) {
  return fillIn(translated("<F12> %s | <Space> select | <Up/Down> scroll text"), {okLabel});
}

std::string entryName(const Value& entry) {
  if (!entry.isMap()) return "???";
  const Value* name = entry.asMap().find("name");
  if (!name || name->isNone()) return "???";
  return name->isText() ? std::string(name->asText()) : name->str();
}

bool entryFlag(const Value& entry, std::string_view flag) {
  if (!entry.isMap()) return false;
  const Value* v = entry.asMap().find(flag);
  return v && v->truthy();
}

std::string entryValueText(const Value& entry) {
  if (!entry.isMap()) return {};
  const Value* v = entry.asMap().find("value");
  if (!v || v->isNone()) return {};
  if (v->isList()) {
    std::string joined;
    for (const Value& item : v->asList()) {
      // Tests the joined text rather than the position, so empty items at the front add no
      // separator.
      if (!joined.empty()) joined += ", ";
      joined += item.isText() ? std::string(item.asText()) : item.str();
    }
    return joined;
  }
  return v->isText() ? std::string(v->asText()) : v->str();
}

Value multivalueAnswer(const std::string& text, bool multivalue) {
  // A single value stays text even with multivalue set, and is not stripped. With a comma, "a, b,"
  // becomes "a", "b" and an empty part.
  if (!multivalue || text.find(',') == std::string::npos) return Value(text);
  List parts;
  for (const std::string& part : splitOn(text, ',')) parts.emplace_back(stripBlanks(part));
  return Value(std::move(parts));
}

std::optional<std::size_t> firstSelected(const List& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entryFlag(entries[i], "selected")) return i;
  }
  return std::nullopt;
}

std::string keepLastLines(const std::string& text, int height) {
  std::vector<std::string> lines = splitOn(text, '\n');
  // A negative height would move the end of the erased range past the end of the vector. Height 0
  // drops every line.
  if (height < 0) height = 0;
  if (static_cast<int>(lines.size()) <= height) return text;
  lines.erase(lines.begin(), lines.end() - height);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (line.find('\r') != std::string::npos) {
      std::string last;
      // Keeps what a terminal would show last: "10%\r50%\r" becomes "50%\r". The carriage return
      // is put back so that text appended later forms a new part, which replaces this one at the
      // next trim.
      for (const std::string& part : splitOn(line, '\r')) {
        if (!part.empty()) last = part;
      }
      line = last + "\r";
    }
    if (i) out += '\n';
    out += line;
  }
  return out;
}

std::string etaPrefix(std::int64_t secondsLeft) {
  std::int64_t minutes = 0;
  std::int64_t seconds = secondsLeft;
  // Minutes are not carried into hours: 3725 seconds give "[62:05 ETA] ".
  if (seconds >= 60) {
    minutes = seconds / 60;
    seconds %= 60;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "[%02lld:%02lld ETA] ", static_cast<long long>(minutes),
                static_cast<long long>(seconds));
  return buffer;
}

std::int64_t scaleValue(std::int64_t state, double factor) {
  // Truncates toward zero, so a scale does not reach a step early: state 1010 with factor 0.05
  // gives 50, not 51.
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(state) * factor));
}

std::optional<double> scaleFactor(std::int64_t total, std::int64_t end) {
  if (end <= 0 || total <= 0) return std::nullopt;
  // Both operands are converted first, as integer division would turn 100 / 2000 into 0 instead of
  // 0.05.
  return static_cast<double>(total) / static_cast<double>(end);
}

}  // namespace zuvo::legacy::ui

// The decisions of the text user interface, apart from the newt calls that
// draw them: dialog and box sizes, masking of confidential strings, help
// lines, how a dialog's ending key maps to an answer, the multivalue split,
// the radio list's current entry, the message box's line trimming and the
// copy boxes' time-left prefix. Pure functions; the newt layer only lays out
// what they compute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::ui {

/// What a confidential string is replaced by in dialog and box bodies.
inline constexpr std::string_view kConfidentialMask = "*** confidential ***";

/// `text` with every occurrence of each confidential string replaced by the mask.
std::string maskText(std::string text, const std::vector<std::string>& confidential);

/// The number of lines of a text ("a\nb" has 2, "" has 1).
int lineCount(std::string_view text);

/// How a question dialog was ended.
enum class DialogEnd { ok, f12, cancel, escape };
/// OK and F12 accept; Cancel and ESC cancel.
bool accepts(DialogEnd end);

struct DialogLayout {
  int width = 0;
  int height = 0;
  int textHeight = 0;  // 0: no text box
  int listHeight = 0;  // getSelection only
};

/// showError/showMessage: width (<= 0: screen width - 15) and height
/// (<= 0: text lines + 2); the text box takes the whole size.
DialogLayout messageDialogLayout(int width, int height, std::string_view text, int screenWidth);
/// getValue.
DialogLayout valueDialogLayout(int width, int height, std::string_view text, int screenWidth, int screenHeight);
/// getSelection with `entries` entries.
DialogLayout selectionDialogLayout(int width, int height, std::size_t entries, std::string_view text,
                                   int screenWidth, int screenHeight);
/// getValues with `entries` entries; labelWidth and fieldWidth in valuesGrid.
DialogLayout valuesDialogLayout(int width, int height, std::size_t entries, std::string_view text, int screenWidth,
                                int screenHeight);
/// yesno.
DialogLayout yesnoLayout(int width, int height, std::string_view text, int screenWidth);
/// A message or progress box: width (<= 0: screen width - 7), height
/// (<= 0: screen height - 7); the text box gets the height less `otherRows`.
DialogLayout boxLayout(int width, int height, int otherRows, int screenWidth, int screenHeight);

struct ValuesGrid {
  int labelWidth = 0;  // longest name, at least 10
  int fieldWidth = 0;  // dialog width - label width, at least 5
};
ValuesGrid valuesGrid(int dialogWidth, const std::vector<std::string>& names);

/// The help line of a question dialog (Cancel label first, then OK label).
std::string questionHelpLine(std::string_view cancelLabel, std::string_view okLabel, bool hasText);
/// The help line of a message dialog with a button.
std::string messageHelpLine(std::string_view okLabel);

/// The "name" of a selection or value entry, "???" when it has none.
std::string entryName(const Value& entry);
/// An entry's boolean flag (false when missing).
bool entryFlag(const Value& entry, std::string_view flag);
/// The text a value entry's field starts with: a list joined with ", ".
std::string entryValueText(const Value& entry);
/// The answer of a value field: with multivalue and a "," in the text, the
/// list of the comma-separated parts with surrounding blanks removed; else the text.
Value multivalueAnswer(const std::string& text, bool multivalue);
/// The index of the first entry marked "selected" (the radio list's current entry).
std::optional<std::size_t> firstSelected(const List& entries);

/// The message box's text: when `text` has more lines than `height`, its last
/// `height` lines, each line holding a carriage return reduced to its last
/// non-empty carriage-return-separated part plus a carriage return.
std::string keepLastLines(const std::string& text, int height);
/// "[MM:SS ETA] " for the seconds left.
std::string etaPrefix(std::int64_t secondsLeft);
/// A scale's value: the whole part of state × factor.
std::int64_t scaleValue(std::int64_t state, double factor);
/// The factor after the subject's end changed: total / end, or nothing when
/// end or total is 0 or less (the state becomes 0 then).
std::optional<double> scaleFactor(std::int64_t total, std::int64_t end);

}  // namespace zuvo::legacy::ui

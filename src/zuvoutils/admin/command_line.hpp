// The admin tool's command-line text: splitting off the shell command after
// "|", the words with their quote rules, the word at the cursor, and the
// assembly of the one-shot command line from the process's arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::utils {

/// UTF-8 <-> code points (invalid bytes become U+FFFD).
std::u32string toCodePoints(std::string_view utf8);
std::string toUtf8(std::u32string_view text);

struct ParsedLine {
  /// The part before the first "|" outside quotes (the whole line without one).
  std::string command;
  /// The text after that "|", leading blanks removed ("" when none).
  std::string shellCommand;
  std::vector<std::string> words;
  /// Index of the word at the cursor; -1 when none.
  int wordIndex = -1;
  /// The word at the cursor ("" without words).
  std::string currentWord;
  /// Clamping happened: the cursor's index lay beyond the last word.
  bool indexClamped = false;
  int unclampedIndex = -1;
};

/// Parses `line` with the cursor at code-point index `cursor`.
ParsedLine parseCommandLine(std::string_view line, std::size_t cursor);

/// The one-shot command line from the command words: the first word as it
/// is, every further word after one blank, in single quotes when it is
/// empty, holds a blank, or holds "|" beside other text (a bare "|" stays the
/// pipe marker). The first word goes in as command text; a later word of
/// nothing but line feeds is a separator between commands. Throws ValueError
/// for a later word the parser cannot carry unchanged: one holding a single
/// quote, a line break, or an odd number of double quotes.
std::string assembleCommandLine(const std::vector<std::string>& words);

/// Quotes one word the way assembleCommandLine does (without the checks).
std::string quoteWord(std::string_view word);

}  // namespace zuvo::utils

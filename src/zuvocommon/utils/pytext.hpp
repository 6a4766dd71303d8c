// Text helpers with the rules of the dynamic language's str methods, for the
// file formats that were written against them: white space is ASCII white
// space, the information separators 0x1c-0x1f and the Unicode spaces; line
// boundaries are every Unicode line break.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common::pytext {

/// Removes white space from both ends / the left / the right.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
/// Whether the text starts with a white-space character.
bool startsWithSpace(std::string_view s);
/// Splits at every line boundary ("\n", "\r\n", "\r", "\v", "\f", 0x1c-0x1e,
/// U+0085, U+2028, U+2029); each line keeps its terminator.
std::vector<std::string> splitlines(std::string_view s);
/// The length in bytes of the line boundary starting at s[i] (2 for "\r\n"),
/// 0 when none starts there. `i` must be below s.size().
std::size_t lineBreakAt(std::string_view s, std::size_t i);
/// Whether splitlines would split the text anywhere.
bool hasLineBreak(std::string_view s);
/// The line without its terminator (as splitlines gives it).
std::string_view withoutLineEnd(std::string_view line);

}  // namespace zuvo::common::pytext

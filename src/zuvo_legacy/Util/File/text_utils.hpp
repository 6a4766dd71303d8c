// Text helpers of the file classes: stripping, case mapping and line
// splitting with the rules the older file formats were written for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::legacy::text {

/// Removes white space (ASCII white space, the information separators
/// 0x1c-0x1f and the Unicode spaces) from both ends / the left / the right.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
/// Full Unicode lower case.
std::string lower(std::string_view s);
/// Splits at every Unicode line boundary ("\n", "\r\n", "\r", "\v", "\f",
/// 0x1c-0x1e, U+0085, U+2028, U+2029); each line keeps its terminator.
std::vector<std::string> splitlines(std::string_view s);
/// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t count);

}  // namespace zuvo::legacy::text

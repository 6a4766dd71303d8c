// Line helpers shared by the driver-database file classes.
#pragma once

#include <optional>
#include <string>

namespace zuvo::legacy::driverfile {

/// The section name of a header line: the text between the brackets of the
/// first "[...]" found in the line, leading blanks removed; nullopt when
/// the line holds no header.
std::optional<std::string> sectionHeaderName(const std::string& line);

/// The text without one pair of surrounding double quotes (when it both
/// begins and ends with one).
std::string unquote(std::string text);

}  // namespace zuvo::legacy::driverfile

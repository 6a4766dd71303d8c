// Truncation of log text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuvo::legacy {

/// The last maxSize characters of text, starting at a line beginning when the
/// cut falls inside a line; leading white space is removed.
std::string truncateLogData(std::string_view text, std::int64_t maxSize);

}  // namespace zuvo::legacy

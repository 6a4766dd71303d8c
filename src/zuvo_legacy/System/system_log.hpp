// What the operating-system layer's files share: their logger and the text
// of an error caught as std::exception.
#pragma once

#include <exception>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/error_text.hpp"

namespace zuvo::legacy::system_log {

/// The layer's logger ("zuvo.general").
inline const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The user-facing text of `e` (Exception::text() for the project's errors;
/// on Windows an operating-system error is "[Error <code>] <message>").
inline std::string errorText(const std::exception& e) { return common::forceErrorString(e); }

}  // namespace zuvo::legacy::system_log

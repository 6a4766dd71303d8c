// What the operating-system layer's files share: their logger and the text
// of an error caught as std::exception.
#pragma once

#include <exception>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::system_log {

/// The layer's logger ("zuvo.general").
inline const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The user-facing text of `e` (Exception::text() for the project's errors).
inline std::string errorText(const std::exception& e) {
  if (const auto* z = dynamic_cast<const Exception*>(&e)) return z->text();
  return e.what();
}

}  // namespace zuvo::legacy::system_log

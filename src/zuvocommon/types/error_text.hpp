// An error as text, as the coercion functions give it.
#pragma once

#include <exception>
#include <string>

namespace zuvo::common {

/// forceString of an error: on Windows an operating-system error (OSError)
/// is "[Error <code>] <message>"; any other error is the text a user sees.
std::string forceErrorString(const std::exception& error);

}  // namespace zuvo::common

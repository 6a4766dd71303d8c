// Raised when a program is not in the search path.
#pragma once

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

/// A plain runtime error (outside the ZuvoError hierarchy):
/// "Command '<cmd>' not found in PATH".
class CommandNotFoundException : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  std::string_view kindName() const override { return "CommandNotFoundException"; }
};

}  // namespace zuvo::legacy

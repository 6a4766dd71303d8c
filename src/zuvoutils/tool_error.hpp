// How a tool logs the error that ends it: once, with one trace at most.
//
// A layer that logs a failure itself (with its trace where its tool says so)
// and then fails throws the error as Logged<Kind>: the same kind, marked as
// logged. The tool's entry then prints it without logging it once more;
// where the tool's own entry logs a line of its own for every error, that
// line goes without a second trace.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::logging {
class Logger;
}

namespace zuvo::utils {

/// The mark of an error that has been logged where it arose.
class AlreadyLogged {
 public:
  virtual ~AlreadyLogged() = default;
};

/// An error of kind `Error`, logged already.
template <class Error>
class Logged : public Error, public AlreadyLogged {
 public:
  using Error::Error;
};

using LoggedError = Logged<RuntimeError>;

/// True when `error` has been logged where it arose.
bool alreadyLogged(const std::exception& error);

/// The text a user sees of `error`.
std::string errorText(const std::exception& error);

/// Logs `message` at error level on `log` with the trace of `error`; of an
/// error logged already, only the message.
void logToolError(const common::logging::Logger& log, std::string_view message, const std::exception& error,
                  std::source_location loc = std::source_location::current());

}  // namespace zuvo::utils

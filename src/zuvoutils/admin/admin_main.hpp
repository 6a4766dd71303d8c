// zuvo-admin: calls any method of the configuration service's interface and
// prints the result, once from the command line or in a full-screen shell.
#pragma once

#include <string>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::utils {

/// The tool's entry (dispatcher key "zuvoadmin"): ends with ExitRequest.
void adminMain();

/// The run: options, login, one-shot or interactive mode.
void shell_main();

/// Starts file logging: the file is emptied, gets the header "Starting log
/// at: <date and time>" without a line break, and log lines follow at the
/// legacy `level`.
void startLogFile(const std::string& path, int level);

class Shell;

/// Appends the logo (magenta) and the welcome lines (normal colour) of the
/// interactive mode.
void appendWelcome(Shell& shell);

/// Handler of SIGINT, SIGQUIT, SIGTERM and SIGHUP: only notes the signal
/// (the last two also as the interrupt that ends a call in flight).
void signalHandler(int signum);

/// A one-shot result that carries a non-empty "error" member.
class ErrorInResultException : public Exception {
 public:
  using Exception::Exception;
  std::string_view kindName() const override { return "ErrorInResultException"; }
};

}  // namespace zuvo::utils

// What the admin tool reads besides its options: the password from the
// terminal, the piped parameter from standard input, and the session file.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zuvo::utils {

/// Asks "Password: " on the terminal without echo. `onSignal` runs when a
/// signal interrupts the wait. Throws OSError without a terminal and
/// RuntimeError at the end of the input.
std::string askPassword(const std::function<void()>& onSignal);

/// Standard input when it is a pipe or a file: waited for up to 15 seconds,
/// read to its end, line breaks removed; absent when empty or silent.
std::optional<std::string> readPipedInput(const std::function<void()>& onSignal);

/// The first non-blank line of the session file, trimmed; absent when the
/// file is missing or unreadable (logged). Throws ValueError when it is no
/// UTF-8 text.
std::optional<std::string> readSessionFile(const std::string& path);

/// Replaces the session file with the cookie and a line break (mode 600);
/// a failure is logged.
void writeSessionFile(const std::string& path, const std::string& cookie);

}  // namespace zuvo::utils

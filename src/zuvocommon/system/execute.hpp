// Running a command and returning the finished process (the newer
// library's `execute`, used by the trust-store functions and others).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zuvo::common {

/// A finished process: exit code and its output as text.
struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;
  std::string stdout_;
  std::string stderr_;
};

/// Marker in an allowed-exit-code list that allows every exit code.
inline constexpr int ALLOW_ANY_EXIT_CODE = -0x7fffffff;

/// Runs `cmd` without a shell and waits for it. Allowed exit codes: the
/// given list, or 0 alone. Throws RuntimeError "Command failed: <code> -
/// <stderr><stdout>" for any other exit code, and "Command '<program>' not
/// found" when the program does not exist.
CompletedProcess execute(const std::vector<std::string>& cmd,
                         const std::optional<std::vector<int>>& allow_exit_codes = std::nullopt);

}  // namespace zuvo::common

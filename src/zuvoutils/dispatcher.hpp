// The one executable's entry: picks the tool by the name the process was
// started under and turns whatever ends the tool into an exit code.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common::logging {
class Logger;
}

namespace zuvo::utils {

/// A tool's entry: reads the process arguments itself; returns when done,
/// throws ExitRequest for an exit code of its own, or throws an error.
using ToolEntry = void (*)();

struct ToolRow {
  std::string_view key;
  ToolEntry entry;  // nullptr: the retired converter
};

/// Tool key of an invocation name: base name, last extension removed,
/// lower-cased, every "-" removed ("/usr/bin/Zuvo-Admin.exe" -> "zuvoadmin").
std::string toolKey(std::string_view invocationName);

/// The compiled-in tool table.
std::span<const ToolRow> toolTable();

/// Runs the tool whose key matches `invocationName` in `table`. An unknown
/// key does nothing; the retired converter's key throws RuntimeError.
void dispatch(std::string_view invocationName, std::span<const ToolRow> table = toolTable());

/// Runs `main` under the process entry's exit-code rules and returns the code:
/// 0 on return; ExitRequest's code (absent: 0); "Interrupted" on standard
/// error and 1 for a keyboard interrupt, also one noted (interruptRequested)
/// when `main` returns or asks for code 0; the error's trace, kind and
/// message on standard error and 1 for any other error.
int runEntry(const std::function<void()>& main);

/// Ends a tool on `error` as the package tools do: logs it on `log` at error
/// level with standard error at level 3 (in the coloured format when `colored`),
/// prints "ERROR: <message>" on standard error and returns exit code 1.
/// An error logged where it arose (tool_error.hpp) gets the "ERROR: " line only.
/// The log line names the caller's place.
int reportToolError(const std::exception& error, const common::logging::Logger& log, bool colored = false,
                    std::source_location loc = std::source_location::current());

/// Silences resource and deprecation warnings (first step of the dispatch).
void silenceInternalWarnings();

/// main() of the executable.
int processMain(int argc, char** argv);

}  // namespace zuvo::utils

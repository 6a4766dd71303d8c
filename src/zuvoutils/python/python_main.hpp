// zuvo-python: runs administrators' scripts, "-c" program texts or an
// interactive console in the embedded interpreter with the older library
// importable under "ZUVO".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zuvo::utils {

/// What the command line asks for.
struct PythonCommandLine {
  enum class Action { script, help, version, command, console, rejected };
  Action action = Action::console;
  /// The script path or the program text.
  std::string target;
  /// What the program sees as sys.argv.
  std::vector<std::string> argv;
  /// Why the command line was rejected.
  std::string error;
};

/// Reads the arguments after the program name. The first argument is the
/// script path whenever any argument that is not an option is given
/// (also when options stand before it); options the runner does not know
/// are ignored and stay in the argument list.
PythonCommandLine parsePythonCommandLine(const std::vector<std::string>& args);

/// The help text of the command line.
std::string pythonUsage(const std::string& programName);

/// The tool's entry: reads the process arguments; throws ExitRequest for an
/// exit code other than 0.
void pythonMain();

}  // namespace zuvo::utils

// The embedded Python interpreter of the process: one per process, started
// on first use, with the older library importable under "ZUVO" and
// "zuvo_legacy". Errors cross both ways: a C++ error raised in Python code
// reaches it as its Python class, a Python error that leaves the
// interpreter arrives as its C++ class (see rethrowAsCpp in bridge.hpp).
//
// Every function here may be called from any thread; each takes the
// interpreter lock for its own duration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend {
struct ExtensionFunction;
}

namespace zuvo::legacy::python {

/// Debian's interpreter whose library is embedded; what `sys.executable` names.
inline constexpr const char* kPythonExecutable = "/usr/bin/python3.11";

/// Starts the interpreter and registers the library (no-op once running).
void ensureInterpreter();
/// Ends the interpreter when it runs (atexit handlers run, streams flushed).
void shutdownInterpreter();

/// The embedded interpreter's version "major.minor.micro".
std::string interpreterVersion();

/// The host's library directories for a Python version that exist (looked up
/// through the system-root seam), in their fixed order.
std::vector<std::string> libraryDirectories(int major, int minor);
/// Appends libraryDirectories() of the embedded version to `sys.path`.
void appendLibraryDirectories();

/// Runs Python statements in a namespace of their own. Python errors
/// arrive as C++ errors.
void execute(std::string_view code);
/// Evaluates one Python expression and returns its value.
Value evaluate(std::string_view expression);

/// How a program run ended.
enum class RunMode { script, command, console };

/// Runs a script file (as `__main__`, read as UTF-8), a program text or an
/// interactive console with `argv` as `sys.argv`. Returns the exit code:
/// 0 on a normal end; SystemExit as Python treats it; an escaping error is
/// printed with its trace on standard error and gives 1. A keyboard
/// interrupt throws Interrupted.
int runProgram(RunMode mode, const std::string& scriptOrText, const std::vector<std::string>& argv);

/// Runs a backend extension file's text (`path` names it in messages and
/// tracebacks) and returns the functions it defines at top level.
std::vector<backend::ExtensionFunction> runExtensionFile(const std::string& path, const std::string& text);

}  // namespace zuvo::legacy::python

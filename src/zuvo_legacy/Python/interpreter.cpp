#include "zuvo_legacy/Python/interpreter.hpp"

#include <pybind11/embed.h>

#include <filesystem>
#include <mutex>

#include "zuvo_legacy/Python/bridge.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::python {

namespace {

// The program runner, kept in Python so that tracebacks, SystemExit and the
// console behave exactly as the interpreter's own.
constexpr const char* kRunnerSource = R"PY(
import builtins as _builtins
import sys as _sys
import types as _types


def _exit_code(error):
    code = error.code
    if code is None:
        return 0
    if isinstance(code, int) and not isinstance(code, bool):
        return code
    try:
        _sys.stderr.write(str(code) + "\n")
    except Exception:
        pass
    return 1


def _report(error):
    # The runner's own frame is left out of the trace.
    tb = error.__traceback__
    if tb is not None:
        tb = tb.tb_next
    error = error.with_traceback(tb)
    _sys.excepthook(type(error), error, tb)
    return 1


def _fresh_main():
    main = _types.ModuleType("__main__")
    main.__builtins__ = _builtins
    _sys.modules["__main__"] = main
    return main


def _append(directories):
    for directory in directories:
        _sys.path.append(directory)


def run(mode, text, argv, directories):
    _sys.argv = list(argv)
    main = _fresh_main()
    try:
        if mode == "script":
            main.__file__ = text
            with open(text, encoding="utf-8") as script:
                source = script.read()
            _append(directories)
            exec(compile(source, text, "exec"), main.__dict__)
        elif mode == "command":
            _append(directories)
            exec(compile(text, "<string>", "exec"), main.__dict__)
        else:
            import code
            _append(directories)
            code.InteractiveConsole(main.__dict__).interact()
        return 0
    except SystemExit as error:
        return _exit_code(error)
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        return _report(error)
    finally:
        for stream in (_sys.stdout, _sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
)PY";

std::mutex gStartLock;
bool gStarted = false;
PyThreadState* gMainState = nullptr;
py::dict* gRunner = nullptr;  // kept for the interpreter's life; never freed after shutdown

py::dict freshNamespace() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "__zuvo__";
  return ns;
}

}  // namespace

void ensureInterpreter() {
  std::lock_guard lock(gStartLock);
  if (gStarted) return;
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.install_signal_handlers = 1;
  // Without this the executable is looked up on PATH, where another Python may come first.
  PyStatus status = PyConfig_SetString(&config, &config.executable, L"/usr/bin/python3.11");
  if (PyStatus_Exception(status)) {
    PyConfig_Clear(&config);
    throw RuntimeError("Failed to configure the Python interpreter");
  }
  try {
    py::initialize_interpreter(&config, 0, nullptr, false);
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("Failed to start the Python interpreter: ") + e.what());
  }
  {
    gRunner = new py::dict(freshNamespace());
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("exec")(builtins.attr("compile")(kRunnerSource, "<zuvo-python runner>", "exec"), *gRunner);
    registerLibrary();
  }
  gStarted = true;
  // Other threads take the lock when they need it.
  gMainState = PyEval_SaveThread();
}

void shutdownInterpreter() {
  std::lock_guard lock(gStartLock);
  if (!gStarted) return;
  PyEval_RestoreThread(gMainState);
  delete gRunner;
  gRunner = nullptr;
  py::finalize_interpreter();
  gStarted = false;
}

std::string interpreterVersion() {
  ensureInterpreter();
  py::gil_scoped_acquire gil;
  py::object info = py::module_::import("sys").attr("version_info");
  return std::to_string(info.attr("major").cast<int>()) + "." + std::to_string(info.attr("minor").cast<int>()) + "." +
         std::to_string(info.attr("micro").cast<int>());
}

std::vector<std::string> libraryDirectories(int major, int minor) {
  const std::string mm = std::to_string(major) + "." + std::to_string(minor);
  const std::string candidates[] = {
      "/usr/lib/python" + mm,
      "/usr/lib/python" + mm + "/lib-dynload",
      "/usr/local/lib/python" + mm + "/dist-packages",
      "/usr/lib/python" + std::to_string(major) + "/dist-packages",
  };
  std::vector<std::string> out;
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(common::systemPath(dir), ec)) out.push_back(dir);
  }
  return out;
}

namespace {
std::vector<std::string> embeddedLibraryDirectories() { return libraryDirectories(PY_MAJOR_VERSION, PY_MINOR_VERSION); }
}  // namespace

void appendLibraryDirectories() {
  ensureInterpreter();
  py::gil_scoped_acquire gil;
  py::list path = py::module_::import("sys").attr("path");
  for (const auto& dir : embeddedLibraryDirectories()) path.append(dir);
}

void execute(std::string_view code) {
  ensureInterpreter();
  py::gil_scoped_acquire gil;
  try {
    py::dict ns = freshNamespace();
    py::exec(py::str(code.data(), code.size()), ns);
  } catch (py::error_already_set& e) {
    rethrowAsCpp(e);
  }
}

Value evaluate(std::string_view expression) {
  ensureInterpreter();
  py::gil_scoped_acquire gil;
  try {
    py::dict ns = freshNamespace();
    return toValue(py::eval(py::str(expression.data(), expression.size()), ns));
  } catch (py::error_already_set& e) {
    rethrowAsCpp(e);
  }
}

int runProgram(RunMode mode, const std::string& scriptOrText, const std::vector<std::string>& argv) {
  ensureInterpreter();
  py::gil_scoped_acquire gil;
  const char* modeName = mode == RunMode::script ? "script" : mode == RunMode::command ? "command" : "console";
  try {
    py::list args;
    for (const auto& a : argv) args.append(py::str(a));
    py::list dirs;
    for (const auto& d : embeddedLibraryDirectories()) dirs.append(d);
    return (*gRunner)["run"](modeName, scriptOrText, args, dirs).cast<int>();
  } catch (py::error_already_set& e) {
    rethrowAsCpp(e);
  }
}

}  // namespace zuvo::legacy::python

#include "zuvoutils/python/python_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "zuvo_legacy/Python/interpreter.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::utils {

namespace py = zuvo::legacy::python;

PythonCommandLine parsePythonCommandLine(const std::vector<std::string>& args) {
  PythonCommandLine cl;
  bool help = false, version = false;
  std::optional<std::string> command;
  std::vector<std::string> unknown;
  bool scriptGiven = false;
  bool onlyPositional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (onlyPositional || a == "-" || a.empty() || a[0] != '-') {
      scriptGiven = true;
      break;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "-V" || a == "--version") {
      version = true;
    } else if (a == "-c" || a.rfind("-c", 0) == 0) {
      if (a.size() > 2) {
        command = a.substr(2);
      } else if (i + 1 < args.size()) {
        command = args[++i];
      } else {
        cl.action = PythonCommandLine::Action::rejected;
        cl.error = "argument -c: expected one argument";
        return cl;
      }
    } else {
      unknown.push_back(a);
    }
  }
  if (scriptGiven && command) {
    cl.action = PythonCommandLine::Action::rejected;
    cl.error = "argument -c: not allowed with a script path";
    return cl;
  }
  if (scriptGiven) {
    // The script path is the first argument, whatever stands there.
    cl.action = PythonCommandLine::Action::script;
    cl.target = args.front();
    cl.argv = args;
  } else if (help) {
    cl.action = PythonCommandLine::Action::help;
  } else if (version) {
    cl.action = PythonCommandLine::Action::version;
  } else if (command) {
    cl.action = PythonCommandLine::Action::command;
    cl.target = *command;
    cl.argv = {"-c"};
    cl.argv.insert(cl.argv.end(), unknown.begin(), unknown.end());
  } else {
    cl.action = PythonCommandLine::Action::console;
    cl.argv = {""};
    cl.argv.insert(cl.argv.end(), unknown.begin(), unknown.end());
  }
  return cl;
}

std::string pythonUsage(const std::string& programName) {
  return "usage: " + programName +
         " [-h] [-V] [-c CMD] [script] ...\n"
         "\n"
         "positional arguments:\n"
         "  script         program read from script file\n"
         "  args           arguments passed to program in sys.argv[1:]\n"
         "\n"
         "options:\n"
         "  -h, --help     print this help message and exit\n"
         "  -V, --version  print the Python version number and exit\n"
         "  -c CMD         program passed in as string\n";
}

namespace {

// The interpreter's own handler of the interrupt signal.
struct sigaction gInterpreterInterrupt {};

// An interrupt reaches the script as the interpreter's KeyboardInterrupt,
// and a service call in flight (which watches the tool's interrupt flag)
// as well: the call ends and raises it.
extern "C" void onScriptInterrupt(int signal, siginfo_t* info, void* context) {
  noteInterrupt(signal);
  if (gInterpreterInterrupt.sa_flags & SA_SIGINFO) {
    if (gInterpreterInterrupt.sa_sigaction) gInterpreterInterrupt.sa_sigaction(signal, info, context);
  } else if (gInterpreterInterrupt.sa_handler != SIG_DFL && gInterpreterInterrupt.sa_handler != SIG_IGN &&
             gInterpreterInterrupt.sa_handler != nullptr) {
    gInterpreterInterrupt.sa_handler(signal);
  }
}

// A termination signal or a closed terminal ends a script at once, as it
// always did (the script has no clean-up of the tool's to run), but not
// before the children of the call in flight (a command, the archive
// programs of an extraction, a child whose handle the script holds) have
// been ended as the other tools end theirs: their process groups get
// SIGTERM, then SIGKILL. The handler only writes the signal to a pipe; a
// thread of the tool's ends the children, then the tool by that signal.
int gEndPipe[2] = {-1, -1};
volatile sig_atomic_t gEnding = 0;

extern "C" void onScriptEnd(int signal) {
  if (gEnding) {
    // A second one: the children are killed and the tool ends now.
    killChildGroups();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  gEnding = signal;
  const char number = static_cast<char>(signal);
  ssize_t r = ::write(gEndPipe[1], &number, 1);
  (void)r;
}

void installEndHandler() {
  if (::pipe2(gEndPipe, O_CLOEXEC) != 0) {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    return;
  }
  std::thread([] {
    char number = 0;
    while (::read(gEndPipe[0], &number, 1) != 1) {
    }
    endChildGroups(std::chrono::duration<double>(common::subprocess::kInterruptGraceSeconds));
    ::signal(number, SIG_DFL);
    ::raise(number);
  }).detach();
  struct sigaction end {};
  end.sa_handler = &onScriptEnd;
  sigemptyset(&end.sa_mask);
  for (int s : {SIGTERM, SIGHUP}) sigaddset(&end.sa_mask, s);
  for (int s : {SIGTERM, SIGHUP}) ::sigaction(s, &end, nullptr);
}

/// Ends the interpreter when the tool ends, however it ends.
struct InterpreterSession {
  InterpreterSession() {
    // The interpreter turns an interrupt into KeyboardInterrupt only when it
    // finds the default handler in place.
    std::signal(SIGINT, SIG_DFL);
    installEndHandler();
    py::ensureInterpreter();
    struct sigaction own {};
    own.sa_sigaction = &onScriptInterrupt;
    own.sa_flags = SA_SIGINFO;
    sigemptyset(&own.sa_mask);
    if (::sigaction(SIGINT, nullptr, &gInterpreterInterrupt) == 0 &&
        (gInterpreterInterrupt.sa_flags & SA_SIGINFO || gInterpreterInterrupt.sa_handler != SIG_DFL))
      ::sigaction(SIGINT, &own, nullptr);
  }
  ~InterpreterSession() {
    try {
      py::shutdownInterpreter();
    } catch (...) {
    }
  }
};

}  // namespace

void pythonMain() {
  const auto& all = processArguments();
  const std::string programName =
      all.empty() ? std::string("zuvo-python") : std::filesystem::path(all.front()).filename().string();
  std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());

  // The library is in place before the command line is read.
  InterpreterSession session;
  PythonCommandLine cl = parsePythonCommandLine(args);
  int code = 0;
  switch (cl.action) {
    case PythonCommandLine::Action::rejected:
      std::fputs((pythonUsage(programName).substr(0, pythonUsage(programName).find('\n') + 1) + programName +
                  ": error: " + cl.error + "\n")
                     .c_str(),
                 stderr);
      code = 2;
      break;
    case PythonCommandLine::Action::help:
      std::fputs(pythonUsage(programName).c_str(), stdout);
      break;
    case PythonCommandLine::Action::version:
      std::fputs(("Python " + py::interpreterVersion() + "\n").c_str(), stdout);
      break;
    case PythonCommandLine::Action::script:
      code = py::runProgram(py::RunMode::script, cl.target, cl.argv);
      break;
    case PythonCommandLine::Action::command:
      code = py::runProgram(py::RunMode::command, cl.target, cl.argv);
      break;
    case PythonCommandLine::Action::console:
      code = py::runProgram(py::RunMode::console, {}, cl.argv);
      break;
  }
  std::fflush(stdout);
  // A script that caught its KeyboardInterrupt and went on to its end ran
  // to its end.
  clearInterrupt();
  if (code != 0) throw ExitRequest{code};
}

}  // namespace zuvo::utils

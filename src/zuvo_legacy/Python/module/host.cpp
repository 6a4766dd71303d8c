// The interpreter host inside the module: starts the interpreter, runs
// programs and hands out the entry table.
#include "zuvo_legacy/Python/host_table.hpp"

#include <pthread.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#endif

#include <pybind11/embed.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "zuvo_legacy/Python/module/bridge.hpp"
#include "zuvo_legacy/Python/module/collector_lists.h"
#include "zuvo_legacy/Python/module/extensions.hpp"
#include "zuvo_legacy/Python/module/interpreter_entry.hpp"
#include "zuvo_legacy/Python/module/module_build.hpp"
#include "zuvo_legacy/Util/thread.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::python {

namespace {

// The program runner, kept in Python so that tracebacks, SystemExit and the
// console behave exactly as the interpreter's own.
constexpr const char* kRunnerSource = R"PY(
import builtins as _builtins
import sys as _sys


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
    main = type(_sys)("__main__")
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

// Waits for other threads (a pool's workers) give up the interpreter lock
// when the waiting thread holds it (a pool dropped by the script's last
// reference): a worker running script code needs it to reach its end.
void waitWithoutInterpreterLock(const std::function<void()>& wait) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    ReleasedInterpreter release;
    wait();
  } else {
    wait();
  }
}

py::dict freshNamespace() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "__zuvo__";
  return ns;
}


// Threads on their way into the interpreter (enterInterpreter, the end of
// a ReleasedInterpreter); once the entry is closed no other comes in. A
// thread that took the lock before the end runs script code until the
// interpreter ends it as it takes the lock again: its pthread_exit then
// parks it (see interpreter_entry.hpp).
std::atomic<int> gEntering{0};
std::atomic<bool> gEntryClosed{false};
// The thread that ends the interpreter keeps its way in until the
// interpreter has ended (and then gets errors where another thread would be
// parked).
thread_local bool tEnding = false;
std::atomic<bool> gEnded{false};

// A child made by fork has none of the parent's other threads, nor those
// that were on their way in or building a module.
void forgetOtherThreadsInChild() {
  gEntering.store(0);
  forgetOtherThreadsBuild();
}

}  // namespace

bool isEndingThread() { return tEnding; }

bool interpreterEntryClosed() { return gEntryClosed.load() && (!tEnding || gEnded.load()); }

bool enterInterpreter(PyGILState_STATE& state) {
  gEntering.fetch_add(1);
  if (interpreterEntryClosed()) {
    gEntering.fetch_sub(1);
    return false;
  }
  state = PyGILState_Ensure();
  gEntering.fetch_sub(1);
  return true;
}

void dropScriptObject(py::object& object) {
  PyGILState_STATE state;
  if (!enterInterpreter(state)) {
    (void)object.release();
    return;
  }
  object = py::object();
  PyGILState_Release(state);
}

void closeInterpreterEntry() {
  gEntryClosed.store(true);
  while (gEntering.load() != 0) std::this_thread::yield();
}

void parkIfEntryClosed() {
  if (!interpreterEntryClosed()) return;
  (void)PyEval_SaveThread();
  legacy::parkThisThread();
}

ReleasedInterpreter::ReleasedInterpreter() : saved_(PyEval_SaveThread()) {}

ReleasedInterpreter::~ReleasedInterpreter() {
  gEntering.fetch_add(1);
  if (interpreterEntryClosed()) {
    // The thread state saved may be freed by now: never used again.
    gEntering.fetch_sub(1);
    legacy::parkThisThread();
  }
  PyEval_RestoreThread(saved_);
  gEntering.fetch_sub(1);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps its threads' frames in blocks from its arena
// allocator: mapped memory, which the leak checker does not look into. A
// thread that the interpreter's end leaves inside script code (a daemon
// thread, a pool's job) keeps its frames there for good, and what they hold
// the interpreter leaks at its end, as with its own daemon threads. The
// blocks that outlive the interpreter, other than the ending thread's, are
// therefore shown to the leak checker as memory that holds references.
struct FrameBlocks {
  std::mutex mutex;
  std::map<void*, std::pair<std::size_t, pthread_t>> blocks;
};

FrameBlocks& frameBlocks() {
  static auto& blocks = *new FrameBlocks;  // used until the process's end
  return blocks;
}

void* allocFrameBlock(void*, std::size_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  try {
    FrameBlocks& known = frameBlocks();
    std::lock_guard lock(known.mutex);
    known.blocks[block] = {size, ::pthread_self()};
  } catch (...) {
    ::munmap(block, size);
    return nullptr;
  }
  return block;
}

void freeFrameBlock(void*, void* block, std::size_t size) {
  {
    FrameBlocks& known = frameBlocks();
    std::lock_guard lock(known.mutex);
    known.blocks.erase(block);
  }
  ::munmap(block, size);
}

void showAbandonedFrames() {
  FrameBlocks& known = frameBlocks();
  std::lock_guard lock(known.mutex);
  for (const auto& [block, made] : known.blocks)
    if (!::pthread_equal(made.second, ::pthread_self())) __lsan_register_root_region(block, made.first);
}
#endif

void ensure() {
  std::lock_guard lock(gStartLock);
  if (gStarted) return;
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer the interpreter allocates with malloc: the
  // leak checker then looks into its objects (pymalloc's arenas are hidden
  // from it) and tells what the interpreter keeps from what the library
  // leaks (scripts/lsan.supp names the interpreter's allocators).
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  if (PyStatus_Exception(Py_PreInitialize(&pre))) throw RuntimeError("Failed to configure the Python interpreter");
  PyObjectArenaAllocator arenas{nullptr, &allocFrameBlock, &freeFrameBlock};
  PyObject_SetArenaAllocator(&arenas);
#endif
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
#if defined(__SANITIZE_ADDRESS__)
  // What the interpreter has made to start (its modules, types, their
  // dicts) it keeps, in part, past its end without a reference from static
  // memory: the leak checker takes it, and what it holds, as kept. Objects
  // made from here on are reported when nothing reaches them at the end.
  zuvo_python_keep_tracked_objects(PyInterpreterState_Get());
#endif
  setBlockingWaitRunner(&waitWithoutInterpreterLock);
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, &forgetOtherThreadsInChild); });
  gEntryClosed.store(false);
  gEnded.store(false);
  openLibraryBuilds();
  setScriptThreadsHalted(false);
  gStarted = true;
  // Other threads take the lock when they need it.
  gMainState = PyEval_SaveThread();
}

// The first steps of the interpreter's own end, taken while every thread
// may still come in: the script's threads other than daemons are waited
// for, and its exit functions run (both may need other threads' calls to
// return). The interpreter's end takes them again and finds nothing to do.
void finishScriptThreads() {
  if (PyObject* threading = PyImport_GetModule(py::str("threading").ptr())) {
    PyObject* done = PyObject_CallMethod(threading, "_shutdown", nullptr);
    if (!done) PyErr_WriteUnraisable(threading);
    Py_XDECREF(done);
    Py_DECREF(threading);
  } else if (PyErr_Occurred()) {
    PyErr_WriteUnraisable(nullptr);
  }
  if (PyObject* atexit = PyImport_ImportModule("atexit")) {
    PyObject* done = PyObject_CallMethod(atexit, "_run_exitfuncs", nullptr);
    if (!done) PyErr_WriteUnraisable(atexit);
    Py_XDECREF(done);
    Py_DECREF(atexit);
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
}

void shutdown() {
  std::lock_guard lock(gStartLock);
  if (!gStarted) return;
  tEnding = true;
  PyEval_RestoreThread(gMainState);
  finishScriptThreads();
  {
    // No thread starts a module's build from now on, and the one under way
    // ends (it needs the interpreter lock to go on). Threads that are on
    // their way in get there; then the way in closes: every other thread
    // that would come in, or take the lock back after a library call, is
    // parked, and the pool no longer waits for jobs.
    PyThreadState* mine = PyEval_SaveThread();
    closeLibraryBuilds();
    closeInterpreterEntry();
    setScriptThreadsHalted(true);
    PyEval_RestoreThread(mine);
  }
  delete gRunner;
  gRunner = nullptr;
  forgetScriptObjects();
  [[maybe_unused]] PyInterpreterState* mainState = PyInterpreterState_Main();
  py::finalize_interpreter();
#if defined(__SANITIZE_ADDRESS__)
  // What is still tracked now was never released: the leak checker sees it
  // only through the collector's lists (kept in static memory), so they go.
  zuvo_python_forget_collector_lists(mainState);
  showAbandonedFrames();
#endif
  gEnded.store(true);
  gStarted = false;
}

std::string version() {
  ensure();
  py::gil_scoped_acquire gil;
  py::object info = py::module_::import("sys").attr("version_info");
  return std::to_string(info.attr("major").cast<int>()) + "." + std::to_string(info.attr("minor").cast<int>()) + "." +
         std::to_string(info.attr("micro").cast<int>());
}

py::list textList(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& item : items) {
    // Arguments need not be UTF-8: decoded as the interpreter decodes its own.
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
    if (!text) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(text));
  }
  return out;
}

void appendToPath(const std::vector<std::string>& directories) {
  ensure();
  py::gil_scoped_acquire gil;
  py::list path = py::module_::import("sys").attr("path");
  for (const auto& dir : directories) path.append(dir);
}

void execute(std::string_view code) {
  ensure();
  py::gil_scoped_acquire gil;
  try {
    py::dict ns = freshNamespace();
    py::exec(py::str(code.data(), code.size()), ns);
  } catch (py::error_already_set& e) {
    rethrowAsCpp(e);
  }
}

Value evaluate(std::string_view expression) {
  ensure();
  py::gil_scoped_acquire gil;
  try {
    py::dict ns = freshNamespace();
    return toValue(py::eval(py::str(expression.data(), expression.size()), ns));
  } catch (py::error_already_set& e) {
    rethrowAsCpp(e);
  }
}

int run(RunMode mode, const std::string& scriptOrText, const std::vector<std::string>& argv,
        const std::vector<std::string>& directories) {
  ensure();
  py::gil_scoped_acquire gil;
  const char* modeName = mode == RunMode::script ? "script" : mode == RunMode::command ? "command" : "console";
  try {
    return (*gRunner)["run"](modeName, scriptOrText, textList(argv), textList(directories)).cast<int>();
  } catch (py::error_already_set& e) {
    rethrowAsCpp(e);
  }
}

std::vector<backend::ExtensionFunction> runExtension(const std::string& path, const std::string& text) {
  ensure();
  return runExtensionText(path, text);
}

const HostTable kTable = {&ensure,  &shutdown,    &version,         &appendToPath,   &execute,
                          &evaluate, &run,         &runExtension,    PY_MAJOR_VERSION, PY_MINOR_VERSION};

}  // namespace

}  // namespace zuvo::legacy::python

extern "C" __attribute__((visibility("default"))) const zuvo::legacy::python::HostTable* zuvo_python_host() {
  return &zuvo::legacy::python::kTable;
}

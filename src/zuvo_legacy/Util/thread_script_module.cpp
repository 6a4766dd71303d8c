// What scripts reach as ZUVO.Util.Thread: the thread pool running a
// script's functions on its workers, and KillableThread, a thread class
// that scripts derive from (Python by nature: its end requests rise in the
// thread's Python code between two of its steps).
#include "zuvo_legacy/Util/thread.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

/// A worker a script made, with the pool it serves.
struct ScriptWorker {
  // Declared before the worker, so on destruction the worker goes first and the pool object it was
  // made from is released after it.
  Value threadPool;
  std::unique_ptr<Worker> worker;
};

// Gives scripts a worker that takes jobs from an existing pool's queue. It stays outside the
// pool's own list, so the script that made it has to call stop() on it; stopping the pool does not
// set this worker's flag.
Class workerClass() {
  Class c("Worker");
  c.constructor = function("Worker", {"threadPool", "name"}, [](const Call& a) {
    const Value& pool = a["threadPool"];
    // Stays null both for a plain value and for an object that holds something other than a
    // ThreadPool, so the single test below turns either into a TypeError.
    ThreadPool* p = nullptr;
    if (pool.isObject())
      if (auto* instance = dynamic_cast<Instance*>(pool.asObject().get())) p = instance->as<ThreadPool>();
    if (!p) throw TypeError("Not a ThreadPool: " + pool.repr());
    auto made = std::make_shared<ScriptWorker>();
    made->threadPool = pool;
    made->worker = p->makeWorker(a.integer<int>("name"));
    return hold("Worker", made);
  });
  c.methods.push_back(method<ScriptWorker>("stop", {}, [](ScriptWorker& w, const Call&) {
    return none([&] { w.worker->stop(); });
  }));
  // Each property asks the worker at the time of the access, so busy and stopped can differ
  // between two reads; threadPool hands back the very value the constructor was given.
  c.properties = {
      method<ScriptWorker>("threadPool", {}, [](ScriptWorker& w, const Call&) { return w.threadPool; }),
      method<ScriptWorker>("name", {}, [](ScriptWorker& w, const Call&) { return Value(w.worker->name()); }),
      method<ScriptWorker>("busy", {}, [](ScriptWorker& w, const Call&) { return Value(w.worker->busy()); }),
      method<ScriptWorker>("stopped", {}, [](ScriptWorker& w, const Call&) { return Value(w.worker->stopped()); }),
  };
  return c;
}

/// The pool of getGlobalThreadPool lives as long as the process.
Value globalPool(ThreadPool& pool) { return hold("ThreadPool", std::shared_ptr<ThreadPool>(std::shared_ptr<ThreadPool>(), &pool)); }

// raise_exc finds the thread's id by looking for the object itself in threading's table, then
// keeps it on the instance. PyThreadState_SetAsyncExc returns how many thread states it changed: 0
// means the id is unknown and is only logged, more than 1 is undone by a second call with None
// before SystemError rises. The exception appears once the thread next runs Python code, so a
// blocking C call delays it. terminate posts SystemExit, which threading swallows without a
// traceback. On a thread that is not alive terminate only logs, while raise_exc raises
// ThreadError.
constexpr const char* kKillableThread = R"PY(
import ctypes as _ctypes
import threading as _threading


class KillableThread(_threading.Thread):
    _zuvo_thread_id = None

    def _get_my_tid(self):
        if not self.is_alive():
            raise _threading.ThreadError("the thread is not active")
        if self._zuvo_thread_id is None:
            for tid, thread in _threading._active.items():
                if thread is self:
                    self._zuvo_thread_id = tid
                    break
            else:
                import logging
                logging.getLogger("zuvo.general").warning("Cannot terminate, could not determine the thread's id")
                raise AssertionError("could not determine the thread's id")
        return self._zuvo_thread_id

    def raise_exc(self, exctype):
        tid = self._get_my_tid()
        done = _ctypes.pythonapi.PyThreadState_SetAsyncExc(_ctypes.c_ulong(tid), _ctypes.py_object(exctype))
        if done == 0:
            import logging
            logging.getLogger("zuvo.general").warning("Invalid thread id %s", tid)
        elif done > 1:
            _ctypes.pythonapi.PyThreadState_SetAsyncExc(_ctypes.c_ulong(tid), None)
            raise SystemError("PyThreadState_SetAsyncExc failed")

    def terminate(self):
        if not self.is_alive():
            import logging
            logging.getLogger("zuvo.general").debug("Cannot terminate, thread must be started")
            return
        self.raise_exc(SystemExit)
)PY";

// addJob in Python: the job's own function is called with the script's
// very objects, and its error, whatever it is (SystemExit and
// KeyboardInterrupt too), reaches the callback as itself.
constexpr const char* kThreadPoolSource = R"PY(
    def addJob(self, function, *args, callback=None, **kwargs):
        if not callable(function):
            raise TypeError(f"argument 'function' must be callable, not {type(function).__name__}")
        if callback is not None and not callable(callback):
            raise TypeError(f"argument 'callback' must be callable, not {type(callback).__name__}")

        # The outcome stays in Python: the result and the error are the
        # script's objects as they are.
        outcome = []

        def job():
            try:
                outcome.append((True, function(*args, **kwargs)))
            except BaseException as error:
                outcome.append((False, error))

        def done(success, result, error):
            if callback is None:
                return
            if outcome and outcome[0][0]:
                callback(True, outcome[0][1], None)
            elif outcome:
                callback(False, None, outcome[0][1])
            else:
                callback(False, None, RuntimeError(error))

        self._addJob(job, done)
)PY";

// The process-wide pool is one Python object, whoever asks for it.
constexpr const char* kGlobalPoolSource = R"PY(

import threading as _pool_threading

_global_pool_lock = _pool_threading.Lock()
_global_pool = None


def getGlobalThreadPool(*args, **kwargs):
    global _global_pool
    with _global_pool_lock:
        pool = _getGlobalThreadPool(*args, **kwargs)
        if _global_pool is None:
            _global_pool = pool
        return _global_pool
)PY";

}  // namespace

// Puts the native classes and functions together with the Python text that completes them. Names
// with a leading underscore are the native halves; the Python functions addJob and
// getGlobalThreadPool wrap them and are what scripts should call.
Module utilThreadModule() {
  Module m;
  m.errors = {{"ThreadPoolException", "Exception"}};
  Class pool("ThreadPool");
  pool.constructor = function("ThreadPool", {{"size", 20}, {"autostart", true}}, [](const Call& a) {
    return hold("ThreadPool", std::make_shared<ThreadPool>(a.integer<int>("size"),
                                                           common::forceBool(a["autostart"])));
  });
  // Works on the local `pool` by reference. m.classes receives a copy further down, so a method
  // added after that point would never reach the module.
  auto add = [&pool](const char* name, std::vector<Param> p, std::function<Value(ThreadPool&, const Call&)> run) {
    pool.methods.push_back(method<ThreadPool>(name, p, std::move(run)));
  };
  add("start", {}, [](ThreadPool& t, const Call&) { return none([&] { t.start(); }); });
  add("adjustSize", {"size"}, [](ThreadPool& t, const Call& a) {
    return none([&] { t.adjustSize(a.integer<int>("size")); });
  });
  // The native part of addJob (see kThreadPoolSource): the job is a
  // function without arguments that keeps its outcome itself; the callback
  // is called as callback(success, result, error text) once it has run.
  add("_addJob", {"function", "callback"}, [](ThreadPool& t, const Call& a) {
    auto function = foreignObject(a["function"], "a function");
    auto target = foreignObject(a["callback"], "a callback");
    // Holds the Python callable by value, because the job runs after _addJob has returned. The
    // exception becomes plain text here: the Python side keeps the job's own error object and uses
    // this text only when the job left no outcome, wrapping it in a RuntimeError.
    ThreadPool::Callback callback = [target](bool success, const Value& result, std::exception_ptr error) {
      Value reported;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          // Only the message survives; the C++ type of the error is dropped.
          reported = Value(e.what());
        } catch (...) {
          // Reached for a thrown object that does not derive from std::exception and so has no
          // message to pass on.
          reported = Value("the job was ended");
        }
      }
      // With an error the result is replaced by an empty value, so the callback never sees a
      // result and an error text together.
      target->call({success, error ? Value() : result, reported});
    };
    // Arguments and keywords are passed empty because the Python job function already closes over
    // the script's own.
    return none([&] {
      t.addJob([function](const List& args, const Map& kwargs) { return function->call(args, kwargs); }, {},
               std::move(callback), {});
    });
  });
  add("stop", {}, [](ThreadPool& t, const Call&) { return none([&] { t.stop(); }); });
  add("increaseUsageCount", {}, [](ThreadPool& t, const Call&) { return none([&] { t.increaseUsageCount(); }); });
  // The count starts at 1. Two getGlobalThreadPool calls bring the shared pool to 2, so the first
  // decrease leaves it running at 1 and the second reaches 0 and stops it.
  add("decreaseUsageCount", {}, [](ThreadPool& t, const Call&) { return none([&] { t.decreaseUsageCount(); }); });
  add("free", {}, [](ThreadPool& t, const Call&) { return none([&] { t.free(); }); });
  pool.properties.push_back(method<ThreadPool>("size", {}, [](ThreadPool& t, const Call&) { return Value(t.size()); }));
  pool.properties.push_back(method<ThreadPool>("started", {}, [](ThreadPool& t, const Call&) { return Value(t.started()); }));
  pool.properties.push_back(method<ThreadPool>("usageCount", {}, [](ThreadPool& t, const Call&) { return Value(t.usageCount()); }));
  // Both parts continue the class body, which is why kThreadPoolSource is indented by four spaces;
  // leftOutNames adds the names that are not offered, each with its reason.
  pool.pythonSource =
      std::string(kThreadPoolSource) +
      leftOutNames("ThreadPool",
                   {{"worker",
                     "the workers are threads the pool makes and ends itself (adjustSize, stop); "
                     "size, started and usageCount tell its state",
                     true},
                    {"workerLock", "it is the lock of the pool's own state, which the pool takes itself", true},
                    {"jobQueue", "its jobs are the pool's own; addJob adds one", true}});
  m.classes = {pool, workerClass()};
  // The pool guards its own state; its calls wait for workers.
  for (Class& c : m.classes) c.entering = Entering::selfGuarded;
  m.functions = {
      function("_getGlobalThreadPool", {{"size", Value()}, {"autostart", true}}, [](const Call& a) {
        std::optional<int> size;
        // Left as nullopt when the script names no size, which lets the pool tell "no wish" from a
        // number.
        if (a.given("size")) size = a.integer<int>("size");
        // globalPool wraps the reference in a shared_ptr that owns nothing, so dropping the
        // script's object does not destroy the pool.
        return globalPool(getGlobalThreadPool(size, common::forceBool(a["autostart"])));
      }),
  };
  m.pythonSource = std::string(kKillableThread) + kGlobalPoolSource;
  return m;
}

}  // namespace zuvo::legacy::scripts

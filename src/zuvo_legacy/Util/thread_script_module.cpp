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
  Value threadPool;
  std::unique_ptr<Worker> worker;
};

Class workerClass() {
  Class c("Worker");
  c.constructor = function("Worker", {"threadPool", "name"}, [](const Call& a) {
    const Value& pool = a["threadPool"];
    ThreadPool* p = nullptr;
    if (pool.isObject())
      if (auto* instance = dynamic_cast<Instance*>(pool.asObject().get())) p = instance->as<ThreadPool>();
    if (!p) throw TypeError("Not a ThreadPool: " + pool.repr());
    auto made = std::make_shared<ScriptWorker>();
    made->threadPool = pool;
    made->worker = p->makeWorker(static_cast<int>(common::forceInt(a["name"])));
    return hold("Worker", made);
  });
  c.methods.push_back(method<ScriptWorker>("stop", {}, [](ScriptWorker& w, const Call&) {
    return none([&] { w.worker->stop(); });
  }));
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

}  // namespace

Module utilThreadModule() {
  Module m;
  m.errors = {{"ThreadPoolException", "Exception"}};
  Class pool("ThreadPool");
  pool.constructor = function("ThreadPool", {{"size", 20}, {"autostart", true}}, [](const Call& a) {
    return hold("ThreadPool", std::make_shared<ThreadPool>(static_cast<int>(common::forceInt(a["size"])),
                                                           common::forceBool(a["autostart"])));
  });
  auto add = [&pool](const char* name, std::vector<Param> p, std::function<Value(ThreadPool&, const Call&)> run) {
    pool.methods.push_back(method<ThreadPool>(name, p, std::move(run)));
  };
  add("start", {}, [](ThreadPool& t, const Call&) { return none([&] { t.start(); }); });
  add("adjustSize", {"size"}, [](ThreadPool& t, const Call& a) {
    return none([&] { t.adjustSize(static_cast<int>(common::forceInt(a["size"]))); });
  });
  add("addJob", {"function", {"callback", Value()}, "*args", "**kwargs"}, [](ThreadPool& t, const Call& a) {
    auto function = foreignObject(a["function"], "a function");
    ThreadPool::Callback callback;
    if (a.given("callback")) {
      auto target = foreignObject(a["callback"], "a callback");
      // Called as callback(success, result, error): the result absent on
      // failure, the error's text absent on success.
      callback = [target](bool success, const Value& result, std::exception_ptr error) {
        Value reported;
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            reported = Value(e.what());
          }
        }
        target->call({success, error ? Value() : result, reported});
      };
    }
    return none([&] {
      t.addJob([function](const List& args, const Map& kwargs) { return function->call(args, kwargs); }, a.extra(),
               std::move(callback), a.keywords());
    });
  });
  add("stop", {}, [](ThreadPool& t, const Call&) { return none([&] { t.stop(); }); });
  add("increaseUsageCount", {}, [](ThreadPool& t, const Call&) { return none([&] { t.increaseUsageCount(); }); });
  add("decreaseUsageCount", {}, [](ThreadPool& t, const Call&) { return none([&] { t.decreaseUsageCount(); }); });
  add("free", {}, [](ThreadPool& t, const Call&) { return none([&] { t.free(); }); });
  pool.properties.push_back(method<ThreadPool>("size", {}, [](ThreadPool& t, const Call&) { return Value(t.size()); }));
  pool.properties.push_back(method<ThreadPool>("started", {}, [](ThreadPool& t, const Call&) { return Value(t.started()); }));
  pool.properties.push_back(method<ThreadPool>("usageCount", {}, [](ThreadPool& t, const Call&) { return Value(t.usageCount()); }));
  m.classes = {pool, workerClass()};
  // The pool guards its own state; its calls wait for workers.
  for (Class& c : m.classes) c.entering = Entering::selfGuarded;
  m.functions = {
      function("getGlobalThreadPool", {"*args", "**kwargs"}, [](const Call& a) {
        std::optional<int> size;
        bool autostart = true;
        if (!a.extra().empty()) size = static_cast<int>(common::forceInt(a.extra()[0]));
        if (a.extra().size() > 1) autostart = common::forceBool(a.extra()[1]);
        if (auto* s = a.keywords().find("size")) size = static_cast<int>(common::forceInt(*s));
        if (auto* s = a.keywords().find("autostart")) autostart = common::forceBool(*s);
        return globalPool(getGlobalThreadPool(size, autostart));
      }),
  };
  m.pythonSource = kKillableThread;
  return m;
}

}  // namespace zuvo::legacy::scripts

// The script modules: each table of zuvo_legacy/script_table.hpp becomes a
// Python module under "ZUVO" (and "zuvo_legacy") on its first import, or on
// the first use of a name of it where the package exists already.
//
// Modules are built by one thread at a time, under the library's build lock
// (LibraryBuildScope), and each is registered only once it is whole. The
// import machinery may hold its lock of a name when it asks for that module
// (and waits for the build lock then), but a build never goes through the
// import machinery for a module of the library: what a module needs of
// another (a base class, a name it offers again) is built right there. So
// no thread waits for the build lock while holding what the build waits
// for, whatever the order of first uses. Once the script's end has begun,
// no thread starts a build, and the interpreter ends only after the build
// under way (closeLibraryBuilds).
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "zuvo_legacy/Python/module/bridge.hpp"
#include "zuvo_legacy/Python/module/interpreter_entry.hpp"
#include "zuvo_legacy/Python/module/library_source.hpp"
#include "zuvo_legacy/Python/module/module_build.hpp"
#include "zuvo_legacy/Util/thread.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/process_state.hpp"

namespace zuvo::legacy::python {

namespace {

using scripts::Foreign;
using scripts::Instance;

/// What a Python object of an offered class holds.
struct Handle {
  std::shared_ptr<Instance> instance;
};

/// The interpreter lock for a call into script code from any thread. A
/// thread inside script code when the interpreter ends is parked as it asks
/// for the lock again (interpreter_entry.hpp); a thread that comes once the
/// interpreter ends is parked here (a pool's worker, an observer's
/// notification on another thread), or, the thread that ended it, gets an
/// error.
class ScriptLock {
 public:
  ScriptLock() {
    if (enterInterpreter(state_)) {
      mine_ = _PyThreadState_UncheckedGet();
      return;
    }
    if (!isEndingThread()) legacy::parkThisThread();
    throw zuvo::RuntimeError("The Python interpreter has ended");
  }
  ~ScriptLock() {
    // Ended by the interpreter, the thread no longer holds the lock.
    if (_PyThreadState_UncheckedGet() == mine_) PyGILState_Release(state_);
  }
  ScriptLock(const ScriptLock&) = delete;
  ScriptLock& operator=(const ScriptLock&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* mine_ = nullptr;
};

/// A script's own object as C++ sees it.
class PythonObject final : public Foreign {
 public:
  explicit PythonObject(py::object target) : target_(std::move(target)) {}
  ~PythonObject() override { dropScriptObject(target_); }
  std::string className() const override {
    ScriptLock gil;
    return py::str(py::type::handle_of(target_).attr("__name__"));
  }
  std::string displayText() const override {
    ScriptLock gil;
    return py::repr(target_);
  }
  bool equals(const ValueObject& other) const override {
    auto* o = dynamic_cast<const PythonObject*>(&other);
    return o && o->target_.is(target_);
  }
  bool hasMethod(std::string_view name) const override {
    ScriptLock gil;
    py::object attribute = py::getattr(target_, py::str(name.data(), name.size()), py::none());
    return !attribute.is_none() && PyCallable_Check(attribute.ptr());
  }
  Value callMethod(std::string_view name, List args, Map kwargs) override {
    ScriptLock gil;
    try {
      return call(py::getattr(target_, py::str(name.data(), name.size())), args, kwargs);
    } catch (py::error_already_set& error) {
      rethrowAsCpp(error);
    }
  }
  Value call(List args, Map kwargs) override {
    ScriptLock gil;
    try {
      return call(target_, args, kwargs);
    } catch (py::error_already_set& error) {
      rethrowAsCpp(error);
    }
  }
  Value toWireValue() const override { return Value(displayText()); }
  const py::object& target() const { return target_; }

 private:
  // Called through the C interface with objects of this frame only: when
  // the interpreter ends this thread inside the call (see ScriptLock),
  // nothing of the call may be released on the way out, as the thread no
  // longer holds the interpreter (a temporary tuple or dict of a wrapper
  // freed there is a fatal error of the interpreter).
  static Value call(py::object callable, const List& args, const Map& kwargs) {
    py::tuple positional(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) positional[i] = toPython(args[i]);
    py::dict named;
    for (const auto& entry : kwargs) named[py::str(entry.first.str())] = toPython(entry.second);
    PyObject* result = nullptr;
    try {
      result = PyObject_Call(callable.ptr(), positional.ptr(), named.ptr());
    } catch (...) {
      // Nothing but the unwind of an ending thread leaves the interpreter
      // (its C code throws no C++ exception).
      (void)callable.release();
      (void)positional.release();
      (void)named.release();
      throw;
    }
    if (!result) throw py::error_already_set();
    return toValue(py::reinterpret_steal<py::object>(result), true);
  }
  py::object target_;
};

// Per interpreter: the Python classes of the offered classes by name, the
// error classes by kind, the script objects of the library's objects.
struct State {
  py::dict classes;
  py::dict errors;
  py::dict helpers;
  py::object handles;  // the module holding the Handle class, kept alive with it
  /// (identity, class name) to the script's object of a shared library
  /// object, while the script has it (a WeakValueDictionary).
  py::object objects;
  bool handleClass = false;
  /// Modules built and not registered yet (full name to module, in the
  /// order they were made: a parent before its children).
  py::dict pending;
  /// Packages being filled (full names), by the thread holding the build lock.
  std::set<std::string> filling;
};
State* gState = nullptr;
State& state() {
  if (!gState) gState = new State;
  return *gState;
}

/// An interrupt the interpreter has turned into its own KeyboardInterrupt
/// was the script's to catch: once caught, it is spent, and the tool's flag
/// (which the interrupt handler set for calls in flight) must not end the
/// script's next call. One that the interpreter has not delivered yet is
/// delivered now, before the call starts.
void spendDeliveredInterrupt() {
  if (!interruptsReachThisThread()) return;
  clearInterrupt();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

/// Runs a table entry with Python arguments: bound to its signature, run as
/// the class's `entering` says (functions: without the interpreter lock),
/// the result back as a Python value. `self` is the object a method runs on.
template <class Run>
py::object callEntry(const common::rpc::Signature& signature, py::handle args, py::handle kwargs,
                     scripts::Entering entering, Instance* self, Run&& run) {
  parkIfEntryClosed();
  spendDeliveredInterrupt();
  // An integer beyond every C++ parameter's range is refused naming its argument.
  auto convert = [](py::handle value, const std::string& name) {
    try {
      return toValue(value, true);
    } catch (const scripts::OverflowError& e) {
      throw scripts::OverflowError(scripts::Call::argument(name) + ": " + e.message());
    }
  };
  List positional;
  for (py::handle a : args) {
    const std::size_t at = positional.size();
    positional.push_back(convert(a, at < signature.args.size() ? signature.args[at]
                                                               : "*" + signature.varargs.value_or("args")));
  }
  Map named;
  if (!kwargs.is_none()) {
    // Own references, as the value converter takes (bridge.cpp).
    py::list entries = py::reinterpret_steal<py::list>(PyDict_Items(kwargs.ptr()));
    if (!entries) throw py::error_already_set();
    for (py::handle entry : entries) {
      std::string name = py::str(PyTuple_GET_ITEM(entry.ptr(), 0));
      named.set(name, convert(PyTuple_GET_ITEM(entry.ptr(), 1), name));
    }
  }
  common::rpc::BoundArguments bound = common::rpc::bindArguments(signature, std::move(positional), std::move(named));
  Value result;
  if (entering == scripts::Entering::interpreterLock) {
    scripts::Call call(signature, bound);
    result = run(call);
  } else {
    ReleasedInterpreter release;
    std::shared_ptr<std::recursive_mutex> lock;
    std::unique_lock<std::recursive_mutex> held;
    if (self && entering == scripts::Entering::objectLock) {
      // The key may change while waiting (a component added to another
      // file's block): taken again until it stands.
      for (;;) {
        lock = scripts::objectLock(self->lockKey());
        held = std::unique_lock(*lock);
        if (scripts::objectLock(self->lockKey()) == lock) break;
        held = {};
      }
    }
    scripts::Call call(signature, bound);
    result = run(call);
  }
  return toPython(result);
}

std::string signatureText(const common::rpc::Signature& s) {
  std::string text = s.name + "(";
  const std::size_t first = s.firstDefaultIndex();
  for (std::size_t i = 0; i < s.args.size(); ++i) {
    if (i) text += ", ";
    text += s.args[i];
    if (i >= first) text += "=" + s.defaults[i - first].repr();
  }
  if (s.varargs) text += std::string(s.args.empty() ? "" : ", ") + "*" + *s.varargs;
  if (s.keywords) text += std::string(s.args.empty() && !s.varargs ? "" : ", ") + "**" + *s.keywords;
  return text + ")";
}

py::cpp_function functionObject(const scripts::Function& f) {
  return py::cpp_function(
      [&f](py::args args, py::kwargs kwargs) {
        return callEntry(f.signature, args, kwargs, scripts::Entering::selfGuarded, nullptr,
                         [&f](const scripts::Call& call) { return f.run(call); });
      },
      py::name(f.signature.name.c_str()), py::doc(signatureText(f.signature).c_str()));
}

/// The Handle inside a Python object of the Handle class; nullptr for one
/// made without its constructor (`type(h).__new__`), which holds none.
Handle* handleIn(py::handle object) {
  auto* made = reinterpret_cast<py::detail::instance*>(object.ptr());
  py::detail::value_and_holder v = made->get_value_and_holder(nullptr, false);
  if (!v || !v.holder_constructed()) return nullptr;
  return static_cast<Handle*>(v.value_ptr());
}

std::shared_ptr<Instance> instanceOf(py::handle handle) {
  if (!gState || !gState->handleClass || !py::isinstance<Handle>(handle))
    throw TypeError("Not a handle of the library: " + std::string(py::str(py::type::handle_of(handle).attr("__name__"))));
  Handle* h = handleIn(handle);
  if (!h || !h->instance) throw ValueError("The object is not set up (its class's __init__ was not called)");
  return h->instance;
}

// The collector's view of a handle: a cycle through C++ (an observer that
// holds the subject that keeps it) runs from the handle to the script
// objects its C++ object keeps alone; clearing the handle lets go of them.
int traverseHandle(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Handle* h = handleIn(self);
  if (!h || !h->instance || h->instance.use_count() != 1) return 0;
  int result = 0;
  try {
    h->instance->visitKept([&](Foreign& kept) {
      auto* mine = dynamic_cast<PythonObject*>(&kept);
      if (!result && mine) result = visit(mine->target().ptr(), arg);
    });
  } catch (...) {
    // A subject that cannot be looked at now keeps what it holds.
  }
  return result;
}

int clearHandle(PyObject* self) {
  if (Handle* h = handleIn(self)) std::shared_ptr<Instance>(std::move(h->instance)).reset();
  return 0;
}

// Out of the collector's sight before its C++ object goes (whose end may
// run the script's code, and a collection with it).
void deallocHandle(PyObject* self) {
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

py::cpp_function methodObject(const scripts::Method& m, scripts::Entering entering) {
  return py::cpp_function(
      [&m, entering](py::handle handle, py::tuple args, py::dict kwargs) {
        // The handle's instance is kept for the call, whatever the script
        // does with its object meanwhile.
        std::shared_ptr<Instance> self = instanceOf(handle);
        return callEntry(m.signature, args, kwargs, entering, self.get(),
                         [&m, &self](const scripts::Call& call) { return m.run(*self, call); });
      },
      py::name(m.signature.name.c_str()), py::doc(signatureText(m.signature).c_str()));
}

// ---- the build lock ----

// Re-entrant; a thread waits for it without the interpreter lock (the
// thread building needs that lock to go on). One per process: a module is
// built by one thread of one interpreter at a time.
// Never destroyed: a thread turned away once the script's end has begun
// may still be in its wait while the process exits, and a condition
// variable's destructor would wait for it.
std::mutex& gBuildMutex = *new std::mutex;
std::condition_variable& gBuildFree = *new std::condition_variable;
std::thread::id gBuildOwner;
int gBuildDepth = 0;
/// The script's end has begun: no thread but the ending one starts a build.
bool gBuildsClosed = false;
/// The build under way belongs to a thread this process does not have (a
/// child made by fork while another thread built): it never ends here.
bool gBuildAbandoned = false;

/// How long the script's end waits for the build under way.
constexpr std::chrono::seconds kBuildEndBound{5};

/// Whether the calling thread is turned away from a build of its own
/// (under gBuildMutex).
bool buildsClosedToMe() { return gBuildsClosed && !isEndingThread(); }

void registerPending();

}  // namespace

LibraryBuildScope::LibraryBuildScope() {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(gBuildMutex);
    // A scope inside the build under way lets that build reach its end.
    if (gBuildOwner == me || (gBuildDepth == 0 && !buildsClosedToMe())) {
      gBuildOwner = me;
      ++gBuildDepth;
      return;
    }
  }
  ReleasedInterpreter released;
  std::unique_lock lock(gBuildMutex);
  gBuildFree.wait(lock, [] { return gBuildDepth == 0 || gBuildsClosed; });
  if (buildsClosedToMe()) {
    // The interpreter ends: parked as the closed way in parks a thread,
    // without the interpreter lock.
    lock.unlock();
    legacy::parkThisThread();
  }
  // The ending thread finds the lock held only by a build that the end
  // went on without (see closeLibraryBuilds), which never ends.
  if (gBuildDepth != 0) throw RuntimeError("The Python interpreter ends while another thread builds a module");
  gBuildOwner = me;
  gBuildDepth = 1;
}

LibraryBuildScope::~LibraryBuildScope() {
  {
    std::lock_guard lock(gBuildMutex);
    if (gBuildDepth > 1) {
      --gBuildDepth;
      return;
    }
  }
  // The outermost scope: what was built is whole now.
  registerPending();
  std::lock_guard lock(gBuildMutex);
  gBuildDepth = 0;
  gBuildOwner = {};
  gBuildFree.notify_all();
}

void closeLibraryBuilds() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(gBuildMutex);
  gBuildsClosed = true;
  // Threads waiting for the build lock are turned away now.
  gBuildFree.notify_all();
  // The build under way runs the library's own module code, a few
  // milliseconds, with the way in still open: it waits for no thread
  // turned away (a build never goes through the import machinery for a
  // module of the library, see the top), nor for anything the ending
  // thread holds. Script code may run inside it, though (a finalizer that
  // the collector runs on its thread, an audit or import hook), and need
  // not return: past the bound the end goes on without that build, whose
  // thread is parked as it asks for the interpreter lock again.
  gBuildFree.wait_for(lock, kBuildEndBound,
                      [me] { return gBuildDepth == 0 || gBuildOwner == me || gBuildAbandoned; });
}

void openLibraryBuilds() {
  std::lock_guard lock(gBuildMutex);
  gBuildsClosed = false;
}

void forgetOtherThreadsBuild() {
  // Only the forking thread runs in the child: the lock and the condition
  // are made anew, as another thread may have held or waited on them.
  new (&gBuildMutex) std::mutex;
  new (&gBuildFree) std::condition_variable;
  if (gBuildDepth != 0 && gBuildOwner != std::this_thread::get_id()) gBuildAbandoned = true;
}

namespace {

// Builds a class from its table row (`native`: constructor, methods and
// properties as native callables over the handle).
constexpr const char* kClassSource = R"PY(
import types as _types


def make_class(module_name, name, base, native, construct, methods, properties, adopt):
    body = {"__module__": module_name, "__qualname__": name}
    if native:
        def __init__(self, *args, **kwargs):
            if construct is None:
                raise TypeError(f"{name} objects are not built by scripts")
            self._h = construct(*args, **kwargs)._h
            adopt(self)
        # The parameters, as the native functions' texts show them.
        __init__.__doc__ = None if construct is None else construct.__doc__
        body["__init__"] = __init__
    for method_name, call in methods:
        def method(self, *args, _call=call, **kwargs):
            return _call(self._h, args, kwargs)
        method.__name__ = method_name
        method._zuvo_native = True
        method.__doc__ = call.__doc__
        body[method_name] = method
    for property_name, get in properties:
        body[property_name] = property(lambda self, _get=get: _get(self._h, (), {}))
    return type(name, (base,) if base is not None else (object,), body)


class Unfilled(_types.ModuleType):
    """A package that exists before its table's names are in it. The first
    use of a name it does not hold as a submodule (also dir() and star
    imports, which read __dict__ and __all__) fills it, whole: fill_package
    takes the library's build lock, so other threads wait there until the
    package is whole. The package's own dunder names and its submodules pass
    at once: the import machinery reads them while it imports a submodule."""

    def __getattribute__(self, name):
        if not (name.startswith("__") and name.endswith("__")) or name in ("__dict__", "__all__"):
            if not isinstance(_types.ModuleType.__getattribute__(self, "__dict__").get(name), _types.ModuleType):
                fill_package(self)
        return _types.ModuleType.__getattribute__(self, name)


def public_names(module):
    return sorted(name for name, value in _types.ModuleType.__getattribute__(module, "__dict__").items()
                  if not name.startswith("_") and not isinstance(value, _types.ModuleType))
)PY";

void fillPackage(py::handle package);

py::dict& helpers() {
  py::dict& ns = state().helpers;
  if (!ns.contains("make_class")) {
    ns["__builtins__"] = py::module_::import("builtins");
    ns["fill_package"] = py::cpp_function([](py::handle package) { fillPackage(package); });
    py::exec(kClassSource, ns);
  }
  return ns;
}

py::dict sysModules() { return py::module_::import("sys").attr("modules"); }

py::object buildModule(const std::string& name);

/// Module `name` (below "ZUVO") for a module being built: registered,
/// built already in this build, or built now (never through the import
/// machinery, see the top). ImportError when no module has the name.
py::module_ moduleNamed(const std::string& name) {
  py::object module = buildModule(name);
  if (module.is_none()) {
    PyErr_SetString(PyExc_ImportError, ("No module named 'ZUVO." + name + "'").c_str());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::module_>(module);
}

bool isPackage(const std::string& name) {
  for (const auto& other : scripts::moduleNames())
    if (other.size() > name.size() && other.compare(0, name.size(), name) == 0 && other[name.size()] == '.') return true;
  return false;
}

/// A base class: one of the same module, or "Module.Class" of another.
py::object resolveBase(py::dict ns, const std::string& base) {
  if (base.empty()) return py::none();
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return ns[base.c_str()];
  return moduleNamed(base.substr(0, dot)).attr(base.substr(dot + 1).c_str());
}

/// The registry key of a library object that a handle shares, or None.
py::object identityKey(Instance& instance) {
  const void* id = instance.identity();
  if (!id) return py::none();
  return py::make_tuple(reinterpret_cast<std::uintptr_t>(id), instance.className());
}

/// The script's object of the same library object as `instance`, when the
/// script has one (and it still holds that object); else an empty object.
py::object knownObject(Instance& instance, const py::object& key) {
  if (key.is_none() || !state().objects) return py::object();
  py::object found = state().objects.attr("get")(key);
  if (found.is_none()) return py::object();
  py::object handle = py::reinterpret_steal<py::object>(PyObject_GetAttrString(found.ptr(), "_h"));
  if (!handle) {
    PyErr_Clear();
    return py::object();
  }
  if (!py::isinstance<Handle>(handle)) return py::object();
  Handle* h = handleIn(handle);
  if (!h || !h->instance || h->instance->identity() != instance.identity()) return py::object();
  return found;
}

/// Makes `object` (just built by its class, or a subclass of the script)
/// the script's object of the library object it holds.
void adopt(py::object object) {
  std::shared_ptr<Instance> instance = instanceOf(object.attr("_h"));
  py::object key = identityKey(*instance);
  if (!key.is_none()) state().objects[key] = object;
}

/// Fills `module` from the table.
void fill(py::module_ module, const scripts::Module& table) {
  if (!state().handleClass) {
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("ZUVO._handles"));
    py::class_<Handle>(scope, "Handle", py::custom_type_setup([](PyHeapTypeObject* heapType) {
                         PyTypeObject* type = &heapType->ht_type;
                         type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                         type->tp_traverse = traverseHandle;
                         type->tp_clear = clearHandle;
                         type->tp_dealloc = deallocHandle;
                       }));
    state().handles = scope;
    state().objects = py::module_::import("weakref").attr("WeakValueDictionary")();
    state().handleClass = true;
  }
  py::dict ns = module.attr("__dict__");
  const std::string moduleName = "ZUVO." + table.name;
  py::module_ exceptions = moduleNamed("Exceptions");
  py::module_ builtins = py::module_::import("builtins");
  for (const auto& [name, base] : table.errors) {
    py::object baseClass = ns.contains(base.c_str())              ? py::object(ns[base.c_str()])
                           : py::hasattr(exceptions, base.c_str()) ? exceptions.attr(base.c_str())
                                                                   : builtins.attr(base.c_str());
    py::dict body;
    body["__module__"] = moduleName;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(baseClass), body);
    ns[name.c_str()] = cls;
    state().errors[name.c_str()] = cls;
  }
  for (const auto& f : table.functions) ns[f.signature.name.c_str()] = functionObject(f);
  for (const auto& [name, value] : table.constants) ns[py::str(name.str())] = toPython(value);
  for (const auto& c : table.classes) {
    // One Python class per C++ class: a class that another module offers
    // too (the layers of ZUVO.System) is that module's class.
    if (state().classes.contains(c.name.c_str())) {
      ns[c.name.c_str()] = state().classes[c.name.c_str()];
      continue;
    }
    const bool native = c.constructor || !c.methods.empty() || !c.properties.empty();
    py::object construct = py::none();
    if (c.constructor) {
      const scripts::Function* f = &*c.constructor;
      const std::string className = c.name;
      const scripts::Entering entering = c.entering;
      construct = py::cpp_function(
          [f, className, entering](py::args args, py::kwargs kwargs) {
            return callEntry(f->signature, args, kwargs, entering, nullptr, [f, className](const scripts::Call& call) {
              Value made = f->run(call);
              if (!made.isObject() || !std::dynamic_pointer_cast<Instance>(made.asObject()))
                throw TypeError("The constructor of " + className + " made no object");
              return made;
            });
          },
          py::doc(signatureText(f->signature).c_str()));
    }
    py::list methods, properties;
    for (const auto& m : c.methods) methods.append(py::make_tuple(m.signature.name, methodObject(m, c.entering)));
    for (const auto& p : c.properties) properties.append(py::make_tuple(p.signature.name, methodObject(p, c.entering)));
    py::object cls = helpers()["make_class"](moduleName, c.name, resolveBase(ns, c.base), native, construct, methods,
                                             properties, py::cpp_function(adopt));
    if (!c.pythonSource.empty()) {
      // Methods written in Python beside the native ones.
      py::dict extra = ns.attr("copy")();
      py::exec("class _Extra:\n" + c.pythonSource, extra);
      for (auto [key, value] : py::dict(extra["_Extra"].attr("__dict__"))) {
        const std::string name = py::str(key);
        if (name != "__module__" && name != "__qualname__" && name != "__dict__" && name != "__weakref__" &&
            name != "__doc__")
          py::setattr(cls, key, value);
      }
    }
    ns[c.name.c_str()] = cls;
    state().classes[c.name.c_str()] = cls;
  }
  for (const auto& [name, source] : table.reexports) {
    const auto dot = source.rfind('.');
    ns[name.c_str()] = moduleNamed(source.substr(0, dot)).attr(source.substr(dot + 1).c_str());
  }
  if (!table.pythonSource.empty()) py::exec(table.pythonSource, ns);
  module.attr("__all__") = helpers()["public_names"](module);
}

/// The table of a dotted name below "ZUVO", or nullptr. ImportError when
/// the module cannot be offered here.
const scripts::Module* tableOf(const std::string& name) {
  const scripts::Module* table = nullptr;
  {
    ReleasedInterpreter release;
    table = scripts::findModule(name);
  }
  if (table && !table->unavailable.empty()) {
    PyErr_SetString(PyExc_ImportError, ("ZUVO." + name + ": " + table->unavailable).c_str());
    throw py::error_already_set();
  }
  return table;
}

/// Module `name` (below "ZUVO"): the registered one, the one built earlier
/// in this build, or built now from its table (its parent first); None for
/// a name no table has. Under the build lock; what it builds is registered
/// when the outermost build scope ends.
py::object buildModule(const std::string& name) {
  LibraryBuildScope build;
  buildLibrary();
  const std::string full = "ZUVO." + name;
  py::dict modules = sysModules();
  if (modules.contains(full.c_str())) return modules[full.c_str()];
  if (state().pending.contains(full.c_str())) return state().pending[full.c_str()];
  const scripts::Module* table = tableOf(name);
  if (!table) return py::none();
  if (const auto dot = name.rfind('.'); dot != std::string::npos) (void)moduleNamed(name.substr(0, dot));
  py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New(full.c_str()));
  if (!module) throw py::error_already_set();
  if (isPackage(name)) module.attr("__path__") = py::list();
  // Among the built ones at once: filling it may need a module that needs
  // this one.
  state().pending[full.c_str()] = module;
  try {
    fill(module, *table);
  } catch (...) {
    PyDict_DelItemString(state().pending.ptr(), full.c_str());
    throw;
  }
  return module;
}

/// Registers the modules built under the build lock, whole now: under both
/// top-level names and on their parents.
void registerPending() {
  if (!gState || !gState->pending || gState->pending.empty()) return;
  py::dict pending = gState->pending;
  gState->pending = py::dict();
  try {
    py::dict modules = sysModules();
    for (auto [key, module] : pending) {
      const std::string full = py::str(key);
      const std::string name = full.substr(5);
      modules[full.c_str()] = module;
      modules[("zuvo_legacy." + name).c_str()] = module;
      const auto dot = name.rfind('.');
      const std::string parent = dot == std::string::npos ? "ZUVO" : "ZUVO." + name.substr(0, dot);
      if (modules.contains(parent.c_str()))
        py::setattr(modules[parent.c_str()], name.substr(dot == std::string::npos ? 0 : dot + 1).c_str(), module);
    }
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("registering the library's modules");
  }
}

/// Fills a package that existed before its table's names (see Unfilled).
void fillPackage(py::handle package) {
  LibraryBuildScope build;
  py::dict own = py::module_::import("types").attr("ModuleType").attr("__getattribute__")(package, "__dict__");
  const std::string full = py::str(own["__name__"]);
  py::module_ types = py::module_::import("types");
  if (!py::isinstance(package, helpers()["Unfilled"]) || state().filling.count(full)) return;
  const scripts::Module* table = tableOf(full.substr(full.find('.') + 1));
  state().filling.insert(full);
  try {
    if (table) fill(py::reinterpret_borrow<py::module_>(package), *table);
  } catch (...) {
    state().filling.erase(full);
    throw;
  }
  state().filling.erase(full);
  py::setattr(package, "__class__", types.attr("ModuleType"));
}

}  // namespace

std::optional<Value> scriptObjectValue(py::handle object, bool keepForeign) {
  if (py::hasattr(object, "_h")) {
    py::object handle = object.attr("_h");
    if (gState && gState->handleClass && py::isinstance<Handle>(handle)) {
      return Value(ObjectPtr(instanceOf(handle)));
    }
  }
  if (!keepForeign) return std::nullopt;
  return Value(ObjectPtr(std::make_shared<PythonObject>(py::reinterpret_borrow<py::object>(object))));
}

py::object scriptObjectToPython(const ObjectPtr& object) {
  if (auto* mine = dynamic_cast<const PythonObject*>(object.get())) return mine->target();
  auto instance = std::dynamic_pointer_cast<Instance>(object);
  if (!instance) throw TypeError("Cannot convert an object of class '" + object->className() + "'");
  const std::string name = instance->className();
  if (!state().classes.contains(name.c_str())) {
    // The class of a module not imported yet: the module is built now.
    LibraryBuildScope build;
    for (const auto& moduleName : scripts::moduleNames()) {
      const scripts::Module* table = scripts::findModule(moduleName);
      if (!table || !table->unavailable.empty()) continue;
      for (const auto& c : table->classes)
        if (c.name == name) (void)moduleNamed(moduleName);
      if (state().classes.contains(name.c_str())) break;
    }
  }
  if (!state().classes.contains(name.c_str()))
    throw TypeError("Cannot convert an object of class '" + object->className() + "'");
  // One script object for one library object: the one the script holds.
  py::object key = identityKey(*instance);
  if (py::object known = knownObject(*instance, key)) return known;
  py::object cls = state().classes[name.c_str()];
  py::object made = cls.attr("__new__")(cls);
  made.attr("_h") = Handle{std::move(instance)};
  if (!key.is_none()) state().objects[key] = made;
  return made;
}

py::object scriptErrorClass(std::string_view kind) {
  if (!gState) return py::object();
  py::str key(kind.data(), kind.size());
  if (!state().errors.contains(key)) return py::object();
  return state().errors[key];
}

void forgetScriptModules() {
  // Belonged to an interpreter that has ended: dropped, not released.
  if (gState) {
    (void)gState->classes.release();
    (void)gState->errors.release();
    (void)gState->helpers.release();
    (void)gState->handles.release();
    (void)gState->objects.release();
    (void)gState->pending.release();
    // pybind11 forgets its registered classes with the interpreter.
    delete gState;
    gState = nullptr;
  }
}

void forgetScriptObjects() {
  // The map holds them weakly, yet each of its weak references points at
  // its object: a reference the library lost to one would stay reachable
  // for the leak checker through a map that outlives the interpreter.
  if (gState && gState->objects) gState->objects.attr("clear")();
}

void registerScriptModules(py::dict finderNamespace) {
  // Known without building anything (see the finder): the package's own
  // modules, and those of the tables.
  finderNamespace["_kind"] = py::cpp_function([](const std::string& name) -> py::object {
    for (const auto& m : kPackageModules)
      if (name == std::string(m.name).substr(std::string(m.name).empty() ? 0 : 1))
        return py::str(m.package ? "package" : "module");
    if (!tableOf(name)) return py::none();
    return py::str(isPackage(name) ? "package" : "module");
  });
  finderNamespace["_module_of"] = py::cpp_function([](const std::string& name) -> py::object {
    LibraryBuildScope build;
    buildLibrary();
    if (name.empty()) return sysModules()["ZUVO"];
    return moduleNamed(name);
  });
}

void registerLibraryPackage(py::dict modules) {
  py::object unfilled = helpers()["Unfilled"];
  py::dict registered = sysModules();
  // The finder tells these names before they are built.
  bool listed = modules.size() == std::size(kPackageModules);
  for (const auto& m : kPackageModules) listed = listed && modules.contains(m.name);
  if (!listed) throw RuntimeError("The library's package does not hold the modules kPackageModules lists");
  for (auto [key, module] : modules) {
    const std::string suffix = py::str(key);  // "", ".Util", ...
    if (!suffix.empty()) {
      const scripts::Module* table = tableOf(suffix.substr(1));
      if (table && !(table->functions.empty() && table->classes.empty() && table->constants.empty() &&
                     table->reexports.empty() && table->errors.empty() && table->pythonSource.empty()))
        py::setattr(module, "__class__", unfilled);
    }
  }
  for (auto [key, module] : modules) {
    const std::string suffix = py::str(key);
    registered[("ZUVO" + suffix).c_str()] = module;
    registered[("zuvo_legacy" + suffix).c_str()] = module;
  }
}

}  // namespace zuvo::legacy::python

// The script modules: each table of zuvo_legacy/script_table.hpp becomes a
// Python module under "ZUVO" (and "zuvo_legacy") on its first import, or on
// the first use of a name of it where the package exists already.
#include <pthread.h>
#include <unistd.h>

#include <list>
#include <map>

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "zuvo_legacy/Python/module/bridge.hpp"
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

/// The interpreter lock for a call into script code from any thread. An
/// interpreter that ends while the call runs ends the thread as it takes
/// its lock back (pthread_exit): the unwind that follows must leave the
/// interpreter alone, which the ending thread finalizes (the lock is not
/// this thread's then). A thread that comes once the interpreter ends is
/// ended the same way (a pool's worker), or, the process's main thread,
/// gets an error.
class ScriptLock {
 public:
  ScriptLock() {
    if (enterInterpreter(state_)) {
      mine_ = _PyThreadState_UncheckedGet();
      return;
    }
    if (::gettid() != ::getpid()) ::pthread_exit(nullptr);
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
  ~PythonObject() override {
    // Once the interpreter ends, the object is the interpreter's to free.
    PyGILState_STATE state;
    if (!enterInterpreter(state)) {
      (void)target_.release();
      return;
    }
    target_ = py::object();
    PyGILState_Release(state);
  }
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
// error classes by kind.
struct State {
  py::dict classes;
  py::dict errors;
  py::dict helpers;
  py::object handles;  // the module holding the Handle class, kept alive with it
  bool handleClass = false;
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
  if (!kwargs.is_none())
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) {
      std::string name = py::str(key);
      named.set(name, convert(value, name));
    }
  common::rpc::BoundArguments bound = common::rpc::bindArguments(signature, std::move(positional), std::move(named));
  Value result;
  if (entering == scripts::Entering::interpreterLock) {
    scripts::Call call(signature, bound);
    result = run(call);
  } else {
    py::gil_scoped_release release;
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

std::shared_ptr<Instance> instanceOf(py::handle handle) {
  auto& h = handle.cast<Handle&>();
  if (!h.instance) throw ValueError("The object is not set up (its class's __init__ was not called)");
  return h.instance;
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
      py::name(m.signature.name.c_str()));
}

// Builds a class from its table row (`native`: constructor, methods and
// properties as native callables over the handle).
constexpr const char* kClassSource = R"PY(
def make_class(module_name, name, base, native, construct, methods, properties):
    body = {"__module__": module_name, "__qualname__": name}
    if native:
        def __init__(self, *args, **kwargs):
            if construct is None:
                raise TypeError(f"{name} objects are not built by scripts")
            self._h = construct(*args, **kwargs)._h
        body["__init__"] = __init__
    for method_name, call in methods:
        def method(self, *args, _call=call, **kwargs):
            return _call(self._h, args, kwargs)
        method.__name__ = method_name
        body[method_name] = method
    for property_name, get in properties:
        body[property_name] = property(lambda self, _get=get: _get(self._h, (), {}))
    return type(name, (base,) if base is not None else (object,), body)


def lazy_names(module, build):
    # A module filled from its table at the first use of a name it does not
    # hold (also dir() and star imports), once and whole: the thread that
    # asks first fills it, the others wait until it is filled. The lookup
    # hooks stay until the module is whole.
    import threading
    lock = threading.RLock()
    state = {"done": False, "filling": False}

    def fill():
        with lock:
            if state["done"] or state["filling"]:
                return
            state["filling"] = True
            try:
                build()
                public = [name for name, value in module.__dict__.items()
                          if not name.startswith("_") and type(value) is not type(threading)]
                module.__all__ = sorted(public)
                state["done"] = True
            finally:
                state["filling"] = False
            for hook, own in (("__getattr__", __getattr__), ("__dir__", __dir__)):
                if module.__dict__.get(hook) is own:
                    del module.__dict__[hook]

    def __getattr__(name):
        if name.startswith("__") and name != "__all__":
            raise AttributeError(name)
        fill()
        try:
            return module.__dict__[name]
        except KeyError:
            raise AttributeError(f"module {module.__name__!r} has no attribute {name!r}") from None

    def __dir__():
        fill()
        return sorted(module.__dict__)

    module.__getattr__ = __getattr__
    module.__dir__ = __dir__
    return fill
)PY";

py::dict& helpers() {
  py::dict& ns = state().helpers;
  if (!ns.contains("make_class")) {
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kClassSource, ns);
  }
  return ns;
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
  return py::module_::import(("ZUVO." + base.substr(0, dot)).c_str()).attr(base.substr(dot + 1).c_str());
}

/// Fills `module` from the table.
void fill(py::module_ module, const scripts::Module& table) {
  if (!state().handleClass) {
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("ZUVO._handles"));
    py::class_<Handle>(scope, "Handle");
    state().handles = scope;
    state().handleClass = true;
  }
  py::dict ns = module.attr("__dict__");
  const std::string moduleName = "ZUVO." + table.name;
  py::module_ exceptions = py::module_::import("ZUVO.Exceptions");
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
      construct = py::cpp_function([f, className, entering](py::args args, py::kwargs kwargs) {
        return callEntry(f->signature, args, kwargs, entering, nullptr, [f, className](const scripts::Call& call) {
          Value made = f->run(call);
          if (!made.isObject() || !std::dynamic_pointer_cast<Instance>(made.asObject()))
            throw TypeError("The constructor of " + className + " made no object");
          return made;
        });
      });
    }
    py::list methods, properties;
    for (const auto& m : c.methods) methods.append(py::make_tuple(m.signature.name, methodObject(m, c.entering)));
    for (const auto& p : c.properties) properties.append(py::make_tuple(p.signature.name, methodObject(p, c.entering)));
    py::object cls = helpers()["make_class"](moduleName, c.name, resolveBase(ns, c.base), native, construct, methods,
                                             properties);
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
    py::module_ from = py::module_::import(("ZUVO." + source.substr(0, dot)).c_str());
    ns[name.c_str()] = from.attr(source.substr(dot + 1).c_str());
  }
  if (!table.pythonSource.empty()) py::exec(table.pythonSource, ns);
}

/// The table of a dotted name below "ZUVO", or nullptr. ImportError when
/// the module cannot be offered here.
const scripts::Module* tableOf(const std::string& name) {
  const scripts::Module* table = nullptr;
  {
    py::gil_scoped_release release;
    table = scripts::findModule(name);
  }
  if (table && !table->unavailable.empty()) {
    PyErr_SetString(PyExc_ImportError, ("ZUVO." + name + ": " + table->unavailable).c_str());
    throw py::error_already_set();
  }
  return table;
}

/// Builds module `name` (below "ZUVO") from its table; None for a name no
/// table has. Registered under both top-level names and on its parent.
py::object buildModule(const std::string& name) {
  const scripts::Module* table = tableOf(name);
  if (!table) return py::none();
  py::module_ sys = py::module_::import("sys");
  py::dict modules = sys.attr("modules");
  const std::string full = "ZUVO." + name;
  if (modules.contains(full.c_str())) return modules[full.c_str()];
  py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New(full.c_str()));
  if (isPackage(name)) module.attr("__path__") = py::list();
  // Registered before it is filled (filling imports other modules, which
  // may import this one); other threads that find it meanwhile wait in its
  // lookup hooks until it is whole.
  py::object fillNow =
      helpers()["lazy_names"](module, py::cpp_function([module, table] { fill(module, *table); }));
  // On its parent at once too: a thread that finds it registered has its
  // import done and goes on to the parent's attribute.
  const auto dot = name.rfind('.');
  py::module_ parent = py::module_::import(dot == std::string::npos ? "ZUVO" : ("ZUVO." + name.substr(0, dot)).c_str());
  const std::string child = name.substr(dot == std::string::npos ? 0 : dot + 1);
  modules[full.c_str()] = module;
  modules[("zuvo_legacy." + name).c_str()] = module;
  parent.attr(child.c_str()) = module;
  try {
    fillNow();
  } catch (...) {
    PyDict_DelItemString(modules.ptr(), full.c_str());
    PyDict_DelItemString(modules.ptr(), ("zuvo_legacy." + name).c_str());
    if (PyObject_DelAttrString(parent.ptr(), child.c_str()) != 0) PyErr_Clear();
    throw;
  }
  return module;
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
    // The class of a module not imported yet: the module is imported now.
    for (const auto& moduleName : scripts::moduleNames()) {
      const scripts::Module* table = scripts::findModule(moduleName);
      if (!table || !table->unavailable.empty()) continue;
      for (const auto& c : table->classes)
        if (c.name == name) py::module_::import(("ZUVO." + moduleName).c_str());
      if (state().classes.contains(name.c_str())) break;
    }
  }
  if (!state().classes.contains(name.c_str()))
    throw TypeError("Cannot convert an object of class '" + object->className() + "'");
  py::object cls = state().classes[name.c_str()];
  py::object made = cls.attr("__new__")(cls);
  made.attr("_h") = Handle{std::move(instance)};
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
    // pybind11 forgets its registered classes with the interpreter.
    delete gState;
    gState = nullptr;
  }
}

void registerScriptModules(py::dict finderNamespace) {
  finderNamespace["_build_script_module"] = py::cpp_function([](const std::string& name) { return buildModule(name); });
  finderNamespace["_lazy_script_packages"] = py::cpp_function([] {
    py::dict modules = py::module_::import("sys").attr("modules");
    for (const auto& name : scripts::moduleNames()) {
      const std::string full = "ZUVO." + name;
      if (!modules.contains(full.c_str())) continue;
      py::object module = modules[full.c_str()];
      helpers()["lazy_names"](module, py::cpp_function([module, name] {
                                const scripts::Module* table = tableOf(name);
                                if (table) fill(py::reinterpret_borrow<py::module_>(module), *table);
                              }));
    }
  });
}

}  // namespace zuvo::legacy::python

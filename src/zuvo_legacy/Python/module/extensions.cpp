// Extension files of the backend stack, run in the embedded interpreter.
//
// A file's text runs in a fresh namespace holding the library's error
// classes, object-model classes and coercion functions, the method marks
// `deprecated` and `no_export` and a logger on "zuvo.general". Each function
// the file defines at top level becomes an extension method: its signature
// is read from the parameters it declares, and its handler calls it with a
// proxy of the extender first, through which it reaches every method of the
// stack by name. The interpreter lock is held for the Python part only.
#include "zuvo_legacy/Python/module/extensions.hpp"

#include <pybind11/embed.h>

#include <memory>

#include "zuvo_legacy/Python/module/bridge.hpp"
#include "zuvo_legacy/Python/module/interpreter_entry.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::python {

namespace {

namespace rpc = common::rpc;
using backend::Backend;
using backend::ExtensionFunction;

// The Python half: the marks, the namespace of a file and what a function
// declares.
constexpr const char* kExtensionSource = R"PY(
import builtins as _builtins
import inspect as _inspect


def deprecated(method=None, *, alternative_method=None):
    """Marks a method deprecated, plainly (@deprecated) or with the method
    to use instead (@deprecated(alternative_method=other))."""
    def mark(function):
        function.deprecated = True
        function.alternative_method = alternative_method
        return function
    if method is None:
        return mark
    return mark(method)


def no_export(method):
    """Keeps a method out of the interface description."""
    method.no_export = True
    return method


def namespace(path, logger):
    import ZUVO.Exceptions, ZUVO.Object, ZUVO.Types
    names = {"__builtins__": _builtins, "__name__": "__zuvo_extension__", "__file__": path}
    for module in (ZUVO.Exceptions, ZUVO.Object, ZUVO.Types):
        for name, value in vars(module).items():
            if not name.startswith("_"):
                names[name] = value
    names["deprecated"] = deprecated
    names["no_export"] = no_export
    names["logger"] = logger
    return names


def _annotation(value):
    if isinstance(value, str):
        return value
    if isinstance(value, type):
        return value.__name__
    return str(value)


def functions(names, path):
    """The functions the file defines at top level, in definition order:
    (name, function, args, defaults, varargs, varkw, doc, annotations,
    deprecated, alternative, no_export)."""
    found = []
    for name, value in names.items():
        if not _inspect.isfunction(value) or value.__code__.co_filename != path:
            continue
        declared = _inspect.getfullargspec(value)
        args = declared.args[1:]  # the first parameter is the extender
        defaults = list(declared.defaults or ())
        defaults = defaults[len(defaults) - len(args):] if len(defaults) > len(args) else defaults
        annotations = {a: _annotation(declared.annotations[a]) for a in args if a in declared.annotations}
        alternative = getattr(value, "alternative_method", None)
        if alternative is not None and not isinstance(alternative, str):
            alternative = getattr(alternative, "__name__", str(alternative))
        found.append((name, value, args, defaults, declared.varargs, declared.varkw, value.__doc__, annotations,
                      bool(getattr(value, "deprecated", False)), alternative,
                      bool(getattr(value, "no_export", False))))
    return found
)PY";

/// The extender as an extension function sees it: every attribute is a
/// method of the stack, called by name with positional and keyword arguments.
/// Valid for the one call it was made for.
struct ExtenderProxy {
  Backend* backend;
};

py::dict& helpers() {
  // Made once under the interpreter lock; kept for the interpreter's life.
  static py::dict* made = [] {
    auto* ns = new py::dict;
    (*ns)["__builtins__"] = py::module_::import("builtins");
    (*ns)["__name__"] = "__zuvo_extensions__";
    py::exec(kExtensionSource, *ns);
    return ns;
  }();
  return *made;
}

void bindProxy() {
  static bool bound = false;
  if (bound) return;
  // The library's native module, which the object-model module keeps.
  py::module_ native = py::module_::import("ZUVO.Object").attr("_n");
  py::class_<ExtenderProxy>(native, "ExtenderProxy")
      .def("__getattr__", [](const ExtenderProxy& proxy, const std::string& name) -> py::object {
        if (name.rfind("__", 0) == 0) throw py::attribute_error(name);
        Backend* target = proxy.backend;
        if (!target) throw RuntimeError("The extender is only available during the call it was given to");
        return py::cpp_function([target, name](py::args args, py::kwargs kwargs) {
          List positional = std::move(toValue(args).asList());
          Map keywords = std::move(toValue(kwargs).asMap());
          Value result;
          {
            ReleasedInterpreter unlocked;
            result = target->call(name, std::move(positional), std::move(keywords));
          }
          return toPython(result);
        });
      });
  bound = true;
}

/// A Python object held from C++: released under the interpreter lock (its
/// end included), and left alone once the interpreter has ended.
std::shared_ptr<py::object> held(py::object object) {
  return std::shared_ptr<py::object>(new py::object(std::move(object)), [](py::object* o) {
    dropScriptObject(*o);
    delete o;
  });
}

backend::ClassHandler handlerFor(std::shared_ptr<py::object> function) {
  return [function](Backend& self, rpc::BoundArguments& bound) -> Value {
    py::gil_scoped_acquire gil;
    py::object proxy = py::cast(ExtenderProxy{&self});
    struct Invalidate {
      py::object& proxy;
      ~Invalidate() {
        if (auto* p = py::cast<ExtenderProxy*>(proxy)) p->backend = nullptr;
      }
    } invalidate{proxy};
    try {
      py::list args;
      args.append(proxy);
      for (const Value& v : bound.positional) args.append(toPython(v));
      for (const Value& v : bound.extra) args.append(toPython(v));
      py::dict kwargs;
      for (const auto& [key, value] : bound.keywords) kwargs[py::str(std::string(key))] = toPython(value);
      py::object result = (*function)(*py::tuple(args), **kwargs);
      return toValue(result);
    } catch (py::error_already_set& error) {
      rethrowAsCpp(error);
    }
  };
}

}  // namespace

std::vector<ExtensionFunction> runExtensionText(const std::string& path, const std::string& text) {
  py::gil_scoped_acquire gil;
  try {
    bindProxy();
    py::dict& h = helpers();
    py::object logger =
        py::cast(&common::logging::get_logger("zuvo.general"), py::return_value_policy::reference);
    py::dict names = h["namespace"](path, logger);
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("exec")(builtins.attr("compile")(py::str(text), path, "exec"), names);
    std::vector<ExtensionFunction> out;
    for (py::handle item : h["functions"](names, path)) {
      py::tuple f = py::reinterpret_borrow<py::tuple>(item);
      rpc::Signature s;
      s.name = f[0].cast<std::string>();
      for (py::handle a : f[2]) s.args.push_back(a.cast<std::string>());
      for (py::handle d : f[3]) s.defaults.push_back(toValue(d));
      if (!f[4].is_none()) s.varargs = f[4].cast<std::string>();
      if (!f[5].is_none()) s.keywords = f[5].cast<std::string>();
      if (!f[6].is_none()) s.doc = backend::cleanDoc(f[6].cast<std::string>());
      s.annotations = std::move(toValue(f[7]).asMap());
      s.deprecated = f[8].cast<bool>();
      if (!f[9].is_none()) s.alternative_method = f[9].cast<std::string>();
      s.exported = !f[10].cast<bool>();
      out.push_back({std::move(s), handlerFor(held(py::reinterpret_borrow<py::object>(f[1])))});
    }
    return out;
  } catch (py::error_already_set& error) {
    rethrowAsCpp(error);
  }
}

}  // namespace zuvo::legacy::python

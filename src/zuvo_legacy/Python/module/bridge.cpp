// Value conversion and error translation between the interpreter and C++.
#include "zuvo_legacy/Python/module/bridge.hpp"

#include <deque>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::python {

namespace {

// Classes looked up once the interpreter runs; never released (they live as
// long as the interpreter, and nothing touches them after it ends).
struct Known {
  py::object date, datetime, baseObject, objectClasses, errorClasses;
};
Known* known_slot() {
  static Known* k = new Known;
  return k;
}
Known& known() {
  Known* k = known_slot();
  // The classes come with the library, built at its first use.
  if (!k->baseObject) buildLibrary();
  return *k;
}

std::string typeName(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

/// A message for people: bytes that are not UTF-8 shown as U+FFFD.
py::object utf8(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

/// A value's text: bytes that are not UTF-8 (a file name) as surrogate
/// escapes, as os.fsdecode gives them, so that toValue takes the text back
/// as the same bytes.
py::object valueText(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

/// The Python forms of library errors handed to a script's hooks or
/// callbacks while the error goes on to the caller, who then gets the very
/// same object. The error kept with its form keeps its address; the few
/// latest are kept (a form is taken out when the caller gets it).
struct GivenError {
  std::exception_ptr error;
  const void* address;
  py::object form;
};
std::deque<GivenError>& givenErrors() {
  static auto* given = new std::deque<GivenError>;  // used with the interpreter lock
  return *given;
}
constexpr std::size_t kGivenErrors = 16;

}  // namespace

void forgetBridgeClasses() {
  // They belonged to an interpreter that has ended: dropped, not released.
  auto& k = *known_slot();
  for (py::object* o : {&k.date, &k.datetime, &k.baseObject, &k.objectClasses, &k.errorClasses}) (void)o->release();
  for (GivenError& g : givenErrors()) (void)g.form.release();
  givenErrors().clear();
}

void setBridgeClasses(py::object baseObject, py::object objectClasses, py::object errorClasses) {
  auto& k = known();
  py::module_ dt = py::module_::import("datetime");
  k.date = dt.attr("date");
  k.datetime = dt.attr("datetime");
  k.baseObject = std::move(baseObject);
  k.objectClasses = std::move(objectClasses);
  k.errorClasses = std::move(errorClasses);
}

namespace {

/// How deep a script value may nest: far beyond any data a library call
/// takes, and well within the stack of a script's thread (also under the
/// sanitizers, whose frames are larger).
constexpr int kMaxNesting = 500;

/// The containers being converted, outermost first: a container met again
/// on its own path holds itself.
struct Path {
  std::vector<PyObject*> containers;
};

class Entered {
 public:
  Entered(Path& path, PyObject* container) : path_(path) {
    if (path.containers.size() >= static_cast<std::size_t>(kMaxNesting))
      throw ValueError("Value nested deeper than " + std::to_string(kMaxNesting) + " levels");
    for (PyObject* seen : path.containers)
      if (seen == container) throw ValueError("Value holds itself (a container that contains itself cannot be passed)");
    path.containers.push_back(container);
  }
  ~Entered() { path_.containers.pop_back(); }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  Path& path_;
};

Value toValueAt(py::handle o, bool keepForeign, Path& path);

}  // namespace

Value toValue(py::handle o, bool keepForeign) {
  Path path;
  return toValueAt(o, keepForeign, path);
}

namespace {

Value toValueAt(py::handle borrowed, bool keepForeign, Path& path) {
  // Held for the conversion: the script's code it runs may drop the others.
  py::object o = py::reinterpret_borrow<py::object>(borrowed);
  PyObject* p = o.ptr();
  if (o.is_none()) return Value();
  if (PyBool_Check(p)) return Value(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow) throw scripts::OverflowError("int too large to convert: " + std::string(py::str(o)));
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(v);
  }
  if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(p, &size);
    if (data) return Value(std::string_view(data, static_cast<std::size_t>(size)));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // A file name that is not UTF-8, as os.listdir gives it (surrogate
    // escapes): taken back as the same bytes.
    PyErr_Clear();
    py::object raw = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(p, "utf-8", "surrogateescape"));
    if (!raw) throw py::error_already_set();
    return Value(std::string_view(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr()))));
  }
  if (PyBytes_Check(p)) return Value(Bytes{std::string(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p))});
  if (PyByteArray_Check(p)) return Value(Bytes{std::string(PyByteArray_AS_STRING(p), PyByteArray_GET_SIZE(p))});
  if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) {
    List list;
    list.kind = PyList_Check(p) ? ListKind::list : PyTuple_Check(p) ? ListKind::tuple : ListKind::set;
    Entered entered(path, p);
    // Own references to the items: converting one may run the script's
    // code (an object's __getattr__, a date's utcoffset), which may change
    // or empty the container meanwhile.
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(p));
    if (!items) throw py::error_already_set();
    for (py::handle item : items) list.push_back(toValueAt(item, keepForeign, path));
    return Value(std::move(list));
  }
  if (PyDict_Check(p)) {
    Map map;
    map.reserve(static_cast<std::size_t>(PyDict_Size(p)));
    Entered entered(path, p);
    // Own references to the entries, as for the items of a list.
    py::list entries = py::reinterpret_steal<py::list>(PyDict_Items(p));
    if (!entries) throw py::error_already_set();
    for (py::handle entry : entries) {
      py::handle key = PyTuple_GET_ITEM(entry.ptr(), 0);
      py::handle value = PyTuple_GET_ITEM(entry.ptr(), 1);
      if (!PyUnicode_Check(key.ptr()))
        throw TypeError("Map keys must be str, not " + typeName(key) + " (" + std::string(py::repr(key)) + ")");
      map.set(toValueAt(key, false, path).asText(), toValueAt(value, keepForeign, path));
    }
    return Value(std::move(map));
  }
  auto& k = known();
  if (k.datetime && py::isinstance(o, k.datetime)) {
    // The library's date-times carry no offset: one with an offset is
    // taken as the same instant in UTC, never as its local wall time.
    if (!o.attr("utcoffset")().is_none()) {
      py::object utc = py::module_::import("datetime").attr("timezone").attr("utc");
      py::object inUtc = o.attr("astimezone")(utc);
      return Value(DateTime{inUtc.attr("year").cast<int>(), inUtc.attr("month").cast<int>(),
                            inUtc.attr("day").cast<int>(), inUtc.attr("hour").cast<int>(),
                            inUtc.attr("minute").cast<int>(), inUtc.attr("second").cast<int>(),
                            inUtc.attr("microsecond").cast<int>()});
    }
    return Value(DateTime{o.attr("year").cast<int>(), o.attr("month").cast<int>(), o.attr("day").cast<int>(),
                          o.attr("hour").cast<int>(), o.attr("minute").cast<int>(), o.attr("second").cast<int>(),
                          o.attr("microsecond").cast<int>()});
  }
  if (k.date && py::isinstance(o, k.date))
    return Value(Date{o.attr("year").cast<int>(), o.attr("month").cast<int>(), o.attr("day").cast<int>()});
  if (k.baseObject && py::isinstance(o, k.baseObject)) {
    auto handle = o.attr("_h").cast<std::shared_ptr<common::BaseObject>>();
    return Value(ObjectPtr(std::move(handle)));
  }
  if (auto v = scriptObjectValue(o, keepForeign)) return std::move(*v);
  throw TypeError("Cannot convert a value of type '" + typeName(o) + "'");
}

}  // namespace

py::object wrapObject(std::shared_ptr<common::BaseObject> handle) {
  auto& k = known();
  py::object cls = k.objectClasses[py::str(handle->className())];
  py::object instance = cls.attr("__new__")(cls);
  py::module_::import("builtins").attr("object").attr("__setattr__")(instance, "_h", py::cast(std::move(handle)));
  return instance;
}

py::object toPython(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none:
      return py::none();
    case Value::Kind::boolean:
      return py::bool_(v.asBool());
    case Value::Kind::integer:
      return py::int_(v.asInt());
    case Value::Kind::floating:
      return py::float_(v.asDouble());
    case Value::Kind::text:
      return valueText(v.asText());
    case Value::Kind::bytes:
      return py::bytes(v.asBytes().data);
    case Value::Kind::list: {
      const List& list = v.asList();
      if (list.kind == ListKind::tuple) {
        py::tuple t(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) t[i] = toPython(list[i]);
        return t;
      }
      py::list l;
      for (const Value& item : list) l.append(toPython(item));
      if (list.kind == ListKind::set) return py::set(l);
      return l;
    }
    case Value::Kind::map: {
      py::dict d;
      for (const auto& entry : v.asMap()) d[valueText(entry.first.str())] = toPython(entry.second);
      return d;
    }
    case Value::Kind::date: {
      const Date& d = v.asDate();
      return known().date(d.year, d.month, d.day);
    }
    case Value::Kind::datetime: {
      const DateTime& d = v.asDateTime();
      return known().datetime(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond);
    }
    case Value::Kind::object: {
      if (auto* error = dynamic_cast<const scripts::Error*>(v.asObject().get())) return pythonError(error->error());
      auto handle = std::dynamic_pointer_cast<common::BaseObject>(v.asObject());
      if (!handle) return scriptObjectToPython(v.asObject());
      return wrapObject(std::move(handle));
    }
  }
  return py::none();
}

// ---- errors ----------------------------------------------------------------

namespace {

/// What a C++ error made from a script's exception carries: that exception.
class ScriptRaised {
 public:
  explicit ScriptRaised(Value origin) : origin_(std::move(origin)) {}
  virtual ~ScriptRaised() = default;
  const Value& origin() const { return origin_; }

 private:
  Value origin_;
};

/// The C++ error of kind `E` standing for a script's exception.
template <class E>
class FromScript final : public E, public ScriptRaised {
 public:
  FromScript(std::string message, Value origin) : E(std::move(message)), ScriptRaised(std::move(origin)) {}
};

/// A script's SystemExit on its way through the library: its code for the
/// C++ side, and the script's own exception (any code or text) for the
/// script that called the library.
class ScriptExit final : public ExitRequest, public ScriptRaised {
 public:
  ScriptExit(std::optional<int> code, Value origin) : ExitRequest{code}, ScriptRaised(std::move(origin)) {}
};

/// A script's KeyboardInterrupt on its way through the library: an
/// interrupt for the C++ side, the script's own exception for the script.
class ScriptInterrupt final : public Interrupted, public ScriptRaised {
 public:
  explicit ScriptInterrupt(Value origin) : ScriptRaised(std::move(origin)) {}
};

/// The text of a script's exception: str() of it, or, where that fails
/// (a __str__ that raises), the form Python's own tracebacks give it.
std::string exceptionText(py::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  py::object owned = py::reinterpret_steal<py::object>(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

/// The `message` attribute of a script's exception when it has one that is
/// not None (read without running into an error of its own).
std::optional<std::string> messageAttribute(py::handle value) {
  PyObject* message = PyObject_GetAttrString(value.ptr(), "message");
  if (!message) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object owned = py::reinterpret_steal<py::object>(message);
  if (owned.is_none()) return std::nullopt;
  return exceptionText(owned);
}

using Thrower = void (*)(std::string message, Value origin);

#define ZUVO_THROWER(Name) \
  {#Name, [](std::string m, Value o) { throw FromScript<Name>(std::move(m), std::move(o)); }},

const std::unordered_map<std::string_view, Thrower>& throwers() {
  static const std::unordered_map<std::string_view, Thrower> table = {
      ZUVO_THROWER(ZuvoError) ZUVO_THROWER(ZuvoBackupFileError) ZUVO_THROWER(ZuvoBackupFileNotFound)
      ZUVO_THROWER(ZuvoBackupBackendNotFound) ZUVO_THROWER(ZuvoServiceError)
      ZUVO_THROWER(ZuvoServiceConnectionRefusedError) ZUVO_THROWER(ZuvoServiceAuthenticationError)
      ZUVO_THROWER(ZuvoServiceClientCertificateError) ZUVO_THROWER(ZuvoServicePermissionError)
      ZUVO_THROWER(ZuvoServiceConnectionError) ZUVO_THROWER(ZuvoServiceVerificationError)
      ZUVO_THROWER(ZuvoServiceTimeoutError) ZUVO_THROWER(ZuvoServiceUnavailableError) ZUVO_THROWER(ZuvoBadRpcError)
      ZUVO_THROWER(ZuvoRpcError) ZUVO_THROWER(ZuvoProductOrderingError) ZUVO_THROWER(BackendError)
      ZUVO_THROWER(BackendIOError) ZUVO_THROWER(BackendUnableToConnectError) ZUVO_THROWER(BackendConfigurationError)
      ZUVO_THROWER(BackendReferentialIntegrityError) ZUVO_THROWER(BackendBadValueError)
      ZUVO_THROWER(BackendMissingDataError) ZUVO_THROWER(BackendTemporaryError)
      ZUVO_THROWER(BackendUnaccomplishableError) ZUVO_THROWER(LicenseConfigurationError)
      ZUVO_THROWER(LicenseMissingError) ZUVO_THROWER(RepositoryError) ZUVO_THROWER(CanceledException)
      ZUVO_THROWER(CommandNotFoundException) ZUVO_THROWER(ValueError) ZUVO_THROWER(TypeError)
      ZUVO_THROWER(KeyError) ZUVO_THROWER(IndexError) ZUVO_THROWER(LookupError) ZUVO_THROWER(NotImplementedError)
      ZUVO_THROWER(RuntimeError) ZUVO_THROWER(FileNotFoundError) ZUVO_THROWER(FileExistsError)
      ZUVO_THROWER(PermissionError) ZUVO_THROWER(IsADirectoryError) ZUVO_THROWER(NotADirectoryError)
      ZUVO_THROWER(TimeoutError) ZUVO_THROWER(OSError)};
  return table;
}
#undef ZUVO_THROWER

/// The Python class standing for a C++ error: the library's class of that
/// name, else the built-in of that name, else RuntimeError.
py::object pythonClassOf(const Exception& e, bool& ownClass) {
  const std::string kind(e.kindName());
  auto& k = known();
  ownClass = false;
  if (k.errorClasses && k.errorClasses.contains(py::str(kind))) {
    ownClass = true;
    return k.errorClasses[py::str(kind)];
  }
  if (py::object cls = scriptErrorClass(kind)) return cls;
  py::module_ builtins = py::module_::import("builtins");
  if (py::hasattr(builtins, kind.c_str())) {
    py::object cls = builtins.attr(kind.c_str());
    if (PyType_Check(cls.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                   reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
      return cls;
  }
  return builtins.attr("RuntimeError");
}

py::object errorInstance(const Exception& e) {
  bool own = false;
  py::object cls = pythonClassOf(e, own);
  py::object instance;
  if (own) {
    if (auto* service = dynamic_cast<const ZuvoServiceError*>(&e)) {
      py::object status = service->status_code ? py::object(py::int_(*service->status_code)) : py::none();
      py::object content = service->content ? utf8(*service->content) : py::none();
      if (auto* unavailable = dynamic_cast<const ZuvoServiceUnavailableError*>(&e)) {
        py::object until = unavailable->until ? py::object(py::float_(*unavailable->until)) : py::none();
        instance = cls(utf8(e.message()), status, content, until);
      } else {
        instance = cls(utf8(e.message()), status, content);
      }
    } else if (auto* ordering = dynamic_cast<const ZuvoProductOrderingError*>(&e)) {
      instance = cls(utf8(e.message()), toPython(Value(ordering->problematicRequirements)));
    } else if (auto* rpc = dynamic_cast<const ZuvoRpcError*>(&e)) {
      instance = cls(utf8(e.message()), rpc->response ? toPython(*rpc->response) : py::none());
    } else {
      instance = cls(utf8(e.message()));
    }
  } else if (auto* os = dynamic_cast<const OSError*>(&e); os && os->errnum() != 0) {
    // With the fields Python's own errors of the kind carry.
    if (os->filename().empty())
      instance = cls(os->errnum(), utf8(e.message()));
    else
      instance = cls(os->errnum(), utf8(e.message()), utf8(os->filename()));
  } else {
    instance = cls(utf8(e.text()));
  }
  return instance;
}

/// The Python form of a failure of the system that the standard library
/// reports (std::filesystem): Python's OSError of its number, whose
/// constructor picks the subclass (FileNotFoundError, ...).
py::object systemErrorInstance(const std::system_error& e) {
  py::module_ builtins = py::module_::import("builtins");
  const std::error_code& code = e.code();
  if (code.category() != std::generic_category() && code.category() != std::system_category())
    return builtins.attr("RuntimeError")(utf8(e.what()));
  py::object strerror = utf8(code.message());
  if (auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e); fsError && !fsError->path1().empty())
    return builtins.attr("OSError")(code.value(), strerror, utf8(fsError->path1().string()));
  return builtins.attr("OSError")(code.value(), strerror);
}


const void* addressOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

/// The form given before for this very error, taken out; empty else.
py::object takeGivenForm(const void* address) {
  auto& given = givenErrors();
  for (auto it = given.begin(); it != given.end(); ++it)
    if (it->address == address) {
      py::object form = std::move(it->form);
      given.erase(it);
      return form;
    }
  return py::object();
}

/// The form of a library error (no script's own exception).
py::object makeErrorForm(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return errorInstance(e);
  } catch (const std::system_error& e) {
    return systemErrorInstance(e);
  } catch (const std::exception& e) {
    return py::module_::import("builtins").attr("RuntimeError")(utf8(e.what()));
  } catch (...) {
  }
  return py::module_::import("builtins").attr("RuntimeError")("unknown error");
}

/// The form of a library error for its caller: the one a hook got, if any.
py::object callersErrorForm(const std::exception_ptr& error) {
  if (const void* address = addressOf(error))
    if (py::object given = takeGivenForm(address)) return given;
  return makeErrorForm(error);
}


}  // namespace

py::object pythonError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ScriptRaised& raised) {
    if (!raised.origin().isNone()) return toPython(raised.origin());
  } catch (...) {
  }
  // One form per error: a second hook, and then the caller, get this one.
  const void* address = addressOf(error);
  auto& given = givenErrors();
  for (const GivenError& g : given)
    if (g.address && g.address == address) return g.form;
  py::object form = makeErrorForm(error);
  if (address) {
    if (given.size() >= kGivenErrors) given.pop_front();
    given.push_back({error, address, form});
  }
  return form;
}

void installErrorTranslator() {
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const ScriptRaised& raised) {
      // A script's own exception that passed through the library reaches
      // the script as itself; an interrupt is answered with it (see below).
      if (dynamic_cast<const Interrupted*>(&raised)) clearInterrupt();
      py::object origin = pythonError(p);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(origin.ptr())), origin.ptr());
    } catch (const Exception&) {
      // The very object a hook or callback got of it, if one did.
      py::object form = callersErrorForm(p);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(form.ptr())), form.ptr());
    } catch (const std::system_error&) {
      py::object form = callersErrorForm(p);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(form.ptr())), form.ptr());
    } catch (const Interrupted&) {
      // The interrupt is answered here: the interpreter's own notice of it
      // becomes this error (its handler runs now), and the tool's flag is
      // cleared, so that a script that catches it can go on.
      clearInterrupt();
      if (PyErr_CheckSignals() == 0 && !PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const ExitRequest& r) {
      py::object code = r.code ? py::object(py::int_(*r.code)) : py::none();
      PyErr_SetObject(PyExc_SystemExit, code.ptr());
    }
  });
}

void rethrowAsCpp(py::error_already_set& error) {
  if (error.matches(PyExc_KeyboardInterrupt)) throw ScriptInterrupt(scriptObjectValue(error.value(), true).value_or(Value()));
  if (error.matches(PyExc_SystemExit)) {
    // The exit status Python itself would give; the script that called the
    // library gets its own SystemExit back, with any code or text.
    py::object value = error.value();
    Value origin = scriptObjectValue(value, true).value_or(Value());
    PyObject* code = PyObject_GetAttrString(value.ptr(), "code");
    if (!code) PyErr_Clear();
    py::object owned = py::reinterpret_steal<py::object>(code);
    std::optional<int> status = 1;
    if (!owned || owned.is_none()) {
      status = 0;
    } else if (PyLong_Check(code)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(code, &overflow);
      if (v == -1 && PyErr_Occurred()) PyErr_Clear();
      status = overflow ? -1 : static_cast<int>(v);
    }
    throw ScriptExit(status, std::move(origin));
  }
  py::object value = error.value();
  Value origin = scriptObjectValue(value, true).value_or(Value());
  std::optional<std::string> given = messageAttribute(value);
  std::string message = given ? std::move(*given) : exceptionText(value);
  py::tuple mro = error.type().attr("__mro__");
  for (py::handle cls : mro) {
    std::string name = py::str(cls.attr("__name__"));
    auto it = throwers().find(name);
    if (it != throwers().end()) it->second(std::move(message), std::move(origin));
  }
  std::string typeName = py::str(error.type().attr("__name__"));
  throw FromScript<RuntimeError>(message.empty() ? typeName : typeName + ": " + message, std::move(origin));
}

}  // namespace zuvo::legacy::python

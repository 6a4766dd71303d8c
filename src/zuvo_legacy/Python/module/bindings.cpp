// The library as the embedded interpreter sees it: the native module with
// the object model, the service client and the compatibility BackendManager,
// the coercion functions and the logger facade; the package "ZUVO" (also
// "zuvo_legacy") is assembled from them in library_source.hpp.
#include <list>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "zuvo_legacy/Logger/logger.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvo_legacy/Python/module/bridge.hpp"
#include "zuvo_legacy/Python/module/interpreter_entry.hpp"
#include "zuvo_legacy/Python/module/module_build.hpp"
#include "zuvo_legacy/Python/module/library_source.hpp"
#include "zuvo_legacy/Util/Task/configure_backend.hpp"
#include "zuvo_legacy/types.hpp"
#include "zuvo_legacy/version.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/objects/serialization.hpp"

namespace zuvo::legacy::python {

namespace {

using common::BaseObject;
using common::ObjectClass;
using common::OBJECT_CLASSES;
using Handle = std::shared_ptr<BaseObject>;
using common::client::ServiceClient;

// A module's definition must outlive the module, which lives as long as the
// interpreter: the definitions are kept here rather than left to the heap.
py::module_ newModule(const char* name) {
  // A list keeps the address of each definition fixed while later calls add more, and Python holds
  // that address for as long as the module lives. Every call adds an entry, so a library that is
  // built again in a new interpreter gets fresh definitions and never reuses old ones.
  static std::list<py::module_::module_def> definitions;
  py::module_ made = py::module_::create_extension_module(name, nullptr, &definitions.emplace_back());
  // It hands the new module out borrowed, as a module's init function needs
  // (its caller takes that reference): here the reference it made is ours.
  made.dec_ref();
  return made;
}

// The file and line of the innermost Python frame: the script line that
// called into the module. Absent outside any frame.
std::optional<common::warnings::Origin> callingScriptLine() {
  // Must run with the interpreter lock held, so callers take the origin before they release it.
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (!frame) return std::nullopt;
  const int line = PyFrame_GetLineNumber(frame);
  // Unlike the frame, the code object comes as a new reference, so it is stolen here and dropped
  // on return.
  auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  try {
    return common::warnings::Origin{code.attr("co_filename").cast<std::string>(), line};
  } catch (const py::error_already_set&) {
    // The origin only decorates a warning, so a Python error while reading the file name costs the
    // origin and not the call.
    return std::nullopt;
  }
}

py::list textList(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& item : items) out.append(py::str(item));
  return out;
}

// Converts first and checks the kind afterwards, so a script that passes a list or None gets a
// TypeError that names the kind it gave. The map is moved out of the local value, which is not
// used again.
Map toMap(py::handle dict) {
  Value v = toValue(dict);
  if (!v.isMap()) throw TypeError("Expected a dict, got " + std::string(v.kindName()));
  return std::move(v.asMap());
}

// ---- object model ----------------------------------------------------------

void bindObjects(py::module_& n) {
  // The class carries no methods of its own: the operations below are free functions of the native
  // module that take the handle as their first argument. The shared_ptr holder lets scripts and
  // C++ own the same object together.
  py::class_<BaseObject, Handle>(n, "ObjectHandle");
  // Positional arguments keep their order and keywords go in as a map. The new object is returned
  // as a bare handle, whereas clone and from_hash pass theirs through wrapObject.
  n.def("create", [](const std::string& cls, py::tuple args, py::dict kwargs) {
    List positional;
    for (py::handle a : args) positional.push_back(toValue(a));
    return BaseObject::create(OBJECT_CLASSES.at(cls), positional, toMap(kwargs));
  });
  n.def("get_attribute", [](const Handle& h, const std::string& name) -> py::object {
    // A name passes if the class declares it or this object holds it, so extra attributes set on
    // one object stay readable. Anything else must raise AttributeError and no other class,
    // because Python's hasattr() and getattr() with a default only understand that one.
    if (!h->objectClass().attribute(name) && !h->has(name))
      throw py::attribute_error("'" + h->getType() + "' object has no attribute '" + name + "'");
    return toPython(h->get(name));
  });
  n.def("set_attribute", [](const Handle& h, const std::string& name, py::handle value) {
    h->set(name, toValue(value));
  });
  n.def("equals", [](const Handle& a, const Handle& b) { return *a == *b; });
  n.def("hash_value", [](const Handle& h) { return static_cast<Py_hash_t>(h->hashValue()); });
  n.def("text_form", [](const Handle& h) { return h->textForm(); });
  n.def("get_type", [](const Handle& h) { return h->getType(); });
  n.def("get_ident", [](const Handle& h, const std::string& rt) { return toPython(h->getIdent(rt)); });
  n.def("ident_attributes", [](const Handle& h) { return textList(h->getIdentAttributes()); });
  n.def("to_hash", [](const Handle& h) { return toPython(Value(h->toHash())); });
  n.def("serialize", [](const Handle& h) { return toPython(Value(h->serialize())); });
  n.def("to_json", [](const Handle& h) { return h->toJson(); });
  n.def("version", [](const Handle& h) { return h->version(); });
  n.def("set_defaults", [](const Handle& h) { h->setDefaults(); });
  n.def("empty_values", [](const Handle& h, py::handle keep) { h->emptyValues(toValue(keep)); });
  n.def("update", [](const Handle& h, const Handle& other, bool withNone) { h->update(*other, withNone); });
  n.def("clone", [](const Handle& h, bool identOnly) { return wrapObject(h->clone(identOnly)); });
  n.def("set_generated_default", [](const Handle& h, py::handle flag) { h->setGeneratedDefault(toValue(flag)); });
  n.def("is_generated_default", [](const Handle& h) { return h->isGeneratedDefault(); });
  n.def("from_hash", [](const std::string& cls, py::handle hash) {
    return wrapObject(common::fromHash(OBJECT_CLASSES.at(cls), toMap(hash)));
  });
  // Gives one tuple per class, in table order: name, name of the base or None, and the attribute
  // names. A class without a base yields None in the second place; the cast to py::object there
  // gives both branches of the choice one type.
  n.def("class_table", [] {
    py::list out;
    for (const ObjectClass* cls : OBJECT_CLASSES) {
      std::vector<std::string> attributes;
      for (const auto& a : cls->attributes) attributes.push_back(a.name);
      out.append(py::make_tuple(cls->name(), cls->base ? py::object(py::str(cls->base->name())) : py::none(),
                                textList(attributes)));
    }
    return out;
  });
  n.def("mandatory_constructor_args",
        [](const std::string& cls) { return textList(common::mandatory_constructor_args(OBJECT_CLASSES.at(cls))); });
  n.def("get_ident_attributes",
        [](const std::string& cls) { return textList(common::get_ident_attributes(OBJECT_CLASSES.at(cls))); });
  n.def("get_foreign_id_attributes",
        [](const std::string& cls) { return textList(common::get_foreign_id_attributes(OBJECT_CLASSES.at(cls))); });
  n.def("get_backend_method_prefix",
        [](const std::string& cls) { return common::get_backend_method_prefix(OBJECT_CLASSES.at(cls)); });
  n.def("get_possible_class_attributes", [](const std::string& cls) {
    return textList(common::get_possible_class_attributes(OBJECT_CLASSES.at(cls)));
  });
  n.def("decode_ident", [](const std::string& cls, py::handle hash) {
    Map map = toMap(hash);
    return toPython(Value(common::decode_ident(OBJECT_CLASSES.at(cls), map)));
  });
  n.def("sub_classes", [](const std::string& cls) {
    std::vector<std::string> names;
    for (const ObjectClass* sub : OBJECT_CLASSES.at(cls).subClasses) names.push_back(sub->name());
    return textList(names);
  });
  n.def("ident_separator", [](const std::string& cls) { return std::string(OBJECT_CLASSES.at(cls).identSeparator()); });
  n.def("class_from_json", [](const std::string& cls, const std::string& json) {
    return toPython(common::from_json(OBJECT_CLASSES.at(cls), json));
  });
  n.def("objects_differ", [](const Handle& a, const Handle& b, py::handle exclude) {
    return common::objects_differ(*a, *b, toValue(exclude));
  });
}

// ---- service client --------------------------------------------------------

// Before a call goes on the network: an interrupt that came since the last
// one raises KeyboardInterrupt now, and one the script already had as its
// KeyboardInterrupt (and caught) no longer ends the call.
void beforeServiceCall() {
  // Needs the interpreter lock, since it may run Python's signal handlers; both callers therefore
  // call it before they release the lock.
  if (!interruptRequested()) return;
  // Cleared before the check, because the check may leave by an exception and the request must not
  // stay behind to end a later call as well. If the script has already caught its
  // KeyboardInterrupt, no signal is pending, the check returns 0 and the call goes ahead.
  clearInterrupt();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Works in three stages: arguments become C++ values under the lock, the request runs without it,
// and the result becomes a Python object once the lock is held again. Keep Python objects out of
// the middle stage.
py::object callMethod(const std::shared_ptr<ServiceClient>& client, const std::string& name, py::args args,
                      py::kwargs kwargs) {
  List positional;
  for (py::handle a : args) positional.push_back(toValue(a));
  Map named = toMap(kwargs);
  // Declared outside the block so that it outlives the release and can be converted after it.
  Value result;
  beforeServiceCall();
  {
    // Other Python threads run while the request is on the network.
    ReleasedInterpreter release;
    // Only C++ values are touched here. Both argument containers are moved, as nothing reads them
    // after the call.
    result = client->call_jsonrpc_method(name, std::move(positional), std::move(named));
  }
  return toPython(result);
}

void bindClient(py::module_& n) {
  py::class_<ServiceClient, std::shared_ptr<ServiceClient>>(n, "ServiceClient")
      .def("__getattr__",
           [](const std::shared_ptr<ServiceClient>& self, const std::string& name) -> py::object {
             // Python asks __getattr__ only when normal lookup fails, so a service method that
             // shares a name with a member bound below, such as "disconnect", is not reached this
             // way but can still be called through jsonrpc(). The method table is loaded anew on
             // each access, so the answer follows the table of that moment.
             if (!self->jsonrpc_methods().load()->find(name))
               throw py::attribute_error("'ServiceClient' object has no attribute '" + name + "'");
             // The function holds its own share of the client, so a script may store it and call
             // it after dropping the client object. Each access makes a new function object.
             return py::cpp_function([self, name](py::args args, py::kwargs kwargs) {
               return callMethod(self, name, std::move(args), std::move(kwargs));
             });
           })
      .def(
          "jsonrpc",
          [](const std::shared_ptr<ServiceClient>& self, const std::string& method, py::handle params) {
            // The generic route: the method name is passed on without a look at the method table,
            // and params may be any value that toValue converts, with None when left out. The
            // locking order is that of callMethod.
            Value p = toValue(params);
            Value result;
            beforeServiceCall();
            {
              ReleasedInterpreter release;
              result = self->jsonrpc(method, p);
            }
            return toPython(result);
          },
          py::arg("method"), py::arg("params") = py::none())
      .def("disconnect",
           [](ServiceClient& self) {
             // Other Python threads can run while the connection is closed. The client is plain
             // C++, so nothing in this scope needs the lock.
             ReleasedInterpreter release;
             self.disconnect();
           })
      .def_property_readonly("connected", &ServiceClient::connected)
      .def_property_readonly("server_name", &ServiceClient::server_name)
      .def_property_readonly("server_version", &ServiceClient::server_version)
      .def_property_readonly("base_url", &ServiceClient::base_url);

  // Naming ServiceClient as the base gives scripts its attributes here too, service methods
  // through __getattr__ included. Holder types have to agree along the inheritance chain, so this
  // one is a shared_ptr like that of the base.
  py::class_<common::client::BackendManager, ServiceClient, std::shared_ptr<common::client::BackendManager>>(
      n, "BackendManager")
      .def(py::init([](std::optional<std::string> username, std::optional<std::string> password, py::args,
                       py::kwargs) {
             // The deprecation warning points to the script line that builds
             // the manager, as a warning of Python's own would.
             const auto caller = callingScriptLine();
             // Released only after the caller's line was read, as that reads a Python frame. The
             // user name and password are C++ strings by now, so the constructor can work without
             // the lock.
             ReleasedInterpreter release;
             return std::make_shared<common::client::BackendManager>(std::move(username), std::move(password),
                                                                     Map{}, caller);
           }),
           py::arg("username") = py::none(), py::arg("password") = py::none());
}

// ---- coercion functions ----------------------------------------------------

py::module_ makeTypes() {
  // Each function takes one argument, which may also be given by its keyword "var", converts it to
  // a value, coerces it and converts the result back. A new coercion function needs just one more
  // line in the list.
  py::module_ m = newModule("ZUVO.Types");
// The Python name is made from the C++ name, so the two cannot drift apart.
#define ZUVO_BIND_FORCE(Name) \
  m.def(#Name, [](py::handle value) { return toPython(Value(Name(toValue(value)))); }, py::arg("var"));
  ZUVO_BIND_FORCE(forceActionProgress)
  ZUVO_BIND_FORCE(forceActionRequest)
  ZUVO_BIND_FORCE(forceActionRequestList)
  ZUVO_BIND_FORCE(forceActionResult)
  ZUVO_BIND_FORCE(forceArchitecture)
  ZUVO_BIND_FORCE(forceArchitectureList)
  ZUVO_BIND_FORCE(forceAuditState)
  ZUVO_BIND_FORCE(forceBool)
  ZUVO_BIND_FORCE(forceBoolList)
  ZUVO_BIND_FORCE(forceConfigId)
  ZUVO_BIND_FORCE(forceDict)
  ZUVO_BIND_FORCE(forceDictList)
  ZUVO_BIND_FORCE(forceDomain)
  ZUVO_BIND_FORCE(forceEmailAddress)
  ZUVO_BIND_FORCE(forceFilename)
  ZUVO_BIND_FORCE(forceFloat)
  ZUVO_BIND_FORCE(forceFqdn)
  ZUVO_BIND_FORCE(forceGroupId)
  ZUVO_BIND_FORCE(forceGroupIdList)
  ZUVO_BIND_FORCE(forceGroupType)
  ZUVO_BIND_FORCE(forceGroupTypeList)
  ZUVO_BIND_FORCE(forceHardwareAddress)
  ZUVO_BIND_FORCE(forceHardwareDeviceId)
  ZUVO_BIND_FORCE(forceHardwareVendorId)
  ZUVO_BIND_FORCE(forceHostAddress)
  ZUVO_BIND_FORCE(forceHostId)
  ZUVO_BIND_FORCE(forceHostIdList)
  ZUVO_BIND_FORCE(forceHostname)
  ZUVO_BIND_FORCE(forceIPAddress)
  ZUVO_BIND_FORCE(forceInstallationStatus)
  ZUVO_BIND_FORCE(forceInt)
  ZUVO_BIND_FORCE(forceIntList)
  ZUVO_BIND_FORCE(forceIpAddress)
  ZUVO_BIND_FORCE(forceLanguageCode)
  ZUVO_BIND_FORCE(forceLanguageCodeList)
  ZUVO_BIND_FORCE(forceLicenseContractId)
  ZUVO_BIND_FORCE(forceLicenseContractIdList)
  ZUVO_BIND_FORCE(forceLicensePoolId)
  ZUVO_BIND_FORCE(forceLicensePoolIdList)
  ZUVO_BIND_FORCE(forceList)
  ZUVO_BIND_FORCE(forceNetmask)
  ZUVO_BIND_FORCE(forceNetworkAddress)
  ZUVO_BIND_FORCE(forceObjectId)
  ZUVO_BIND_FORCE(forceObjectIdList)
  ZUVO_BIND_FORCE(forceOct)
  ZUVO_BIND_FORCE(forcePackageCustomName)
  ZUVO_BIND_FORCE(forcePackageVersion)
  ZUVO_BIND_FORCE(forcePackageVersionList)
  ZUVO_BIND_FORCE(forceProductId)
  ZUVO_BIND_FORCE(forceProductIdList)
  ZUVO_BIND_FORCE(forceProductPriority)
  ZUVO_BIND_FORCE(forceProductPropertyId)
  ZUVO_BIND_FORCE(forceProductPropertyType)
  ZUVO_BIND_FORCE(forceProductTargetConfiguration)
  ZUVO_BIND_FORCE(forceProductType)
  ZUVO_BIND_FORCE(forceProductVersion)
  ZUVO_BIND_FORCE(forceProductVersionList)
  ZUVO_BIND_FORCE(forceRequirementType)
  ZUVO_BIND_FORCE(forceSoftwareLicenseId)
  ZUVO_BIND_FORCE(forceSoftwareLicenseIdList)
  ZUVO_BIND_FORCE(forceString)
  ZUVO_BIND_FORCE(forceStringList)
  ZUVO_BIND_FORCE(forceStringLower)
  ZUVO_BIND_FORCE(forceStringUpper)
  ZUVO_BIND_FORCE(forceTime)
  ZUVO_BIND_FORCE(forceUUID)
  ZUVO_BIND_FORCE(forceUUIDString)
  ZUVO_BIND_FORCE(forceUnicode)
  ZUVO_BIND_FORCE(forceUnicodeList)
  ZUVO_BIND_FORCE(forceUnicodeLower)
  ZUVO_BIND_FORCE(forceUnicodeLowerList)
  ZUVO_BIND_FORCE(forceUnicodeUpper)
  ZUVO_BIND_FORCE(forceUniqueList)
  ZUVO_BIND_FORCE(forceUnsignedInt)
  ZUVO_BIND_FORCE(forceUrl)
  ZUVO_BIND_FORCE(forceUserId)
  ZUVO_BIND_FORCE(forceUsername)
  ZUVO_BIND_FORCE(forceZuvoHostKey)
  ZUVO_BIND_FORCE(forceZuvoTimestamp)
#undef ZUVO_BIND_FORCE
  return m;
}

// ---- logger facade ---------------------------------------------------------

/// The facade's deprecation warnings go through Python's warnings while
/// Python code calls it; otherwise to standard error as the facade does.
void warnThroughPython(const std::string& text) {
  // PyErr_WarnEx may only be called with the interpreter lock held. A thread that does not hold
  // it, or a call while no interpreter runs, takes the standard error route. The order matters:
  // the lock is asked about only once an interpreter is known to run.
  if (Py_IsInitialized() && PyGILState_Check()) {
    // Level 1 attributes the warning to the running Python frame, which is the script line that
    // called in, since native functions have no frame of their own. The result is negative when a
    // filter turns warnings into errors; the Python exception is then set and has to be thrown on,
    // or it would surface in some unrelated call.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    return;
  }
  std::fprintf(stderr, "DeprecationWarning: %s\n", text.c_str());
}

/// A Python error (or any value) as the C++ error that logException reports.
RuntimeError describedError(py::handle error) {
  // The plain text is the answer for values that are not exceptions: logException("disk full")
  // reports "disk full".
  std::string text = py::str(error);
  // For an exception the text is replaced by its formatted traceback. format_exception returns a
  // list of pieces that carry their own line ends, so they are joined with nothing in between, and
  // the line end after the last one is cut.
  if (PyExceptionInstance_Check(error.ptr())) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(error);
    text = py::str(py::str("").attr("join")(lines));
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  return RuntimeError(text);
}

/// A Python object with `messageChanged(handler, text)` watching the
/// observable handler; the call takes the interpreter lock, and an error it
/// raises is reported as unraisable rather than breaking the logging call.
class PythonLogObserver : public common::logging::LogObserver {
 public:
  explicit PythonLogObserver(py::object target) : target_(std::move(target)) {}
  // Destroying a py::object gives up a Python reference, which needs the interpreter lock, and an
  // observer is not tied to a thread that has it. The target is therefore handed to
  // dropScriptObject before the member itself goes.
  ~PythonLogObserver() override { dropScriptObject(target_); }
  void messageChanged(common::logging::ObservableHandler& handler, const std::string& text) override {
    // Messages can arrive from C++ code after the interpreter has ended; they are dropped, since
    // taking the lock would then be invalid.
    if (!Py_IsInitialized()) return;
    // Taken outside the try block, so the lock is still held while a caught error is reported.
    py::gil_scoped_acquire gil;
    try {
      // Passed by reference: the script sees the handler itself and does not own it. The
      // conversion relies on the class that bindMessageSubject registers.
      target_.attr("messageChanged")(py::cast(&handler, py::return_value_policy::reference), py::str(text));
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("messageChanged");
    }
  }
  // Lets attaching and detaching find an observer by the identity of its Python object.
  const py::object& target() const { return target_; }

 private:
  py::object target_;
};

void bindMessageSubject(py::module_& m) {
  namespace lg = common::logging;
  // Observers attached from scripts, alive until detached (kept past exit:
  // the handler may still be logging to them while the process ends).
  static auto& attached = *new std::list<std::unique_ptr<PythonLogObserver>>;
  // The nodelete holder means that the end of a Python wrapper never destroys the handler, which
  // belongs to the C++ side.
  py::class_<lg::ObservableHandler, std::unique_ptr<lg::ObservableHandler, py::nodelete>>(m, "MessageSubject")
      .def("attachObserver",
           [](lg::ObservableHandler&, py::object observer) {
             // Attaching the same object twice has no effect, so it does not receive each message
             // twice. Identity counts, not equality: two equal but distinct objects are both
             // attached.
             for (const auto& a : attached)
               if (a->target().is(observer)) return;
             // The list owns the observer and the logging side gets its bare address, so it is
             // stored first and registered second. Holding it by unique_ptr keeps that address
             // fixed.
             attached.push_back(std::make_unique<PythonLogObserver>(std::move(observer)));
             lg::attach_observer(attached.back().get());
           })
      .def("detachObserver",
           [](lg::ObservableHandler&, const py::object& observer) {
             for (auto it = attached.begin(); it != attached.end(); ++it) {
               if (!(*it)->target().is(observer)) continue;
               // Must come before the erase, which destroys the observer; in the other order the
               // logging side would hold a dangling pointer. The erase also invalidates the
               // iterator, hence the return straight after it. An object that was never attached
               // is passed over silently.
               lg::detach_observer(it->get());
               attached.erase(it);
               return;
             }
           })
      .def("setLevel", [](lg::ObservableHandler& h, int level) { h.setLevel(level); })
      .def_property_readonly("level", [](const lg::ObservableHandler& h) { return h.level(); });
  m.def("getMessageSubject", [] {
    return std::unique_ptr<lg::ObservableHandler, py::nodelete>(&getMessageSubject());
  });
}

py::module_ makeLogger() {
  namespace lg = common::logging;
  py::module_ m = newModule("ZUVO.Logger");
  // Set for the whole process once the library is built: deprecation warnings of the facade, also
  // those raised by C++ callers, go through warnThroughPython from here on.
  setDeprecationWarningHandler(&warnThroughPython);
#define ZUVO_TEXT(Name) m.attr(#Name) = py::str(std::string(Name));
  ZUVO_TEXT(COLOR_NORMAL) ZUVO_TEXT(COLOR_BLACK) ZUVO_TEXT(COLOR_RED) ZUVO_TEXT(COLOR_GREEN) ZUVO_TEXT(COLOR_YELLOW)
  ZUVO_TEXT(COLOR_BLUE) ZUVO_TEXT(COLOR_MAGENTA) ZUVO_TEXT(COLOR_CYAN) ZUVO_TEXT(COLOR_WHITE)
  ZUVO_TEXT(COLOR_LIGHT_BLACK) ZUVO_TEXT(COLOR_LIGHT_RED) ZUVO_TEXT(COLOR_LIGHT_GREEN) ZUVO_TEXT(COLOR_LIGHT_YELLOW)
  ZUVO_TEXT(COLOR_LIGHT_BLUE) ZUVO_TEXT(COLOR_LIGHT_MAGENTA) ZUVO_TEXT(COLOR_LIGHT_CYAN) ZUVO_TEXT(COLOR_LIGHT_WHITE)
  ZUVO_TEXT(DEBUG_COLOR) ZUVO_TEXT(INFO_COLOR) ZUVO_TEXT(NOTICE_COLOR) ZUVO_TEXT(WARNING_COLOR)
  ZUVO_TEXT(ERROR_COLOR) ZUVO_TEXT(CRITICAL_COLOR) ZUVO_TEXT(CONFIDENTIAL_COLOR) ZUVO_TEXT(ESSENTIAL_COLOR)
  ZUVO_TEXT(COMMENT_COLOR)
#undef ZUVO_TEXT
  py::list colors;
  for (auto c : COLORS_AVAILABLE) colors.append(py::str(std::string(c)));
  m.attr("COLORS_AVAILABLE") = colors;
#define ZUVO_LEVEL(Name) m.attr(#Name) = py::int_(Name);
  ZUVO_LEVEL(LOG_NONE) ZUVO_LEVEL(LOG_NOTSET) ZUVO_LEVEL(LOG_ESSENTIAL) ZUVO_LEVEL(LOG_DEVEL) ZUVO_LEVEL(LOG_COMMENT)
  ZUVO_LEVEL(LOG_CRITICAL) ZUVO_LEVEL(LOG_ERROR) ZUVO_LEVEL(LOG_WARNING) ZUVO_LEVEL(LOG_WARN) ZUVO_LEVEL(LOG_NOTICE)
  ZUVO_LEVEL(LOG_INFO) ZUVO_LEVEL(LOG_DEBUG) ZUVO_LEVEL(LOG_DEBUG2) ZUVO_LEVEL(LOG_TRACE)
  ZUVO_LEVEL(LOG_CONFIDENTIAL) ZUVO_LEVEL(LOG_SECRET)
#undef ZUVO_LEVEL

  // Operations of the module, also offered on the root logger.
  struct Op {
    // One entry is bound twice in the loop below, as a module function and as a logger method, so
    // it is kept as a name and a callable of uniform shape.
    const char* name;
    std::function<py::object(py::args, py::kwargs)> run;
  };
  // Picks an argument as Python would: by position if enough were given, else by keyword, else
  // None. For logException(err, logLevel=40), index 1 is not below the one positional argument, so
  // the level is taken from the keyword. Surplus arguments go unnoticed, since nothing asks for
  // them.
  auto arg = [](const py::args& args, const py::kwargs& kwargs, std::size_t index, const char* name) -> py::object {
    if (index < args.size()) return args[index];
    if (kwargs.contains(name)) return kwargs[name];
    return py::none();
  };
  std::vector<Op> ops = {
      {"setConfidentialStrings",
       [arg](py::args a, py::kwargs k) {
         std::vector<std::string> strings;
         py::object given = arg(a, k, 0, "strings");
         if (!given.is_none())
           for (py::handle s : given) strings.push_back(py::str(s));
         setConfidentialStrings(strings);
         return py::object(py::none());
       }},
      {"addConfidentialString",
       [arg](py::args a, py::kwargs k) {
         addConfidentialString(std::string(py::str(arg(a, k, 0, "text"))));
         return py::object(py::none());
       }},
      {"setColor",
       [arg](py::args a, py::kwargs k) {
         // The cast follows Python truth, and None counts as false, so a call without an argument
         // turns color off.
         setColor(arg(a, k, 0, "color").cast<bool>());
         return py::object(py::none());
       }},
      {"setConsoleColor",
       [arg](py::args a, py::kwargs k) {
         setConsoleColor(arg(a, k, 0, "color").cast<bool>());
         return py::object(py::none());
       }},
      {"setMessageSubjectLevel",
       [arg](py::args a, py::kwargs k) {
         py::object level = arg(a, k, 0, "level");
         // None stands for LOG_NONE here, while setConsoleLevel below passes None on as an absent
         // level.
         setMessageSubjectLevel(level.is_none() ? LOG_NONE : level.cast<int>());
         return py::object(py::none());
       }},
      {"setConsoleLevel",
       [arg](py::args a, py::kwargs k) {
         py::object level = arg(a, k, 0, "logLevel");
         setConsoleLevel(level.is_none() ? std::nullopt : std::optional<int>(level.cast<int>()));
         return py::object(py::none());
       }},
      {"setFileLevel",
       [arg](py::args a, py::kwargs k) {
         // There is no default: None does not convert to an int, so leaving the level out raises
         // an error.
         setFileLevel(arg(a, k, 0, "logLevel").cast<int>());
         return py::object(py::none());
       }},
      {"setLogFile",
       [arg](py::args a, py::kwargs k) {
         setLogFile(py::str(arg(a, k, 0, "logFile")));
         return py::object(py::none());
       }},
      {"logException",
       [arg](py::args a, py::kwargs k) {
         // The level is the second argument and falls back to critical. The first may be an
         // exception or any other value, as describedError accepts both.
         py::object level = arg(a, k, 1, "logLevel");
         logException(describedError(arg(a, k, 0, "e")), level.is_none() ? lg::CRITICAL : level.cast<int>());
         return py::object(py::none());
       }},
      {"getStderr", [](py::args, py::kwargs) { return py::object(py::none()); }},
      {"getStdout", [](py::args, py::kwargs) { return py::object(py::none()); }},
  };
// Arguments of any number are accepted and dropped, the facade function is called without any, and
// the script gets None, also from names that read like getters. The call to exit() is the facade's
// function too: the C one requires a status.
#define ZUVO_WARN_ONLY(Name) \
  ops.push_back({#Name, [](py::args, py::kwargs) { \
                   Name();                         \
                   return py::object(py::none());  \
                 }});
  ZUVO_WARN_ONLY(setLogFormat) ZUVO_WARN_ONLY(setConsoleFormat) ZUVO_WARN_ONLY(setComponentName)
  ZUVO_WARN_ONLY(logToStdout) ZUVO_WARN_ONLY(setSyslogFormat) ZUVO_WARN_ONLY(setFileFormat)
  ZUVO_WARN_ONLY(setUniventionFormat) ZUVO_WARN_ONLY(setMessageSubjectFormat) ZUVO_WARN_ONLY(setUniventionLogger)
  ZUVO_WARN_ONLY(setUniventionClass) ZUVO_WARN_ONLY(setFileColor) ZUVO_WARN_ONLY(setSyslogLevel)
  ZUVO_WARN_ONLY(getConsoleLevel) ZUVO_WARN_ONLY(getFileLevel) ZUVO_WARN_ONLY(getLogFile) ZUVO_WARN_ONLY(linkLogFile)
  ZUVO_WARN_ONLY(exit) ZUVO_WARN_ONLY(logFailure) ZUVO_WARN_ONLY(logTraceback) ZUVO_WARN_ONLY(logWarnings)
  ZUVO_WARN_ONLY(startTwistedLogging) ZUVO_WARN_ONLY(_setThreadConfig) ZUVO_WARN_ONLY(_getThreadConfig)
  ZUVO_WARN_ONLY(_setObjectConfig) ZUVO_WARN_ONLY(_getObjectConfig)
#undef ZUVO_WARN_ONLY

  auto loggerClass = py::class_<lg::Logger, std::unique_ptr<lg::Logger, py::nodelete>>(m, "RootLogger");
// Name is what scripts call and Target the logger method behind it, so the list can hold aliases:
// comment logs as essential, debug3 as trace, err as error and msg as info. The message may be any
// object and is turned into text by str(). It is the only argument: printf-style values after it
// are refused with a TypeError.
#define ZUVO_LOG_OP(Name, Target) \
  loggerClass.def(#Name, [](const lg::Logger& l, py::handle message) { l.Target(std::string(py::str(message))); });
  ZUVO_LOG_OP(secret, secret) ZUVO_LOG_OP(confidential, confidential) ZUVO_LOG_OP(trace, trace)
  ZUVO_LOG_OP(debug2, debug2) ZUVO_LOG_OP(debug, debug) ZUVO_LOG_OP(info, info) ZUVO_LOG_OP(notice, notice)
  ZUVO_LOG_OP(warning, warning) ZUVO_LOG_OP(error, error) ZUVO_LOG_OP(critical, critical)
  ZUVO_LOG_OP(essential, essential) ZUVO_LOG_OP(comment, essential) ZUVO_LOG_OP(devel, devel)
  ZUVO_LOG_OP(debug3, trace) ZUVO_LOG_OP(err, error) ZUVO_LOG_OP(msg, info)
#undef ZUVO_LOG_OP
  loggerClass.def("log", [](const lg::Logger& l, int level, py::handle message) {
    l.log(level, std::string(py::str(message)));
  });
  loggerClass.def("setLevel", [](const lg::Logger& l, int level) { l.setLevel(level); });
  loggerClass.def("getEffectiveLevel", &lg::Logger::getEffectiveLevel);
  loggerClass.def_property_readonly("name", &lg::Logger::name);

  for (const Op& op : ops) {
    // Copied, because the list of operations ends with makeLogger while the bound functions live
    // on.
    auto run = op.run;
    m.def(op.name, [run](py::args a, py::kwargs k) { return run(std::move(a), std::move(k)); });
    // The logger arrives as a parameter of its own and is ignored, so argument positions are the
    // same in both forms and both act on the same process-wide settings.
    loggerClass.def(op.name, [run](const lg::Logger&, py::args a, py::kwargs k) { return run(std::move(a), std::move(k)); });
  }
  bindMessageSubject(m);
  loggerClass.def("getMessageSubject", [](const lg::Logger&) {
    return std::unique_ptr<lg::ObservableHandler, py::nodelete>(&getMessageSubject());
  });
  m.def(
      "Logger",
      [](std::optional<std::string> logFile) {
        // The reference is to a logger owned elsewhere, so the holder must not delete it. The
        // const_cast is there only because the holder takes a non-const pointer.
        return std::unique_ptr<lg::Logger, py::nodelete>(const_cast<lg::Logger*>(&Logger(logFile)));
      },
      py::arg("logFile") = py::none());
  return m;
}

// ---- backend configuration files ---------------------------------------------

void bindConfigureBackend(py::module_& n) {
  n.def("getBackendConfiguration",
        [](const std::string& backendConfigFile) { return toPython(Value(getBackendConfiguration(backendConfigFile))); },
        py::arg("backendConfigFile"));
  n.def(
      "updateConfigFile",
      [](const std::string& backendConfigFile, py::handle newConfig, py::object notificationFunction) {
        // Stays empty when the script passes None, and updateConfigFile then receives an empty
        // function.
        ConfigUpdateNotify notify;
        if (!notificationFunction.is_none()) {
          // The callback calls Python directly, without taking the lock, so updateConfigFile has
          // to run with the lock held, as it does here. Releasing it around that call would
          // require acquiring it again in this callback.
          notify = [notificationFunction](const std::string& message) {
            try {
              notificationFunction(py::str(message));
            } catch (py::error_already_set& error) {
              // The callback is called from C++ code, so a Python error leaves it as the matching
              // C++ error.
              rethrowAsCpp(error);
            }
          };
        }
        updateConfigFile(backendConfigFile, toMap(newConfig), notify);
      },
      py::arg("backendConfigFile"), py::arg("newConfig"), py::arg("notificationFunction") = py::none());
  n.def("_getSysConfig", [] { return toPython(Value(_getSysConfig())); });
}

}  // namespace

namespace {

/// Builds the library modules on the first import of "ZUVO" or
/// "zuvo_legacy" (or their submodules): a program that never imports them
/// does not pay for binding the object model and running their sources.
constexpr const char* kFinderSource = R"PY(
import sys as _sys


class _LibraryFinder:
    # The import machinery holds its global lock while it asks a finder:
    # whether a module is there, and whether it is a package, is known
    # without building anything. The module is built (or waited for, while
    # another thread builds) in create_module, where the machinery holds the
    # lock of that name only.
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        top, _, below = name.partition(".")
        if top not in ("ZUVO", "zuvo_legacy"):
            return None
        kind = _kind(below)
        if kind is None:
            return None
        return type(_sys.__spec__)(name, cls, is_package=kind == "package")

    @staticmethod
    def create_module(found):
        return _module_of(found.name.partition(".")[2])

    @staticmethod
    def exec_module(module):
        pass


_sys.meta_path.insert(0, _LibraryFinder)
)PY";

// Set only after a complete build, and reset by registerLibrary for a new interpreter.
bool gBuilt = false;
// True only while a build runs, so that a call that comes back in during the build returns instead
// of starting a second one.
bool gBuilding = false;
py::object gFinder;  // the finder's namespace, of the running interpreter

}  // namespace

void buildLibrary() {
  // Under the library's build lock: other threads wait until it is built.
  LibraryBuildScope build;
  // Tested after the lock is taken: a thread that had to wait finds the library built and leaves
  // without building it again.
  if (gBuilt || gBuilding) return;
  gBuilding = true;
  try {
    // One native module is filled by all three bind functions, while the coercion functions and
    // the logger have modules of their own. The Python sources below receive the finished modules,
    // so the binding comes first.
    py::module_ native = newModule("ZUVO._native");
    bindObjects(native);
    bindClient(native);
    bindConfigureBackend(native);
    py::module_ types = makeTypes();
    py::module_ logger = makeLogger();

    // The package source runs in a bare namespace, not in a real module. Classes it defines take
    // their module name from __name__ there.
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = "ZUVO._package";
    py::exec(kPackageSource, ns);
    // The result is used by position: the first three entries go to the bridge in the order 1, 2,
    // 0, and the fourth is the package to register. A change to what build() returns has to be
    // matched here.
    py::tuple made = ns["build"](native, types, logger, ZUVO_LEGACY_VERSION, kExceptionsSource, kObjectSource);
    setBridgeClasses(made[1], made[2], made[0]);
    // Packages that exist already take the names of their tables at first use.
    registerLibraryPackage(made[3]);
  } catch (...) {
    // Without this a failed build would make every later call return at once with nothing built.
    // As it is, the error reaches the import that caused it and the next import tries again.
    gBuilding = false;
    throw;
  }
  gBuilding = false;
  gBuilt = true;
}

// Prepares a freshly started interpreter without building anything: state left from an earlier one
// is forgotten, then the finder is installed, and the first import of the library leads to the
// build.
void registerLibrary() {
  installErrorTranslator();
  gBuilt = false;  // a new interpreter builds the modules anew
  forgetBridgeClasses();
  forgetScriptModules();
  (void)gFinder.release();  // of an interpreter that has ended
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "ZUVO._finder";
  // The finder calls _kind and _module_of, which its own source does not define, so they have to
  // be in this namespace before the finder becomes active at the end of that source. For
  // "ZUVO.Types" and "zuvo_legacy.Types" alike it asks them about "Types", so both package names
  // lead to the same module.
  registerScriptModules(ns);
  py::exec(kFinderSource, ns);
  // The old handle was emptied by release() above, so this assignment does not touch a reference
  // that belongs to an interpreter already gone.
  gFinder = ns;
}

}  // namespace zuvo::legacy::python

// What scripts reach below ZUVO.Backend (besides the service client's
// BackendManager): the base classes (also as ZUVO.Backend.Base), modification
// tracking, the data stores and the DHCP and PXE backends by their kinds,
// the extending backends, the dispatcher and the extender, the backend
// configuration files and the manager factory, and the replicator. A
// backend's methods are called by name with the signatures of its method
// table.
#include <algorithm>
#include <mutex>
#include <set>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/modification_tracking_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"
#include "zuvo_legacy/Backend/Replicator/backend_replicator.hpp"
#include "zuvo_legacy/Backend/SQL/sql_modification_tracker.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using backend::Backend;

/// The class every backend of a script has: methods found by name.
Class backendClass() {
  Class c("Backend");
  c.methods = {
      // The method's name under a parameter name no backend method uses.
      method<Backend>("_call", {"_method_name", "*args", "**kwargs"},
                      [](Backend& b, const Call& a) { return b.call(a.text("_method_name"), a.extra(), a.keywords()); }),
      method<Backend>("_has", {"name"}, [](Backend& b, const Call& a) { return Value(b.hasMethod(a.text("name"))); }),
  };
  c.pythonSource = R"PY(
    def __getattr__(self, name):
        if name.startswith("__") or name == "_h" or not self._has(name):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        def method(*args, **kwargs):
            return self._call(name, *args, **kwargs)
        method.__name__ = name
        return method

    # Used as a scope: entering gives the backend itself, leaving calls
    # backend_exit, also when the scope ends by an error, which passes on.
    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.backend_exit()
        return False
)PY";
  return c;
}

/// A data store (or another backend kind) built from its keyword options.
Module kindModule(const std::string& kind, const std::string& className) {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c(className, "Backend.Backend");
  c.constructor = function(className, {"**kwargs"}, [kind, className](const Call& a) {
    backend::registerStandardBackendKinds();
    std::shared_ptr<Backend> made = backend::backendKind(kind, "").create(a.keywords());
    return hold<Backend>(className, made);
  });
  m.classes = {c};
  return m;
}

struct Replication : std::enable_shared_from_this<Replication> {
  std::shared_ptr<Backend> read, write;
  std::unique_ptr<backend::BackendReplicator> replicator;
};

/// A subject of the replicator: the script's handle shares the replication
/// that holds it.
Value subjectValue(Replication& r, ProgressSubject& subject) {
  return hold<Subject>(subject.getClass(), std::shared_ptr<Subject>(r.shared_from_this(), &subject));
}

/// An extension class of a script, as the extender's module describes it:
/// per public function [name, args, defaults, varargs, varkw, doc,
/// deprecated, alternative, no_export, function]. Each method calls the
/// function with the extender's object first; `self` is filled once the
/// extender is held.
std::shared_ptr<const backend::ClassMethodTable> extensionClassTable(const Value& described,
                                                                     std::shared_ptr<std::weak_ptr<Backend>> self) {
  std::vector<backend::ClassMethodTable::Entry> entries;
  for (const Value& item : common::forceList(described)) {
    const List& f = item.asList();
    common::rpc::Signature s;
    s.name = common::forceUnicode(f.at(0));
    s.args = textList(f.at(1));
    s.defaults = f.at(2).asList();
    if (!f.at(3).isNone()) s.varargs = common::forceUnicode(f.at(3));
    if (!f.at(4).isNone()) s.keywords = common::forceUnicode(f.at(4));
    if (!f.at(5).isNone()) s.doc = backend::cleanDoc(common::forceUnicode(f.at(5)));
    s.deprecated = common::forceBool(f.at(6));
    if (!f.at(7).isNone()) s.alternative_method = common::forceUnicode(f.at(7));
    s.exported = !common::forceBool(f.at(8));
    auto* callable = f.at(9).isObject() ? dynamic_cast<Foreign*>(f.at(9).asObject().get()) : nullptr;
    if (!callable) throw TypeError("Extension function expected for " + s.name);
    ObjectPtr keep = f.at(9).asObject();
    entries.push_back({std::move(s), [keep, callable, self](Backend& extender, common::rpc::BoundArguments& bound) {
                         // The extender the script holds is shared; one that the
                         // library set up itself is lent for the call.
                         LoanScope scope;
                         std::shared_ptr<Backend> owner = self->lock();
                         List args{owner ? hold<Backend>("BackendExtender", owner)
                                         : Value(ObjectPtr(std::make_shared<Lent<Backend>>("BackendExtender", extender,
                                                                                           scope.loan())))};
                         for (const Value& v : bound.positional) args.push_back(v);
                         for (const Value& v : bound.extra) args.push_back(v);
                         return callable->call(std::move(args), bound.keywords);
                       }});
  }
  return std::make_shared<const backend::ClassMethodTable>(std::move(entries));
}

/// A script's own object that offers backend methods (the extender an
/// extension method gets, an object forwarding to a backend, an object of
/// the script's own) as a backend of the library. Its methods are those its
/// interface description names when it has one; else every method of the
/// data backends' interface that the object has, with that interface's
/// signature. Each is called on the object by name.
class ScriptObjectBackend final : public Backend {
 public:
  explicit ScriptObjectBackend(std::shared_ptr<Foreign> target) : target_(std::move(target)) {
    std::vector<backend::InstanceMethodTable::Entry> entries;
    auto add = [&](common::rpc::Signature s) {
      std::string name = s.name;
      entries.push_back({std::move(s), [target = target_, name](common::rpc::BoundArguments& bound) {
                           List args = bound.positional;
                           for (const Value& v : bound.extra) args.push_back(v);
                           return target->callMethod(name, std::move(args), bound.keywords);
                         }});
    };
    if (target_->hasMethod("backend_getInterface")) {
      for (const Value& entry : common::forceList(target_->callMethod("backend_getInterface", {})))
        add(common::rpc::Signature::fromInterfaceEntry(entry));
    } else {
      std::set<std::string> asked;
      for (const backend::ClassMethodTable* table :
           {&backend::ConfigDataBackend::classMethodTable(), &backend::ExtendedConfigDataBackend::classMethodTable()})
        for (const auto& entry : table->entries())
          if (asked.insert(entry.signature.name).second && target_->hasMethod(entry.signature.name))
            add(entry.signature);
    }
    offered_ = entries.size();
    setInstanceMethods(std::make_shared<backend::InstanceMethodTable>(std::move(entries)));
  }
  std::string className() const override { return target_->className(); }
  /// How many backend methods the object offers.
  std::size_t offered() const { return offered_; }

 private:
  std::shared_ptr<Foreign> target_;
  std::size_t offered_ = 0;
};

}  // namespace

std::shared_ptr<Backend> backendOf(const Value& v) {
  if (v.isObject()) {
    if (auto held = std::dynamic_pointer_cast<Held<Backend>>(v.asObject())) return held->object();
    if (auto target = std::dynamic_pointer_cast<Foreign>(v.asObject())) {
      auto made = std::make_shared<ScriptObjectBackend>(target);
      if (made->offered() > 0) return made;
    }
  }
  throw TypeError("Not a backend: " + v.repr() +
                  " offers no backend method (backend_getInterface, or methods such as host_getObjects)");
}

/// An extending backend over a script's backend, which it keeps alive.
template <class E>
Class extendingClass(const std::string& name, const char* wrappedName) {
  Class c(name, "Backend");
  c.constructor = function(name, {wrappedName, {"overwrite", true}, "**kwargs"}, [name, wrappedName](const Call& a) {
    return holdLayer<E>(name, backendOf(a[wrappedName]), [&](Backend& inner) {
      return std::make_unique<E>(inner, common::forceBool(a["overwrite"]), a.keywords());
    });
  });
  return c;
}

namespace {

/// A script's listener (any object with some of the callbacks) as the
/// tracking backend calls it; the backend argument is the tracking backend
/// as the script holds it.
class ScriptListener final : public backend::BackendModificationListener {
 public:
  ScriptListener(std::shared_ptr<Foreign> target, std::function<Value()> tracker)
      : target_(std::move(target)), tracker_(std::move(tracker)) {}
  const std::shared_ptr<Foreign>& target() const { return target_; }
  void objectInserted(Backend&, const Value& obj) override { tell("objectInserted", {tracker_(), obj}); }
  void objectUpdated(Backend&, const Value& obj) override { tell("objectUpdated", {tracker_(), obj}); }
  void objectsDeleted(Backend&, const Value& objs) override { tell("objectsDeleted", {tracker_(), objs}); }
  void backendModified(Backend&) override { tell("backendModified", {tracker_()}); }

 private:
  void tell(const char* callback, List args) {
    if (target_->hasMethod(callback)) target_->callMethod(callback, std::move(args));
  }
  std::shared_ptr<Foreign> target_;
  std::function<Value()> tracker_;
};

/// The tracking backend of a script: it keeps each listener it was given
/// while the listener is registered (and while an event that reached it
/// before its removal is under way), and lets it go once removed.
class ScriptTrackingBackend final : public backend::ModificationTrackingBackend {
 public:
  using ModificationTrackingBackend::ModificationTrackingBackend;

  void add(const Value& given) {
    std::lock_guard lock(mutex_);
    if (find(given) != registered_.end()) return;
    auto listener = listenerOf(given);
    registered_.push_back({given, listener});
    addBackendChangeListener(std::move(listener));
  }
  void remove(const Value& given) {
    Entry removed;  // released after the lock
    std::lock_guard lock(mutex_);
    listenerOf(given, false);
    auto entry = find(given);
    if (entry == registered_.end()) return;
    removeBackendChangeListener(*entry->listener);
    removed = std::move(*entry);
    registered_.erase(entry);
  }
  std::weak_ptr<Backend> self;

 private:
  struct Entry {
    Value given;
    std::shared_ptr<backend::BackendModificationListener> listener;
  };
  std::vector<Entry>::iterator find(const Value& given) {
    return std::find_if(registered_.begin(), registered_.end(), [&](const Entry& e) {
      return e.given.isObject() && given.isObject() && e.given.asObject()->equals(*given.asObject());
    });
  }
  /// The library's SQL tracker, or a script's own object; TypeError else.
  std::shared_ptr<backend::BackendModificationListener> listenerOf(const Value& given, bool make = true) {
    if (given.isObject()) {
      if (auto held = std::dynamic_pointer_cast<Held<backend::SQLBackendObjectModificationTracker>>(given.asObject()))
        return held->object();
      if (auto target = std::dynamic_pointer_cast<Foreign>(given.asObject())) {
        if (!make) return nullptr;
        std::weak_ptr<Backend> me = self;
        return std::make_shared<ScriptListener>(target, [me] {
          auto tracker = me.lock();
          return tracker ? hold<Backend>("ModificationTrackingBackend", tracker) : Value();
        });
      }
    }
    throw TypeError("Not a backend modification listener: " + given.repr());
  }

  std::mutex mutex_;
  std::vector<Entry> registered_;
};

ScriptTrackingBackend& trackingOf(Backend& b) {
  auto* tracking = dynamic_cast<ScriptTrackingBackend*>(&b);
  if (!tracking) throw TypeError("Not a ModificationTrackingBackend");
  return *tracking;
}

Class modificationTrackingClass() {
  Class c("ModificationTrackingBackend", "Backend");
  c.constructor = function("ModificationTrackingBackend", {"backend", {"overwrite", true}, "**kwargs"},
                           [](const Call& a) {
                             ScriptTrackingBackend* made = nullptr;
                             Value held = holdLayer<ScriptTrackingBackend>(
                                 "ModificationTrackingBackend", backendOf(a["backend"]), [&](Backend& inner) {
                                   auto layer = std::make_unique<ScriptTrackingBackend>(
                                       inner, common::forceBool(a["overwrite"]), a.keywords());
                                   made = layer.get();
                                   return layer;
                                 });
                             made->self = std::dynamic_pointer_cast<Held<Backend>>(held.asObject())->object();
                             return held;
                           });
  c.methods = {
      method<Backend>("addBackendChangeListener", {"backendChangeListener"},
                      [](Backend& b, const Call& a) { return none([&] { trackingOf(b).add(a["backendChangeListener"]); }); }),
      method<Backend>("removeBackendChangeListener", {"backendChangeListener"},
                      [](Backend& b, const Call& a) {
                        return none([&] { trackingOf(b).remove(a["backendChangeListener"]); });
                      }),
  };
  return c;
}

// The listener interface scripts derive from: every callback does nothing.
constexpr const char* kListenerSource = R"PY(
    def objectInserted(self, backend, obj):
        pass

    def objectUpdated(self, backend, obj):
        pass

    def objectsDeleted(self, backend, objs):
        pass

    def backendModified(self, backend):
        pass
)PY";

/// The class a script sees a loaded backend as: its kind's class, else Backend.
std::string scriptClassOf(const Backend& b) {
  const std::string name = b.className();
  for (const char* kind : {"JSONRPCBackend", "FileBackend", "SQLiteBackend", "MySQLBackend", "DHCPDBackend",
                           "ZuvoPXEConfdBackend"})
    if (name == kind) return name;
  return "Backend";
}

/// A backend a script passed as a manager's context, or None.
std::shared_ptr<Backend> optionalBackendOf(const Value& v) { return v.isNone() ? nullptr : backendOf(v); }

}  // namespace

Module backendModule() {
  Module m;
  m.classes = {backendClass(), extendingClass<backend::ExtendedBackend>("ExtendedBackend", "backend"),
               extendingClass<backend::ExtendedConfigDataBackend>("ExtendedConfigDataBackend", "configDataBackend"),
               modificationTrackingClass(), Class("BackendModificationListener", "", kListenerSource)};
  return m;
}

Module backendBaseModule() {
  // The base classes where the library's layout puts them; the same
  // classes as ZUVO.Backend's.
  Module m;
  for (const char* name : {"Backend", "ExtendedBackend", "ExtendedConfigDataBackend", "ModificationTrackingBackend",
                           "BackendModificationListener"})
    m.reexports.emplace_back(name, std::string("Backend.") + name);
  return m;
}

Module backendManagerDispatcherModule() {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c("BackendDispatcher", "Backend.Backend");
  c.constructor = function("BackendDispatcher", {"**kwargs"}, [](const Call& a) {
    backend::registerStandardBackendKinds();
    return hold<Backend>("BackendDispatcher", std::make_shared<backend::BackendDispatcher>(a.keywords()));
  });
  m.classes = {c};
  return m;
}

Module backendManagerExtenderModule() {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c("BackendExtender", "Backend.Backend");
  c.constructor = function("BackendExtender", {"backend", "**kwargs"}, [](const Call& a) {
    Map options = a.keywords();
    auto self = std::make_shared<std::weak_ptr<Backend>>();
    for (const auto& [key, value] : a.keywords())
      if (common::forceUnicodeLower(Value(key.str())) == "extensionclass" && value.isList())
        options.set(key.str(), backend::extensionClassValue(extensionClassTable(value, self)));
    Value made = holdLayer<backend::BackendExtender>("BackendExtender", backendOf(a["backend"]), [&](Backend& inner) {
      return std::make_unique<backend::BackendExtender>(inner, options);
    });
    *self = std::dynamic_pointer_cast<Held<Backend>>(made.asObject())->object();
    return made;
  });
  m.classes = {c};
  // An extension class crosses as the description of its public functions.
  m.pythonSource = R"PY(
import inspect as _inspect

def _described(cls):
    found = []
    for name, value in vars(cls).items():
        if name.startswith("_") or not _inspect.isfunction(value) or getattr(value, "no_export", False):
            continue
        declared = _inspect.getfullargspec(value)
        args = declared.args[1:]
        defaults = list(declared.defaults or ())[-len(args):] if args else []
        alternative = getattr(value, "alternative_method", None)
        if alternative is not None and not isinstance(alternative, str):
            alternative = getattr(alternative, "__name__", str(alternative))
        found.append([name, args, defaults, declared.varargs, declared.varkw, value.__doc__,
                      bool(getattr(value, "deprecated", False)), alternative, False, value])
    return found

_native_init = BackendExtender.__init__

def __init__(self, backend, **kwargs):
    for key, value in list(kwargs.items()):
        if key.lower() == "extensionclass" and isinstance(value, type):
            kwargs[key] = _described(value)
    _native_init(self, backend, **kwargs)

BackendExtender.__init__ = __init__
del __init__
)PY";
  return m;
}

Module backendManagerModule() {
  // Beside the service client's BackendManager the module holds already.
  Module m;
  m.reexports = {{"BackendDispatcher", "Backend.Manager.Dispatcher.BackendDispatcher"},
                 {"BackendExtender", "Backend.Manager.Extender.BackendExtender"},
                 {"BackendAccessControl", "Backend.Manager.AccessControl.BackendAccessControl"}};
  m.functions = {
      function("loadBackendConfig", {"path"}, [](const Call& a) { return Value(backend::loadBackendConfig(a.text("path"))); }),
      // The manager of a local stack it builds is a Backend of the script
      // (methods by name), keeping the context backend alive with it.
      function("backendManagerFactory",
               {"user", "password", "dispatchConfigFile", "backendConfigDir", "extensionConfigDir", "aclFile",
                "depotId", "postpath", "context", "**kwargs"},
               [](const Call& a) {
                 backend::registerStandardBackendKinds();
                 std::shared_ptr<Backend> context = optionalBackendOf(a["context"]);
                 backend::BackendManagerRequest request;
                 request.user = a["user"];
                 request.password = a["password"];
                 request.dispatchConfigFile = a.text("dispatchConfigFile");
                 request.backendConfigDir = a.text("backendConfigDir");
                 request.extensionConfigDir = a.text("extensionConfigDir");
                 request.aclFile = a.text("aclFile");
                 request.depotId = a.given("depotId") ? a.text("depotId") : std::string();
                 request.postpath = a.given("postpath") ? textList(a["postpath"]) : std::vector<std::string>{};
                 if (context) request.context = backend::backendValue(*context);
                 request.options = a.keywords();
                 struct Managed {
                   std::shared_ptr<Backend> context;
                   std::unique_ptr<backend::BackendManager> manager;
                 };
                 auto made = std::make_shared<Managed>();
                 made->context = context;
                 made->manager = backend::backendManagerFactory(request);
                 Backend* manager = made->manager.get();
                 return hold<Backend>("BackendManager", std::shared_ptr<Backend>(made, manager));
               }),
  };
  return m;
}

Module backendManagerPackageModule() {
  // The manager of a local stack, as backendManagerFactory makes it (the
  // name BackendManager of ZUVO.Backend.BackendManager is the service
  // client's). Its own methods beside those it offers by name.
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c("BackendManager", "Backend.Backend");
  c.methods = {Method{signature("get_jsonrpc_backend", {}), [](Instance& self, const Call&) {
                        auto* held = dynamic_cast<Held<Backend>*>(&self);
                        auto* manager = held ? dynamic_cast<backend::BackendManager*>(held->object().get()) : nullptr;
                        if (!manager) throw TypeError("Not a BackendManager object");
                        Backend* found = manager->get_jsonrpc_backend();
                        if (!found) return Value();
                        // Loaded by the manager's dispatcher: the script's
                        // handle keeps the manager alive.
                        return hold<Backend>(scriptClassOf(*found), std::shared_ptr<Backend>(held->object(), found));
                      }}};
  m.classes = {c};
  return m;
}

Module backendFileModule() { return kindModule("File", "FileBackend"); }
Module backendSQLiteModule() { return kindModule("SQLite", "SQLiteBackend"); }
Module backendMySQLModule() { return kindModule("MySQL", "MySQLBackend"); }
Module backendDHCPDModule() { return kindModule("DHCPD", "DHCPDBackend"); }
Module backendPXEModule() { return kindModule("ZuvoPXEConfd", "ZuvoPXEConfdBackend"); }

Module backendReplicatorModule() {
  Module m;
  Class c("BackendReplicator");
  c.constructor = function(
      "BackendReplicator",
      {"readBackend", "writeBackend", {"newServerId", Value()}, {"oldServerId", Value()}, {"cleanupFirst", true}},
      [](const Call& a) {
        auto made = std::make_shared<Replication>();
        made->read = backendOf(a["readBackend"]);
        made->write = backendOf(a["writeBackend"]);
        made->replicator = std::make_unique<backend::BackendReplicator>(*made->read, *made->write, a["newServerId"],
                                                                         a["oldServerId"], a["cleanupFirst"]);
        return hold("BackendReplicator", made);
      });
  using R = Replication;
  c.methods = {
      method<R>("replicate",
                {{"serverIds", Value()}, {"depotIds", Value()}, {"clientIds", Value()}, {"groupIds", Value()},
                 {"productIds", Value()}, {"productTypes", Value()}, {"audit", true}, {"licenses", true}},
                [](R& r, const Call& a) {
                  return none([&] {
                    r.replicator->replicate(a["serverIds"], a["depotIds"], a["clientIds"], a["groupIds"],
                                            a["productIds"], a["productTypes"], a["audit"], a["licenses"]);
                  });
                }),
      method<R>("getCurrentProgressSubject", {},
                [](R& r, const Call&) { return subjectValue(r, r.replicator->getCurrentProgressSubject()); }),
      method<R>("getOverallProgressSubject", {},
                [](R& r, const Call&) { return subjectValue(r, r.replicator->getOverallProgressSubject()); }),
  };
  m.classes = {c};
  return m;
}

}  // namespace zuvo::legacy::scripts

// What scripts reach below ZUVO.Backend (besides the service client's
// BackendManager): the data stores and the DHCP and PXE backends by their
// kinds, the extending backends, and the replicator. A backend's methods are called by name with
// the signatures of its method table.
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Replicator/backend_replicator.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using backend::Backend;

std::shared_ptr<Backend> backendOf(const Value& v) {
  if (v.isObject())
    if (auto held = std::dynamic_pointer_cast<Held<Backend>>(v.asObject())) return held->object();
  throw TypeError("Not a backend of the library: " + v.repr());
}

/// The class every backend of a script has: methods found by name.
Class backendClass() {
  Class c("Backend");
  c.methods = {
      method<Backend>("_call", {"name", "*args", "**kwargs"},
                      [](Backend& b, const Call& a) { return b.call(a.text("name"), a.extra(), a.keywords()); }),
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

struct Replication {
  std::shared_ptr<Backend> read, write;
  std::unique_ptr<backend::BackendReplicator> replicator;
};

Value subjectValue(ProgressSubject& subject) {
  return hold<Subject>(subject.getClass(), std::shared_ptr<Subject>(std::shared_ptr<Subject>(), &subject));
}

}  // namespace

/// An extending backend over a script's backend, which it keeps alive.
template <class E>
Class extendingClass(const std::string& name, const char* wrappedName) {
  Class c(name, "Backend");
  c.constructor = function(name, {wrappedName, {"overwrite", true}, "**kwargs"}, [name, wrappedName](const Call& a) {
    struct Wrapping {
      std::shared_ptr<Backend> inner;
      std::unique_ptr<E> outer;
    };
    auto made = std::make_shared<Wrapping>();
    made->inner = backendOf(a[wrappedName]);
    made->outer = std::make_unique<E>(*made->inner, common::forceBool(a["overwrite"]), a.keywords());
    Backend* outer = made->outer.get();
    return hold<Backend>(name, std::shared_ptr<Backend>(made, outer));
  });
  return c;
}

Module backendModule() {
  Module m;
  m.classes = {backendClass(), extendingClass<backend::ExtendedBackend>("ExtendedBackend", "backend"),
               extendingClass<backend::ExtendedConfigDataBackend>("ExtendedConfigDataBackend", "configDataBackend")};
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
                [](R& r, const Call&) { return subjectValue(r.replicator->getCurrentProgressSubject()); }),
      method<R>("getOverallProgressSubject", {},
                [](R& r, const Call&) { return subjectValue(r.replicator->getOverallProgressSubject()); }),
  };
  m.classes = {c};
  return m;
}

}  // namespace zuvo::legacy::scripts

// What scripts reach as ZUVO.Backend.JSONRPC: a backend that performs every
// method on a remote service, built from the service's address and keyword
// options; connected, it carries the remote methods by name.
#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"

namespace zuvo::legacy::scripts {

Module backendJSONRPCModule() {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c("JSONRPCBackend", "Backend.Backend");
  c.constructor = function("JSONRPCBackend", {"address", "**kwargs"}, [](const Call& a) {
    return hold<backend::Backend>("JSONRPCBackend",
                                  std::make_shared<backend::JSONRPCBackend>(a.keywords(), a.text("address")));
  });
  c.properties = {Method{signature("hostname", {}), [](Instance& self, const Call&) {
                           auto* b = dynamic_cast<backend::JSONRPCBackend*>(self.as<backend::Backend>());
                           if (!b) throw TypeError("Not a JSONRPCBackend object");
                           return Value(b->hostname());
                         }}};
  // The service client's listener callbacks are the backend's own: the
  // client calls them on its threads as it connects.
  c.pythonSource = leftOutNames(
      "JSONRPCBackend",
      {{"connection_established",
        "the backend's service client calls it when a connection is made, binding the remote methods; "
        "a script gets them by building the backend, which connects"},
       {"connection_failed",
        "the backend's service client calls it when connecting fails; building the backend raises that error"}});
  m.classes = {c};
  return m;
}

}  // namespace zuvo::legacy::scripts

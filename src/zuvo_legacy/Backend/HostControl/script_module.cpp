// What scripts reach as ZUVO.Backend.HostControl and
// ZUVO.Backend.HostControlSafe: the host-control layers over a script's
// backend, whose hostControl_* and hostControlSafe_* methods are called by
// name like every backend method.
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"

namespace zuvo::legacy::scripts {

namespace {

template <class Layer>
Module hostControlModule(const std::string& className) {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c(className, "Backend.Backend");
  c.constructor = function(className, {"backend", "**kwargs"}, [className](const Call& a) {
    return holdLayer<Layer>(className, backendOf(a["backend"]),
                            [&](backend::Backend& inner) { return std::make_unique<Layer>(inner, a.keywords()); });
  });
  m.classes = {c};
  return m;
}

}  // namespace

Module backendHostControlModule() { return hostControlModule<backend::HostControlBackend>("HostControlBackend"); }
Module backendHostControlSafeModule() {
  return hostControlModule<backend::HostControlSafeBackend>("HostControlSafeBackend");
}

}  // namespace zuvo::legacy::scripts

// What scripts reach as ZUVO.Backend.HostControl and
// ZUVO.Backend.HostControlSafe: the host-control layers over a script's
// backend, whose hostControl_* and hostControlSafe_* methods are called by
// name like every backend method.
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"

namespace zuvo::legacy::scripts {

Module backendHostControlModule() { return layerModule<backend::HostControlBackend>("HostControlBackend"); }
Module backendHostControlSafeModule() {
  return layerModule<backend::HostControlSafeBackend>("HostControlSafeBackend");
}

}  // namespace zuvo::legacy::scripts

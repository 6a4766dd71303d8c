// What scripts reach as ZUVO.Backend.Depotserver: the depot-server layer
// over a script's backend, whose depot_* methods work on this machine's
// depot and are called by name like every backend method.
#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"

namespace zuvo::legacy::scripts {

Module backendDepotserverModule() { return layerModule<backend::DepotserverBackend>("DepotserverBackend"); }

}  // namespace zuvo::legacy::scripts

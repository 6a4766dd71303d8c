// The kinds of backend configuration files that the library itself provides.
#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"

namespace zuvo::legacy::backend {

void registerStandardBackendKinds() { registerJSONRPCBackendKind(); }

}  // namespace zuvo::legacy::backend

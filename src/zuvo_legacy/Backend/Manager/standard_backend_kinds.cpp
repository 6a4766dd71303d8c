// The kinds of backend configuration files that the library itself provides.
#include "zuvo_legacy/Backend/DHCPD/dhcpd_backend.hpp"
#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/ZuvoPXEConfd/zuvopxeconfd_backend.hpp"

namespace zuvo::legacy::backend {

void registerStandardBackendKinds() {
  registerJSONRPCBackendKind();
  registerDHCPDBackendKind();
  registerZuvoPXEConfdBackendKind();
}

}  // namespace zuvo::legacy::backend

// What the DHCP and PXE backends share to pass a client's change on to the
// server of the client's depot: this server's host key, the client's
// responsible depot, and the JSON-RPC connection to a depot's backend.
#pragma once

#include <memory>
#include <string>

#include "zuvo_legacy/Backend/Base/backend.hpp"

namespace zuvo::legacy::backend {

/// The host key of the host `serverId`, read through `backend`
/// (host_getObjects) and registered with the secret filter. Throws
/// BackendMissingDataError "Failed to get zuvo host key for depot '<id>'"
/// when the host or its key is missing.
std::string fetchHostKey(Backend& backend, const std::string& serverId);

/// The first value of the client's "clientconfig.depot.id" state, else the
/// config's first default value, read through `context`. Throws
/// BackendUnaccomplishableError when neither exists.
std::string responsibleDepotId(Backend& context, const std::string& clientId);

/// A JSON-RPC backend at `address` that logs in as `serverId` with its host
/// key; the key is registered with the secret filter first. Throws
/// BackendUnableToConnectError "Failed to connect to depot '<depot>': <error>"
/// when the connection cannot be made.
std::unique_ptr<Backend> connectDepot(const std::string& depot, const std::string& address,
                                      const std::string& serverId, const std::string& hostKey);

}  // namespace zuvo::legacy::backend

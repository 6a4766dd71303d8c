// What the DHCP and PXE backends share to pass a client's change on to the
// server of the client's depot: this server's host key, the client's
// responsible depot, and the JSON-RPC connection to a depot's backend.
#pragma once

#include <memory>
#include <string>

#include <optional>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"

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

/// The part the DHCP and PXE backends share: this server's id (always this
/// machine's fully qualified name), its host key once fetched, and the
/// client's responsible depot.
class DepotForwardingBackend : public ConfigDataBackend {
 public:
  explicit DepotForwardingBackend(const Map& kwargs);

  /// Fetches this server's host key through the dispatcher; a failure is
  /// only logged (the first depot connection tries again).
  void _init_backend(Backend& dispatcher) override;
  /// Fetches and keeps the host key, through `backend` or the context.
  void _get_zuvo_host_key(Backend* backend = nullptr);
  std::string _getResponsibleDepotId(const std::string& clientId);
  const std::string& serverId() const { return serverId_; }

 protected:
  /// The kept host key, fetched through the context when missing.
  const std::string& hostKey();

 private:
  std::string serverId_;
  std::optional<std::string> hostKey_;
};

}  // namespace zuvo::legacy::backend

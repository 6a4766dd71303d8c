// Obtaining a configured, connected ServiceClient, and the compatibility
// BackendManager that the script runner puts in place of the backend
// framework's class of the same name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvocommon/utils/warnings.hpp"

namespace zuvo::common::client {

/// The keyword parameters of get_service_client: the client's own, with
/// these defaults changed (an empty `verify` means "zuvo_ca", objects and
/// methods are made from the interface), and the factory's. Absent user
/// name, password and address are filled from the main configuration file.
struct GetServiceClientOptions : ServiceClientOptions {
  GetServiceClientOptions() {
    verify.clear();
    jsonrpc_create_objects = true;
    jsonrpc_create_methods = true;
  }
  std::optional<std::string> address;
  /// Authenticate with a client certificate; absent: decided by the rules.
  std::optional<bool> client_cert_auth;
  bool auto_connect = true;
  /// The tool's own interrupt test for the client's requests, the connect
  /// included (HttpSession::setInterruptCheck); empty: none.
  std::function<bool()> interrupt_check;
};

/// A client configured as the options and the main configuration file say,
/// connected unless auto_connect is false. Errors of the construction and of
/// the connect pass to the caller; the query of the service's settings never
/// fails it.
std::unique_ptr<ServiceClient> get_service_client(GetServiceClientOptions options = {});

/// The normalised base of `url`, the service address of the main
/// configuration file (empty for none). An address that is none (a bad
/// port) fails with ValueError naming the address, the key and the file.
std::string configuredAddress(const std::string& url);

/// Deprecated compatibility client for the configuration service: built
/// from the main configuration file, connected at once, with the service's
/// methods generated on it.
class BackendManager : public ServiceClient {
 public:
  /// Further keyword arguments of the older backend manager are accepted
  /// and ignored. `caller` is where the deprecation warning points to (the
  /// script line that builds the manager); absent, it names no location.
  explicit BackendManager(std::optional<std::string> username = std::nullopt,
                          std::optional<std::string> password = std::nullopt, const Map& ignored = {},
                          const std::optional<warnings::Origin>& caller = std::nullopt);

 private:
  struct Prepared {
    std::vector<std::string> addresses;
    ServiceClientOptions options;
    bool credentialsFromConfig = true;  // the user name or the password comes from the main configuration
  };
  static Prepared prepare(std::optional<std::string> username, std::optional<std::string> password,
                          const std::optional<warnings::Origin>& caller);
  explicit BackendManager(Prepared prepared);
};

}  // namespace zuvo::common::client

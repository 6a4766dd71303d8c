// Obtaining a configured, connected ServiceClient, and the compatibility
// BackendManager that the script runner puts in place of the backend
// framework's class of the same name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::client {

/// The keyword parameters of get_service_client; absent values are filled
/// from the main configuration file.
struct GetServiceClientOptions {
  std::optional<std::string> address;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  std::optional<std::string> client_key_password;
  std::optional<std::string> ca_cert_file;
  /// Absent: "zuvo_ca".
  std::optional<std::vector<std::string>> verify;
  /// Authenticate with a client certificate; absent: decided by the rules.
  std::optional<bool> client_cert_auth;
  bool auto_connect = true;
  bool sso = false;
  std::optional<std::string> session_cookie;
  std::int64_t session_lifetime = 150;
  std::optional<std::string> proxy_url = std::string("system");
  std::optional<std::string> user_agent;
  double connect_timeout = 10.0;
  double max_time_diff = 0.0;
  bool jsonrpc_create_objects = true;
  bool jsonrpc_create_methods = true;
};

/// A client configured as the options and the main configuration file say,
/// connected unless auto_connect is false. Errors of the construction and of
/// the connect pass to the caller; the query of the service's settings never
/// fails it.
std::unique_ptr<ServiceClient> get_service_client(GetServiceClientOptions options = {});

/// Deprecated compatibility client for the configuration service: built
/// from the main configuration file, connected at once, with the service's
/// methods generated on it.
class BackendManager : public ServiceClient {
 public:
  /// Further keyword arguments of the older backend manager are accepted
  /// and ignored.
  explicit BackendManager(std::optional<std::string> username = std::nullopt,
                          std::optional<std::string> password = std::nullopt, const Map& ignored = {});

 private:
  struct Prepared {
    std::vector<std::string> addresses;
    ServiceClientOptions options;
  };
  static Prepared prepare(std::optional<std::string> username, std::optional<std::string> password);
  explicit BackendManager(Prepared prepared);
};

}  // namespace zuvo::common::client

// The admin tool's connection to the configuration service: a ServiceClient
// obtained through get_service_client, with its generated methods.
#pragma once

#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "zuvoutils/admin/admin_service.hpp"

namespace zuvo::common::client {
class ServiceClient;
}

namespace zuvo::utils {

struct ConnectionSettings {
  std::string address;
  std::string username;
  std::string password;
  std::optional<std::string> sessionCookie;
  bool acceptAll = false;  // --no-check-certificate
  std::string userAgent;
  int sessionLifetime = 30;
  /// Once true, a call that waits (the connect included) ends with
  /// Interrupted; empty: calls are never cut.
  std::function<bool()> interruptCheck;
};

class ServiceConnection : public AdminService {
 public:
  /// Connects and logs in at once; failures raise the service errors.
  explicit ServiceConnection(const ConnectionSettings& settings);
  ~ServiceConnection() override;

  const List& interfaceDescription() const override { return interface_; }
  Value callMethod(const std::string& name, const List& args, const Map& kwargs) override;
  Value jsonrpc(const std::string& name, const List& params) override;

  /// "name=value" of the session's last cookie.
  std::optional<std::string> sessionCookie() const;
  /// Logs out and closes the connection once; failures are ignored.
  void stop();

 private:
  std::unique_ptr<common::client::ServiceClient> client_;
  List interface_;
  bool stopped_ = false;
};

}  // namespace zuvo::utils

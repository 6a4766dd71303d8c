/*
 * Turns the tool's settings into client options, connects in the constructor and then passes each
 * call on to that client. The interface list is fetched once there, so interfaceDescription()
 * later answers from the stored member.
 */
#include "zuvoutils/admin/service_connection.hpp"

#include <utility>

#include "zuvocommon/client/service_client_factory.hpp"

namespace zuvo::utils {

ServiceConnection::ServiceConnection(const ConnectionSettings& settings) {
  auto options = std::make_unique<common::client::GetServiceClientOptions>();
  options->address = settings.address;
  options->username = settings.username;
  options->password = settings.password;
  // The certificate check is chosen by a one-element list: "accept_all" if acceptAll is set,
  // otherwise "strict_check".
  options->verify = std::vector<std::string>{settings.acceptAll ? "accept_all" : "strict_check"};
  options->session_cookie = settings.sessionCookie;
  options->session_lifetime = settings.sessionLifetime;
  options->user_agent = settings.userAgent;
  options->interrupt_check = settings.interruptCheck;
  client_ = common::client::get_service_client(std::move(*options));
  interface_ = client_->jsonrpc_interface();
}

ServiceConnection::~ServiceConnection() { stop(); }

std::optional<std::string> ServiceConnection::sessionCookie() const { return client_->session_cookie(); }

void ServiceConnection::stop() {
  // The flag is set before the client is touched, so the destructor does nothing after an explicit
  // stop(), even one whose logout threw.
  if (std::exchange(stopped_, true)) return;
  try {
    client_->stop();
  } catch (...) {
  }
}

Value ServiceConnection::jsonrpc(const std::string& name, const List& params) {
  return client_->jsonrpc(name, Value(params));
}

Value ServiceConnection::callMethod(const std::string& name, const List& args, const Map& kwargs) {
  return client_->call_jsonrpc_method(name, args, kwargs);
}

}  // namespace zuvo::utils

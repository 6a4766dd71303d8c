// A backend that performs every method on a remote service through one
// ServiceClient. Connected, it carries one generated method per entry of the
// service's interface description (positional parameters in order, the
// keyword map last, results turned into objects); every later connection of
// its client binds them again by swapping the instance table whole.
//
// Keyword options are matched lower-cased with every "_" removed:
// address, application, verifyservercert, verify, username, password,
// cacertfile, sessionid, sessionlifetime, proxyurl, connecttimeout,
// connectoninit (default true). All of them also reach the backend base.
//
// The constructor connects (unless connectoninit is false) and fails with
// the connect's own error; it then waits a bounded time for the listener
// callback that binds the remote methods, so a callback that fails or never
// comes fails the construction instead of hanging it.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvocommon/client/service_connection_listener.hpp"

namespace zuvo::common::client {
class ServiceClient;
struct ServiceClientOptions;
}  // namespace zuvo::common::client

namespace zuvo::legacy::backend {

/// The user agent of a JSON-RPC backend without `application`.
std::string jsonrpcBackendUserAgent();

/// The service client settings the options give (see the file comment).
common::client::ServiceClientOptions jsonrpcServiceClientOptions(const Map& kwargs);

class JSONRPCBackend : public Backend, public common::client::ServiceConnectionListener {
 public:
  /// `address` is the service URL; empty: the option `address`.
  explicit JSONRPCBackend(const Map& kwargs = {}, std::string address = {});
  ~JSONRPCBackend() override;

  std::string className() const override { return "JSONRPCBackend"; }
  /// Disconnects the service client.
  void backend_exit() override;

  /// The host part of the service client's base URL.
  std::string hostname() const;
  common::client::ServiceClient& service() const { return *service_; }

  void connection_established(common::client::ServiceClient& client) override;
  void connection_failed(common::client::ServiceClient& client, std::exception_ptr error) override;

 private:
  void signal(std::exception_ptr error);

  std::mutex mutex_;
  std::condition_variable signalled_;
  bool signalGiven_ = false;
  std::exception_ptr connectionError_;
  std::unique_ptr<common::client::ServiceClient> service_;  // last: destroyed (callbacks joined) first
};

/// Registers the kind "JSONRPC" (a remote kind: a dispatcher over it serves
/// the extended interface).
void registerJSONRPCBackendKind();

}  // namespace zuvo::legacy::backend

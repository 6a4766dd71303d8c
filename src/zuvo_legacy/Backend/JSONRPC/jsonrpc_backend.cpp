/*
 * Turns keyword options into service client settings and runs one client whose connection
 * callbacks supply the backend's methods. The constructor registers itself as listener, connects,
 * then waits on a condition variable until a callback has reported through signal(). mutex_ guards
 * the flag and the stored error that pass between the two sides. The listener is registered before
 * connect() and removed before the client is stopped, since the callbacks use this object's
 * members.
 */
#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"

#include <chrono>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/version.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace client = common::client;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// How much longer than the connect time-out the constructor waits for the
// callback that binds the remote methods.
constexpr double kBindingGraceSeconds = 10.0;

// Numbers, booleans and maps count as given, even 0 or false.
bool emptyValue(const Value& value) {
  if (value.isNone()) return true;
  if (value.isText()) return value.asText().empty();
  if (value.isList()) return value.asList().empty();
  return false;
}

std::string textOrEmpty(const Value& value) { return value.isNone() ? std::string() : common::forceUnicode(value); }

// An explicit address wins; the options are looked at only when it is empty. Null, empty text or
// an empty list in the option counts as missing and throws.
std::string addressOf(const Map& kwargs, std::string address) {
  if (!address.empty()) return address;
  Map options = normalizedOptions(kwargs, true);
  const Value* given = options.find("address");
  if (!given || emptyValue(*given)) throw BackendConfigurationError("JSONRPCBackend: no service address given");
  return common::forceUnicode(*given);
}

}  // namespace

std::string jsonrpcBackendUserAgent() { return std::string("zuvo-jsonrpc-backend/") + ZUVO_LEGACY_VERSION; }

client::ServiceClientOptions jsonrpcServiceClientOptions(const Map& kwargs) {
  client::ServiceClientOptions o;
  o.user_agent = jsonrpcBackendUserAgent();
  o.verify = {"zuvo_ca", "qel_zuvo_ca"};
  o.jsonrpc_create_objects = true;
  o.jsonrpc_create_methods = true;
  // "connectTimeout" and "connect_timeout" both arrive here as "connecttimeout". Names without a
  // branch are passed over, because the same map also carries options for the backend base.
  // "verify" and "verifyservercert" write the same field, so the later one in the map decides.
  for (const auto& [name, value] : normalizedOptions(kwargs, true)) {
    if (name == "application") {
      o.user_agent = textOrEmpty(value);
    } else if (name == "verifyservercert") {
      o.verify = common::forceBool(value) ? std::vector<std::string>{"zuvo_ca", "qel_zuvo_ca"}
                                          : std::vector<std::string>{"accept_all"};
    } else if (name == "verify") {
      o.verify.clear();
      for (const Value& mode : value.isList() ? value.asList() : List{value}) o.verify.push_back(common::forceUnicode(mode));
    } else if (name == "username") {
      o.username = textOrEmpty(value);
    } else if (name == "password") {
      o.password = textOrEmpty(value);
      if (!o.password->empty()) common::logging::add_secret(*o.password);
    } else if (name == "cacertfile") {
      if (!emptyValue(value)) o.ca_cert_file = common::forceUnicode(value);
    } else if (name == "sessionid") {
      if (!emptyValue(value)) o.session_cookie = common::forceUnicode(value);
    } else if (name == "sessionlifetime") {
      // Zero keeps the client's default lifetime, whereas a connect timeout of 0 below is taken
      // over as given.
      if (std::int64_t lifetime = common::forceInt(value); lifetime != 0) o.session_lifetime = lifetime;
    } else if (name == "proxyurl") {
      if (emptyValue(value))
        o.proxy_url = std::nullopt;
      else
        o.proxy_url = common::forceUnicode(value);
    } else if (name == "connecttimeout") {
      o.connect_timeout = static_cast<double>(common::forceInt(value));
    }
  }
  return o;
}

JSONRPCBackend::JSONRPCBackend(const Map& kwargs, std::string address) : Backend(kwargs) {
  address = addressOf(kwargs, std::move(address));
  client::ServiceClientOptions options = jsonrpcServiceClientOptions(kwargs);
  service_ = std::make_unique<client::ServiceClient>(address, options);
  service_->register_connection_listener(this);

  bool connectOnInit = true;
  Map normalized = normalizedOptions(kwargs, true);
  if (const Value* v = normalized.find("connectoninit")) connectOnInit = common::forceBool(*v);
  if (!connectOnInit) return;

  {
    std::lock_guard lock(mutex_);
    // Reset before connect(): a callback may signal while connect() is still running, and clearing
    // the flag afterwards would lose that signal. The lock ends before connect() because signal()
    // takes the same mutex.
    signalGiven_ = false;
    connectionError_ = nullptr;
  }
  // A failing connect fails the construction with its own error, also one
  // that never reaches connection_failed.
  service_->connect();
  const auto limit = std::chrono::duration<double>(options.connect_timeout + kBindingGraceSeconds);
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a callback that has already come ends the wait at
  // once. A connect timeout of 30 gives a limit of 40 seconds.
  if (!signalled_.wait_for(lock, limit, [this] { return signalGiven_; }))
    throw BackendIOError(fmt::format("Connection to '{}' established, but its remote methods were not bound within {} s",
                                     address, limit.count()));
  if (connectionError_) std::rethrow_exception(connectionError_);
}

JSONRPCBackend::~JSONRPCBackend() {
  service_->unregister_connection_listener(this);
  try {
    service_->stop();
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to stop the service client: {}", e.what()));
  }
  service_.reset();  // joins callbacks that may still run on this backend
}

void JSONRPCBackend::signal(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    connectionError_ = std::move(error);
    signalGiven_ = true;
  }
  signalled_.notify_all();
}

void JSONRPCBackend::connection_established(client::ServiceClient& client) {
  try {
    client::JsonRpcMethodSlot remote;
    client.create_jsonrpc_methods(remote);
    // The methods are in place before signal(), so a constructor that returns after waiting has
    // them bound. The handler below signals too, because without a signal the constructor would
    // wait until its limit.
    setInstanceMethods(remote.load());
    signal(nullptr);
  } catch (...) {
    logger().error(fmt::format("Failed to bind the remote methods of {}", client.base_url()));
    signal(std::current_exception());
  }
}

void JSONRPCBackend::connection_failed(client::ServiceClient&, std::exception_ptr error) { signal(std::move(error)); }

void JSONRPCBackend::backend_exit() { service_->disconnect(); }

// The order of the cuts matters. The scheme goes first, as its slashes would otherwise end the
// text too early; then the path, then user info up to the last "@". A bracketed IPv6 host is cut
// at "]" before the port step, since it has colons of its own. "box:4447" gives "box".
std::string JSONRPCBackend::hostname() const {
  std::string url = service_->base_url();
  if (auto scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
  url = url.substr(0, url.find('/'));
  if (auto at = url.rfind('@'); at != std::string::npos) url.erase(0, at + 1);
  if (url.starts_with('[')) return url.substr(1, url.find(']') - 1);
  return url.substr(0, url.rfind(':') == std::string::npos ? url.size() : url.rfind(':'));
}

// The class table given here is the plain backend's, because the remote methods become known only
// on connecting. The final true marks the kind as remote, which makes BackendDispatcher use the
// extended table instead.
void registerJSONRPCBackendKind() {
  registerBackendKind("JSONRPC", BackendKind{"JSONRPCBackend",
                                             [](const Map& kwargs) -> std::unique_ptr<Backend> {
                                               return std::make_unique<JSONRPCBackend>(kwargs);
                                             },
                                             []() -> const ClassMethodTable& { return Backend::classMethodTable(); },
                                             true});
}

}  // namespace zuvo::legacy::backend

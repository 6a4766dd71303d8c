/*
 * Finds out which depot serves a client and opens a JSON-RPC connection to it, logging in with
 * this server's own id and host key. The free functions do the lookups through whatever backend
 * they are given; DepotForwardingBackend binds them to its context and keeps the key. The key is
 * fetched at initialisation if possible and otherwise on first use, so a failed start does not
 * prevent later forwarding.
 */
#include "zuvo_legacy/Backend/Base/depot_forwarding.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::BaseObject* firstObject(const Value& result) {
  // A result that is not a list is treated like an empty one, so callers have just the null case
  // to handle.
  if (!result.isList()) return nullptr;
  const List& list = result.asList();
  return list.empty() ? nullptr : common::asBaseObject(list.front());
}

/// The first element of a list value, or nothing.
std::optional<std::string> firstText(const Value& values) {
  if (!values.isList() || values.asList().empty()) return std::nullopt;
  const Value& first = values.asList().front();
  if (first.isNone()) return std::nullopt;
  return common::forceUnicode(first);
}

}  // namespace

std::string fetchHostKey(Backend& backend, const std::string& serverId) {
  Value hosts = backend.callNamed("host_getObjects", Map{{"id", Value(serverId)}});
  const common::BaseObject* host = firstObject(hosts);
  Value key = host ? host->get("zuvoHostKey") : Value();
  // No host, a key of None and an empty key all end in the same error, so a returned key is never
  // empty.
  if (key.isNone() || common::forceUnicode(key).empty())
    throw BackendMissingDataError(fmt::format("Failed to get zuvo host key for depot '{}'", serverId));
  std::string text = common::forceUnicode(key);
  common::logging::add_secret(text);
  return text;
}

std::string responsibleDepotId(Backend& context, const std::string& clientId) {
  const Value configId("clientconfig.depot.id");
  Value states = context.callNamed("configState_getObjects",
                                   Map{{"configId", configId}, {"objectId", Value(clientId)}});
  // A state that exists but has no first value does not end the search; it falls through to the
  // config's default just like a missing state.
  if (const common::BaseObject* state = firstObject(states))
    if (auto depot = firstText(state->get("values"))) return *depot;
  Value configs = context.callNamed("config_getObjects", Map{{"id", configId}});
  if (const common::BaseObject* config = firstObject(configs))
    if (auto depot = firstText(config->get("defaultValues"))) return *depot;
  throw BackendUnaccomplishableError(fmt::format(
      "Failed to get depotserver for client '{}', config 'clientconfig.depot.id' not set and no defaults found",
      clientId));
}

std::unique_ptr<Backend> connectDepot(const std::string& depot, const std::string& address,
                                      const std::string& serverId, const std::string& hostKey) {
  try {
    // Done before connecting, so the filter already knows the key when the connection writes its
    // first message.
    common::logging::add_secret(hostKey);
    return std::make_unique<JSONRPCBackend>(Map{{"username", Value(serverId)}, {"password", Value(hostKey)}},
                                            address);
  } catch (const std::exception& e) {
    // Whatever standard exception the connection raises, callers see this one type, with the
    // original text kept in the message.
    throw BackendUnableToConnectError(fmt::format("Failed to connect to depot '{}': {}", depot, e.what()));
  }
}

DepotForwardingBackend::DepotForwardingBackend(const Map& kwargs)
    : ConfigDataBackend(kwargs), serverId_(common::forceHostId(getfqdn())) {}

void DepotForwardingBackend::_init_backend(Backend& dispatcher) {
  // The base class is initialised first; a failed key fetch below is then caught and does not undo
  // it.
  ConfigDataBackend::_init_backend(dispatcher);
  try {
    _get_zuvo_host_key(&dispatcher);
  } catch (const std::exception& e) {
    common::logging::get_logger("zuvo.general").info(e.what());
  }
}

void DepotForwardingBackend::_get_zuvo_host_key(Backend* backend) {
  // The assignment happens after a successful fetch, so an exception leaves the previous state,
  // and an empty hostKey_ makes the next hostKey() call try again.
  hostKey_ = fetchHostKey(backend ? *backend : _getContext(), serverId_);
}

const std::string& DepotForwardingBackend::hostKey() {
  if (!hostKey_) _get_zuvo_host_key();
  return *hostKey_;
}

std::string DepotForwardingBackend::_getResponsibleDepotId(const std::string& clientId) {
  return responsibleDepotId(_getContext(), clientId);
}

}  // namespace zuvo::legacy::backend

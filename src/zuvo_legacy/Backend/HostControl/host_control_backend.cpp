/*
 * Wakes hosts with Wake-on-LAN datagrams and calls the client agents running on them. One table of
 * operations feeds two method tables: methodOf turns an operation into a method named with
 * hostControl_ or hostControlSafe_. Agent operations go through agentCall, which selects the
 * hosts, prepares one worker per host, passes them to runWorkers and collects the outcomes by host
 * id. A host that fails gets its own entry in the result, while a selection that matches no host
 * makes agentCall and reachable throw. Without host ids the hostControl_ methods address every
 * host, except shutdown and reboot, which refuse.
 */
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr const char* kPortConfig = "zuvoclientd.control_server.port";
// Seconds added to a call's timeout to form the deadline given to runWorkers: a timeout of 10
// gives a deadline of 15.
constexpr double kDeadlineGrace = 5;

// Builds the per-host entry of start and agentCall. Both keys are present in either case: a
// success leaves "error" none, a failure leaves "result" none, so callers can read both without
// testing for the key.
Value hostResult(Value result, Value error) {
  Map entry;
  entry.append("result", std::move(result));
  entry.append("error", std::move(error));
  return Value(std::move(entry));
}

Value failed(const std::string& error) { return hostResult(Value(), Value(error)); }

// None and an empty list count as the same thing. The selecting methods then leave out the id
// filter, and the refusing ones throw.
bool emptyHostList(const Value& hostIds) { return hostIds.isNone() || common::forceList(hostIds).empty(); }

Map withName(const Map& kwargs, const char* name) {
  // The name is searched in the normalized options, but the map handed back is the caller's own. A
  // name set by the caller wins over the default given here.
  for (const auto& [key, value] : normalizedOptions(kwargs))
    if (key == "name") return kwargs;
  Map named = kwargs;
  named.set("name", Value(name));
  return named;
}

std::optional<double> optionalSeconds(const Value& value) {
  // None becomes "no value", so that the caller's value_or picks the configured timeout. An
  // explicit 0 is kept as 0 and does not fall back.
  if (value.isNone()) return std::nullopt;
  return common::forceFloat(value);
}

// Runs `prepare` for each host object with its id; a failure goes to `onFailure`.
void prepareHosts(const List& hosts, const std::function<void(const common::BaseObject&, const std::string&)>& prepare,
                  const std::function<void(const std::string&, const std::exception&)>& onFailure) {
  for (const Value& value : hosts) {
    const common::BaseObject* host = common::asBaseObject(value);
    if (!host) continue;
    // The id is read outside the try block because onFailure needs it to file the error. An
    // exception here therefore ends the whole call, whereas one from prepare costs just this host.
    std::string id = common::forceUnicode(host->get("id"));
    try {
      prepare(*host, id);
    } catch (const std::exception& e) {
      onFailure(id, e);
    }
  }
}

// The cast is unchecked: handlers built by methodOf may be run only on a HostControlBackend or a
// class derived from it.
HostControlBackend& self(Backend& b) { return static_cast<HostControlBackend&>(b); }

// One operation of both layers: its parameters (name and default; no
// default: required), whether a missing host list is refused, and the work.
struct Operation {
  using Run = std::function<Value(HostControlBackend&, const Map& args)>;
  std::string suffix;
  std::vector<std::pair<std::string, std::optional<Value>>> params;
  bool refuseEmpty = false;
  Run run;
  std::string doc;
};

// The single list behind both layers, built on the first call. A parameter with std::nullopt is
// required, while Value() makes it optional with none as its default. An operation added here
// appears under both prefixes. The order of the parameters matters, since methodOf pairs names
// with positional arguments by index.
const std::vector<Operation>& operations() {
  using P = std::vector<std::pair<std::string, std::optional<Value>>>;
  static const std::vector<Operation> table = [] {
    auto agent = [](std::string method, std::function<List(const Map&)> params = {}) -> Operation::Run {
      // method and params are captured by value because the returned function outlives this
      // lambda's arguments. An operation without a params builder calls the agent with an empty
      // list.
      return [method, params](HostControlBackend& layer, const Map& args) -> Value {
        return Value(layer.agentCall(args.get("hostIds", Value()), method, params ? params(args) : List{}));
      };
    };
    // Wraps an operation so that the list is checked before any host is looked up. Without it a
    // shutdown with no hostIds would select every host.
    auto refusing = [](Operation::Run run) -> Operation::Run {
      return [run](HostControlBackend& layer, const Map& args) -> Value {
        if (emptyHostList(args.get("hostIds", Value()))) throw BackendMissingDataError("No host ids given");
        return run(layer, args);
      };
    };
    std::vector<Operation> ops;
    ops.push_back({"start", P{{"hostIds", Value()}}, false,
                   [](HostControlBackend& layer, const Map& args) {
                     return Value(layer.start(args.get("hostIds", Value())));
                   },
                   "Sends Wake-on-LAN datagrams to the hosts; every host when none are given."});
    ops.push_back({"shutdown", P{{"hostIds", Value()}}, true, refusing(agent("shutdown")),
                   "Asks the client agents of the hosts to shut down."});
    ops.push_back({"reboot", P{{"hostIds", Value()}}, true, refusing(agent("reboot")),
                   "Asks the client agents of the hosts to reboot."});
    ops.push_back({"fireEvent", P{{"event", std::nullopt}, {"hostIds", Value()}}, false,
                   agent("fireEvent", [](const Map& a) { return List{a.get("event", Value())}; }),
                   "Fires an event on the hosts."});
    ops.push_back({"showPopup",
                   P{{"message", std::nullopt},
                     {"hostIds", Value()},
                     {"mode", Value("prepend")},
                     {"addTimestamp", Value(true)},
                     {"displaySeconds", Value()}},
                   false,
                   agent("showPopup",
                         [](const Map& a) {
                           List params{a.get("message", Value()), a.get("mode", Value()),
                                       a.get("addTimestamp", Value())};
                           Value seconds = a.get("displaySeconds", Value());
                           // The seconds are sent only when given, so the agent receives three
                           // parameters by default. The safe layer's default of 0 is not none, so
                           // there it receives four, the last being 0.
                           if (!seconds.isNone()) params.push_back(Value(common::forceInt(seconds)));
                           return params;
                         }),
                   "Shows a pop-up message on the hosts."});
    ops.push_back({"uptime", P{{"hostIds", Value()}}, false, agent("uptime"), "The uptime of the hosts."});
    ops.push_back({"getActiveSessions", P{{"hostIds", Value()}}, false, agent("getActiveSessions"),
                   "The active user sessions of the hosts."});
    ops.push_back({"zuvoclientdRpc",
                   P{{"method", std::nullopt}, {"params", Value()}, {"hostIds", Value()}, {"timeout", Value()}},
                   false,
                   [](HostControlBackend& layer, const Map& a) {
                     Value params = a.get("params", Value());
                     // The method name comes from the caller, and missing params become an empty
                     // list. The optional timeout changes the deadline of this call: 20 gives 25
                     // seconds, none uses the configured RPC timeout.
                     return Value(layer.agentCall(a.get("hostIds", Value()),
                                                  common::forceUnicode(a.get("method", Value())),
                                                  params.isNone() ? List{} : common::forceList(params),
                                                  optionalSeconds(a.get("timeout", Value()))));
                   },
                   "Calls any method of the client agents of the hosts."});
    ops.push_back({"reachable", P{{"hostIds", Value()}, {"timeout", Value()}}, false,
                   [](HostControlBackend& layer, const Map& a) {
                     return Value(layer.reachable(a.get("hostIds", Value()), optionalSeconds(a.get("timeout", Value()))));
                   },
                   "Tests whether the client agents' port of the hosts accepts connections."});
    ops.push_back({"execute",
                   P{{"command", std::nullopt},
                     {"hostIds", Value()},
                     {"waitForEnding", Value(true)},
                     {"captureStderr", Value(true)},
                     {"encoding", Value()},
                     {"timeout", Value(300)}},
                   false,
                   agent("execute",
                         [](const Map& a) {
                           // The agent gets its arguments by position, so this order is part of
                           // the call. An encoding left at none is still sent, to keep the timeout
                           // in fifth place.
                           return List{a.get("command", Value()), a.get("waitForEnding", Value()),
                                       a.get("captureStderr", Value()), a.get("encoding", Value()),
                                       a.get("timeout", Value())};
                         }),
                   "Runs a command on the hosts."});
    return ops;
  }();
  return table;
}

// The method of one operation under `prefix`; the safe layer's form refuses
// a missing or empty host list and sends displaySeconds 0 by default.
ClassMethodTable::Entry methodOf(const Operation& op, const std::string& prefix, bool safe) {
  MethodSpec method(prefix + op.suffix);
  std::vector<std::string> names;
  for (const auto& [name, fallback] : op.params) {
    names.push_back(name);
    if (!fallback)
      method.arg(name);
    else if (safe && name == "displaySeconds")
      method.arg(name, Value(0));
    else
      method.arg(name, *fallback);
  }
  Operation::Run run = op.run;
  // The handler outlives this function, hence the copies of run, names and safe. The operation
  // itself sees only a map of named arguments, whichever prefix it was called by.
  return method.doc(op.doc).handler([run, names, safe](Backend& b, rpc::BoundArguments& a) {
    Map args;
    // names was filled in the order the arguments were declared, so index i means the same
    // parameter in both lists. The values are moved out and a.positional must not be read
    // afterwards.
    for (std::size_t i = 0; i < names.size(); ++i) args.append(names[i], std::move(a.positional[i]));
    // This check comes before the operation's own, so the safe shutdown reports this message and
    // not the one from the refusing wrapper.
    if (safe && emptyHostList(args.get("hostIds", Value())))
      throw BackendMissingDataError("No matching host ids found");
    return run(self(b), args);
  });
}

}  // namespace

HostControlBackend::HostControlBackend(Backend& backend, const Map& kwargs)
    : HostControlBackend(DeferMethods{}, backend, kwargs) {
  // Runs after the delegated constructor has read the options. That constructor leaves this step
  // out so that a derived class can use it and create its own methods once, at the end.
  _createInstanceMethods();
}

HostControlBackend::HostControlBackend(DeferMethods, Backend& backend, const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, backend, true, withName(kwargs, "hostcontrol")),
      broadcastAddresses_(defaultBroadcastTable()) {
  // Options not named here are passed over. Those that are missing keep the member's initial
  // value, which for the broadcast addresses is the default table set above.
  for (const auto& [key, value] : normalizedOptions(kwargs)) {
    if (key == "zuvoclientdport") {
      agentPort_ = static_cast<int>(common::forceInt(value));
    } else if (key == "hostrpctimeout") {
      // Negative timeouts are raised to 0, so -3 is stored as 0 and the deadline is then the grace
      // time alone.
      hostRpcTimeout_ = std::max(0.0, common::forceFloat(value));
    } else if (key == "hostreachabletimeout") {
      hostReachableTimeout_ = std::max(0.0, common::forceFloat(value));
    } else if (key == "resolvehostaddress") {
      resolveHostAddress_ = common::forceBool(value);
    } else if (key == "maxconnections") {
      // At least one connection is kept: 0 or a negative number becomes 1, so the limit given to
      // runWorkers is never below one.
      maxConnections_ = std::max<int>(1, static_cast<int>(common::forceInt(value)));
    } else if (key == "broadcastaddresses") {
      bool older = false;
      // The configured table replaces the default one as a whole; the two are not merged. The
      // older form is accepted too and just brings the warning below.
      broadcastAddresses_ = parseBroadcastAddresses(value, &older);
      if (older)
        logger().warning(
            "Your hostcontrol backend configuration uses an old format for broadcast addresses. Please use the "
            "following new format:\n"
            "{ \"<network-address>\": { \"<broadcast-address>\": <port-list> } }\n"
            "Example: { \"0.0.0.0/0\": { \"255.255.255.255\": [7, 9, 12287] } }");
    }
  }
}

const ClassMethodTable& HostControlBackend::classMethodTable() {
  static const ClassMethodTable table([] {
    // Starts from the general backend methods, so the layer offers those beside its own. The
    // static table is built once and shared by all instances.
    ClassMethodEntries entries = backendMethodEntries();
    for (const Operation& op : operations()) entries.push_back(methodOf(op, "hostControl_", false));
    return entries;
  }());
  return table;
}

std::string HostControlBackend::textForm() const {
  return fmt::format("<{}(resolveHostAddress={}, maxConnections={})>", className(),
                     resolveHostAddress_ ? "True" : "False", maxConnections_);
}

// Returns the ids of the hosts that match, or of all hosts when none are given, as the filter then
// stays empty.
List HostControlBackend::hostIdents(const Value& hostIds) {
  Map filter;
  if (!emptyHostList(hostIds)) filter.set("id", Value(common::forceList(hostIds)));
  return common::forceList(_getContext().call("host_getIdents", List{Value("unicode")}, std::move(filter)));
}

// Finds the address to contact, from a name lookup of the host id or from the stored address.
// resolveHostAddress_ decides which is tried first; the other is the fallback. Throws when neither
// yields an address, which prepareHosts turns into that host's failure.
std::string HostControlBackend::hostAddress(const std::string& hostId, const Value& storedAddress) {
  std::optional<std::string> address;
  auto lookup = [&] {
    auto entry = common::hostResolver()->lookupName(hostId);
    if (!entry.addresses.empty()) address = entry.addresses.front();
  };
  if (resolveHostAddress_) {
    try {
      lookup();
    } catch (const std::exception& e) {
      // A failed lookup is only traced here, because the stored address can still serve.
      logger().trace(fmt::format("Failed to resolve address of host '{}': {}", hostId, errorMessageOf(e)));
    }
  }
  if (!address && storedAddress.isText() && !storedAddress.asText().empty()) address = storedAddress.asText().str();
  // Reached with no stored address and no lookup made yet. When resolveHostAddress_ is set the
  // lookup was already tried above and is not repeated.
  if (!address && !resolveHostAddress_) {
    try {
      lookup();
    } catch (const std::exception&) {
      throw BackendUnaccomplishableError(fmt::format("Failed to resolve ip address for host '{}'", hostId));
    }
  }
  // Also covers a lookup that succeeded but returned no addresses.
  if (!address) throw BackendUnaccomplishableError(fmt::format("Failed to get ip address for host '{}'", hostId));
  return *address;
}

// Works in two steps: the ids are resolved first, then the full host objects are fetched by them.
// The empty check in between ensures that the second call always has a real id filter.
List HostControlBackend::matchingHosts(const Value& hostIds) {
  List ids = hostIdents(hostIds);
  if (ids.empty()) throw BackendMissingDataError("No matching host ids found");
  Map filter;
  filter.set("id", Value(std::move(ids)));
  return common::forceList(_getContext().call("host_getObjects", List{}, std::move(filter)));
}

// Looks for a port set for this host in its config states and otherwise returns agentPort_. With
// values [5000] the result is 5000, with an empty list or no state it is agentPort_. It makes one
// backend call per host.
int HostControlBackend::portFor(const std::string& hostId) {
  try {
    Map filter;
    filter.set("configId", Value(kPortConfig));
    filter.set("objectId", Value(hostId));
    List states = common::forceList(_getContext().call("configState_getObjects", List{}, std::move(filter)));
    if (!states.empty()) {
      const common::BaseObject* state = common::asBaseObject(states.front());
      Value values = state ? state->get("values") : Value();
      if (values.isList() && !values.asList().empty()) {
        int port = static_cast<int>(common::forceInt(values.asList().front()));
        logger().info(fmt::format("Using port {} for zuvoclientd at {}", port, hostId));
        return port;
      }
    }
  } catch (const std::exception& e) {
    // A failed query or a value that is no number must not stop the call to the host, so it is
    // logged and the general port is used.
    logger().warning(fmt::format("Failed to read custom zuvoclientd port for {}: {}", hostId, errorMessageOf(e)));
  }
  return agentPort_;
}

// Sends the datagrams directly, one host after the other, with no workers or deadline. Unlike
// agentCall it does not go through matchingHosts, so ids that match nothing give an empty map and
// no exception.
Map HostControlBackend::start(const Value& hostIds) {
  Map filter;
  if (!emptyHostList(hostIds)) filter.set("id", Value(common::forceList(hostIds)));
  List hosts = common::forceList(
      _getContext().call("host_getObjects", List{Value(List{Value("hardwareAddress"), Value("ipAddress")})},
                         std::move(filter)));
  Map results;
  for (const Value& value : hosts) {
    const common::BaseObject* host = common::asBaseObject(value);
    if (!host) continue;
    std::string id = common::forceUnicode(host->get("id"));
    try {
      const Value& hardwareAddress = host->get("hardwareAddress");
      if (!hardwareAddress.isText() || hardwareAddress.asText().empty())
        throw BackendMissingDataError(fmt::format("Failed to get hardware address for host '{}'", id));
      std::string datagram = wakeOnLanDatagram(hardwareAddress.asText());
      const Value& ip = host->get("ipAddress");
      std::optional<std::string> address;
      // An absent or empty address leaves the optional unset. The network choice then has no
      // address to match, and the debug message below is skipped.
      if (ip.isText() && !ip.asText().empty()) address = ip.asText().str();
      bool matched = false;
      auto networks = broadcastNetworksFor(broadcastAddresses_, address, &matched);
      if (address && !matched)
        logger().debug(
            fmt::format("No matching ip network found for host address '{}', using all broadcasts", *address));
      int sent = 0;
      // Sends once per target and port: one network with one target and the ports 7, 9 and 12287
      // makes sent 3. An exception from a send ends the loops for this host and its entry becomes
      // an error.
      for (const auto* network : networks)
        for (const auto& target : network->targets)
          for (int port : target.ports) {
            logger().debug(fmt::format("Sending magic packet to {}:{} for host '{}'", target.address, port, id));
            sendDatagram(datagram, target.address, port);
            ++sent;
          }
      // "sent" for nothing sent would report a failure as success.
      if (sent == 0)
        throw BackendConfigurationError(fmt::format("No broadcast address configured for host '{}'", id));
      results.set(id, hostResult(Value("sent"), Value()));
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to wake host '{}': {}", id, errorMessageOf(e)));
      results.set(id, failed(errorMessageOf(e)));
    }
  }
  return results;
}

// Calls one method on the agents of the selected hosts and returns a result/error entry by host
// id. Hosts whose port, address or worker cannot be set up are entered as failed at once, and the
// others still run.
Map HostControlBackend::agentCall(const Value& hostIds, const std::string& method, List params,
                                  std::optional<double> timeout) {
  List hosts = matchingHosts(hostIds);
  const double deadline = timeout.value_or(hostRpcTimeout_) + kDeadlineGrace;
  Map results;
  std::vector<std::unique_ptr<HostWorker>> workers;
  prepareHosts(
      hosts,
      [&](const common::BaseObject& host, const std::string& id) {
        int port = portFor(id);
        std::string address = hostAddress(id, host.get("ipAddress"));
        if (address.find(':') != std::string::npos) address = "[" + address + "]";
        const Value& key = host.get("zuvoHostKey");
        std::string hostKey = key.isText() ? key.asText().str() : std::string();
        // params is passed without a move because the same list is needed again for the next host.
        // Only hostKey, local to this host, is moved.
        workers.push_back(makeRpcThread(id, address, fmt::format("https://{}:{}/zuvoclientd", address, port),
                                        std::move(hostKey), method, params, hostRpcTimeout_, deadline));
      },
      [&](const std::string& id, const std::exception& e) { results.set(id, failed(errorMessageOf(e))); });
  runWorkers(
      workers, maxConnections_, deadline,
      [&](HostWorker& worker) {
        const WorkerOutcome& outcome = worker.outcome();
        if (outcome.success) {
          logger().info(fmt::format("Rpc to host {} successful, result: {}", worker.hostId(), outcome.result.str()));
          results.set(worker.hostId(), hostResult(outcome.result, Value()));
        } else {
          logger().info(fmt::format("Rpc to host {} failed, error: {}", worker.hostId(), outcome.error));
          results.set(worker.hostId(), failed(outcome.error));
        }
      },
      [&](HostWorker& worker, double elapsed) {
        logger().info(fmt::format("Rpc to host {} (address: {}) timed out after {:.2f} seconds, terminating",
                                  worker.hostId(), worker.address(), elapsed));
        // A timed-out host gets an error entry in the usual form, so callers need no separate case
        // for it.
        results.set(worker.hostId(), failed(fmt::format("timed out after {:.2f} seconds", elapsed)));
      },
      "Failed to terminate rpc thread: {}");
  return results;
}

// Tests connections to agentPort_ and returns plain values by host id, not the result/error
// entries of agentCall. Setup failures and timeouts both count as false, so a host whose address
// cannot be found looks the same as one that does not answer.
Map HostControlBackend::reachable(const Value& hostIds, std::optional<double> timeout) {
  List hosts = matchingHosts(hostIds);
  const double deadline = timeout.value_or(hostReachableTimeout_) + kDeadlineGrace;
  Map results;
  std::vector<std::unique_ptr<HostWorker>> workers;
  prepareHosts(
      hosts,
      [&](const common::BaseObject& host, const std::string& id) {
        std::string address = hostAddress(id, host.get("ipAddress"));
        workers.push_back(makeConnectionThread(id, address, agentPort_, hostReachableTimeout_));
      },
      [&](const std::string& id, const std::exception& e) {
        logger().debug(fmt::format("Problem found: '{}'", errorMessageOf(e)));
        results.set(id, Value(false));
      });
  runWorkers(
      workers, maxConnections_, deadline,
      [&](HostWorker& worker) { results.set(worker.hostId(), worker.outcome().result); },
      [&](HostWorker& worker, double elapsed) {
        logger().error(fmt::format("Reachable check to host {} address {} timed out after {:.2f} seconds, terminating",
                                   worker.hostId(), worker.address(), elapsed));
        results.set(worker.hostId(), Value(false));
      },
      "Failed to terminate reachable thread: {}");
  return results;
}

// Uses the deferred base constructor, so the options are read in the same way but the methods are
// created here, once. The default name differs from the base layer's, and a name in kwargs still
// wins.
HostControlSafeBackend::HostControlSafeBackend(Backend& backend, const Map& kwargs)
    : HostControlBackend(DeferMethods{}, backend, withName(kwargs, "hostcontrolsafe")) {
  _createInstanceMethods();
}

const ClassMethodTable& HostControlSafeBackend::classMethodTable() {
  static const ClassMethodTable table([] {
    // Copies the base layer's entries first, so this class offers the hostControl_ methods with
    // their own rules as well as the hostControlSafe_ ones.
    ClassMethodEntries entries = HostControlBackend::classMethodTable().entries();
    for (const Operation& op : operations()) entries.push_back(methodOf(op, "hostControlSafe_", true));
    return entries;
  }());
  return table;
}

}  // namespace zuvo::legacy::backend

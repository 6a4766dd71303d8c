// The host-control layers: wake managed hosts by Wake-on-LAN, call methods of
// their client agents and test whether the agents' port is reachable.
//
// HostControlBackend offers the operations as "hostControl_*" methods;
// HostControlSafeBackend adds each under "hostControlSafe_*", refusing a
// missing or empty host list. Both method tables come from one operation
// table. Each call works on all hosts in parallel, one worker per host and
// at most `maxconnections` at a time (host_workers.hpp), and reports
// failures per host in its result; it fails only for a missing host list
// or a failed backend lookup. The layers keep no state between calls but
// their settings, so calls from several threads do not interfere.
#pragma once

#include <optional>
#include <string>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/wake_on_lan.hpp"

namespace zuvo::legacy::backend {

class HostControlBackend : public ExtendedBackend {
 public:
  /// Options (names without regard to case): zuvoclientdport (4441),
  /// hostrpctimeout (15), hostreachabletimeout (3), resolvehostaddress
  /// (false), maxconnections (50), broadcastaddresses (see wake_on_lan.hpp).
  /// Throws ValueError for a broken broadcast table.
  explicit HostControlBackend(Backend& backend, const Map& kwargs = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "HostControlBackend"; }
  /// "<HostControlBackend(resolveHostAddress=False, maxConnections=50)>".
  std::string textForm() const override;

  int agentPort() const { return agentPort_; }
  double hostRpcTimeout() const { return hostRpcTimeout_; }
  double hostReachableTimeout() const { return hostReachableTimeout_; }
  bool resolveHostAddress() const { return resolveHostAddress_; }
  int maxConnections() const { return maxConnections_; }
  const BroadcastTable& broadcastAddresses() const { return broadcastAddresses_; }

  /// Wakes the hosts (null or empty: every host); host id -> {result, error}.
  Map start(const Value& hostIds);
  /// Calls `method` on the agents of the matching hosts; host id -> {result, error}.
  /// BackendMissingDataError "No matching host ids found" when none match.
  Map agentCall(const Value& hostIds, const std::string& method, List params = {},
                std::optional<double> timeout = std::nullopt);
  /// host id -> whether the agent's port accepted a connection.
  Map reachable(const Value& hostIds, std::optional<double> timeout = std::nullopt);

  /// The ids of the hosts matching `hostIds` (null or empty: every host).
  List hostIdents(const Value& hostIds);
  /// The address rule: a name lookup when resolving is on, else the stored
  /// address, else a lookup. BackendUnaccomplishableError when none is found.
  std::string hostAddress(const std::string& hostId, const Value& storedAddress);

 protected:
  HostControlBackend(DeferMethods, Backend& backend, const Map& kwargs);

 private:
  /// The host objects of the matching hosts; BackendMissingDataError
  /// "No matching host ids found" when there are none.
  List matchingHosts(const Value& hostIds);
  int portFor(const std::string& hostId);

  int agentPort_ = 4441;
  double hostRpcTimeout_ = 15;
  double hostReachableTimeout_ = 3;
  bool resolveHostAddress_ = false;
  int maxConnections_ = 50;
  BroadcastTable broadcastAddresses_;
};

class HostControlSafeBackend : public HostControlBackend {
 public:
  explicit HostControlSafeBackend(Backend& backend, const Map& kwargs = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "HostControlSafeBackend"; }
};

}  // namespace zuvo::legacy::backend

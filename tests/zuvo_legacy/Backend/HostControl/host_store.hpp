// The data beneath the host-control layers in tests: the in-memory store
// under the extended layer (which answers host_getIdents), with verbs to
// add hosts and agent port states.
#pragma once

#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"

namespace zuvo::legacy::backend::testing {

class HostStore {
 public:
  ~HostStore() { common::resetHardwareConfigForTests(); }
  void addHost(const char* id, const char* mac, const char* ip, const char* hostKey = nullptr,
               const char* type = "ZuvoClient") {
    Map host{{"type", type}, {"id", id}};
    if (mac) host.set("hardwareAddress", mac);
    if (ip) host.set("ipAddress", ip);
    if (hostKey) host.set("zuvoHostKey", hostKey);
    data.call("host_createObjects", List{Value(std::move(host))});
  }
  /// The agent port state of one host.
  void setAgentPort(const char* id, int port) {
    if (!portConfigMade_) data.call("config_createUnicode", List{"zuvoclientd.control_server.port"});
    portConfigMade_ = true;
    data.call("configState_create", List{"zuvoclientd.control_server.port", id},
              Map{{"values", Value::list({std::to_string(port)})}});
  }
  MemoryConfigDataBackend store{Map{{"depotId", "depot.domain.test"}, {"auditHardwareConfigFile", "/nonexistent.json"}}};
  ExtendedConfigDataBackend data{store};

 private:
  bool portConfigMade_ = false;
};

}  // namespace zuvo::legacy::backend::testing

// The DHCP backend: keeps one host entry per client in the DHCP server's
// configuration file in step with the managed data, and has the server
// reload its configuration after each change.
//
// It stores no data: every data operation keeps the answer of
// ConfigDataBackend, and the store hooks of hosts and of the states of
// "clientconfig.depot.id" update or remove the client's entry. With
// `dhcpdOnDepot`, a client of another depot is passed on to the DHCP backend
// of that depot's server ("https://<depot>:4447/rpc/backend/dhcpd"); a
// deletion always acts on the local file only.
//
// Every read-change-write of the file and every reload runs under
// dhcpd_lock. Reloads run on one thread per backend (ReloadThread), started
// by the first request and stopped and joined when the backend ends.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zuvo_legacy/Backend/Base/depot_forwarding.hpp"

namespace zuvo::legacy {
class DHCPDConfFile;
}

namespace zuvo::legacy::backend {

/// The first label of a host id (kept for the 256 most recently used ids).
std::string _getHostname(const std::string& hostId);

/// Runs the reload command whenever it is asked to. A burst of requests
/// before the thread wakes causes one reload; requests during a reload cause
/// exactly one more after it. Made idle; `start` starts the thread.
class ReloadThread {
 public:
  /// `command` runs through the shell, with a 60-second time-out.
  explicit ReloadThread(std::string command);
  /// Stops and joins the thread (after a running reload).
  ~ReloadThread();
  ReloadThread(const ReloadThread&) = delete;
  ReloadThread& operator=(const ReloadThread&) = delete;

  void start();
  void triggerReload();
  /// True while a reload runs or one is asked for.
  bool isBusy() const;
  /// Lets the thread end once a running reload is done, and joins it.
  void stop();
  const std::string& command() const { return command_; }

  /// Seconds the reload command may run.
  static constexpr int kCommandTimeout = 60;

 private:
  void run();
  void reload();

  std::string command_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool event_ = false;
  bool reloading_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class DHCPDBackend : public DepotForwardingBackend {
 public:
  /// Settings (names without regard to case): dhcpdConfigFile,
  /// reloadConfigCommand, defaultClientParameters, fixedAddressFormat,
  /// dhcpdOnDepot. Throws BackendBadValueError for a fixedAddressFormat
  /// other than "IP" or "FQDN" and for a default next server in 127/8, and
  /// the resolver's error when this server's name has no address.
  explicit DHCPDBackend(const Map& kwargs = {});
  ~DHCPDBackend() override;

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "DHCPDBackend"; }

  /// Waits up to 10 seconds for a running or pending reload, then ends the
  /// reload thread.
  void backend_exit() override;

  /// Writes the client's entry into the local file and asks for a reload.
  void dhcpd_updateHost(const Value& host);
  /// Removes the client's entry from the local file and asks for a reload.
  void dhcpd_deleteHost(const Value& host);

  /// The update, passed on to the responsible depot with dhcpdOnDepot.
  void _dhcpd_updateHost(const Value& host);
  void _dhcpd_deleteHost(const Value& host);
  /// This backend for this server's id, else the (kept) depot connection.
  Backend& _getDepotConnection(const std::string& depotId);

  const std::string& dhcpdConfigFile() const { return configFile_; }
  const std::string& reloadConfigCommand() const { return reloadCommand_; }
  const Map& defaultClientParameters() const { return defaultParameters_; }
  const std::string& fixedAddressFormat() const { return fixedAddressFormat_; }
  bool dhcpdOnDepot() const { return onDepot_; }

 protected:
  void storeInsert(const DataType& type, const ObjectHandle& object) override;
  void storeUpdate(const DataType& type, const ObjectHandle& object) override;
  void storeDelete(const DataType& type, const List& objects) override;

 private:
  void _triggerReload();
  void _startReloadThread();
  /// host_updateObject's rule: clients with an address, failures logged.
  void updateClient(const common::BaseObject& host);
  /// The configState hooks: each host of the state's object id.
  void updateStateHosts(const common::BaseObject& state);
  std::string ipAddressOf(const common::BaseObject& host, const std::string& hostname);
  Map clientParameters(const std::string& clientId);
  /// Reads the configuration file; a failure is logged and passed on.
  void readConfig(DHCPDConfFile& file) const;

  std::string configFile_;
  std::string reloadCommand_;
  Map defaultParameters_;
  std::string fixedAddressFormat_ = "IP";
  bool onDepot_ = false;
  std::map<std::string, std::unique_ptr<Backend>> depotConnections_;
  std::mutex reloadMutex_;
  std::unique_ptr<ReloadThread> reloadThread_;
};

/// Registers the kind "DHCPD".
void registerDHCPDBackendKind();

}  // namespace zuvo::legacy::backend

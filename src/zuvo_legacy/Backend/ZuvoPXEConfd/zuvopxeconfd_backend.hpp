// The PXE backend: asks the PXE daemon on the responsible depot to rebuild a
// client's network-boot configuration whenever the managed data that goes
// into it changes.
//
// Wire format with the daemon (one exchange per connection on its unix
// stream socket): the command "update <clientId>" or
// "update <clientId> <quoted cache path>", UTF-8 without terminator; the
// reply is everything the daemon sends until it closes the connection, a
// failure when it begins with "(ERROR)".
//
// Cache file "<clientId>.json": the data the daemon needs, one JSON object
// (", " and ": " separators, non-ASCII escaped). It holds the client's host
// key, so it is written to a private temporary file (mode 0640) in the
// target directory and renamed into place; the fallback directory in the
// system's temporary directory is used only when it is a real directory of
// this user that others cannot write.
//
// Requests for one client are gathered by its UpdateThread, which sends the
// command once 3 seconds have passed without a further request. Sends are
// one at a time (the update-thread lock). Pending threads are waited for and
// joined when the backend ends.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zuvo_legacy/Backend/Base/depot_forwarding.hpp"

namespace zuvo::legacy::backend {

inline constexpr const char* ERROR_MARKER = "(ERROR)";

/// "<dir>/<clientId>.json", dir being "/var/run/zuvopxeconfd" (system root)
/// when it exists, else ".zuvopxeconfd" in the temporary directory (made
/// 0700 when missing). Throws OSError when that fallback is a link, no
/// directory, another user's, or writable by others.
std::string getClientCacheFilePath(const std::string& clientId);

/// A connected unix stream socket whose connect, sends and reads time out
/// after `timeout` seconds; the caller closes it. Throws OSError.
int createUnixSocket(const std::string& path, double timeout = 5.0);

/// The command's path argument as the POSIX shell reads it.
std::string quotePath(const std::string& path);

class ServerConnection {
 public:
  explicit ServerConnection(std::string path, const Value& timeout = Value(10));
  /// Sends the command and returns the reply. Throws RuntimeError
  /// "Failed to connect to socket '<path>': <error>" and, for a failure
  /// reply, "Command '<command>' failed: <reply>".
  std::string sendCommand(const std::string& command);

 private:
  std::string path_;
  int timeout_;
};

class ZuvoPXEConfdBackend;

/// Sends one client's command after a restartable delay of 3 seconds,
/// counted in steps of 0.2 seconds through the clock seam.
class UpdateThread {
 public:
  static constexpr double _DEFAULT_DELAY = 3.0;
  static constexpr double kStep = 0.2;

  UpdateThread(ZuvoPXEConfdBackend& backend, std::string clientId, std::string command);
  ~UpdateThread();
  UpdateThread(const UpdateThread&) = delete;
  UpdateThread& operator=(const UpdateThread&) = delete;

  void start();
  /// Restarts the delay.
  void delay();
  bool finished() const { return finished_; }
  void join();
  const std::string& command() const { return command_; }

 private:
  void run();

  ZuvoPXEConfdBackend& backend_;
  std::string clientId_;
  std::string command_;
  std::atomic<int> stepsLeft_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

class ZuvoPXEConfdBackend : public DepotForwardingBackend {
 public:
  /// Settings (names without regard to case): port, timeout.
  explicit ZuvoPXEConfdBackend(const Map& kwargs = {});
  ~ZuvoPXEConfdBackend() override;

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "ZuvoPXEConfdBackend"; }

  /// Ends the depot connections, then waits up to 5 seconds for each
  /// pending update and joins it.
  void backend_exit() override;

  /// Asks the local daemon to rebuild the client's boot configuration, with
  /// the data (written to the cache file) when given.
  void zuvopxeconfd_updatePXEBootConfiguration(const Value& clientId, const Value& data = Value());

  bool _pxeBootConfigurationUpdateNeeded(const common::BaseObject& productOnClient) const;
  void _updateByProductOnClient(const Value& productOnClient);
  Map _collectDataForUpdate(const std::string& clientId, const std::string& depotId);
  List _collectConfigStates(const std::string& clientId);
  Map _collectProductPropertyStates(const std::string& clientId, const std::string& productId,
                                    const std::string& depotId);
  /// The cache path, or nothing when the file could not be written.
  std::optional<std::string> _cacheZuvoPXEConfdData(const std::string& clientId, const Map& data);
  Backend& _getDepotConnection(const std::string& depot, int port = 4447);

  const std::string& port() const { return port_; }
  int timeout() const { return timeout_; }

 protected:
  void storeInsert(const DataType& type, const ObjectHandle& object) override;
  void storeUpdate(const DataType& type, const ObjectHandle& object) override;
  void storeDelete(const DataType& type, const List& objects) override;

 private:
  friend class UpdateThread;
  bool backendSupportsCachedData(Backend& destination, const std::string& name);
  void updateClientHook(const common::BaseObject& host);

  std::string port_ = "/var/run/zuvopxeconfd/zuvopxeconfd.socket";
  int timeout_ = 10;
  std::map<std::string, std::unique_ptr<Backend>> depotConnections_;
  std::mutex updateThreadLock_;
  std::map<std::string, std::shared_ptr<UpdateThread>> updateThreads_;
  /// Every thread made and not yet joined (guarded by updateThreadLock_).
  std::vector<std::shared_ptr<UpdateThread>> threads_;
};

/// Registers the kind "ZuvoPXEConfd".
void registerZuvoPXEConfdBackendKind();

}  // namespace zuvo::legacy::backend

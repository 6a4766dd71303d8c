// zuvo-wakeup-clients: selects clients by depot, client group or host file,
// sets product actions on them, wakes each one (or reboots it through its
// client agent), waits for ping and for the agent, and optionally starts an
// event on the agent. One monitoring thread per client.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::client {
class ServiceClient;
}

namespace zuvo::utils::wakeup {

using common::client::ServiceClient;

/// The time-out errors of the tool.
ZUVO_DECLARE_ERROR(NoPingReceivedError, TimeoutError)
ZUVO_DECLARE_ERROR(WaitForZuvoclientdError, TimeoutError)
ZUVO_DECLARE_ERROR(WaitForEventTimeout, TimeoutError)

/// The port of the client agent.
inline constexpr int kAgentPort = 4441;

/// What the tool reaches outside the service: the agent's address, ping
/// and the root test. Tests put their own in place.
struct WakeupSeams {
  int agentPort = kAgentPort;
  /// The host name or address the agent of a client is reached at.
  std::function<std::string(const std::string& clientId)> agentHost;
  /// One echo request to the client id with a reply time-out; the delay or absent.
  std::function<std::optional<double>(const std::string& host, double timeout)> ping;
  std::function<bool()> isRoot;
};
/// Absent restores the system's. For tests only.
void setWakeupSeamsForTests(std::optional<WakeupSeams> seams);

struct WakeupOptions {
  int verbose = 4;
  std::optional<std::string> logFile = std::string("/var/log/zuvo/zuvo-wakeup-clients.log");
  int logLevel = 4;
  int wolTimeout = 300, pingTimeout = 300, connectTimeout = 15, eventTimeout = 300, rebootTimeout = 60;
  std::optional<std::string> hostGroupId, depotId, hostFile, productGroupId, eventName;
  bool reboot = false, shutdownwanted = false, noAutoUpdate = false;
  int maxConcurrent = 0;
};

/// The tool's entry (dispatcher key "zuvowakeupclients"): ends with ExitRequest.
void main();
/// Options, logging, the service client and the run.
void zuvowakeupclients_main();
/// The option values for the arguments after the program name.
WakeupOptions parseOptions(const std::vector<std::string>& args);

/// The whole run.
void wakeClientsForUpdate(ServiceClient& service, const std::optional<std::string>& depotId,
                          const std::optional<std::string>& hostFile, bool noAutoUpdate, bool shutdownwanted,
                          bool reboot, int rebootTimeout, const std::optional<std::string>& hostGroupId,
                          const std::optional<std::string>& productGroupId, const std::optional<std::string>& eventName,
                          int wolTimeout, int eventTimeout, int connectTimeout, int pingTimeout, int maxConcurrent);

std::vector<std::string> getClientIDsFromDepot(ServiceClient& service, const std::string& depotId,
                                               const std::optional<std::string>& groupId);
std::vector<std::string> getClientIDsFromFile(ServiceClient& service, const std::string& path);
std::vector<std::string> getClientIDsFromGroup(ServiceClient& service, const std::string& groupId);
std::set<std::string> getProductsFromProductGroup(ServiceClient& service, const std::string& groupId);

void configureZuvoAutoUpdate(ServiceClient& service, const std::vector<std::string>& clientIds);
void setShutdownwanted(ServiceClient& service, const std::vector<std::string>& clientIds);
void requireProductInstallation(ServiceClient& service, const std::vector<std::string>& clientIds,
                                const std::set<std::string>& productIds);

/// Thrown by TimeoutThread::finish() when the scope was stopped from outside
/// before its time-out; not an error of the client.
struct StopRequested {};

/// A timer over a scope: after `timeout` seconds it logs "General timeout
/// reached. Stopping." and sets the stop event; the waits of the scope end
/// then. finish() raises `error` (WaitForZuvoclientdError "Timed out." when
/// none) when the timer fired, StopRequested when `outer` was stopped
/// first, else cancels it. A stop request of `outer` also sets the stop event.
class TimeoutThread {
 public:
  TimeoutThread(double timeout, std::function<void()> raiseError, std::stop_token outer);
  ~TimeoutThread();
  TimeoutThread(const TimeoutThread&) = delete;
  TimeoutThread& operator=(const TimeoutThread&) = delete;
  bool stopped() const;
  /// Waits up to `seconds` (clock seam), less when the stop event is set.
  void wait(double seconds) const;
  void finish();
  /// Ends the timer without raising.
  void cancel();

 private:
  std::function<void()> raiseError_;
  std::stop_token outer_;
  std::atomic<bool> fired_{false};
  std::jthread timer_;
};

class ClientMonitoringThread {
 public:
  ClientMonitoringThread(ServiceClient& service, std::string clientId, bool reboot, int rebootTimeout,
                         std::optional<std::string> eventName, double wakeTimeout, double eventTimeout,
                         double connectTimeout, double pingTimeout);
  ~ClientMonitoringThread();
  ClientMonitoringThread(const ClientMonitoringThread&) = delete;
  ClientMonitoringThread& operator=(const ClientMonitoringThread&) = delete;

  void start();
  void requestStop();
  void join();

  void run();
  void wakeClient();
  void waitForPing();
  void waitForZuvoclientd();
  void triggerReboot();
  void triggerEvent();

  const std::string& clientId() const { return clientId_; }
  /// Absent while working; true: all tasks succeeded; false: failed (see
  /// failureReason and failureMessage).
  std::optional<bool> success() const;
  /// "ping", "zuvoclientd start", "event start" or "unspecified".
  const std::string& failureReason() const { return reason_; }
  const std::string& failureMessage() const { return message_; }

 private:
  void fail(const std::exception& error);
  void waitOrStop(double seconds);

  ServiceClient& service_;
  std::unique_ptr<ServiceClient> agent_;
  std::string clientId_;
  bool reboot_;
  int rebootTimeout_;
  std::optional<std::string> eventName_;
  double wakeTimeout_, eventTimeout_, connectTimeout_, pingTimeout_;
  std::atomic<int> state_{0};  // 0 working, 1 succeeded, 2 failed
  std::string reason_, message_;
  std::stop_token token_;
  std::jthread thread_;
};

}  // namespace zuvo::utils::wakeup

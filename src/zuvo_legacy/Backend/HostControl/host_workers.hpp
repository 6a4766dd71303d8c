// The per-host workers of the host-control layers and their scheduler.
//
// A worker is a KillableThread that owns everything it touches (its service
// client or socket, its outcome); the layer only reads the outcome, after the
// worker has set its end time. A worker the scheduler gives up is asked to
// stop and handed to the process-wide reaper, which joins it once it has
// ended; no worker is ever detached.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvo_legacy/Util/thread.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend {

/// The text of an error as results and wrapped errors show it: the
/// message of the project's errors, what() of others.
std::string errorMessageOf(const std::exception& error);

/// What a worker produces. The worker writes `success`, `result` and
/// `error`, then `endTime` (release); readers look only after seeing
/// `endTime` set (acquire).
struct WorkerOutcome {
  std::atomic<double> startTime{0};
  std::atomic<double> endTime{0};
  bool success = false;
  Value result;
  std::string error;

  /// Stores the end time (never 0, so that 0 keeps meaning "running").
  void finish();
  bool ended() const { return endTime.load(std::memory_order_acquire) != 0; }
};

/// One host's worker: the host, its address and its thread.
class HostWorker {
 public:
  using Body = std::function<void(ThreadControl&, WorkerOutcome&)>;
  HostWorker(std::string hostId, std::string address, Body body);
  /// Joins an ended thread; hands one still running to the reaper.
  ~HostWorker();
  HostWorker(const HostWorker&) = delete;
  HostWorker& operator=(const HostWorker&) = delete;

  const std::string& hostId() const { return hostId_; }
  const std::string& address() const { return address_; }
  const WorkerOutcome& outcome() const { return *outcome_; }
  KillableThread& thread() { return *thread_; }
  /// Starts the thread and stamps the start time (clock seam).
  void start();
  /// Hands the thread to the reaper (after a stop request).
  void abandon();

 private:
  std::string hostId_;
  std::string address_;
  std::shared_ptr<WorkerOutcome> outcome_;
  std::unique_ptr<KillableThread> thread_;
};

/// The agent-call worker: calls `method` with `params` on the client agent
/// at `url` (Basic auth: empty user, the host key), stores result or error
/// text, disconnects. `readTimeout` bounds a call the agent never answers,
/// so that a given-up worker ends on its own.
std::unique_ptr<HostWorker> makeRpcThread(std::string hostId, std::string address, std::string url,
                                          std::string hostKey, std::string method, List params,
                                          double connectTimeout, double readTimeout);

/// The reachability worker: a TCP connection over IPv4 to address:port
/// within `timeout` seconds makes the outcome true. It looks at its stop
/// request while it waits and closes its socket on every path.
std::unique_ptr<HostWorker> makeConnectionThread(std::string hostId, std::string address, int port,
                                                 double timeout);

/// Opens and closes a TCP connection to the IPv4 `address` (dotted form)
/// and `port` within `timeout` seconds; `stopped` (may be empty) is asked
/// every 100 ms while it waits and ends the wait with false when it is true.
bool tcpConnectWithin(const std::string& address, int port, double timeout, const std::function<bool()>& stopped);

/// Runs the workers in order, at most `maxConnections` at a time, in passes
/// 0.1 s apart (clock seam). An ended worker goes to `onEnd`; one running
/// for `deadline` seconds or more goes to `onTimeout` with its running time,
/// is asked to stop (`terminateError`, a format with one "{}", is logged
/// when that fails) and is abandoned. Returns when every worker has ended or been given up.
void runWorkers(std::vector<std::unique_ptr<HostWorker>>& workers, int maxConnections, double deadline,
                const std::function<void(HostWorker&)>& onEnd,
                const std::function<void(HostWorker&, double)>& onTimeout, const char* terminateError);

/// Given-up workers the reaper has not joined yet.
std::size_t abandonedWorkers();
/// Waits (real time) up to `seconds` until the reaper has joined every
/// given-up worker; returns whether it has.
bool waitForAbandonedWorkers(double seconds);

/// The CA file agent clients verify against; absent (the default): the
/// system trust store. For tests only.
void setAgentCaFileForTests(std::optional<std::string> caFile);

}  // namespace zuvo::legacy::backend

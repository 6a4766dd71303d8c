/*
 * Does the work for each host on a thread of its own and watches these threads from one polling
 * loop. The two factories build workers whose body fills a shared WorkerOutcome and closes it with
 * finish(); runWorkers() starts them, polls the end times and calls back on its caller's thread. A
 * worker past its deadline is asked to stop and its thread moves to the Reaper, so a hanging host
 * does not hold up the caller. The reaper and the CA file setting are shared by the whole process,
 * each under its own mutex.
 */
#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Guards agentCaFile. makeRpcThread() copies the setting under it, so a change reaches only
// workers built afterwards.
std::mutex caFileMutex;
std::optional<std::string> agentCaFile;

// Joins given-up workers once they have ended. Its thread starts with the
// first worker handed over; at process end it waits for the rest.
class Reaper {
 public:
  ~Reaper() {
    {
      // The lock must be released before the join below, because loop() needs the mutex to see
      // stopping_ and return.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(std::unique_ptr<KillableThread> thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
    // Started under the lock, so the new loop() cannot look at the list before this add() is done.
    // It returns only after stopping_ is set, so until then one thread serves all later calls.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    changed_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  bool waitIdle(double seconds) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return threads_.empty(); });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<std::unique_ptr<KillableThread>> ended;
      // Moves the ended threads to the tail so that they can be cut off in one piece; the order in
      // the list carries no meaning.
      auto alive = std::partition(threads_.begin(), threads_.end(), [](const auto& t) { return t->is_alive(); });
      std::move(alive, threads_.end(), std::back_inserter(ended));
      threads_.erase(alive, threads_.end());
      if (!ended.empty()) {
        // Joining happens without the lock so that add() is not held up. The list may grow
        // meanwhile, which is why emptiness is tested only after locking again.
        lock.unlock();
        ended.clear();  // a finished KillableThread is joined by its destructor
        lock.lock();
      }
      if (threads_.empty()) {
        idle_.notify_all();
        if (stopping_) return;
      }
      // A worker that ends does not signal changed_, so the 100 ms limit is what gets it noticed;
      // add() and the destructor merely cut the wait short.
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<KillableThread>> threads_;
  bool stopping_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

// Connects over IPv4 within `timeout` seconds, looking at the stop request
// every 100 ms while it waits.
bool connectWithin(ThreadControl& control, const std::string& address, int port, double timeout) {
  // The callback always returns false, so a stop request can end the wait only by an exception
  // from checkpoint().
  return tcpConnectWithin(address, port, timeout, [&control] {
    control.checkpoint();
    return false;
  });
}

}  // namespace

bool tcpConnectWithin(const std::string& address, int port, double timeout, const std::function<bool()>& stopped) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  // Accepts dotted IPv4 only; a host name or an IPv6 address gives false without any lookup.
  if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
  // Non-blocking, so that connect() returns at once and the loop below, not the system's own
  // limit, decides how long to wait.
  common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    if (errno != EINPROGRESS) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
      if (stopped && stopped()) return false;
      // Rounds down to whole milliseconds, so less than 1 ms left counts as expired. With a
      // timeout of 0 only a connection made at once succeeds.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{socket.get(), POLLOUT, 0};
      // Waits in slices so that `stopped` is asked regularly: with 250 ms left, about 100, 100 and
      // 50 ms. A signal (EINTR) just leads to another round against the same fixed end.
      int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) break;
    }
    // A refused connection also makes the socket writable, so only SO_ERROR tells success from
    // failure.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  ::shutdown(socket.get(), SHUT_RDWR);
  return true;
}

std::string errorMessageOf(const std::exception& error) {
  if (auto* own = dynamic_cast<const Exception*>(&error); own && !own->message().empty()) return own->message();
  return error.what();
}

// The release store publishes the plain fields written before it, so a worker body must call this
// after its last write to the outcome.
void WorkerOutcome::finish() {
  double now = common::clock()->monotonic();
  endTime.store(now == 0 ? 1e-9 : now, std::memory_order_release);
}

HostWorker::HostWorker(std::string hostId, std::string address, Body body)
    : hostId_(std::move(hostId)), address_(std::move(address)), outcome_(std::make_shared<WorkerOutcome>()) {
  // The thread holds its own reference to the outcome, which lets an abandoned worker go on
  // writing after the HostWorker is gone.
  thread_ = std::make_unique<KillableThread>(
      [outcome = outcome_, body = std::move(body)](ThreadControl& control) { body(control, *outcome); });
}

HostWorker::~HostWorker() {
  // Empty after abandon(): the reaper owns the thread then and nothing is left to join.
  if (!thread_) return;
  if (thread_->is_alive() && !outcome_->ended()) {
    abandon();
    return;
  }
  thread_->join();  // ended, or never started (join returns at once)
}

void HostWorker::start() {
  // Stamped before the thread runs, since runWorkers() measures the running time from it.
  outcome_->startTime.store(common::clock()->monotonic());
  thread_->start();
}

void HostWorker::abandon() {
  // Leaves thread_ empty, so thread() must not be used afterwards; a second call does nothing.
  if (thread_) reaper().add(std::move(thread_));
}

std::unique_ptr<HostWorker> makeRpcThread(std::string hostId, std::string address, std::string url,
                                          std::string hostKey, std::string method, List params,
                                          double connectTimeout, double readTimeout) {
  common::client::ServiceClientOptions options;
  options.username = std::string();
  options.password = std::move(hostKey);
  options.connect_timeout = std::max(0.0, connectTimeout);
  options.jsonrpc_create_objects = true;
  {
    std::lock_guard lock(caFileMutex);
    options.ca_cert_file = agentCaFile;
  }
  // Shared rather than unique because the body is stored in a std::function, which needs a
  // copyable callable.
  auto client = std::make_shared<common::client::ServiceClient>(url, std::move(options));
  return std::make_unique<HostWorker>(
      std::move(hostId), std::move(address),
      [client, method = std::move(method), params = std::move(params), readTimeout](ThreadControl& control,
                                                                                   WorkerOutcome& outcome) {
        // Outside the try block: if this throws, the body is left without calling the agent and
        // without an end time.
        control.checkpoint();
        try {
          common::client::JsonRpcOptions call;
          call.read_timeout = readTimeout;
          outcome.result = client->jsonrpc(method, Value(params), call);
          outcome.success = true;
        } catch (const std::exception& e) {
          outcome.error = errorMessageOf(e);
        }
        // A failed disconnect is only logged and leaves the call's result as it is. The time it
        // takes still counts towards the deadline, as finish() comes later.
        try {
          client->disconnect();
        } catch (const std::exception& e) {
          logger().warning(fmt::format("Failed to clean up jsonrpc connection: {}", errorMessageOf(e)));
        }
        outcome.finish();
      });
}

std::unique_ptr<HostWorker> makeConnectionThread(std::string hostId, std::string address, int port,
                                                 double timeout) {
  // Copied first because `address` itself is moved into the worker below.
  std::string target = address;
  return std::make_unique<HostWorker>(
      std::move(hostId), std::move(address),
      [target, port, timeout = std::max(0.0, timeout)](ThreadControl& control, WorkerOutcome& outcome) {
        logger().debug(fmt::format("Trying connection to '{}:{}'", target, port));
        bool reached = false;
        try {
          reached = connectWithin(control, target, port, timeout);
        } catch (const std::exception& e) {
          logger().debug(fmt::format("Connection to '{}:{}' failed: {}", target, port, errorMessageOf(e)));
        }
        outcome.result = Value(reached);
        // Success here means that the check was made; an unreachable host shows as a false result,
        // not as an error.
        outcome.success = true;
        outcome.finish();
      });
}

void runWorkers(std::vector<std::unique_ptr<HostWorker>>& workers, int maxConnections, double deadline,
                const std::function<void(HostWorker&)>& onEnd,
                const std::function<void(HostWorker&, double)>& onTimeout, const char* terminateError) {
  // At least 1, as a limit of 0 would start nothing and the loop would never end.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, maxConnections));
  auto clock = common::clock();
  std::vector<HostWorker*> running;
  std::size_t next = 0;
  while (next < workers.size() || !running.empty()) {
    for (auto it = running.begin(); it != running.end();) {
      HostWorker& worker = **it;
      // Tested before the deadline, so a worker that ended late but before this pass still counts
      // as ended.
      if (worker.outcome().ended()) {
        onEnd(worker);
        it = running.erase(it);
        continue;
      }
      double elapsed = clock->monotonic() - worker.outcome().startTime.load();
      // The deadline runs from each worker's own start, not from this call: 120 hanging hosts with
      // a limit of 50 and a deadline of 15 s take three rounds, about 45 s.
      if (elapsed >= deadline) {
        onTimeout(worker, elapsed);
        // Must come before abandon(), which gives the thread away. If the request fails, the
        // worker is abandoned all the same.
        try {
          worker.thread().terminate();
        } catch (const std::exception& e) {
          logger().error(fmt::format(fmt::runtime(terminateError), errorMessageOf(e)));
        }
        worker.abandon();
        it = running.erase(it);
        continue;
      }
      ++it;
    }
    // Refills the places freed in this same pass, so they do not stay empty during the sleep.
    while (running.size() < limit && next < workers.size()) {
      workers[next]->start();
      running.push_back(workers[next].get());
      ++next;
    }
    if (next < workers.size() || !running.empty()) clock->sleep(0.1);
  }
}

std::size_t abandonedWorkers() { return reaper().pending(); }

bool waitForAbandonedWorkers(double seconds) { return reaper().waitIdle(seconds); }

void setAgentCaFileForTests(std::optional<std::string> caFile) {
  std::lock_guard lock(caFileMutex);
  agentCaFile = std::move(caFile);
}

}  // namespace zuvo::legacy::backend

// Short-lived callback threads and the names of the client's threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::common::client {

/// The name of the calling thread as the system's log lines show it
/// ("zuvoservice-CallbackThread" inside a listener callback).
const std::string& current_thread_name();
/// Names the calling thread (the OS name is cut to 15 characters).
void set_current_thread_name(const std::string& name);

/// Runs callbacks each on a new thread named "zuvoservice-CallbackThread"
/// that carries a copy of the creating thread's log context; a failure that
/// escapes the callback is logged as "Error in <thread>: <error>" with its
/// trace. Threads that have finished are joined as new ones start, so a
/// long-lived owner keeps no finished thread (nor its stack); the destructor
/// joins the rest. Thread-safe.
class CallbackRunner {
 public:
  CallbackRunner() = default;
  ~CallbackRunner();
  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  void run(std::function<void()> callback);
  /// Joins every thread started so far.
  void join_all();
  /// Threads started and not yet joined (finished or not).
  std::size_t pending() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap();
  mutable std::mutex mutex_;
  std::vector<Entry> threads_;
};

}  // namespace zuvo::common::client

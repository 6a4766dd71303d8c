/*
 * Runs each callback on its own thread under the starter's log context and logs whatever it
 * throws. As its last step the thread raises a flag shared with its entry; later run() calls join
 * flagged entries, and join_all() takes the rest.
 */
#include "zuvocommon/client/callback_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/context.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::common::client {

namespace {

constexpr const char* kCallbackThreadName = "zuvoservice-CallbackThread";
thread_local std::string t_threadName;

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

}  // namespace

const std::string& current_thread_name() {
  if (t_threadName.empty()) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    t_threadName = name;
  }
  return t_threadName;
}

void set_current_thread_name(const std::string& name) {
  t_threadName = name;
  // Linux refuses names over 15 characters, so the callback name becomes "zuvoservice-Cal" there
  // while t_threadName keeps it whole.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

CallbackRunner::~CallbackRunner() { join_all(); }

void CallbackRunner::run(std::function<void()> callback) {
  const Map context = logging::current_context();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([callback = std::move(callback), context, done] {
    {
      logging::LogContext scoped(context);
      set_current_thread_name(kCallbackThreadName);
      try {
        callback();
      } catch (const Exception& e) {
        logger().error(fmt::format("Error in {}: {}", kCallbackThreadName, e.text()), e);
      } catch (const std::exception& e) {
        logger().error(fmt::format("Error in {}: {}", kCallbackThreadName, e.what()));
      } catch (...) {
        logger().error(fmt::format("Error in {}: unknown error", kCallbackThreadName));
      }
    }
    *done = true;
  });
  std::lock_guard lock(mutex_);
  reap();
  threads_.push_back(Entry{std::move(thread), std::move(done)});
}

// The caller must hold mutex_. A callback that calls run() never joins itself here, as its own
// flag is still false.
void CallbackRunner::reap() {
  std::erase_if(threads_, [](Entry& e) {
    if (!*e.done) return false;
    if (e.thread.joinable()) e.thread.join();
    return true;
  });
}

void CallbackRunner::join_all() {
  std::vector<Entry> threads;
  {
    // The entries are swapped out so that joining happens without the mutex; a callback still
    // running can then call run() or pending() without deadlock.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // A thread cannot join itself, so a callback that gets here detaches its own.
  for (auto& e : threads)
    if (e.thread.joinable() && e.thread.get_id() != std::this_thread::get_id()) e.thread.join();
    else if (e.thread.joinable()) e.thread.detach();
}

std::size_t CallbackRunner::pending() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace zuvo::common::client

#include "zuvo_legacy/Util/thread.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <fmt/format.h>

#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Ends a body quietly after terminate().
struct TerminateRequest {};

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.debugForm();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Interrupted&) {
    return "KeyboardInterrupt";
  } catch (const ExitRequest& r) {
    return "SystemExit" + (r.code ? "(" + std::to_string(*r.code) + ")" : std::string());
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---- KillableThread ----

void ThreadControl::checkpoint() {
  std::exception_ptr pending;
  {
    std::lock_guard lock(mutex_);
    std::swap(pending, pending_);
  }
  if (pending) std::rethrow_exception(pending);
  if (stop_) throw TerminateRequest{};
}

KillableThread::KillableThread(Body body) : state_(std::make_shared<State>()), body_(std::move(body)) {}

KillableThread::~KillableThread() {
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::lock_guard lock(state_->mutex);
    finished = state_->finished;
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void KillableThread::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) throw RuntimeError("threads can only be started once");
    state_->started = true;
  }
  thread_ = std::thread([state = state_, body = std::move(body_)] {
    try {
      body(state->control);
    } catch (const TerminateRequest&) {
      // ended on request, as if the body had returned
    } catch (const std::exception& e) {
      logger().error(fmt::format("Thread failed: {}", describe(std::current_exception())), e);
    } catch (...) {
      if (endingThisThread()) throw;
      logger().error("Thread failed: unknown error");
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->ended.notify_all();
  });
}

bool KillableThread::is_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->finished;
}

bool KillableThread::join(std::optional<double> timeout) {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return false;
    auto done = [&] { return state_->finished; };
    if (timeout) {
      if (!state_->ended.wait_for(lock, std::chrono::duration<double>(*timeout), done)) return false;
    } else {
      state_->ended.wait(lock, done);
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void KillableThread::terminate() {
  if (!is_alive()) {
    logger().debug("Cannot terminate, thread must be started");
    return;
  }
  state_->control.stop_ = true;
}

void KillableThread::raise_exc(std::exception_ptr error) {
  if (!is_alive()) {
    logger().debug("Cannot terminate, thread must be started");
    return;
  }
  std::lock_guard lock(state_->control.mutex_);
  state_->control.pending_ = std::move(error);
}

// ---- the pool's queue and workers ----

struct Job {
  ThreadPool::Function function;
  ThreadPool::Callback callback;
  List args;
  Map kwargs;
};

// What a pool shares with its workers; outlives a pool whose stop gave up
// waiting for a worker.
struct Worker::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  /// The process the workers run in: in a child made by fork they do not
  /// exist, and the lock may be held by one of them for ever.
  const pid_t process = ::getpid();
};

struct Worker::State {
  std::atomic<bool> busy{false};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  /// Parked for the rest of the process (parkThisThread): never ends.
  bool parked = false;
  const pid_t process = ::getpid();
};

namespace {
// The state of the worker that runs on this thread (a Worker::State, which
// lives as long as the thread).
thread_local void* currentWorkerState = nullptr;

std::atomic<bool> gScriptThreadsHalted{false};
}  // namespace

void setScriptThreadsHalted(bool halted) { gScriptThreadsHalted = halted; }

bool scriptThreadsHalted() { return gScriptThreadsHalted; }

void parkThisThread() {
  if (auto* state = static_cast<Worker::State*>(currentWorkerState)) {
    std::lock_guard lock(state->mutex);
    state->parked = true;
    state->ended.notify_all();
  }
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

Worker::Worker(std::shared_ptr<Shared> pool, int name) : name_(name), state_(std::make_shared<State>()) {
  thread_ = std::make_unique<std::thread>([pool, state = state_, name] {
    currentWorkerState = state.get();
    while (!state->stopped) {
      std::optional<Job> job;
      {
        std::unique_lock lock(pool->mutex);
        pool->changed.wait_for(lock, std::chrono::seconds(1),
                               [&] { return !pool->jobs.empty() || state->stopped.load(); });
        if (state->stopped || pool->jobs.empty()) continue;
        job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
        state->busy = true;
      }
      bool success = false;
      Value result;
      std::exception_ptr error;
      try {
        result = job->function(job->args, job->kwargs);
        success = true;
      } catch (...) {
        if (endingThisThread()) throw;
        error = std::current_exception();
        logger().debug(fmt::format("Problem running function: '{}'", describe(error)));
      }
      if (job->callback) {
        try {
          job->callback(success, result, error);
        } catch (...) {
          if (endingThisThread()) throw;
          logger().error(fmt::format("Worker {}: job callback failed: {}", name, describe(std::current_exception())));
        }
      }
      state->busy = false;
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->ended.notify_all();
  });
}

Worker::~Worker() {
  if (!threadIsHere()) {
    // A thread of the parent process: nothing here to join or detach (its
    // descriptor may stand for a thread this process makes later), so its
    // handle is kept for the rest of the process.
    std::thread* kept = thread_.release();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(kept);
#else
    (void)kept;
#endif
    return;
  }
  stop();
  if (join(0)) return;
  thread_->detach();
}

bool Worker::threadIsHere() const { return state_->process == ::getpid(); }

bool Worker::busy() const { return state_->busy; }

bool Worker::stopped() const { return state_->stopped; }

void Worker::stop() { state_->stopped = true; }

bool Worker::stopRequested() {
  auto* state = static_cast<const State*>(currentWorkerState);
  return state && state->stopped.load();
}

bool Worker::join(double timeout) {
  if (!threadIsHere()) return false;
  {
    std::unique_lock lock(state_->mutex);
    // A busy worker runs a script's job, which cannot go on once the
    // script's interpreter has ended.
    const auto over = [&] {
      return state_->finished || state_->parked || (scriptThreadsHalted() && state_->busy.load());
    };
    if (!state_->ended.wait_for(lock, std::chrono::duration<double>(timeout), over) || !state_->finished) return false;
  }
  if (thread_->joinable()) thread_->join();
  return true;
}

// ---- ThreadPool ----

ThreadPool::ThreadPool(int size, bool autostart) : size_(size), shared_(std::make_shared<Worker::Shared>()) {
  if (autostart) start();
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::start() {
  int size;
  bool wasStarted;
  {
    std::lock_guard lock(workerLock_);
    wasStarted = started_;
    started_ = true;
    size = size_;
  }
  try {
    adjustSize(size);
  } catch (...) {
    std::lock_guard lock(workerLock_);
    started_ = wasStarted;
    throw;
  }
}

void ThreadPool::adjustSize(int size) {
  if (size < 1) throw ThreadPoolException(fmt::format("Threadpool size {} is invalid", size));
  std::lock_guard lock(workerLock_);
  const int before = size_;
  size_ = size;
  if (!started_) return;
  const auto wanted = static_cast<std::size_t>(size);
  if (worker_.size() > wanted) {
    removeWorkers(worker_.size() - wanted, false);
    return;
  }
  const std::size_t had = worker_.size();
  try {
    while (worker_.size() < wanted) {
      // Named by the list's length once it is in.
      auto made = std::make_unique<Worker>(shared_, static_cast<int>(worker_.size() + 1));
      worker_.push_back(std::move(made));
    }
  } catch (const std::exception& e) {
    // The system refused a thread: the workers this call made go again.
    const std::size_t made = worker_.size() - had;
    removeWorkers(made, false, had);
    size_ = before;
    throw RuntimeError(fmt::format("Cannot start worker {} of the thread pool: {}", had + made + 1, e.what()));
  }
}

// Under workerLock_: idle workers first, then busy ones, each in list order,
// from the worker at `from` on.
void ThreadPool::removeWorkers(std::size_t count, bool wait, std::size_t from) {
  std::vector<std::unique_ptr<Worker>> removed;
  for (bool busyPass : {false, true}) {
    for (auto it = worker_.begin() + static_cast<std::ptrdiff_t>(from); it != worker_.end() && removed.size() < count;) {
      if ((*it)->busy() == busyPass) {
        removed.push_back(std::move(*it));
        it = worker_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : removed) w->stop();
  if (shared_->process == ::getpid()) {
    std::lock_guard lock(shared_->mutex);
    shared_->changed.notify_all();
  }
  if (wait) {
    runBlockingWait([&] {
      for (auto& w : removed)
        if (!w->isCurrentThread()) w->join(60);
    });
  }
}

void ThreadPool::addJob(Function function, List args, Callback callback, Map kwargs) {
  logger().debug(fmt::format("New job added: {}({}, {})", callback ? "<callback>" : "None", Value(args).repr(),
                             Value(kwargs).repr()));
  if (!started()) throw ThreadPoolException("Pool is not running.");
  std::lock_guard lock(shared_->mutex);
  shared_->jobs.push_back({std::move(function), std::move(callback), std::move(args), std::move(kwargs)});
  shared_->changed.notify_one();
}

void ThreadPool::stop() {
  std::lock_guard lock(workerLock_);
  started_ = false;
  removeWorkers(worker_.size(), true);
}

void ThreadPool::increaseUsageCount() { ++usageCount_; }

void ThreadPool::decreaseUsageCount() {
  if (--usageCount_ <= 0) stop();
}

int ThreadPool::size() const {
  std::lock_guard lock(workerLock_);
  return size_;
}

bool ThreadPool::started() const {
  std::lock_guard lock(workerLock_);
  return started_;
}

std::vector<int> ThreadPool::workerNames() const {
  std::lock_guard lock(workerLock_);
  std::vector<int> names;
  for (const auto& w : worker_) names.push_back(w->name());
  return names;
}

std::size_t ThreadPool::queuedJobs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->jobs.size();
}

namespace {
std::atomic<BlockingWaitRunner> gBlockingWaitRunner{nullptr};
}  // namespace

void setBlockingWaitRunner(BlockingWaitRunner runner) { gBlockingWaitRunner = runner; }

void runBlockingWait(const std::function<void()>& wait) {
  if (BlockingWaitRunner runner = gBlockingWaitRunner.load()) {
    runner(wait);
  } else {
    wait();
  }
}

ThreadPool& getGlobalThreadPool(std::optional<int> size, bool autostart) {
  static std::mutex mutex;
  // Destroyed at exit, which stops the pool.
  static std::unique_ptr<ThreadPool> pool;
  std::lock_guard lock(mutex);
  if (!pool) {
    pool = std::make_unique<ThreadPool>(size.value_or(20), autostart);
    return *pool;
  }
  pool->increaseUsageCount();
  if (size && *size > pool->size()) pool->adjustSize(*size);
  return *pool;
}

}  // namespace zuvo::legacy

// The interpreter ends a thread that asks for its lock while it ends or
// after (pthread_exit from its own C code). A thread that came into it from
// C++ (a pool's worker, an observer called from a library call, a library
// call returning) has C++ frames below it that must not unwind once the
// interpreter's state is gone: once the host has marked the interpreter's
// end, every such end parks the thread instead, as later interpreters do
// themselves. The executable exports this definition (see src/CMakeLists.txt)
// so that the interpreter's library, loaded later, binds to it; any other
// call goes on to the C library's.
extern "C" [[noreturn]] void pthread_exit(void* value) {
  if (zuvo::legacy::scriptThreadsHalted()) zuvo::legacy::parkThisThread();
  using Exit = void (*)(void*);
  static const auto next = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "pthread_exit"));
  next(value);
  __builtin_unreachable();
}

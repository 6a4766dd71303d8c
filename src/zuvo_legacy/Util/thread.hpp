// Threads another thread can ask to end, and a simple thread pool.
//
// KillableThread is cooperative: terminate() and raise_exc() only post a
// request and return at once; the body looks at requests whenever it calls
// ThreadControl::checkpoint() between its steps. A blocking call in progress
// runs on until it returns. The thread's state lives in shared pointers,
// so an owner may give up on a thread that is blocked (the object may be
// destroyed; the thread is then detached and finishes alone). The body
// must therefore use only what it owns and the ThreadControl it is given.
// (Requests are posted to the object itself, so there is no thread id to
// look up and nothing for an unknown id to warn about.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// Inside a `catch (...)`: whether what is caught is the unwind of a thread
/// being ended (pthread_exit by other code than the interpreter's, which
/// parks its threads instead once setScriptThreadsHalted(true) is called). That
/// unwind must go on (rethrown), or the process aborts; it is no C++
/// exception and has no exception_ptr.
inline bool endingThisThread() { return !std::current_exception(); }

/// Marks the end of the interpreter that script threads run in (set by the
/// interpreter's host before the interpreter ends, cleared when another
/// interpreter starts in the same process): from
/// now on a thread that the interpreter would end as it asks for its lock
/// (pthread_exit) is parked instead (parkThisThread), since its stack may
/// hold C++ frames that must not unwind once the interpreter's state is
/// gone; and the pool's waits for busy workers (whose jobs are script code
/// that can no longer run) end at once.
void setScriptThreadsHalted(bool halted);
bool scriptThreadsHalted();

/// Blocks the calling thread, quietly, for the rest of the process: for a
/// thread that may no longer run (it would need an interpreter that has
/// ended) and must not unwind either. Nothing is released: what its stack
/// holds stays as it is. Signals are left to the process's other threads.
/// A pool's worker parked this way counts as ended to those who wait for it.
[[noreturn]] void parkThisThread();

/// What a thread body uses to look at requests.
class ThreadControl {
 public:
  /// Throws the error posted by raise_exc, or ends the body quietly (by an
  /// internal exception the thread catches) after terminate().
  void checkpoint();
  bool stopRequested() const { return stop_; }

 private:
  friend class KillableThread;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::exception_ptr pending_;
};

class KillableThread {
 public:
  using Body = std::function<void(ThreadControl&)>;
  explicit KillableThread(Body body);
  /// Joins a finished thread; detaches one that still runs.
  virtual ~KillableThread();
  KillableThread(const KillableThread&) = delete;
  KillableThread& operator=(const KillableThread&) = delete;

  void start();
  bool is_alive() const;
  /// Waits for the end, at most `timeout` seconds when given. Returns
  /// whether the thread has ended.
  bool join(std::optional<double> timeout = std::nullopt);
  /// Asks the thread to end at its next checkpoint; logs "Cannot terminate,
  /// thread must be started" when it does not run.
  void terminate();
  /// Makes `error` rise in the thread at its next checkpoint.
  void raise_exc(std::exception_ptr error);
  template <class E>
  void raise_exc(E error) {
    raise_exc(std::make_exception_ptr(std::move(error)));
  }

 private:
  struct State {
    ThreadControl control;
    std::mutex mutex;
    std::condition_variable ended;
    bool started = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
  Body body_;
  std::thread thread_;
};

/// The pool's misuse (outside the ZuvoError hierarchy).
ZUVO_DECLARE_ERROR(ThreadPoolException, Exception)

class ThreadPool;

/// One worker of a pool: takes jobs from the pool's queue (waiting at most
/// a second each time) until its stop flag is set.
///
/// Waits for a worker end at once where it cannot end: after
/// setScriptThreadsHalted(true) for a busy worker, once the worker is parked, and in
/// a child process made by fork (where the worker's thread does not exist;
/// its object is then left alone, never joined or detached).
class Worker {
 public:
  struct Shared;
  Worker(std::shared_ptr<Shared> pool, int name);
  ~Worker();
  int name() const { return name_; }
  bool busy() const;
  bool stopped() const;
  /// Sets the stop flag: the worker ends after its current job, or within
  /// a second when idle.
  void stop();
  /// Waits up to `timeout` seconds for the end, or less where it cannot
  /// end (see the class); returns whether it ended.
  bool join(double timeout);
  /// Whether this worker's thread is the calling one.
  bool isCurrentThread() const { return thread_->get_id() == std::this_thread::get_id(); }
  /// Whether the worker running the calling job has had its stop flag set
  /// (false outside a worker): a job sees that its pool is stopping.
  static bool stopRequested();

 private:
  struct State;
  friend void parkThisThread();
  /// Whether the worker's thread is one of this process (not so in a child
  /// made by fork).
  bool threadIsHere() const;

  int name_;
  std::shared_ptr<State> state_;
  std::unique_ptr<std::thread> thread_;
};

class ThreadPool {
 public:
  /// (success, result or absent, error or null)
  using Callback = std::function<void(bool, const Value&, std::exception_ptr)>;
  using Function = std::function<Value(const List& args, const Map& kwargs)>;

  explicit ThreadPool(int size = 20, bool autostart = true);
  /// Stops the pool (waiting for its workers).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void start();
  /// Throws ThreadPoolException "Threadpool size <size> is invalid" below 1.
  /// A running pool stops surplus workers (idle ones first) or starts the
  /// missing ones. When the system refuses a thread, the pool stays as it
  /// was (its size, and the workers it had) and RuntimeError names the
  /// refusal.
  void adjustSize(int size);
  /// Queues a job. Throws ThreadPoolException "Pool is not running.".
  void addJob(Function function, List args = {}, Callback callback = {}, Map kwargs = {});
  /// Stops every worker, waiting up to 60 seconds for each (not for the
  /// worker that calls it from its job: it ends when its job returns; nor
  /// for one that cannot end, see Worker); queued jobs stay for a restart.
  void stop();
  void increaseUsageCount();
  /// Stops the pool when the count reaches 0.
  void decreaseUsageCount();
  void free() { decreaseUsageCount(); }

  int size() const;
  bool started() const;
  int usageCount() const { return usageCount_; }
  /// Names of the workers in list order.
  std::vector<int> workerNames() const;
  /// Jobs waiting in the queue.
  std::size_t queuedJobs() const;
  /// A started worker taking jobs from this pool's queue, outside the
  /// pool's own list (the pool neither counts nor stops it).
  std::unique_ptr<Worker> makeWorker(int name) const { return std::make_unique<Worker>(shared_, name); }

 private:
  void removeWorkers(std::size_t count, bool wait, std::size_t from = 0);

  mutable std::mutex workerLock_;
  int size_;
  bool started_ = false;
  std::vector<std::unique_ptr<Worker>> worker_;
  std::shared_ptr<Worker::Shared> shared_;
  std::atomic<int> usageCount_{1};
};

/// Runs `wait`, a wait for other threads to end. The embedded interpreter
/// installs a runner that gives up the interpreter lock for the wait when
/// the calling thread holds it, so that threads running script code can
/// reach their end; without a runner `wait` just runs.
using BlockingWaitRunner = void (*)(const std::function<void()>& wait);
void setBlockingWaitRunner(BlockingWaitRunner runner);
void runBlockingWait(const std::function<void()>& wait);

/// The process-wide pool: made by the first call with its arguments; every
/// later call adds 1 to its usage count and grows it to a larger `size`
/// (a smaller one is ignored); a stopped pool is not restarted. The pool is
/// stopped when the program ends.
ThreadPool& getGlobalThreadPool(std::optional<int> size = std::nullopt, bool autostart = true);

}  // namespace zuvo::legacy

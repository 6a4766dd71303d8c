#include "zuvo_legacy/Util/thread.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "support/eventually.hpp"
#include "support/run_process.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace std::chrono_literals;

using test::eventually;

TEST(KillableThread, TerminateBeforeStartOnlyLogs) {
  std::atomic<int> steps{0};
  KillableThread thread([&](ThreadControl&) { ++steps; });
  thread.terminate();
  thread.start();
  EXPECT_TRUE(thread.join(5));
  EXPECT_EQ(steps, 1);
  thread.terminate();  // ended: only logs
}

// terminate() only posts the request: it returns while the body is still
// held inside a step, and the body ends at its next checkpoint, after that
// step. Had terminate() waited for the body, the step would have ended by
// its own bound (which only ends a hung test) before terminate() returned.
TEST(KillableThread, TerminateEndsALoopingBodyAfterItsCurrentStep) {
  struct Shared {
    std::atomic<int> steps{0};
    std::atomic<bool> inStep{false};
    std::atomic<bool> stepDone{false};
    std::atomic<bool> releasedByTest{false};
    std::atomic<bool> reachedEnd{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto shared = std::make_shared<Shared>();
  KillableThread thread([shared](ThreadControl& control) {
    for (;;) {
      control.checkpoint();
      if (++shared->steps == 3) {
        shared->inStep = true;
        shared->releasedByTest = shared->released.wait_for(60s) == std::future_status::ready;
        shared->stepDone = true;
      }
    }
    shared->reachedEnd = true;
  });
  thread.start();
  ASSERT_TRUE(eventually([&] { return shared->inStep.load(); }));
  thread.terminate();
  EXPECT_FALSE(shared->stepDone);  // returned while the body is still in its step
  EXPECT_TRUE(thread.is_alive());
  shared->release.set_value();
  EXPECT_TRUE(thread.join(60));
  EXPECT_FALSE(thread.is_alive());
  EXPECT_TRUE(shared->releasedByTest);
  EXPECT_TRUE(shared->stepDone);   // the current step ran to its end
  EXPECT_EQ(shared->steps, 3);     // and no step followed
  EXPECT_FALSE(shared->reachedEnd);
}

TEST(KillableThread, RaisedErrorRisesAtTheCheckpoint) {
  auto seen = std::make_shared<std::string>();
  KillableThread thread([seen](ThreadControl& control) {
    try {
      for (;;) {
        control.checkpoint();
        std::this_thread::sleep_for(2ms);
      }
    } catch (const ValueError& e) {
      *seen = e.text();
    }
  });
  thread.start();
  thread.raise_exc(ValueError("stop now"));
  EXPECT_TRUE(thread.join(5));
  EXPECT_EQ(*seen, "stop now");
}

TEST(KillableThread, AnOwnerMayGiveUpOnABlockedThread) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    KillableThread thread([release](ThreadControl&) {
      while (!*release) std::this_thread::sleep_for(5ms);  // a blocking call that ignores requests
    });
    thread.start();
    thread.terminate();
    EXPECT_FALSE(thread.join(0.05));
  }  // destroyed while the body still runs
  *release = true;
}

TEST(ThreadPool, SizeZeroIsBuiltButCannotStart) {
  ThreadPool pool(0, false);
  try {
    pool.start();
    FAIL();
  } catch (const ThreadPoolException& e) {
    EXPECT_EQ(e.text(), "Threadpool size 0 is invalid");
  }
}

TEST(ThreadPool, JobsRunAndAFailingJobReachesItsCallback) {
  ThreadPool pool(2);
  EXPECT_EQ(pool.workerNames(), (std::vector<int>{1, 2}));
  struct Outcome {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  auto outcome = std::make_shared<Outcome>();
  auto callback = [outcome](bool ok, const Value& result, std::exception_ptr error) {
    std::string text = ok ? "ok " + result.repr() : "failed " + result.repr() + " ";
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const Exception& e) {
        text += e.text();
      }
    }
    std::lock_guard lock(outcome->mutex);
    outcome->seen.push_back(text);
  };
  pool.addJob([](const List& args, const Map& kw) { return Value(args.at(0).asInt() + kw.at("add").asInt()); },
              List{Value(40)}, callback, Map{{"add", Value(2)}});
  pool.addJob([](const List&, const Map&) -> Value { throw RuntimeError("job failed"); }, {}, callback);
  pool.addJob([](const List&, const Map&) -> Value { return Value(); }, {},
              [](bool, const Value&, std::exception_ptr) { throw RuntimeError("callback failed"); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(outcome->mutex);
    return outcome->seen.size() == 2;
  }));
  std::sort(outcome->seen.begin(), outcome->seen.end());
  EXPECT_EQ(outcome->seen, (std::vector<std::string>{"failed None job failed", "ok 42"}));
  // The worker whose callback failed goes on.
  auto later = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) pool.addJob([later](const List&, const Map&) { ++*later; return Value(); });
  EXPECT_TRUE(eventually([&] { return *later == 4; }));
}

TEST(ThreadPool, ShrinkingRemovesIdleWorkersFirst) {
  ThreadPool pool(4);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  pool.addJob([release, running](const List&, const Map&) {
    *running = true;
    while (!*release) std::this_thread::sleep_for(5ms);
    return Value();
  });
  ASSERT_TRUE(eventually([&] { return running->load(); }));
  pool.adjustSize(2);
  EXPECT_EQ(pool.workerNames().size(), 2u);
  // The busy worker stays: it is one of the two left.
  *release = true;
  pool.adjustSize(3);
  EXPECT_EQ(pool.workerNames().size(), 3u);
  EXPECT_EQ(pool.workerNames().back(), 3);
  EXPECT_THROW(pool.adjustSize(-1), ThreadPoolException);
}

// The busy job ends only once its worker has been asked to stop, so the
// worker cannot take the queued job before stop() has begun.
TEST(ThreadPool, StopKeepsQueuedJobsForARestart) {
  EXPECT_FALSE(Worker::stopRequested());  // not on a worker
  ThreadPool pool(1);
  auto stoppedAtStart = std::make_shared<std::atomic<bool>>(true);
  auto sawStop = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  pool.addJob([stoppedAtStart, running, sawStop, ran](const List&, const Map&) {
    *stoppedAtStart = Worker::stopRequested();
    *running = true;
    *sawStop = eventually([] { return Worker::stopRequested(); });
    ++*ran;
    return Value();
  });
  ASSERT_TRUE(eventually([&] { return running->load(); }));
  pool.addJob([ran](const List&, const Map&) { ++*ran; return Value(); });
  pool.stop();  // waits for the busy worker's job
  EXPECT_FALSE(*stoppedAtStart);
  EXPECT_TRUE(*sawStop);
  EXPECT_EQ(*ran, 1);
  EXPECT_EQ(pool.queuedJobs(), 1u);
  pool.start();
  EXPECT_TRUE(eventually([&] { return *ran == 2; }));
  pool.stop();
  try {
    pool.addJob([](const List&, const Map&) { return Value(); });
    FAIL();
  } catch (const ThreadPoolException& e) {
    EXPECT_EQ(e.text(), "Pool is not running.");
  }
  EXPECT_TRUE(pool.workerNames().empty());
}

TEST(ThreadPool, UsageCountZeroStopsThePool) {
  ThreadPool pool(2);
  pool.increaseUsageCount();
  pool.decreaseUsageCount();
  EXPECT_TRUE(pool.started());
  pool.free();
  EXPECT_FALSE(pool.started());
  EXPECT_EQ(pool.usageCount(), 0);
}

TEST(ThreadPool, GlobalPoolGrowsOnlyAndIsNotRestarted) {
  // The process-wide pool lives in a child so that no other test sees it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ThreadPool& pool = getGlobalThreadPool(2);
    bool ok = pool.size() == 2 && pool.workerNames().size() == 2;
    ok = ok && &getGlobalThreadPool(5) == &pool && pool.size() == 5 && pool.workerNames().size() == 5;
    ok = ok && getGlobalThreadPool(3).size() == 5 && pool.usageCount() == 3;
    for (int i = 0; i < 3; ++i) pool.decreaseUsageCount();
    ok = ok && !pool.started() && !getGlobalThreadPool(8).started() && pool.workerNames().empty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

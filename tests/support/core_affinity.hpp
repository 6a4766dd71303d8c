// Runs a test body on one core and then on every core the test had: code
// that works differently where cores are few is tried both ways.
#pragma once

#include <sched.h>

#include <functional>

#include <gtest/gtest.h>

namespace zuvo::test {

/// Runs `body` with this thread (and so the threads and processes it
/// starts) on one core, then on the cores it had.
inline void onOneCoreAndOnAll(const std::function<void()>& body) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "one core" : "every core");
    ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &all), 0);
    body();
  }
  ::sched_setaffinity(0, sizeof all, &all);
}

}  // namespace zuvo::test

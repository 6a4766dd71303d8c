// Waiting for something another thread or process does, without a fixed
// time: the condition is polled until it holds or a generous bound (meant
// only to end a hung test, never to be reached on a loaded machine) ends
// the wait.
#pragma once

#include <chrono>
#include <thread>

namespace zuvo::test {

/// Polls `condition` until it holds or `seconds` have passed; returns it.
template <class Condition>
bool eventually(Condition condition, double seconds = 60) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace zuvo::test

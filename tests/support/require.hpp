// What a test needs from the machine. A test that cannot run here skips
// itself, with the reason; on a continuous-integration run (CI set) it
// fails with it instead, so that a run never passes without the tests it
// could not run. Only the few things a CI runner may lack as well (the
// list below, which README's test section repeats) let a test skip itself
// on a CI run too: test_run_guards.cpp fails any other skip there.
#pragma once

#include <array>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

namespace zuvo::test {

/// True on a continuous-integration run: CI is set and is neither empty,
/// "0" nor "false".
inline bool ciRun() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

/// The machine has no IPv6 loopback address (containers often run without IPv6).
inline constexpr std::string_view kNoIpv6Loopback = "the machine has no IPv6 loopback";
/// The file system of the temporary directory cannot mark a file immutable.
inline constexpr std::string_view kNoImmutableFlag = "the file system of /tmp refuses the immutable flag (chattr +i)";

/// The reasons for which a test may skip itself on a CI run too.
inline constexpr std::array<std::string_view, 2> kMachineSkipReasons = {kNoIpv6Loopback, kNoImmutableFlag};

/// True when the text of a skip begins with one of kMachineSkipReasons.
inline bool machineSkipReason(std::string_view message) {
  for (std::string_view reason : kMachineSkipReasons)
    if (message.starts_with(reason)) return true;
  return false;
}

}  // namespace zuvo::test

/// Ends the current test function when `condition` does not hold: skipped
/// with `reason`, or failed with it on a CI run, so that a runner without
/// the privileges or programs never passes without the tests it could not run.
#define ZUVO_REQUIRE(condition, reason)                                  \
  do {                                                                   \
    if (!(condition)) {                                                  \
      if (::zuvo::test::ciRun())                                         \
        GTEST_FAIL() << "cannot run on this CI runner: " << reason;      \
      else                                                               \
        GTEST_SKIP() << reason;                                          \
    }                                                                    \
  } while (0)

/// Ends the current test function, skipped, because the machine lacks one
/// of the things of kMachineSkipReasons (also on a CI run).
#define ZUVO_SKIP_MACHINE_LACKS(reason) GTEST_SKIP() << (reason)

/// The test needs root (to change owners or drop to another user).
#define ZUVO_REQUIRE_ROOT(reason) ZUVO_REQUIRE(::geteuid() == 0, reason)

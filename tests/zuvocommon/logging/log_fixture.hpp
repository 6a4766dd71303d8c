// Shared set-up of the logging tests: a fresh facility whose standard error
// goes to a temporary file, a fixed clock and UTC time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/context.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::test {

// 2024-03-05 14:07:09.042 UTC
inline std::chrono::system_clock::time_point fixedClock() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709647629042LL));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    common::logging::setLogClockForTests(&fixedClock);
    common::logging::clear_secrets();
    common::logging::reset_logging();
    err_ = std::tmpfile();
    common::logging::LoggingConfig c;
    c.stderr_level = common::logging::WARNING;
    c.stderr_file = err_;
    common::logging::logging_config(c);
  }
  void TearDown() override {
    common::logging::reset_logging();
    common::logging::clear_secrets();
    common::logging::setLogClockForTests(nullptr);
    std::fclose(err_);
  }
  /// Everything written to the test's standard error so far.
  std::string errText() {
    std::fflush(err_);
    std::string out;
    std::rewind(err_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) out.append(buf, n);
    return out;
  }
  std::FILE* err_ = nullptr;
};

}  // namespace zuvo::test

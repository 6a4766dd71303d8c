// Small helpers of the older package tests: the oracles' shell lines, their
// output as sorted lines, and the message of an expected error.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::package_testing {

/// Runs shell text (an oracle's own command line) and returns its output.
inline std::string sh(const std::string& script) {
  test::ProcessResult r = test::runProcess({"/bin/sh", "-c", script});
  EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.err;
  return r.out;
}

/// The non-empty lines of the text, sorted.
inline std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

/// The message of the error `body` throws, or "no error".
inline std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const Exception& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace zuvo::legacy::package_testing

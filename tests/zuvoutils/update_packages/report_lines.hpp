// The lines of an updater report without their time stamps, for comparing.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zuvoutils/update_packages/notifier.hpp"

namespace zuvo::utils::update_packages {

/// Every line of the report with its leading "Mon DD HH:MM:SS " removed
/// (a line without that stamp fails the test and is kept whole).
inline std::vector<std::string> reportLines(const BaseNotifier& report) {
  static const std::regex stamp(R"(^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  const std::string& text = report.message();
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::smatch m;
    if (std::regex_search(line, m, stamp))
      line = m.suffix();
    else
      ADD_FAILURE() << "report line without a time stamp: " << line;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace zuvo::utils::update_packages

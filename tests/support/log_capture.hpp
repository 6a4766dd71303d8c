// Collects the log lines (messages only, secrets masked as in every log
// output) of a logger and its children for the lifetime of the object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::test {

class LogCapture {
 public:
  /// Captures `loggerName` (default: everything) at `level` and above; the
  /// logger's own level is lowered for the capture and restored after.
  explicit LogCapture(std::string loggerName = "", int level = 20);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  /// All lines joined by "\n".
  std::string text() const;
  bool contains(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::test

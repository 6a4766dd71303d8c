// Collects the records of one logger (and its children) for the length of a
// scope; the logger's level is lowered to `level` meanwhile and restored after.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view loggerName = "zuvo.general", int level = common::logging::TRACE)
      : logger_(common::logging::get_logger(loggerName)), oldLevel_(logger_.level()),
        handler_(std::make_shared<Recorder>()) {
    logger_.setLevel(level);
    logger_.addHandler(handler_);
  }
  ~LogCapture() {
    logger_.removeHandler(handler_);
    logger_.setLevel(oldLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// (internal level, message) in order.
  std::vector<std::pair<int, std::string>> records() const {
    std::lock_guard lock(handler_->recordsMutex);
    return handler_->records;
  }
  /// Whether a message at `level` contains `part`.
  bool contains(int level, std::string_view part) const {
    for (const auto& [l, m] : records())
      if (l == level && m.find(part) != std::string::npos) return true;
    return false;
  }
  /// Whether any message contains `part`.
  bool any(std::string_view part) const {
    for (const auto& [l, m] : records())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  /// The messages, one a line (for failure output).
  std::string joined() const {
    std::string out;
    for (const auto& [level, message] : records()) out += message + "\n";
    return out;
  }

 private:
  struct Recorder : common::logging::Handler {
    common::logging::HandlerKind kind() const override { return common::logging::HandlerKind::null; }
    void emit(common::logging::LogRecord& record) override {
      std::lock_guard lock(recordsMutex);
      records.emplace_back(record.level, record.message);
    }
    mutable std::mutex recordsMutex;
    std::vector<std::pair<int, std::string>> records;
  };

  const common::logging::Logger& logger_;
  int oldLevel_;
  std::shared_ptr<Recorder> handler_;
};

}  // namespace zuvo::legacy::backend::testing

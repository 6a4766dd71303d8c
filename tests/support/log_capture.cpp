/*
 * Attaches a collecting handler to a named logger and keeps the formatted messages in memory. The
 * constructor saves the logger's level, sets the requested one and adds the handler; the
 * destructor looks the logger up again by name and undoes both. Text and fragment searches are
 * built from a copy of the collected lines.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::test {

namespace lg = zuvo::common::logging;

namespace {

class CollectingHandler : public lg::Handler {
 public:
  lg::HandlerKind kind() const override { return lg::HandlerKind::null; }
  std::vector<std::string> lines() {
    // The copy is made under the lock that emit() takes, so a test may read while other threads
    // log.
    std::lock_guard lock(linesMutex_);
    return lines_;
  }

 protected:
  void emit(lg::LogRecord& record) override {
    std::lock_guard lock(linesMutex_);
    lines_.push_back(formatRecord(record));
  }

 private:
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

}  // namespace

struct LogCapture::Impl {
  std::string name;
  int previousLevel = 0;
  std::shared_ptr<CollectingHandler> handler;
};

LogCapture::LogCapture(std::string loggerName, int level) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(loggerName);
  impl_->handler = std::make_shared<CollectingHandler>();
  impl_->handler->setLevel(level);
  impl_->handler->setFormatter(
      std::make_shared<lg::ContextSecretFormatter>(std::make_shared<lg::TemplateFormatter>("%(message)s")));
  const auto& logger = lg::get_logger(impl_->name);
  // Read before setLevel() overwrites it, since the destructor puts this value back.
  impl_->previousLevel = logger.level();
  logger.setLevel(level);
  logger.addHandler(impl_->handler);
}

LogCapture::~LogCapture() {
  const auto& logger = lg::get_logger(impl_->name);
  logger.removeHandler(impl_->handler);
  logger.setLevel(impl_->previousLevel);
}

std::vector<std::string> LogCapture::lines() const { return impl_->handler->lines(); }

std::string LogCapture::text() const {
  std::string out;
  for (const auto& line : lines()) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace zuvo::test

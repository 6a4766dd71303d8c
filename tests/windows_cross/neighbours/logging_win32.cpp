// Windows form of the log handlers and the logging set-up
// (zuvocommon/logging/handler.cpp and config.cpp), whose product sources
// write log files with POSIX calls (O_NOFOLLOW, owners and modes) and read
// the configuration's patterns with PCRE2, of which Debian has no MinGW
// build: here the root logger gets one handler that writes
// "[<level>] <message>" lines to standard error from WARNING up, registered
// secrets masked as by every handler of the product. The loggers themselves
// (levels, secrets, contexts) are the product's.
#include <cstdio>
#include <mutex>

#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/internal.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::common::logging {

namespace {

class StderrHandler : public Handler {
 public:
  HandlerKind kind() const override { return HandlerKind::console; }

 protected:
  void emit(LogRecord& record) override {
    const std::string line = "[" + record.levelname + "] " + mask_secrets(record.message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

ContextSecretFormatter::ContextSecretFormatter(std::shared_ptr<Formatter> wrapped) : wrapped_(std::move(wrapped)) {}

std::string ContextSecretFormatter::format(LogRecord& record) const {
  const std::string line = wrapped_ ? wrapped_->format(record) : record.message;
  return masking_ ? mask_secrets(line) : line;
}

std::string ContextSecretFormatter::describe() const { return "<ContextSecretFormatter>"; }

std::string Handler::describe() const { return "<Handler " + name_ + ">"; }

std::shared_ptr<Formatter> Handler::formatter() const {
  std::lock_guard lock(formatterMutex_);
  return formatter_;
}

void Handler::setFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
  formatter_ = std::move(formatter);
}

void Handler::handle(LogRecord& record) {
  if (record.level < level()) return;
  try {
    std::lock_guard lock(mutex_);
    emit(record);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logging error: %s\n", mask_secrets(e.what()).c_str());
  }
}

namespace detail {

void ensureLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto handler = std::make_shared<StderrHandler>();
    handler->setLevel(WARNING);
    loggerNoLoad("").addHandler(handler);
  });
}

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

}  // namespace detail

}  // namespace zuvo::common::logging

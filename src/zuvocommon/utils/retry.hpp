// A retry wrapper: calls a function up to retries + 1 times while it fails
// with an ordinary error (std::exception); keyboard interrupts and exit
// requests pass at once.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::common {

struct RetryOptions {
  int retries = 3;
  double wait = 0;  // seconds between attempts
  /// Retry only errors this accepts (absent: every error); `retry_kinds`
  /// names the accepted kinds for the log line.
  std::function<bool(const std::exception&)> exceptions{};
  std::string retry_kinds{};
  /// Errors that were retried are appended here.
  std::vector<std::exception_ptr>* caught_exceptions = nullptr;
};

namespace detail {
void logRetryFailure(int attempt, int attempts, const std::exception& error);
void logNoRetry(int attempts);
void logNotRetried(const std::exception& error, const std::string& kinds);
}  // namespace detail

template <typename F>
auto retry(const RetryOptions& options, F&& fn) -> decltype(fn()) {
  const int attempts = options.retries + 1;
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (const std::exception& e) {
      detail::logRetryFailure(attempt, attempts, e);
      if (attempt >= attempts) {
        detail::logNoRetry(attempts);
        throw;
      }
      if (options.exceptions && !options.exceptions(e)) {
        detail::logNotRetried(e, options.retry_kinds);
        throw;
      }
      if (options.caught_exceptions) options.caught_exceptions->push_back(std::current_exception());
      if (options.wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.wait));
    }
  }
}

}  // namespace zuvo::common

// Process-wide logging set-up: the handlers on standard error, the log file
// and the log database, their levels and formats.
//
// When the facility is first used, standard error gets a console handler
// "zuvo_stderr_handler" at WARNING with DEFAULT_COLORED_FORMAT (colour codes
// only on a terminal). Each tool then calls logging_config/init_logging; what
// a call leaves out comes from the state remembered from earlier calls.
// All set-up runs under one process-wide lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvocommon/logging/handler.hpp"

namespace zuvo::common::logging {

/// Arguments of logging_config; levels below 10 are legacy levels.
struct LoggingConfig {
  std::optional<int> stderr_level{};
  std::optional<std::string> stderr_format{};
  std::optional<std::string> log_file{};
  std::optional<int> file_level{};
  std::optional<std::string> file_format{};
  std::int64_t file_rotate_max_bytes = 0;
  int file_rotate_backup_count = 0;
  std::optional<std::string> log_db{};
  std::optional<int> db_level{};
  int db_max_records = 0;
  bool remove_handlers = false;
  std::FILE* stderr_file = nullptr;  // nullptr: the remembered stream, else stderr
  /// Logger-name pattern (regular expression, matched from the name's start)
  /// to level, applied in order.
  std::vector<std::pair<std::string, int>> logger_levels{};
};

/// Throws KeyError for a level below 0, OSError when the log file cannot be
/// opened, LoggingError when the log database cannot be opened.
void logging_config(const LoggingConfig& config);

/// logging_config with remove_handlers.
void init_logging(std::optional<int> stderr_level = std::nullopt, std::optional<std::string> stderr_format = std::nullopt,
                  std::optional<std::string> log_file = std::nullopt, std::optional<int> file_level = std::nullopt,
                  std::optional<std::string> file_format = std::nullopt);

/// The remembered logging state.
struct LoggingState {
  std::optional<int> stderr_level;
  std::optional<std::string> stderr_format;
  std::FILE* stderr_stream = nullptr;
  std::optional<int> file_level;
  std::optional<std::string> file_format;
  std::optional<int> db_level;
  bool operator==(const LoggingState&) const = default;
};
LoggingState logging_state();

/// Scoped logging_config: on exit, every field of the state that changed is
/// set back. A log file opened inside the scope stays open.
class UseLoggingConfig {
 public:
  explicit UseLoggingConfig(const LoggingConfig& config);
  ~UseLoggingConfig();
  UseLoggingConfig(const UseLoggingConfig&) = delete;
  UseLoggingConfig& operator=(const UseLoggingConfig&) = delete;

 private:
  LoggingState saved_;
};

/// Installs new formatters on the console and file handlers.
void set_format(std::string file_format = std::string(DEFAULT_FORMAT),
                std::string stderr_format = std::string(DEFAULT_COLORED_FORMAT),
                std::string datefmt = std::string(DATETIME_FORMAT),
                std::optional<std::map<std::string, std::string, std::less<>>> log_colors = std::nullopt);

/// Handlers of all loggers (null handlers excluded), of the given kinds
/// (empty: any) and name (empty: any).
std::vector<std::shared_ptr<Handler>> get_all_handlers(const std::vector<HandlerKind>& kinds = {},
                                                       std::string_view name = {});
/// Closes and detaches every handler of that kind and name; returns them.
std::vector<std::shared_ptr<Handler>> remove_all_handlers(std::optional<HandlerKind> kind = std::nullopt,
                                                          std::string_view name = {});

/// Back to the state right after loading (for tests and tools that restart).
void reset_logging();

/// Writes the loggers, their handlers and formatters to standard error.
void print_logger_info();

/// Routes warnings of the process-wide warnings facility into the log.
void init_warnings_capture(int traceback_log_level = INFO);

/// Tests only: the clock that stamps records (nullptr: the system clock).
void setLogClockForTests(std::chrono::system_clock::time_point (*clock)());

}  // namespace zuvo::common::logging

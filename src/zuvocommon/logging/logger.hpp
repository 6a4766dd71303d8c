// Named loggers with dotted parents, on the internal level scale.
//
// Levels (internal scale; the legacy 0-9 scale maps onto it as 100 - 10*n):
//   SECRET 10 (legacy 9), TRACE 20 (8), DEBUG 30 (7), INFO 40 (6), NOTICE 50 (5),
//   WARNING 60 (4), ERROR 70 (3), CRITICAL 80 (2), ESSENTIAL 90 (1), NONE 100 (0).
// Every line passes the process-wide secret filter before it is written.
// Thread-safe.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace zuvo::common::logging {

enum Level : int {
  SECRET = 10,
  TRACE = 20,
  DEBUG = 30,
  INFO = 40,
  NOTICE = 50,
  WARNING = 60,
  ERROR = 70,
  CRITICAL = 80,
  ESSENTIAL = 90,
  NONE = 100,
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  bool isEnabledFor(int level) const;
  void log(int level, std::string_view message, std::source_location loc = std::source_location::current()) const;

  void secret(std::string_view m, std::source_location l = std::source_location::current()) const { log(SECRET, m, l); }
  void trace(std::string_view m, std::source_location l = std::source_location::current()) const { log(TRACE, m, l); }
  void debug(std::string_view m, std::source_location l = std::source_location::current()) const { log(DEBUG, m, l); }
  void info(std::string_view m, std::source_location l = std::source_location::current()) const { log(INFO, m, l); }
  void notice(std::string_view m, std::source_location l = std::source_location::current()) const { log(NOTICE, m, l); }
  void warning(std::string_view m, std::source_location l = std::source_location::current()) const { log(WARNING, m, l); }
  void error(std::string_view m, std::source_location l = std::source_location::current()) const { log(ERROR, m, l); }
  void critical(std::string_view m, std::source_location l = std::source_location::current()) const { log(CRITICAL, m, l); }
  void essential(std::string_view m, std::source_location l = std::source_location::current()) const { log(ESSENTIAL, m, l); }

 private:
  std::string name_;
};

/// The logger of that name ("" or "root": the root logger). Loggers live for
/// the whole process; the reference stays valid.
const Logger& get_logger(std::string_view name = "");

/// Registers a secret (and its percent-encoded form) with the process-wide
/// secret filter; values shorter than 5 characters are ignored.
void add_secret(std::string_view secret);

/// Replaces every registered secret in text by "***secret***".
std::string mask_secrets(std::string_view text);

}  // namespace zuvo::common::logging

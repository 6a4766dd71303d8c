// Named loggers with dotted parents, on the internal level scale.
//
// Levels (internal scale; the legacy 0-9 scale of command lines and
// configuration files maps onto it as 100 - 10*n):
//   SECRET 10 (legacy 9), TRACE 20 (8), DEBUG 30 (7), INFO 40 (6), NOTICE 50 (5),
//   WARNING 60 (4), ERROR 70 (3), CRITICAL 80 (2), ESSENTIAL 90 (1), NONE 100 (0).
// NOTSET (0) means "no level of its own". A logger's effective level is its
// own, else that of the nearest dotted ancestor, else the root's.
//
// Messages are complete texts: format them (with {fmt}) before the call, and
// test isEnabledFor first where building the text is costly. Every line passes
// the process-wide secret filter before it is written anywhere.
// Thread-safe; handlers and set-up live in config.hpp and handler.hpp.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common::logging {

class Handler;

enum Level : int {
  NOTSET = 0,
  SECRET = 10,
  CONFIDENTIAL = 10,
  TRACE = 20,
  DEBUG2 = 20,
  DEBUG = 30,
  INFO = 40,
  NOTICE = 50,
  WARNING = 60,
  WARN = 60,
  ERROR = 70,
  CRITICAL = 80,
  ESSENTIAL = 90,
  DEVEL = 90,
  COMMENT = 90,
  NONE = 100,
};

// Legacy scale (command lines, configuration files).
inline constexpr int LOG_NONE = 0, LOG_NOTSET = 0, LOG_ESSENTIAL = 1, LOG_DEVEL = 1, LOG_COMMENT = 1,
                     LOG_CRITICAL = 2, LOG_ERROR = 3, LOG_WARNING = 4, LOG_WARN = 4, LOG_NOTICE = 5, LOG_INFO = 6,
                     LOG_DEBUG = 7, LOG_TRACE = 8, LOG_DEBUG2 = 8, LOG_SECRET = 9, LOG_CONFIDENTIAL = 9;

inline constexpr std::string_view SECRET_REPLACEMENT_STRING = "***secret***";

/// Internal level to name ("SECRET" .. "NONE"); the ten rows of the scale.
const std::map<int, std::string>& LEVEL_TO_NAME();
/// Name to internal level.
const std::map<std::string, int, std::less<>>& NAME_TO_LEVEL();
/// Internal level to legacy level.
const std::map<int, int>& LEVEL_TO_ZUVO_LEVEL();
/// Legacy level to internal level.
const std::map<int, int>& ZUVO_LEVEL_TO_LEVEL();
/// Level name to colour name ("bold_red", ...); the nine levels but "NONE".
const std::map<std::string, std::string, std::less<>>& LOG_COLORS();

/// A configured level on the internal scale: below 10 read as a legacy level.
/// Throws KeyError for a level below 0 or an unknown legacy level.
int toInternalLevel(int level);
/// The legacy level of an internal level, or the number itself when unknown.
int toZuvoLevel(int level);
/// The name of an internal level ("Level <n>" when unknown).
std::string levelName(int level);

class Logger {
 public:
  explicit Logger(std::string name, Logger* parent = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// "" for the root logger.
  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  int level() const;
  void setLevel(int level) const;
  int getEffectiveLevel() const;
  bool isEnabledFor(int level) const { return level >= getEffectiveLevel(); }

  void log(int level, std::string_view message, std::source_location loc = std::source_location::current()) const;
  /// Same, with an error attached: its description and call trace follow the
  /// message on the next lines.
  void log(int level, std::string_view message, const std::exception& error,
           std::source_location loc = std::source_location::current()) const;

#define ZUVO_LOGGER_OP(op, LEVEL)                                                                       \
  void op(std::string_view m, std::source_location l = std::source_location::current()) const {       \
    log(LEVEL, m, l);                                                                                  \
  }                                                                                                    \
  void op(std::string_view m, const std::exception& e, std::source_location l = std::source_location::current()) \
      const {                                                                                          \
    log(LEVEL, m, e, l);                                                                               \
  }
  ZUVO_LOGGER_OP(secret, SECRET)
  ZUVO_LOGGER_OP(confidential, SECRET)
  ZUVO_LOGGER_OP(trace, TRACE)
  ZUVO_LOGGER_OP(debug2, TRACE)
  ZUVO_LOGGER_OP(debug, DEBUG)
  ZUVO_LOGGER_OP(info, INFO)
  ZUVO_LOGGER_OP(notice, NOTICE)
  ZUVO_LOGGER_OP(warning, WARNING)
  ZUVO_LOGGER_OP(error, ERROR)
  ZUVO_LOGGER_OP(critical, CRITICAL)
  ZUVO_LOGGER_OP(essential, ESSENTIAL)
  ZUVO_LOGGER_OP(comment, ESSENTIAL)
  ZUVO_LOGGER_OP(devel, ESSENTIAL)
#undef ZUVO_LOGGER_OP

  /// The context name of this logger (process-wide map; "" when none).
  std::string context_name() const;
  void set_context_name(std::string_view name) const;

  /// Handlers attached to this logger itself.
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void addHandler(std::shared_ptr<Handler> handler) const;
  void removeHandler(const std::shared_ptr<Handler>& handler) const;

 private:
  void emit(int level, std::string_view message, const std::exception* error, const std::source_location& loc) const;

  struct Impl;
  std::string name_;
  Logger* parent_;
  std::shared_ptr<Impl> impl_;
};

/// The logger of that dotted name ("" or "root": the root logger), created on
/// first request (with its dotted ancestors) and kept for the process.
const Logger& get_logger(std::string_view name = "");
/// The root logger first, then every named logger by name.
std::vector<const Logger*> get_all_loggers();
/// Logger name ("root" for the root) to its own level: legacy scale where the
/// level is on it (else the internal number), internal scale when !zuvo_level.
std::map<std::string, int> get_logger_levels(bool zuvo_level = true);

// ---- Secret filter (process-wide; minimum length 5 code points) ----

/// Registers a secret together with its percent-encoded form; empty texts and
/// texts shorter than the minimum length are ignored.
void add_secret(std::string_view secret);
void add_secrets(const std::vector<std::string>& secrets);
/// Unregisters exactly the given texts (their encoded forms stay).
void remove_secrets(const std::vector<std::string>& secrets);
void clear_secrets();
void set_secret_min_length(std::size_t length);
/// The registered set.
std::set<std::string> secrets();
/// Replaces every registered secret in text by "***secret***". Where secrets
/// overlap (one inside or across another), the whole covered stretch goes,
/// so no part of a longer secret is left.
std::string mask_secrets(std::string_view text);
/// The percent-encoded form: every byte other than A-Z a-z 0-9 _ . - ~ / as %XX.
std::string percent_encode(std::string_view text);

}  // namespace zuvo::common::logging

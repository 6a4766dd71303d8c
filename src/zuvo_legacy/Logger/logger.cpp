/*
 * Keeps legacy logging calls working on top of the shared logging facility. Apart from the setter
 * for the warning handler, each public call first sends a deprecation text through one replaceable
 * function pointer, then either forwards to the facility or stops there. Legacy level numbers are
 * translated before they reach a handler or the configuration, so a call with an unknown level has
 * already warned when it throws.
 */
#include "zuvo_legacy/Logger/logger.hpp"

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/utils/warnings.hpp"

namespace zuvo::legacy {

namespace {

// Through the process-wide warnings facility: shown once, silenced by the
// dispatcher's filter in the shipped executable.
void printOnce(const std::string& text) { common::warnings::warn(text, common::warnings::Category::deprecation); }

// The function-local static is set up on first use, so legacy calls work even during static
// initialisation. Returning a reference lets the setter replace the pointer in place.
DeprecationWarningHandler& handler() {
  static DeprecationWarningHandler h = printOnce;
  return h;
}

// With operation "setFileLevel" and hint "use X instead" the text is
// "zuvo_legacy.Logger.setFileLevel is deprecated, use X instead"; an empty hint also drops the
// comma.
void deprecated(std::string_view operation, std::string_view hint = {}) {
  std::string text = "zuvo_legacy.Logger." + std::string(operation) + " is deprecated";
  if (!hint.empty()) text += ", " + std::string(hint);
  handler()(text);
}

/// The internal level of a legacy level; KeyError for any other number.
int internalLevel(int zuvoLevel) {
  const auto& table = common::logging::ZUVO_LEVEL_TO_LEVEL();
  auto it = table.find(zuvoLevel);
  if (it == table.end()) throw KeyError(std::to_string(zuvoLevel));
  return it->second;
}

// Callers name a single field, leaving the others at LoggingConfig's defaults.
void configure(const common::logging::LoggingConfig& config) { common::logging::logging_config(config); }

}  // namespace

// Null restores printOnce, so the stored pointer is never null and deprecated() can call it
// unchecked.
void setDeprecationWarningHandler(DeprecationWarningHandler h) { handler() = h ? h : printOnce; }

const common::logging::Logger& Logger(const std::optional<std::string>& logFile) {
  deprecated("Logger", "use the logging facility's root logger instead");
  if (logFile) configure({.log_file = *logFile});
  return common::logging::get_logger();
}

void setConfidentialStrings(const std::vector<std::string>& strings) {
  deprecated("setConfidentialStrings", "register secrets with the logging facility's secret filter instead");
  // Clearing must come first, or the new texts would be dropped too; an empty list leaves none
  // registered.
  common::logging::clear_secrets();
  common::logging::add_secrets(strings);
}

void setColor(bool color) {
  deprecated("setColor", "use the logging facility's stderr_format instead");
  // Delegating reports a second deprecation, this one under the name setConsoleColor.
  setConsoleColor(color);
}

void setConsoleColor(bool color) {
  deprecated("setConsoleColor", "use the logging facility's stderr_format instead");
  configure({.stderr_format = std::string(color ? common::logging::DEFAULT_COLORED_FORMAT
                                                : common::logging::DEFAULT_FORMAT)});
}

void setMessageSubjectLevel(int level) {
  deprecated("setMessageSubjectLevel", "set the level of the logging facility's observable handler instead");
  // Translated before the loop, so an unknown level throws before any handler changes.
  const int internal = internalLevel(level);
  for (const auto& handler : common::logging::get_all_handlers({common::logging::HandlerKind::observable}))
    handler->setLevel(internal);
}

void setConsoleLevel(std::optional<int> logLevel) {
  deprecated("setConsoleLevel", "use the logging facility's stderr_level instead");
  // LOG_NONE is a value and is applied; only an absent level skips the lookup and the
  // configuration.
  if (logLevel) configure({.stderr_level = internalLevel(*logLevel)});
}

void setFileLevel(int logLevel) {
  deprecated("setFileLevel", "use the logging facility's file_level instead");
  // The lookup runs while the argument is built, so a KeyError leaves the configuration untouched.
  configure({.file_level = internalLevel(logLevel)});
}

void setLogFile(const std::string& logFile) {
  deprecated("setLogFile", "use the logging facility's log_file instead");
  configure({.log_file = logFile});
}

common::logging::ObservableHandler& getMessageSubject() {
  deprecated("getMessageSubject", "use the logging facility's observable handler instead");
  return common::logging::observable_handler();
}

void addConfidentialString(std::string_view text) {
  deprecated("addConfidentialString", "register secrets with the logging facility's secret filter instead");
  common::logging::add_secret(text);
}

void logException(const std::exception& error, int logLevel) {
  deprecated("logException", "log the error with its trace on a logger instead");
  // The pointer cast yields null for foreign exceptions, which then supply what() instead of
  // text().
  const auto* e = dynamic_cast<const Exception*>(&error);
  common::logging::get_logger().log(logLevel, e ? e->text() : std::string(error.what()), error);
}

// Stringizing the name keeps each warning in step with its function.
#define ZUVO_DEPRECATED_NOOP(name) \
  void name() { deprecated(#name); }
// Each name needs its declaration in the header; exit here only warns and does not end the
// process.
ZUVO_DEPRECATED_NOOP(setLogFormat)
ZUVO_DEPRECATED_NOOP(setConsoleFormat)
ZUVO_DEPRECATED_NOOP(setComponentName)
ZUVO_DEPRECATED_NOOP(logToStdout)
ZUVO_DEPRECATED_NOOP(setSyslogFormat)
ZUVO_DEPRECATED_NOOP(setFileFormat)
ZUVO_DEPRECATED_NOOP(setUniventionFormat)
ZUVO_DEPRECATED_NOOP(setMessageSubjectFormat)
ZUVO_DEPRECATED_NOOP(setUniventionLogger)
ZUVO_DEPRECATED_NOOP(setUniventionClass)
ZUVO_DEPRECATED_NOOP(setFileColor)
ZUVO_DEPRECATED_NOOP(setSyslogLevel)
ZUVO_DEPRECATED_NOOP(getConsoleLevel)
ZUVO_DEPRECATED_NOOP(getFileLevel)
ZUVO_DEPRECATED_NOOP(getLogFile)
ZUVO_DEPRECATED_NOOP(linkLogFile)
ZUVO_DEPRECATED_NOOP(exit)
ZUVO_DEPRECATED_NOOP(logFailure)
ZUVO_DEPRECATED_NOOP(logTraceback)
ZUVO_DEPRECATED_NOOP(logWarnings)
ZUVO_DEPRECATED_NOOP(startTwistedLogging)
ZUVO_DEPRECATED_NOOP(_setThreadConfig)
ZUVO_DEPRECATED_NOOP(_getThreadConfig)
ZUVO_DEPRECATED_NOOP(_setObjectConfig)
ZUVO_DEPRECATED_NOOP(_getObjectConfig)
#undef ZUVO_DEPRECATED_NOOP

}  // namespace zuvo::legacy

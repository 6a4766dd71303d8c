#include "zuvo_legacy/Logger/logger.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

namespace {

void printOnce(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> shown;
  std::lock_guard lock(mutex);
  if (shown.insert(text).second) std::fprintf(stderr, "DeprecationWarning: %s\n", text.c_str());
}

DeprecationWarningHandler& handler() {
  static DeprecationWarningHandler h = printOnce;
  return h;
}

void deprecated(std::string_view operation, std::string_view hint = {}) {
  std::string text = "zuvo_legacy.Logger." + std::string(operation) + " is deprecated";
  if (!hint.empty()) text += ", " + std::string(hint);
  handler()(text);
}

}  // namespace

void setDeprecationWarningHandler(DeprecationWarningHandler h) { handler() = h ? h : printOnce; }

const common::logging::Logger& Logger() {
  deprecated("Logger", "use the logging facility's root logger instead");
  return common::logging::get_logger();
}

void addConfidentialString(std::string_view text) {
  deprecated("addConfidentialString", "register secrets with the logging facility's secret filter instead");
  common::logging::add_secret(text);
}

void logException(const std::exception& error, int logLevel) {
  deprecated("logException", "log the error with its trace on a logger instead");
  std::string text;
  if (const auto* e = dynamic_cast<const Exception*>(&error)) text = e->text() + "\n" + e->trace();
  else text = error.what();
  common::logging::get_logger().log(logLevel, text);
}

#define ZUVO_DEPRECATED_NOOP(name) \
  void name() { deprecated(#name); }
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
#undef ZUVO_DEPRECATED_NOOP

}  // namespace zuvo::legacy

// The older library's logging calls, mapped onto the logging facility or
// turned into deprecation warnings.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/logging/logger.hpp"

namespace zuvo::common::logging {
class ObservableHandler;
}

namespace zuvo::legacy {

/// A terminal colour code: the escape sequence on POSIX systems, the empty
/// text elsewhere (Windows).
constexpr std::string_view colorCode(std::string_view sequence) {
#ifdef _WIN32
  (void)sequence;
  return {};
#else
  return sequence;
#endif
}

inline constexpr std::string_view COLOR_NORMAL = colorCode("\x1b[0;0;0m");
inline constexpr std::string_view COLOR_BLACK = colorCode("\x1b[0;30;40m");
inline constexpr std::string_view COLOR_RED = colorCode("\x1b[0;31;40m");
inline constexpr std::string_view COLOR_GREEN = colorCode("\x1b[0;32;40m");
inline constexpr std::string_view COLOR_YELLOW = colorCode("\x1b[0;33;40m");
inline constexpr std::string_view COLOR_BLUE = colorCode("\x1b[0;34;40m");
inline constexpr std::string_view COLOR_MAGENTA = colorCode("\x1b[0;35;40m");
inline constexpr std::string_view COLOR_CYAN = colorCode("\x1b[0;36;40m");
inline constexpr std::string_view COLOR_WHITE = colorCode("\x1b[0;37;40m");
inline constexpr std::string_view COLOR_LIGHT_BLACK = colorCode("\x1b[1;30;40m");
inline constexpr std::string_view COLOR_LIGHT_RED = colorCode("\x1b[1;31;40m");
inline constexpr std::string_view COLOR_LIGHT_GREEN = colorCode("\x1b[1;32;40m");
inline constexpr std::string_view COLOR_LIGHT_YELLOW = colorCode("\x1b[1;33;40m");
inline constexpr std::string_view COLOR_LIGHT_BLUE = colorCode("\x1b[1;34;40m");
inline constexpr std::string_view COLOR_LIGHT_MAGENTA = colorCode("\x1b[1;35;40m");
inline constexpr std::string_view COLOR_LIGHT_CYAN = colorCode("\x1b[1;36;40m");
inline constexpr std::string_view COLOR_LIGHT_WHITE = colorCode("\x1b[1;37;40m");

inline constexpr std::array<std::string_view, 17> COLORS_AVAILABLE = {
    COLOR_NORMAL,       COLOR_BLACK,      COLOR_RED,         COLOR_GREEN,       COLOR_YELLOW,        COLOR_BLUE,
    COLOR_MAGENTA,      COLOR_CYAN,       COLOR_WHITE,       COLOR_LIGHT_BLACK, COLOR_LIGHT_RED,     COLOR_LIGHT_GREEN,
    COLOR_LIGHT_YELLOW, COLOR_LIGHT_BLUE, COLOR_LIGHT_MAGENTA, COLOR_LIGHT_CYAN, COLOR_LIGHT_WHITE};

inline constexpr std::string_view DEBUG_COLOR = COLOR_WHITE;
inline constexpr std::string_view INFO_COLOR = COLOR_LIGHT_WHITE;
inline constexpr std::string_view NOTICE_COLOR = COLOR_GREEN;
inline constexpr std::string_view WARNING_COLOR = COLOR_YELLOW;
inline constexpr std::string_view ERROR_COLOR = COLOR_RED;
inline constexpr std::string_view CRITICAL_COLOR = COLOR_LIGHT_RED;
inline constexpr std::string_view CONFIDENTIAL_COLOR = COLOR_LIGHT_YELLOW;
inline constexpr std::string_view ESSENTIAL_COLOR = COLOR_LIGHT_CYAN;
inline constexpr std::string_view COMMENT_COLOR = ESSENTIAL_COLOR;

// The legacy level scale of the logging facility.
using common::logging::LOG_COMMENT;
using common::logging::LOG_CONFIDENTIAL;
using common::logging::LOG_CRITICAL;
using common::logging::LOG_DEBUG;
using common::logging::LOG_DEBUG2;
using common::logging::LOG_DEVEL;
using common::logging::LOG_ERROR;
using common::logging::LOG_ESSENTIAL;
using common::logging::LOG_INFO;
using common::logging::LOG_NONE;
using common::logging::LOG_NOTICE;
using common::logging::LOG_NOTSET;
using common::logging::LOG_SECRET;
using common::logging::LOG_TRACE;
using common::logging::LOG_WARN;
using common::logging::LOG_WARNING;

/// Receives each deprecation warning of the facade. The default writes
/// "DeprecationWarning: <text>" to standard error, once per text.
using DeprecationWarningHandler = void (*)(const std::string& text);
void setDeprecationWarningHandler(DeprecationWarningHandler handler);

/// Warns and returns the root logger; with a log file, makes it the logging
/// facility's log file first.
const common::logging::Logger& Logger(const std::optional<std::string>& logFile = std::nullopt);

// Each of these warns, then does what the logging facility offers instead.
// Levels are legacy levels (LOG_NONE .. LOG_SECRET); another number throws KeyError.

/// Unregisters every secret, then registers the given texts.
void setConfidentialStrings(const std::vector<std::string>& strings);
/// Registers the text with the secret filter.
void addConfidentialString(std::string_view text);
/// Same as setConsoleColor.
void setColor(bool color);
/// Standard error in DEFAULT_COLORED_FORMAT when `color`, else in DEFAULT_FORMAT.
void setConsoleColor(bool color);
/// Sets every observable handler to the level.
void setMessageSubjectLevel(int level = LOG_NONE);
/// Sets the standard-error level; no level changes nothing.
void setConsoleLevel(std::optional<int> logLevel);
/// Sets the level of the log file.
void setFileLevel(int logLevel);
/// Makes `logFile` the log file.
void setLogFile(const std::string& logFile);
/// The process-wide observable handler.
common::logging::ObservableHandler& getMessageSubject();
/// Logs the error's text and trace at `logLevel` (internal scale) on the root logger (warns).
void logException(const std::exception& error, int logLevel = common::logging::CRITICAL);

/// Older operation names of a logger.
inline void debug3(const common::logging::Logger& l, std::string_view m) { l.trace(m); }
inline void err(const common::logging::Logger& l, std::string_view m) { l.error(m); }
inline void msg(const common::logging::Logger& l, std::string_view m) { l.info(m); }
inline void comment(const common::logging::Logger& l, std::string_view m) { l.essential(m); }

// Operations that only warn.
void setLogFormat();
void setConsoleFormat();
void setComponentName();
void logToStdout();
void setSyslogFormat();
void setFileFormat();
void setUniventionFormat();
void setMessageSubjectFormat();
void setUniventionLogger();
void setUniventionClass();
void setFileColor();
void setSyslogLevel();
void getConsoleLevel();
void getFileLevel();
void getLogFile();
void linkLogFile();
void exit();
void logFailure();
void logTraceback();
void logWarnings();
void startTwistedLogging();
void _setThreadConfig();
void _getThreadConfig();
void _setObjectConfig();
void _getObjectConfig();
/// Neither warn nor do anything.
inline void getStderr() {}
inline void getStdout() {}

}  // namespace zuvo::legacy

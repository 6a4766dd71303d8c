// Shared between the files of the logging facility; not for other callers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/logging/handler.hpp"

namespace zuvo::common::logging::detail {

/// Sets the facility up once per process (config.cpp).
void ensureLoaded();
/// The lock that serialises handler, level and state changes.
std::recursive_mutex& configMutex();

/// Loggers without triggering the set-up (for the set-up itself).
const Logger& loggerNoLoad(std::string_view name);
std::vector<const Logger*> allLoggersNoLoad();
/// Empties the context-name map.
void clearContextNames();

/// Copies the thread's context into the record (plus "logger") and applies
/// the context filter; false when the record is dropped (context.cpp).
bool applyContextFilter(LogRecord& record);
/// The context string of a record (context.cpp).
std::string buildContextString(const LogRecord& record);

std::chrono::system_clock::time_point now();

}  // namespace zuvo::common::logging::detail

// The per-thread log context and the process-wide context filter.
//
// Each thread has one context map (empty in a new thread). Every record takes
// a copy of it, plus "logger" = the logger's name, and the context filter
// drops records whose context lacks an allowed value for a filtered key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::logging {

/// Restores the context that was current before set_context.
class ContextToken {
 public:
  explicit ContextToken(Map previous) : previous_(std::move(previous)) {}
  void reset() const;

 private:
  Map previous_;
};

/// Makes `context` the current thread's context (with replace=false merged
/// over a copy of the current one). Returns the token that restores it.
ContextToken set_context(const Map& context = {}, bool replace = true);
/// The current thread's context.
const Map& current_context();

/// Scoped set_context: the previous context comes back when the scope ends.
class LogContext {
 public:
  explicit LogContext(const Map& context = {}, bool replace = true) : token_(set_context(context, replace)) {}
  ~LogContext() { token_.reset(); }
  LogContext(const LogContext&) = delete;
  LogContext& operator=(const LogContext&) = delete;

 private:
  ContextToken token_;
};

using FilterMap = std::map<std::string, std::vector<std::string>>;

/// Sets the context filter (absent or empty: no filtering).
void set_filter(const std::optional<FilterMap>& filter);
/// "key=v1,v2;key2=v3": parts without exactly one "=" are ignored; a key given
/// twice keeps its last values. Absent clears the filter.
void set_filter_from_string(const std::optional<std::string>& filter);
void set_filter_from_string(const std::vector<std::string>& parts);
FilterMap current_filter();

}  // namespace zuvo::common::logging

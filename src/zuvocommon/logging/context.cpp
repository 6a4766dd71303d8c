/*
 * Keeps a context map per thread and one filter for the whole process, and applies both to log
 * records. applyContextFilter copies the calling thread's map into the record and tests that copy
 * against the filter; buildContextString later reads the same copy, so a context changed in
 * between does not alter the text. Filter strings are parsed down to set_filter, which replaces
 * the map under the mutex that readers also take.
 */
#include "zuvocommon/logging/context.hpp"

#include <algorithm>
#include <mutex>

#include "zuvocommon/logging/internal.hpp"

namespace zuvo::common::logging {

namespace {

thread_local Map t_context;

struct FilterState {
  std::mutex mutex;
  FilterMap filter;
};

// Allocated once and never freed, so logging during static destruction still finds a live mutex
// and map.
FilterState& filterState() {
  static FilterState* s = new FilterState;
  return *s;
}

std::string trim(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    auto next = text.find(sep, pos);
    out.emplace_back(text.substr(pos, next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

}  // namespace

// Writes to the calling thread's context, so it must run on the thread that called set_context.
void ContextToken::reset() const { t_context = previous_; }

ContextToken set_context(const Map& context, bool replace) {
  ContextToken token(t_context);
  if (replace) {
    t_context = context;
  } else {
    // Merging into a copy keeps the loop valid when the caller passes current_context(), which
    // refers to t_context itself.
    Map merged = t_context;
    for (const auto& [k, v] : context) merged.set(k, v);
    t_context = std::move(merged);
  }
  return token;
}

const Map& current_context() { return t_context; }

void set_filter(const std::optional<FilterMap>& filter) {
  detail::ensureLoaded();
  FilterState& s = filterState();
  std::lock_guard lock(s.mutex);
  s.filter = filter.value_or(FilterMap{});
}

void set_filter_from_string(const std::vector<std::string>& parts) {
  FilterMap filter;
  for (const auto& part : parts) {
    auto pieces = split(part, '=');
    // "a=1, 2" yields a: "1", "2", whereas "a=1=2" splits into three pieces and is skipped.
    if (pieces.size() != 2) continue;
    std::vector<std::string> values;
    for (const auto& v : split(pieces[1], ',')) values.push_back(trim(v));
    filter[trim(pieces[0])] = std::move(values);
  }
  set_filter(filter);
}

void set_filter_from_string(const std::optional<std::string>& filter) {
  if (!filter) {
    set_filter(std::nullopt);
    return;
  }
  set_filter_from_string(split(*filter, ';'));
}

FilterMap current_filter() {
  FilterState& s = filterState();
  std::lock_guard lock(s.mutex);
  return s.filter;
}

namespace detail {

bool applyContextFilter(LogRecord& record) {
  record.context = t_context;
  record.context.set("logger", Value(record.name));
  FilterState& s = filterState();
  std::lock_guard lock(s.mutex);
  // Every filtered key must match, but one of its allowed values is enough; values are compared as
  // exact text.
  for (const auto& [key, allowed] : s.filter) {
    const Value* v = record.context.find(key);
    if (!v || v->kind() == Value::Kind::none) return false;
    std::string text = v->str();
    if (text.empty() || std::find(allowed.begin(), allowed.end(), text) == allowed.end()) return false;
  }
  return true;
}

std::string buildContextString(const LogRecord& record) {
  if (record.context.empty()) return record.contextstring;
  std::string contextName = loggerNoLoad(record.name).context_name();
  std::vector<std::string> parts;
  if (!contextName.empty()) parts.push_back(contextName);
  for (const auto& [key, value] : record.context) {
    if (key == "logger") continue;
    std::string text = value.str();
    // Avoids printing the same name twice, as contextName already leads the list.
    if (key == "instance" && text == contextName) continue;
    parts.push_back(std::move(text));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace detail

}  // namespace zuvo::common::logging

/*
 * Decides whether a warning is shown and hands it to the installed reporter or to standard error.
 * warn adds the call site and passes on to warnFrom, which consults the filters and the record of
 * shown warnings under a mutex, then reports with the mutex released. Filters, records and
 * reporter live in one process-wide State, which the remaining functions change under the same
 * mutex.
 */
#include "zuvocommon/utils/warnings.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

namespace zuvo::common::warnings {

namespace {

struct State {
  std::mutex mutex;
  std::vector<std::pair<Action, Category>> filters;  // newest first
  std::set<std::tuple<Category, std::string, std::string, int>> shownAt;
  std::set<std::pair<Category, std::string>> shownText;
  Reporter reporter = nullptr;
};

State& state() {
  static State* s = new State;  // lives past static destruction: warnings may come late
  return *s;
}

}  // namespace

std::string_view categoryName(Category category) {
  switch (category) {
    case Category::user: return "UserWarning";
    case Category::deprecation: return "DeprecationWarning";
    case Category::resource: return "ResourceWarning";
    case Category::runtime: return "RuntimeWarning";
  }
  return "Warning";
}

void warn(std::string_view message, Category category, std::source_location loc) {
  warnFrom(message, category, Origin{loc.file_name(), static_cast<int>(loc.line())});
}

void warnFrom(std::string_view message, Category category, const std::optional<Origin>& origin) {
  State& s = state();
  std::string text(message);
  std::string file = origin ? origin->file : std::string();
  int line = origin ? origin->line : 0;
  Reporter reporter;
  {
    std::lock_guard lock(s.mutex);
    // Stays in force when no filter names the category. The scan stops at the first match, which
    // is the newest filter.
    Action action = Action::default_;
    for (const auto& [a, c] : s.filters) {
      if (c == category) {
        action = a;
        break;
      }
    }
    switch (action) {
      case Action::ignore: return;
      case Action::always: break;
      case Action::once:
        if (!s.shownText.emplace(category, text).second) return;
        break;
      case Action::default_:
        // emplace reports false when the entry is already there. The same text from another line
        // is a new entry here, while under once the place plays no part.
        if (!s.shownAt.emplace(category, text, file, line).second) return;
        break;
    }
    // Copied so that the call below runs unlocked: the mutex is not recursive, and a reporter that
    // itself warns would otherwise block on it.
    reporter = s.reporter;
  }
  if (reporter) {
    reporter(category, text, file, line);
    return;
  }
  if (file.empty())
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(categoryName(category).size()), categoryName(category).data(),
                 text.c_str());
  else
    std::fprintf(stderr, "%s:%d: %.*s: %s\n", file.c_str(), line, static_cast<int>(categoryName(category).size()),
                 categoryName(category).data(), text.c_str());
}

void filterwarnings(Action action, Category category) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.filters.insert(s.filters.begin(), {action, category});
}

// Leaves the reporter in place; warnings that were already shown can appear again afterwards.
void resetwarnings() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.filters.clear();
  s.shownAt.clear();
  s.shownText.clear();
}

void setReporter(Reporter reporter) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.reporter = reporter;
}

}  // namespace zuvo::common::warnings

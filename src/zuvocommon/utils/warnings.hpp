// The process-wide warnings facility: notices about doubtful or deprecated
// use, outside the log proper.
//
// Each warning has a category. Filters (the newest first) decide per category
// whether a warning is shown always, once per call site (the default), once
// per message text, or never. A shown warning goes to the reporter: the
// logging facility installs one that logs it; without one it is written to
// standard error. Thread-safe.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zuvo::common::warnings {

enum class Category { user, deprecation, resource, runtime };
enum class Action { default_, always, once, ignore };

std::string_view categoryName(Category category);  // "UserWarning", "DeprecationWarning", ...

/// Issues a warning from the caller's location.
void warn(std::string_view message, Category category = Category::user,
          std::source_location loc = std::source_location::current());

/// Where a warning is shown to come from: a script's file and line.
struct Origin {
  std::string file;
  int line = 0;
};
/// Issues a warning from `origin`, or from no location when it is absent
/// (the reporter then gets an empty file and line 0).
void warnFrom(std::string_view message, Category category, const std::optional<Origin>& origin);

/// Adds a filter in front of the others: `action` for `category`.
void filterwarnings(Action action, Category category);
/// Removes every filter and forgets what was shown.
void resetwarnings();

/// Receives each warning that is to be shown.
using Reporter = void (*)(Category category, const std::string& message, const std::string& file, int line);
void setReporter(Reporter reporter);

}  // namespace zuvo::common::warnings

// The check of a caller's environment for a Windows child. It stands on
// values and errors only, so that the Windows platform's environment block
// and the program's process starts share it.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/windows_services.hpp"
#include "zuvocommon/system/windows_text.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

namespace {

/// A variable's name as shown in a refusal: quoted, a long one cut.
std::string shownName(std::string_view name) {
  constexpr std::size_t kShown = 60;
  if (name.size() <= kShown) return quoteText(name);
  return quoteText(name.substr(0, kShown)) + "...";
}

}  // namespace

int compareVariableNames(std::string_view a, std::string_view b) {
  if (const auto* installed = windows::installedServices(); installed && installed->compareNames)
    return installed->compareNames(a, b);
  return windows::compareNamesWithoutCase(a, b);
}

void checkWindowsEnvironment(const ChildEnvironment& env) {
  std::vector<const std::string*> names;
  names.reserve(env.size());
  for (const auto& [name, value] : env) {
    if (name.empty()) throw ValueError("Cannot pass an environment variable without a name");
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      throw ValueError(fmt::format("Cannot pass environment variable {}: it holds a NUL character", shownName(name)));
    if (name.find('=', 1) != std::string::npos)
      throw ValueError(fmt::format("Cannot pass environment variable {}: its name holds '='", shownName(name)));
    if (!windows::isWindowsText(name))
      throw ValueError(fmt::format("Cannot pass environment variable {}: its name is not valid Unicode", shownName(name)));
    if (!windows::isWindowsText(value))
      throw ValueError(fmt::format("Cannot pass environment variable {}: its value is not valid Unicode", shownName(name)));
    names.push_back(&name);
  }
  // Names that the system sees as one variable sort next to each other,
  // the first of them in the map's order first.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string* a, const std::string* b) { return compareVariableNames(*a, *b) < 0; });
  for (std::size_t i = 1; i < names.size(); ++i)
    if (compareVariableNames(*names[i - 1], *names[i]) == 0)
      throw ValueError(fmt::format("Cannot pass environment variables {} and {}: Windows sees one variable",
                                   shownName(*names[i - 1]), shownName(*names[i])));
}

}  // namespace zuvo::common

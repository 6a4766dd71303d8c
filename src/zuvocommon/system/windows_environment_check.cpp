// The check of a caller's environment for a Windows child. It stands on
// values and errors only, so that the Windows platform's environment block
// and the program's process starts share it.
#include <fmt/format.h>

#include <map>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/text_parts.hpp"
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

void checkWindowsEnvironment(const ChildEnvironment& env) {
  std::map<std::string, std::string> seen;  // lower-cased name -> name
  for (const auto& [name, value] : env) {
    if (name.empty()) throw ValueError("Cannot pass an environment variable without a name");
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      throw ValueError(fmt::format("Cannot pass environment variable {}: it holds a NUL character", shownName(name)));
    if (name.find('=', 1) != std::string::npos)
      throw ValueError(fmt::format("Cannot pass environment variable {}: its name holds '='", shownName(name)));
    const auto [other, fresh] = seen.emplace(text_parts::lowerAscii(name), name);
    if (!fresh)
      throw ValueError(fmt::format("Cannot pass environment variables {} and {}: Windows sees one variable",
                                   shownName(other->second), shownName(name)));
  }
}

}  // namespace zuvo::common

// Windows form of the child environment (zuvocommon/system/child_environment.cpp),
// whose product source reads /proc/self/exe with readlink: its cleaning
// undoes the library search path of the packed Linux launcher, which a
// Windows program does not have, so a child gets the program's
// environment (with the process-wide settings applied) or the one given.
#include "zuvocommon/system/child_environment.hpp"

#include "zuvocommon/utils/environment.hpp"

namespace zuvo::common {

ChildEnvironment programEnvironment() {
  auto vars = ProcessEnvironment::instance().variables();
  return ChildEnvironment(vars.begin(), vars.end());
}

ChildEnvironment get_subprocess_environment(const std::optional<ChildEnvironment>& env) {
  return env ? *env : programEnvironment();
}

}  // namespace zuvo::common

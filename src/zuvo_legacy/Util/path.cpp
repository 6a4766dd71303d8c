#include "zuvo_legacy/Util/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

cd::cd(const std::string& path) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) OSError::raiseFromErrno(errno);
  previous_ = buf;
  if (chdir(path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
}

cd::~cd() {
  // Nothing sensible can be done when the old directory is gone.
  [[maybe_unused]] int rc = chdir(previous_.c_str());
}

}  // namespace zuvo::legacy

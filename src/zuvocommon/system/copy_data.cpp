#include "zuvocommon/system/copy_data.hpp"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

void copy_file_data(int in, int out, const std::string& inName, const std::string& outName) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    OSError::raiseFromErrno(errno, outName);
  }
  // Nothing was copied by the kernel when it refuses: the offsets stand
  // where the copy began or where its last piece ended.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, inName);
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) OSError::raiseFromErrno(errno, outName);
      done += w;
    }
  }
}

}  // namespace zuvo::common

#include "zuvocommon/system/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

namespace {

// Writes all of `text` to `fd`; the errno of a failed write, else 0.
int writeAll(int fd, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

void writeFileKeepingRights(const std::string& path, const std::string& text) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "." + name + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Owner kept only where allowed; the mode still follows the old file.
      }
      ::fchmod(fd, st.st_mode & 07777);
    }
    if (const int e = writeAll(fd, text); e != 0) {
      ::close(fd);
      ::unlink(tmpl.c_str());
      OSError::raiseFromErrno(e, path);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmpl.c_str(), path.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmpl.c_str());
      OSError::raiseFromErrno(e, path);
    }
    return;
  }
  if (errno != EACCES && errno != EPERM && errno != EROFS) OSError::raiseFromErrno(errno, tmpl);
  const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) OSError::raiseFromErrno(errno, path);
  if (const int e = writeAll(out, text); e != 0) {
    ::close(out);
    OSError::raiseFromErrno(e, path);
  }
  if (::close(out) != 0) OSError::raiseFromErrno(errno, path);
}

void writeFileWhole(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  int e = writeAll(fd, bytes);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(path.c_str());
    OSError::raiseFromErrno(e, path);
  }
}

}  // namespace zuvo::common

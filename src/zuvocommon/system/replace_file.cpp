#include "zuvocommon/system/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/file_lock.hpp"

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
  // Only a regular file is rewritten in place, never a FIFO or a device
  // that stands at the name (opened without blocking, checked, then emptied).
  const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (out < 0) OSError::raiseFromErrno(errno, path);
  struct stat st {};
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(out, 0) != 0) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(out);
    OSError::raiseFromErrno(e, path);
  }
  if (const int e = writeAll(out, text); e != 0) {
    ::close(out);
    OSError::raiseFromErrno(e, path);
  }
  if (::close(out) != 0) OSError::raiseFromErrno(errno, path);
}

namespace {

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path, IfCut ifCut) : path_(std::move(path)), ifCut_(ifCut) {
  const std::size_t slash = path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // A name of its own, made here (O_EXCL): whatever another account put
  // beside the file is never written through.
  std::random_device random;
  for (int attempt = 0; fd_.get() < 0; ++attempt) {
    fresh_ = fmt::format("{}.{}.{:08x}", dir, name, random());
    fd_ = UniqueFd(::open(fresh_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd_.get() < 0 && (errno != EEXIST || attempt >= 100)) OSError::raiseFromErrno(errno, path_);
  }
  struct stat old {};
  if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd_.get(), old.st_mode & 07777) != 0) {
    const int e = errno;
    fd_.reset();
    ::unlink(fresh_.c_str());
    OSError::raiseFromErrno(e, path_);
  }
}

ReplacingFile::~ReplacingFile() {
  if (committed_) return;
  const bool written = fd_.get() >= 0;
  fd_.reset();
  // A part is kept only when its writes went in: a failed sync, close or
  // rename may have lost some of them.
  if (ifCut_ == IfCut::kept && written && ::rename(fresh_.c_str(), path_.c_str()) == 0) return;
  ::unlink(fresh_.c_str());
}

void ReplacingFile::write(std::string_view bytes) {
  if (const int e = writeAll(fd_.get(), bytes); e != 0) OSError::raiseFromErrno(e, path_);
}

void ReplacingFile::commit(Sync sync) {
  int e = 0;
  if (sync == Sync::yes && ::fsync(fd_.get()) != 0) e = errno;
  if (::close(fd_.release()) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(fresh_.c_str(), path_.c_str()) != 0) e = errno;
  if (e != 0) OSError::raiseFromErrno(e, path_);  // the destructor removes the new file
  committed_ = true;
}

void writeFileWhole(const std::string& path, std::string_view bytes) {
  ReplacingFile file(path);
  file.write(bytes);
  file.commit();
}

void writeFileWholeLocked(const std::string& path, std::string_view bytes, double lockTimeout) {
  // A link, a FIFO or nothing at the name: there is no old file to lock,
  // and the rename replaces whatever stands there.
  UniqueFd old(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (old.get() >= 0 && (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode))) old.reset();
  std::optional<FileLock> lock;
  if (old.get() >= 0) lock.emplace(old.get(), true, lockTimeout, LockMethod::flock);
  writeFileWhole(path, bytes);
}

UniqueFd openForAppending(const std::string& path, const AppendTo& how) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, how.mode));
  if (fd.get() < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ELOOP) throw OSError(fmt::format("'{}' is a symbolic link, which is not followed", path));
    // A FIFO without a reader (or a device without its driver) refuses a
    // writer that does not wait.
    if (e == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw OSError(fmt::format("'{}' is not a regular file but {}", path, kindOf(st.st_mode)));
    OSError::raiseFromErrno(e, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raiseFromErrno(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError(fmt::format("'{}' is not a regular file but {}", path, kindOf(st.st_mode)));
  if (st.st_nlink > 1)
    throw OSError(fmt::format("'{}' has {} names (hard links), which are not written through", path, st.st_nlink));
  if (!how.anyOwner && st.st_uid != ::geteuid() && st.st_uid != 0)
    throw OSError(fmt::format("'{}' belongs to user {}, neither to this user nor to root", path, st.st_uid));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) OSError::raiseFromErrno(errno, path);
  if (how.truncate && ::ftruncate(fd.get(), 0) != 0) OSError::raiseFromErrno(errno, path);
  return fd;
}

UniqueFd openCheckedFile(const std::string& path, const CheckedRead& check) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fd;
    if (errno == ELOOP) throw OSError(fmt::format("'{}' is a symbolic link, which is not followed", path));
    OSError::raiseFromErrno(errno, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raiseFromErrno(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError(fmt::format("'{}' is not a regular file but {}", path, kindOf(st.st_mode)));
  if (!check.anyOwner && st.st_uid != ::geteuid() && st.st_uid != 0)
    throw OSError(fmt::format("'{}' belongs to user {}, neither to this user nor to root", path, st.st_uid));
  if (static_cast<std::uint64_t>(st.st_size) > check.maxBytes)
    throw OSError(fmt::format("'{}' holds {} bytes, more than the {} such a file may hold", path, st.st_size,
                              check.maxBytes));
  return fd;
}

std::optional<std::string> readCheckedFile(const std::string& path, const CheckedRead& check) {
  const UniqueFd fd = openCheckedFile(path, check);
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, path);
    if (n == 0) return text;
    // A file that grew since it was checked is read up to the bound only.
    if (text.size() + static_cast<std::size_t>(n) > check.maxBytes)
      throw OSError(fmt::format("'{}' holds more than the {} bytes such a file may hold", path, check.maxBytes));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace zuvo::common

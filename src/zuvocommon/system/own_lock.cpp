/*
 * Chooses a folder for the lock files of the current user and takes exclusive flock locks on files
 * in it. An OwnLockFile opens or creates its file when constructed, tryLock() takes the lock
 * without waiting, and removeAndRelease() removes the name and then gives the lock up. Since a
 * name can vanish while another process has the old file open, a lock counts only while the path
 * still names the locked file.
 */
#include "zuvocommon/system/own_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

namespace {

// The folder `dir`, made with `mode` when missing, checked to be a
// directory of this user (or root) that nobody else may write.
bool usable(const std::string& dir, mode_t mode, bool mustSucceed) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    if (!mustSucceed) return false;
    OSError::raiseFromErrno(errno, dir);
  }
  struct stat st {};
  // Runs for a new folder and an existing one alike. lstat does not follow links, so a link to a
  // suitable directory is refused too.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (!mustSucceed) return false;
    OSError::raiseFromErrno(errno, dir);
  }
  const uid_t self = ::geteuid();
  std::string wrong;
  if (S_ISLNK(st.st_mode)) wrong = "is a symbolic link";
  else if (!S_ISDIR(st.st_mode)) wrong = "is no directory";
  else if (st.st_uid != self && st.st_uid != 0) wrong = fmt::format("belongs to user {}", st.st_uid);
  else if ((st.st_mode & 022) != 0) wrong = "may be written by others";
  if (wrong.empty()) return true;
  if (!mustSucceed) return false;
  throw OSError(fmt::format("The lock folder '{}' {}: no lock of this user is kept there", dir, wrong));
}

}  // namespace

std::string ownLockDirectory() {
  const uid_t self = ::geteuid();
  if (self == 0) {
    usable("/run/zuvo", 0755, true);
    return "/run/zuvo";
  }
  std::string runtime;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') runtime = xdg;
  // An unset or relative XDG_RUNTIME_DIR leaves the first entry empty and it is skipped. Failures
  // here only move on to the next base; the folder in /tmp is the last resort and raises.
  for (const std::string& base : {runtime, fmt::format("/run/user/{}", self)}) {
    struct stat st {};
    if (base.empty() || ::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self ||
        (st.st_mode & 022) != 0)
      continue;
    if (usable(base + "/zuvo", 0700, false)) return base + "/zuvo";
  }
  const std::string own = fmt::format("/tmp/.zuvo-{}", self);
  usable(own, 0700, true);
  return own;
}

OwnLockFile::OwnLockFile(const std::string& directory, const std::string& name) : path_(directory + "/" + name) {
  open();
}

void OwnLockFile::open() {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    // These errors mean that something other than a regular file has the name, such as a socket or
    // a directory; it is removed below.
    if (fd.get() < 0 && errno != ENXIO && errno != EISDIR && errno != ENOTDIR) OSError::raiseFromErrno(errno, path_);
    struct stat st {};
    // A link count other than 1 means that the file has a second name or was already unlinked.
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_nlink == 1) {
      fd_ = std::move(fd);
      return;
    }
    // Not a file of this lock's own: it goes, and the lock is made afresh.
    if (attempt >= 10) OSError::raiseFromErrno(EEXIST, path_);
    // unlink does not remove a directory, so rmdir follows. ENOENT means the name is already gone,
    // and the loop simply tries again.
    if (::unlink(path_.c_str()) != 0 && ::rmdir(path_.c_str()) != 0 && errno != ENOENT)
      OSError::raiseFromErrno(errno, path_);
  }
}

bool OwnLockFile::tryLock() {
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      OSError::raiseFromErrno(errno, path_);
    }
    // Between open and flock the former holder may have unlinked the file. The lock then sits on a
    // nameless inode while others lock a new file, so device and inode are compared and a mismatch
    // starts over.
    struct stat held {}, named {};
    if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return true;
    fd_.reset();
    open();
  }
}

// The name goes while the lock is still held. Released first, the file could be locked by another
// process, which would then lose its name.
void OwnLockFile::removeAndRelease() {
  ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace zuvo::common

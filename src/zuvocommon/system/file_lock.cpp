/*
 * Takes a file lock by polling and releases it when the object goes out of scope. The constructor
 * tries a non-blocking request, sleeps and tries again until the time-out; the destructor undoes
 * the lock through the same mechanism that took it, which is why the method and platform are
 * stored.
 */
#include "zuvocommon/system/file_lock.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/windows_services.hpp"

namespace zuvo::common {

namespace {

// lockf() knows no shared lock; the record lock it sets is fcntl's, which
// does: take the whole file with F_SETLK directly.
bool tryRecordLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 from offset 0 reaches to the end of the file, however far it grows.
  fl.l_len = 0;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

bool tryLock(int fd, bool exclusive, LockMethod method) {
  // A shared record lock needs a descriptor open for reading, an exclusive one a descriptor open
  // for writing.
  if (method == LockMethod::lockf) return tryRecordLock(fd, exclusive ? F_WRLCK : F_RDLCK);
  return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

}  // namespace

FileLock::FileLock(int fd, bool exclusive, double timeout, LockMethod method)
    : fd_(fd), method_(method), windows_(is_windows()) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const bool locked = windows_ ? windows::services().lockFile(fd, exclusive, 0, WINDOWS_LOCK_LENGTH)
                                 : tryLock(fd, exclusive, method);
    if (locked) return;
    // Time is checked only after a refused attempt: with a time-out of 0.25, attempts fall at
    // about 0, 0.1, 0.2 and 0.3 seconds before the throw.
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= timeout) {
      throw TimeoutError(fmt::format("Failed to lock file after {:.2f} seconds", timeout));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

FileLock::~FileLock() {
  if (windows_) {
    // An exception leaving a destructor would end the program, so it is caught here.
    try {
      windows::services().unlockFile(fd_, 0, WINDOWS_LOCK_LENGTH);
    } catch (...) {
      // Closing the handle releases what an unlock could not.
    }
  } else if (method_ == LockMethod::lockf) {
    tryRecordLock(fd_, F_UNLCK);
  } else {
    ::flock(fd_, LOCK_UN);
  }
}

}  // namespace zuvo::common

// Advisory file locks held for a scope.
#pragma once

#include <cstdint>

namespace zuvo::common {

enum class LockMethod { flock, lockf };

/// The length of the range a lock on Windows takes (2,147,418,112 bytes).
inline constexpr std::uint64_t WINDOWS_LOCK_LENGTH = 0x7FFF0000;

/// Holds a lock on an open file from construction to destruction. Requests
/// never block: a refused request is repeated every 0.1 seconds until the
/// time-out (monotonic clock) has passed, then TimeoutError "Failed to lock
/// file after <seconds, two decimals> seconds" is thrown. A time-out of 0
/// makes exactly one attempt. The descriptor stays the caller's.
///
/// POSIX (flock, or the record lock for `lockf`): the whole file. Windows
/// (SYSTEM() is "windows"): the byte range WINDOWS_LOCK_LENGTH from offset
/// 0 of the file's system handle, whatever the method; a refusal is a
/// conflicting lock of another handle, other failures are raised.
class FileLock {
 public:
  FileLock(int fd, bool exclusive, double timeout, LockMethod method);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
  LockMethod method_;
  bool windows_;
};

/// lock_file(fd) with the defaults: shared, 5 seconds, flock.
/// Use: `auto lock = lock_file(fd, true);`
[[nodiscard]] inline FileLock lock_file(int fd, bool exclusive = false, double timeout = 5.0,
                                        LockMethod lock_method = LockMethod::flock) {
  return FileLock(fd, exclusive, timeout, lock_method);
}

}  // namespace zuvo::common

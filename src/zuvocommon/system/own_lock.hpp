// Lock files that no other account can take, hold or plant: they live in a
// folder only this user (or root) can write, and are held by the kernel's
// flock, so that a lock file left by a run that ended blocks nobody.
#pragma once

#include <string>

#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::common {

/// The folder of this user's lock files: root's "/run/zuvo"; another
/// user's "zuvo" in its runtime folder ($XDG_RUNTIME_DIR, else
/// "/run/user/<uid>"), or where it has none "/tmp/.zuvo-<uid>". Made when
/// missing (0755 for root, else 0700). Throws OSError naming the folder
/// when it is a link, no directory, another account's, or writable by
/// others.
std::string ownLockDirectory();

/// The lock file `name` in `directory` (ownLockDirectory() or another
/// folder only this user can write), open from construction on.
/// Whatever stands at the name that is not a regular file of this user
/// with one link (a hard link of another file) is replaced, except a
/// symbolic link, which fails (OSError ELOOP) and stays.
class OwnLockFile {
 public:
  OwnLockFile(const std::string& directory, const std::string& name);
  OwnLockFile(const OwnLockFile&) = delete;
  OwnLockFile& operator=(const OwnLockFile&) = delete;

  /// Takes the exclusive lock without waiting; false while another open
  /// file of the name holds it. A file that was removed or replaced while
  /// this one waited is opened afresh, so the lock held is always that of
  /// the name.
  bool tryLock();
  /// The open file (for what its holder records in it).
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  /// Removes the name while the lock is held, then lets the lock go.
  void removeAndRelease();

 private:
  void open();

  std::string path_;
  UniqueFd fd_;
};

}  // namespace zuvo::common

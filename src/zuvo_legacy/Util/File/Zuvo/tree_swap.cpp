#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;

namespace {

// Where a directory cannot be moved as a whole: it is a mount point
// (EBUSY), an overlay keeps it in a lower layer (EXDEV), or the file
// system knows no exchange (EINVAL, ENOSYS).
bool cannotMoveWhole(int err) { return err == EBUSY || err == EXDEV || err == EINVAL || err == ENOSYS; }

// `path` without "." parts or a final "/".
fs::path normal(const fs::path& path) {
  fs::path n = path.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) backupLogger().warning(fmt::format("Failed to remove '{}': {}", path.string(), ec.message()));
}

// What a small file holds ("" when it cannot be read).
std::string readWhole(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// What keeps an entry below a target from being moved and removed like
// any other, checked before anything changes.
struct Obstacle {
  fs::path path;
  std::string why;
};

// Whether `path` (a file or directory) is the root of a mount: a bind
// mount of a single file included.
bool isMountRoot(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Without that attribute only a directory is told by its device (an
  // overlay gives its files the device of the layer below).
  struct stat self {}, parent {};
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode) || ::stat(path.parent_path().c_str(), &parent) != 0)
    return false;
  return self.st_dev != parent.st_dev;
}

// Whether a file or directory is immutable or append-only.
bool isPinned(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  int flags = 0;
  const bool pinned = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
  ::close(fd);
  return pinned;
}

// The first entry below `dir` (not `dir` itself) that is a mount point or
// immutable, or nothing.
std::optional<Obstacle> obstacleInside(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (isMountRoot(it->path()))
      return Obstacle{it->path(), "is a mount point inside it, whose file system a restore cannot replace; unmount it first"};
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && isPinned(it->path()))
      return Obstacle{it->path(), "is immutable or append-only and can be neither moved nor removed; clear that "
                                  "(chattr -i -a) first"};
    if (S_ISDIR(st.st_mode))
      if (auto inner = obstacleInside(it->path())) return inner;
  }
  return std::nullopt;
}

// The file system type of the mount that holds `path` ("" when unknown),
// as /proc/self/mountinfo names it (e.g. "fuse.fuse-overlayfs").
std::string fileSystemOf(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return {};
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best, type;
  std::size_t bestLength = 0;
  while (std::getline(in, line)) {
    // "<id> <parent> <major:minor> <root> <mount point> <options> [tags] - <type> <source> <options>"
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fsType;
    tail >> fsType;
    const std::string mounted = real.string();
    const bool holds = point == "/" || mounted == point || mounted.starts_with(point + "/");
    if (holds && point.size() >= bestLength) {
      bestLength = point.size();
      type = fsType;
    }
  }
  return type;
}

/// The times of a directory, given back when this goes.
class KeptTimes {
 public:
  explicit KeptTimes(const fs::path& dir) : dir_(dir) {
    struct stat st {};
    known_ = ::lstat(dir.c_str(), &st) == 0;
    times_[0] = st.st_atim;
    times_[1] = st.st_mtim;
  }
  KeptTimes(const KeptTimes&) = delete;
  KeptTimes& operator=(const KeptTimes&) = delete;
  ~KeptTimes() {
    if (known_) ::utimensat(AT_FDCWD, dir_.c_str(), times_, AT_SYMLINK_NOFOLLOW);
  }

 private:
  fs::path dir_;
  timespec times_[2]{};
  bool known_ = false;
};

}  // namespace

bool isMountPoint(const fs::path& dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat self {}, parent {};
  if (::stat(dir.c_str(), &self) != 0 || ::stat(dir.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

fs::path storeBaseDir(const fs::path& configured) {
  struct stat st {};
  if (::lstat(configured.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return configured;
  std::error_code ec;
  fs::path real = fs::canonical(configured, ec);
  if (ec) OSError::raiseFromErrno(ec.value(), configured.string());
  return real;
}

std::string makeStagingIn(const fs::path& dir, const std::string& stem, std::string_view kind) {
  std::string templ = (dir / fmt::format(".{}.zuvo-{}-XXXXXX", stem, kind)).string();
  if (!::mkdtemp(templ.data())) OSError::raiseFromErrno(errno, templ);
  return templ;
}

std::string makeStagingFor(const fs::path& given, std::string_view kind) {
  const fs::path target = normal(given);
  refuseMountsInside(target);
  const bool inside = isDirectory(target) && isMountPoint(target);
  if (!inside) fs::create_directories(target.parent_path());
  const fs::path holder = inside ? target : target.parent_path();
  // A staging inside the target is no change of it: the target keeps its
  // time, which an undo or the removal of a staging a killed run left
  // then gives back as it was.
  KeptTimes kept(holder);
  return makeStagingIn(holder, target.filename().string(), kind);
}

StagingTree::StagingTree(const fs::path& given, std::string_view kind) {
  const fs::path target = normal(given);
  holder_ = isDirectory(target) && isMountPoint(target) ? target : target.parent_path();
  struct stat st {};
  known_ = ::lstat(holder_.c_str(), &st) == 0;
  times_[0] = st.st_atim;
  times_[1] = st.st_mtim;
  path_ = makeStagingFor(target, kind);
}

StagingTree::~StagingTree() {
  if (path_.empty()) return;
  removeTree(path_);
  if (known_) ::utimensat(AT_FDCWD, holder_.c_str(), times_, AT_SYMLINK_NOFOLLOW);
}

void StagingTree::swapInto(const fs::path& target, OnFailure onFailure) {
  try {
    swapTree(std::exchange(path_, {}), target, onFailure);
  } catch (...) {
    // Put back as it was, the target has its time from before the staging.
    if (known_) ::utimensat(AT_FDCWD, holder_.c_str(), times_, AT_SYMLINK_NOFOLLOW);
    throw;
  }
}

void refuseMountsInside(const fs::path& given) {
  const fs::path target = normal(given);
  // A user-space overlay shows a directory's lower copy again where the
  // directory was moved away, so that a put-back cannot be exact.
  const std::string type = fileSystemOf(isDirectory(target) ? target : target.parent_path());
  if (type == "fuse.fuse-overlayfs")
    throw ZuvoBackupFileError(fmt::format(
        "Refusing to replace '{}': it lies on a {} file system, on which a failed or interrupted replacement "
        "cannot be put back exactly; restore it on the file system below the overlay",
        target.string(), type.substr(5)));
  if (!isDirectory(target)) return;
  if (auto obstacle = obstacleInside(target))
    throw ZuvoBackupFileError(
        fmt::format("Refusing to replace '{}': '{}' {}", target.string(), obstacle->path.string(), obstacle->why));
}

void swapTree(const std::string& staging, const fs::path& given, OnFailure onFailure) {
  const fs::path target = normal(given);
  try {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      // Nothing to replace: one rename (a kill leaves the staging, which
      // the next run removes).
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0 &&
          ((errno != EINVAL && errno != ENOSYS) || ::lstat(target.c_str(), &st) == 0 ||
           ::rename(staging.c_str(), target.c_str()) != 0))
        OSError::raiseFromErrno(errno, target.string());
      return;
    }
    refuseMountsInside(target);
    const bool inside = normal(staging).parent_path() == target;
    if (!inside) {
      // One exchange: a kill leaves the old tree in the staging's place,
      // which the next run removes.
      const int injected = detail::hookBeforeChange();
      if (injected == 0 && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        detail::hookAfterChange();
        removeTree(staging);
        return;
      }
      if (injected) errno = injected;
      if (errno == EINVAL || errno == ENOSYS) {
        detail::replaceJournalled(staging, target);  // a file system without exchange
        return;
      }
      if (!cannotMoveWhole(errno)) OSError::raiseFromErrno(errno, target.string());
    }
    std::set<std::string> skip;
    if (inside) skip.insert(fs::path(staging).filename().string());
    detail::exchangeJournalled(staging, target, skip);
  } catch (...) {
    if (onFailure == OnFailure::removeStaging && isDirectory(staging)) removeTree(staging);
    throw;
  }
}

namespace {

void copyContent(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) OSError::raiseFromErrno(errno, from.string());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    OSError::raiseFromErrno(err, to.string());
  }
  std::vector<char> buffer(1 << 17);
  int err = 0;
  std::string failed;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      failed = from.string();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        failed = to.string();
      } else {
        done += w;
      }
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) {
    err = errno;
    failed = to.string();
  }
  if (err) OSError::raiseFromErrno(err, failed);
}

}  // namespace

void copyKeepingAttributes(const fs::path& from, const fs::path& to, const std::string& skip) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) OSError::raiseFromErrno(errno, from.string());
  if (S_ISDIR(st.st_mode)) {
    // The top may be an empty directory made for the copy.
    if (::mkdir(to.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_empty(to)))
      OSError::raiseFromErrno(errno, to.string());
    for (const auto& entry : fs::directory_iterator(from))
      if (entry.path().filename() != skip) copyKeepingAttributes(entry.path(), to / entry.path().filename());
  } else if (S_ISLNK(st.st_mode)) {
    fs::create_symlink(fs::read_symlink(from), to);
  } else if (S_ISREG(st.st_mode)) {
    copyContent(from, to, st.st_mode);
  } else {
    throw OSError(fmt::format("Cannot copy '{}': not a file, directory or link", from.string()));
  }
  if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) OSError::raiseFromErrno(errno, to.string());
  if (!S_ISLNK(st.st_mode) && ::chmod(to.c_str(), st.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) OSError::raiseFromErrno(errno, to.string());
}

namespace {

struct HeldLock {
  int fd = -1;
  int users = 0;
};

std::mutex& locksMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, HeldLock>& heldLocks() {
  static std::map<std::string, HeldLock> locks;
  return locks;
}

}  // namespace

StoreLock::StoreLock(const fs::path& given) {
  const fs::path target = normal(given);
  const fs::path holder = target.has_parent_path() ? target.parent_path() : fs::path("/");
  std::lock_guard guard(locksMutex());
  HeldLock& held = heldLocks()[holder.string()];
  key_ = holder.string();
  if (held.users++ > 0) return;
  held.fd = ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held.fd < 0) return;
  if (::flock(held.fd, LOCK_EX | LOCK_NB) == 0) return;
  backupLogger().warning(fmt::format("Waiting for another run that changes or reads '{}' to end (it holds the lock on '{}')",
                                    target.string(), holder.string()));
  while (::flock(held.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

StoreLock::~StoreLock() {
  std::lock_guard guard(locksMutex());
  auto it = heldLocks().find(key_);
  if (it == heldLocks().end() || --it->second.users > 0) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  heldLocks().erase(it);
}

bool isStagingName(std::string_view name, std::string_view stem, std::string_view kind) {
  const std::string head = fmt::format(".{}.zuvo-{}-", stem, kind);
  if (!name.starts_with(head)) return false;
  name.remove_prefix(head.size());
  if (name.ends_with("-old")) name.remove_suffix(4);
  if (name.size() != 6) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string readLineFile(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  return text.substr(0, text.find('\n'));
}

namespace {

fs::path pendingMarker(const fs::path& staging) { return staging.string() + ".pending"; }

// Whether the trees `a` and `b` hold the same entries (type, mode, owner,
// content or link target), leaving out in `a` the names in `skip`.
bool sameTree(const fs::path& a, const fs::path& b, const std::set<std::string>& skip = {}) {
  struct stat x {}, y {};
  if (::lstat(a.c_str(), &x) != 0 || ::lstat(b.c_str(), &y) != 0) return false;
  if ((x.st_mode & S_IFMT) != (y.st_mode & S_IFMT) || (x.st_mode & 07777) != (y.st_mode & 07777) ||
      x.st_uid != y.st_uid || x.st_gid != y.st_gid)
    return false;
  std::error_code e1, e2;
  if (S_ISLNK(x.st_mode)) return fs::read_symlink(a, e1) == fs::read_symlink(b, e2) && !e1 && !e2;
  if (S_ISREG(x.st_mode)) return x.st_size == y.st_size && readWhole(a) == readWhole(b);
  if (!S_ISDIR(x.st_mode)) return false;
  std::set<std::string> left, right;
  for (fs::directory_iterator it(a, e1), end; !e1 && it != end; it.increment(e1))
    if (!skip.count(it->path().filename().string())) left.insert(it->path().filename().string());
  for (fs::directory_iterator it(b, e2), end; !e2 && it != end; it.increment(e2))
    right.insert(it->path().filename().string());
  if (e1 || e2 || left != right) return false;
  for (const std::string& name : left)
    if (!sameTree(a / name, b / name)) return false;
  return true;
}

// The names in `target` of the stagings and journals of earlier runs.
std::set<std::string> stagingNames(const fs::path& target) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".zuvo-") != std::string::npos) names.insert(name);
  }
  return names;
}

// The line a rename adds to its marker once it is done.
constexpr const char* kRenameDone = "done";

// A rename that a killed run left marked pending is judged by what the
// rename recorded and what the store holds:
//  - the marker says the rename was done: it is never undone, whatever
//    was written since, the copies go;
//  - the store and the host-key file are as copied: the rename changed
//    nothing, the copies go;
//  - else (a rename killed half way, or one whose put-back failed)
//    putting back the copy would throw away what the rename and whatever
//    ran after it (the service) wrote: the administrator decides, the run
//    fails with nothing changed (marker and copies stay).
/// Whether two host-key files hold the same entries but those of the ids
/// `from` and `to` (comments and blank lines aside).
bool onlyRenameEntriesDiffer(const std::string& now, const std::string& copied, const std::string& from,
                             const std::string& to) {
  auto entries = [&](const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::string entry = common::pytext::strip(line);
      if (entry.empty() || entry.front() == ';' || entry.front() == '/' || entry.front() == '#') continue;
      const std::string id = common::pytext::strip(entry.substr(0, entry.find(':')));
      if (id != from && id != to) out.insert(entry);
    }
    return out;
  };
  return !from.empty() && entries(now) == entries(copied);
}

void judgePendingRenames(const fs::path& target) {
  const std::string stem = target.filename().string();
  std::error_code ec;
  std::vector<fs::path> markers;
  for (const fs::path& dir : {target.parent_path(), target}) {
    if (!isDirectory(dir)) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.ends_with(".pending")) continue;
      name.resize(name.size() - 8);
      if (isStagingName(name, stem, "rename") && !name.ends_with("-old")) markers.push_back(it->path());
    }
    ec.clear();
  }
  for (const fs::path& marker : markers) {
    const fs::path holder = marker.parent_path();
    const fs::path copy = marker.string().substr(0, marker.string().size() - 8);
    const std::string text = readWhole(marker);
    const std::string keyLine = text.substr(0, text.find('\n'));
    const fs::path keyCopy = common::pytext::strip(keyLine);
    std::string from, to;
    bool done = false;
    {
      std::istringstream lines(text);
      std::string line;
      std::getline(lines, line);  // the host-key copy
      while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "rename") words >> from >> to;
        else if (word == kRenameDone && lines.good()) done = true;  // a whole line, not one cut short
      }
    }
    // The host-key file the copy was taken of: ".<name>.zuvo-rename-XXXXXX".
    fs::path keyFile;
    const std::string keyName = keyCopy.filename().string();
    if (const auto at = keyName.find(".zuvo-rename-"); !keyCopy.empty() && at != std::string::npos && at > 1)
      keyFile = keyCopy.parent_path() / keyName.substr(1, at - 1);
    auto dropCopies = [&] {
      if (!keyFile.empty() && isStagingName(keyName, keyFile.filename().string(), "rename")) ::unlink(keyCopy.c_str());
      KeptTimes kept(holder);
      removeTree(copy);
      if (::unlink(marker.c_str()) != 0 && errno != ENOENT) OSError::raiseFromErrno(errno, marker.string());
    };
    if (!isDirectory(copy)) {
      dropCopies();
      continue;
    }
    if (done) {
      backupLogger().notice(fmt::format("The rename of the config server from '{}' to '{}' that an earlier run left "
                                        "had finished: '{}' is kept, its copy '{}' removed",
                                        from, to, target.string(), copy.string()));
      dropCopies();
      continue;
    }
    const std::set<std::string> skip = stagingNames(target);
    const bool keysAsCopied = keyFile.empty() || !fs::exists(fs::symlink_status(keyCopy, ec)) ||
                              readWhole(keyFile) == readWhole(keyCopy);
    const bool treeAsCopied = sameTree(target, copy, skip);
    if (treeAsCopied && keysAsCopied) {
      backupLogger().notice(fmt::format("Removing the copy '{}' of a rename that an earlier run left: it changed nothing",
                                        copy.string()));
      dropCopies();
      continue;
    }
    // The host-key file holds only what the rename itself wrote there (the
    // entries of the two ids it moves): nothing was written since, and the
    // copy goes back.
    if (treeAsCopied && !keyFile.empty() && onlyRenameEntriesDiffer(readWhole(keyFile), readWhole(keyCopy), from, to)) {
      backupLogger().notice(fmt::format("Putting back '{}' from its copy '{}': the rename of the config server from "
                                        "'{}' to '{}' that an earlier run left had written only there",
                                        keyFile.string(), keyCopy.string(), from, to));
      if (::rename(keyCopy.c_str(), keyFile.c_str()) != 0) OSError::raiseFromErrno(errno, keyFile.string());
      dropCopies();
      continue;
    }
    throw ZuvoBackupFileError(fmt::format(
        "'{}' holds a rename of the config server{} that an earlier run left unfinished; putting back its copy '{}' "
        "would throw away what was written there since. Nothing was changed. Compare the two and either put back "
        "the copy{} or keep the store as it is; then remove '{}' and the copy",
        target.string(), from.empty() ? "" : fmt::format(" from '{}' to '{}'", from, to), copy.string(),
        keyFile.empty() ? "" : fmt::format(" (and '{}' from '{}')", keyFile.string(), keyCopy.string()),
        marker.string()));
  }
}

}  // namespace

void writeLineFile(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) OSError::raiseFromErrno(errno, file.string());
  const std::string text = line + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    OSError::raiseFromErrno(err, file.string());
  }
}

void markRenamePending(const fs::path& /*target*/, const std::string& staging, const std::string& keyCopy,
                       const std::string& fromId, const std::string& toId) {
  writeLineFile(pendingMarker(normal(staging)), keyCopy + "\nrename " + fromId + " " + toId);
}

void markRenameDone(const std::string& staging) {
  const fs::path marker = pendingMarker(normal(staging));
  const int fd = ::open(marker.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, marker.string());
  const std::string line = std::string(kRenameDone) + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) OSError::raiseFromErrno(err, marker.string());
}

fs::path renameMarkerOf(const std::string& staging) { return pendingMarker(normal(staging)); }

void clearRenamePending(const fs::path& /*target*/, const std::string& staging) {
  const fs::path marker = pendingMarker(normal(staging));
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    backupLogger().warning(fmt::format("Failed to remove '{}': {}", marker.string(), std::generic_category().message(errno)));
}

void removeStale(const fs::path& given, std::string_view kind) {
  const fs::path target = normal(given);
  const std::string stem = target.filename().string();
  // First what journals say: a step a killed run left is finished or
  // undone; the stagings of a journal that could not be are kept. Then a
  // rename killed half way is undone from its copy.
  bool complete = true;
  for (std::string_view any : {"restore", "rename"}) complete = detail::recoverJournals(target, any) && complete;
  if (!complete)
    throw ZuvoBackupFileError(fmt::format(
        "'{}' is not yet put back or completed from the journal an earlier run left (see the errors above); nothing "
        "else is changed until the next run succeeds in that",
        target.string()));
  judgePendingRenames(target);
  for (const fs::path& dir : {target.parent_path(), target}) {
    if (!isDirectory(dir)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // A rename's copy without its marker (a run killed while copying)
      // is of no use either: every run that changes or reads the store
      // holds its lock, so no running rename owns it.
      if (!isStagingName(name, stem, kind) && !isStagingName(name, stem, "rename")) continue;
      if (name.ends_with("-old")) name.resize(name.size() - 4);
      if (fs::exists(fs::symlink_status(detail::journalOf(dir / name), ec)) ||
          fs::exists(fs::symlink_status(pendingMarker(dir / name), ec)))
        continue;
      backupLogger().notice(fmt::format("Removing '{}' left by an earlier run", it->path().string()));
      KeptTimes kept(dir);  // what a killed run left there was no change of it
      removeTree(it->path());
    }
  }
}

}  // namespace zuvo::legacy

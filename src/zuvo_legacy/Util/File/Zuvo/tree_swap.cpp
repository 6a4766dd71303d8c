#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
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

// The first mount point below `dir` (not `dir` itself), or nothing.
std::optional<fs::path> mountInside(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isDirectory(it->path())) continue;
    if (isMountPoint(it->path())) return it->path();
    if (auto inner = mountInside(it->path())) return inner;
  }
  return std::nullopt;
}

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
  return makeStagingIn(inside ? target : target.parent_path(), target.filename().string(), kind);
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

void StagingTree::swapInto(const fs::path& target) {
  try {
    swapTree(std::exchange(path_, {}), target);
  } catch (...) {
    // Put back as it was, the target has its time from before the staging.
    if (known_) ::utimensat(AT_FDCWD, holder_.c_str(), times_, AT_SYMLINK_NOFOLLOW);
    throw;
  }
}

void refuseMountsInside(const fs::path& given) {
  const fs::path target = normal(given);
  if (!isDirectory(target)) return;
  if (auto mount = mountInside(target))
    throw ZuvoBackupFileError(fmt::format(
        "Refusing to replace '{}': '{}' is a mount point inside it, whose file system a restore cannot replace; "
        "unmount it first",
        target.string(), mount->string()));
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

fs::path pendingMarker(const fs::path& target, const std::string& staging) {
  return target.parent_path() / (fs::path(staging).filename().string() + ".pending");
}

// Puts back the copies of renames that a killed run left marked pending.
void putBackPendingRenames(const fs::path& target) {
  const std::string stem = target.filename().string();
  std::error_code ec;
  std::vector<fs::path> markers;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".pending")) continue;
    name.resize(name.size() - 8);
    if (isStagingName(name, stem, "rename") && !name.ends_with("-old")) markers.push_back(it->path());
  }
  for (const fs::path& marker : markers) {
    const std::string name = marker.filename().string().substr(0, marker.filename().string().size() - 8);
    const fs::path holder = isDirectory(target) && isMountPoint(target) ? target : target.parent_path();
    const fs::path copy = holder / name;
    try {
      if (isDirectory(copy)) {
        backupLogger().notice(fmt::format("Putting back '{}' from the copy '{}' that a rename killed half way left",
                                          target.string(), copy.string()));
        swapTree(copy.string(), target, OnFailure::keepStaging);
        const fs::path keyCopy = common::pytext::strip(readLineFile(marker));
        const std::string keyName = keyCopy.filename().string();
        const std::string prefix = ".", suffix = ".zuvo-rename-";
        const auto at = keyName.find(suffix);
        if (!keyCopy.empty() && at != std::string::npos && at > 1) {
          const fs::path keyFile = keyCopy.parent_path() / keyName.substr(1, at - 1);
          if (isStagingName(keyName, keyFile.filename().string(), "rename") && fs::is_regular_file(keyCopy, ec) &&
              ::rename(keyCopy.c_str(), keyFile.c_str()) != 0)
            OSError::raiseFromErrno(errno, keyFile.string());
        }
      }
      if (::unlink(marker.c_str()) != 0) OSError::raiseFromErrno(errno, marker.string());
    } catch (const std::exception& e) {
      backupLogger().error(fmt::format("Failed to put back '{}' from the copy '{}': {}", target.string(), copy.string(),
                                       e.what()));
    }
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

void markRenamePending(const fs::path& given, const std::string& staging, const std::string& keyCopy) {
  writeLineFile(pendingMarker(normal(given), staging), keyCopy);
}

void clearRenamePending(const fs::path& given, const std::string& staging) {
  const fs::path marker = pendingMarker(normal(given), staging);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    backupLogger().warning(fmt::format("Failed to remove '{}': {}", marker.string(), std::generic_category().message(errno)));
}

void removeStale(const fs::path& given, std::string_view kind) {
  const fs::path target = normal(given);
  const std::string stem = target.filename().string();
  // First what journals say: a step a killed run left is finished or
  // undone; the stagings of a journal that could not be are kept. Then a
  // rename killed half way is undone from its copy.
  for (std::string_view any : {"restore", "rename"}) detail::recoverJournals(target, any);
  putBackPendingRenames(target);
  for (const fs::path& dir : {target.parent_path(), target}) {
    if (!isDirectory(dir)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!isStagingName(name, stem, kind)) continue;
      if (name.ends_with("-old")) name.resize(name.size() - 4);
      if (fs::exists(fs::symlink_status(detail::journalOf(target, dir / name), ec)) ||
          fs::exists(fs::symlink_status(pendingMarker(target, name), ec)))
        continue;
      backupLogger().notice(fmt::format("Removing '{}' left by an earlier run", it->path().string()));
      removeTree(it->path());
    }
  }
}

}  // namespace zuvo::legacy

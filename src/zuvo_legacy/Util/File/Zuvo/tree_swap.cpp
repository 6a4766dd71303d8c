#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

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

// Owner, mode and times of `from` given to the directory `to`.
void copyDirectoryAttributes(const struct stat& from, const fs::path& to) {
  int fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, to.string());
  const timespec times[2] = {from.st_atim, from.st_mtim};
  bool ok = ::fchown(fd, from.st_uid, from.st_gid) == 0 && ::fchmod(fd, from.st_mode & 07777) == 0 &&
            ::futimens(fd, times) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok)
    backupLogger().warning(fmt::format("Failed to restore file permissions on {}: {}", to.string(),
                                       std::generic_category().message(err)));
}

// Exchanges the entries of `target` with those of `staging` one by one; a
// directory that cannot be moved has its own entries exchanged. The old
// entries end up below `staging` (or, where they cannot be moved, are
// removed in place). `skip`: a name in `target` to leave alone (the staged
// tree itself when it lies inside).
void exchangeEntries(const fs::path& staging, const fs::path& target, const std::string& skip) {
  std::set<std::string> staged;
  for (const auto& entry : fs::directory_iterator(staging)) staged.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(target)) {
    const std::string name = entry.path().filename().string();
    if (name == skip || staged.count(name)) continue;
    const fs::path to = staging / name;
    if (::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) continue;
    const int err = errno;
    if (!cannotMoveWhole(err)) OSError::raiseFromErrno(err, entry.path().string());
    if (err == EBUSY) {
      // A mount below the target: neither moved nor emptied.
      backupLogger().warning(fmt::format("Keeping '{}': it is a mount point", entry.path().string()));
      continue;
    }
    if (err == EXDEV || !isDirectory(entry.path())) {
      std::error_code ec;
      fs::remove_all(entry.path(), ec);
      if (ec) OSError::raiseFromErrno(ec.value(), entry.path().string());
    } else if (::rename(entry.path().c_str(), to.c_str()) != 0) {
      OSError::raiseFromErrno(errno, entry.path().string());
    }
  }
  for (const std::string& name : staged) {
    const fs::path from = staging / name, to = target / name;
    struct stat t {};
    const bool exists = ::lstat(to.c_str(), &t) == 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), exists ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0)
      continue;
    const int err = errno;
    if (!cannotMoveWhole(err)) OSError::raiseFromErrno(err, to.string());
    struct stat f {};
    if (exists && S_ISDIR(t.st_mode) && ::lstat(from.c_str(), &f) == 0 && S_ISDIR(f.st_mode) && err != EINVAL &&
        err != ENOSYS) {
      exchangeEntries(from, to, {});
      copyDirectoryAttributes(f, to);
      continue;
    }
    // No exchange here: the old entry goes aside first.
    if (exists) {
      const fs::path aside = staging / (name + ".zuvo-old");
      if (::rename(to.c_str(), aside.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
    }
    if (::rename(from.c_str(), to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
  }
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
  const bool inside = isDirectory(target) && isMountPoint(target);
  if (!inside) fs::create_directories(target.parent_path());
  return makeStagingIn(inside ? target : target.parent_path(), target.filename().string(), kind);
}

void swapTree(const std::string& staging, const fs::path& given) {
  const fs::path target = normal(given);
  struct stat root {};
  if (::lstat(staging.c_str(), &root) != 0) OSError::raiseFromErrno(errno, staging);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0 &&
        ::rename(staging.c_str(), target.c_str()) != 0)
      OSError::raiseFromErrno(errno, target.string());
    return;
  }
  const bool inside = normal(staging).parent_path() == target;
  if (!inside && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    removeTree(staging);
    return;
  }
  if (!inside && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without exchange: two renames.
    const std::string old = staging + "-old";
    if (::rename(target.c_str(), old.c_str()) != 0) OSError::raiseFromErrno(errno, target.string());
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::rename(old.c_str(), target.c_str());
      OSError::raiseFromErrno(err, target.string());
    }
    removeTree(old);
    return;
  }
  if (!inside && !cannotMoveWhole(errno)) OSError::raiseFromErrno(errno, target.string());
  exchangeEntries(staging, target, inside ? fs::path(staging).filename().string() : std::string());
  removeTree(staging);
  // Last, so that removing the staged tree inside does not change the time.
  copyDirectoryAttributes(root, target);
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

void removeStale(const fs::path& given, std::string_view kind) {
  const fs::path target = normal(given);
  const std::string stem = target.filename().string();
  for (const fs::path& dir : {target.parent_path(), target}) {
    if (!isDirectory(dir)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!isStagingName(it->path().filename().string(), stem, kind)) continue;
      backupLogger().notice(fmt::format("Removing '{}' left by an earlier run", it->path().string()));
      removeTree(it->path());
    }
  }
}

}  // namespace zuvo::legacy

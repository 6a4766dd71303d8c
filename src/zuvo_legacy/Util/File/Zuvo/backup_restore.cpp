// The restore steps of the backup archive. Each step reads the archive
// once, checks every member it takes with the archive-member validator and
// builds the new state beside the target on the same file system:
//
//   configuration  a fresh tree in "<parent>/.zuvo.zuvo-restore-XXXXXX",
//                  put in the place of "/etc/zuvo" (tree_swap.hpp: one
//                  exchange, or entry by entry where "/etc/zuvo" is a
//                  mount point and the staging lives inside it);
//   file store     a fresh tree of the archive's members alone (what the
//                  store holds now and the archive does not is gone after
//                  the step), put in the place of the base directory the
//                  same way;
//   DHCP and host-key files
//                  a private temporary file in the target's directory,
//                  renamed over the target.
//
// A failing step removes its staging and leaves the target as it was;
// a killed one leaves only staging names, which the next run removes. A
// restored file store whose host-key file is not yet in place names the
// staged file in a marker inside the tree, and the next run finishes it.
#include <algorithm>
#include <map>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_stream.hpp"
#include "zuvocommon/system/account_ids.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
namespace pkg = common::package;

namespace {

/// The ids this host gives to the member's owner and group names (the
/// recorded ids where a name is empty). Throws ZuvoBackupFileError naming
/// an unknown name.
std::pair<uid_t, gid_t> ownerOf(const pkg::TarEntry& e) {
  uid_t uid = static_cast<uid_t>(e.uid);
  gid_t gid = static_cast<gid_t>(e.gid);
  if (!e.uname.empty()) {
    auto id = common::userIdOf(e.uname);
    if (!id) throw ZuvoBackupFileError(fmt::format("Unknown user '{}' of {}", e.uname, e.name));
    uid = *id;
  }
  if (!e.gname.empty()) {
    auto id = common::groupIdOf(e.gname);
    if (!id) throw ZuvoBackupFileError(fmt::format("Unknown group '{}' of {}", e.gname, e.name));
    gid = *id;
  }
  return {uid, gid};
}

void warnPermissions(const std::string& path, const std::string& reason) {
  backupLogger().warning(fmt::format("Failed to restore file permissions on {}: {}", path, reason));
}

/// ownerOf, or (-1, -1) after the permissions warning: a file keeps the
/// owner it was made with when a name is unknown here.
std::pair<uid_t, gid_t> ownerOrWarning(const pkg::TarEntry& e, const std::string& path) {
  try {
    return ownerOf(e);
  } catch (const ZuvoBackupFileError& error) {
    warnPermissions(path, error.what());
    return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  }
}

std::string errnoText(int err) { return std::generic_category().message(err); }

// Owner, then mode (chown clears setuid and setgid), then times, on `fd`.
void applyToFd(int fd, const std::string& path, uid_t uid, gid_t gid, std::uint32_t mode, timespec mtime) {
  timespec times[2] = {mtime, mtime};
  if (::futimens(fd, times) != 0) warnPermissions(path, errnoText(errno));
  if (::fchown(fd, uid, gid) != 0) warnPermissions(path, errnoText(errno));
  if (::fchmod(fd, mode & 07777) != 0) warnPermissions(path, errnoText(errno));
}

timespec mtimeOf(const pkg::TarEntry& e) { return timespec{static_cast<time_t>(e.mtime), e.mtime_nsec}; }

/// A new private file in `dir`.
std::pair<int, std::string> tempFileIn(const fs::path& dir, const std::string& stem) {
  std::string templ = (dir / ("." + stem + ".zuvo-restore-XXXXXX")).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, templ);
  return {fd, templ};
}

void removeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path);
  } else if (::unlink(path.c_str()) != 0) {
    OSError::raiseFromErrno(errno, path);
  }
}

}  // namespace

/// Extracts checked members into private places and puts them into their
/// targets. Friend of the archive for its checksums and its reader.
class BackupRestore {
 public:
  explicit BackupRestore(ZuvoBackupArchive& archive) : archive_(archive) {}

  static std::unique_ptr<pkg::TarStreamReader> openPass(ZuvoBackupArchive& archive) { return archive.openPass(); }

  /// Streams the current member into a new private file in `dir`, checks
  /// its digest and gives it the member's owner, mode and times. Returns
  /// the file's path; removes it and throws on a bad digest.
  std::string extractFile(pkg::TarStreamReader& reader, const pkg::TarEntry& e, const fs::path& dir,
                          const std::string& stem) {
    auto [fd, path] = tempFileIn(dir, stem);
    try {
      std::string digest = hashMember(reader, nullptr, fd, path);
      if (digest != archive_.checksumOf(e.name))
        throw ZuvoBackupFileError(fmt::format("Error restoring file {}: checksum missmatch.", e.name));
      auto [uid, gid] = ownerOrWarning(e, path);
      applyToFd(fd, path, uid, gid, e.mode, mtimeOf(e));
      if (::fsync(fd) != 0) OSError::raiseFromErrno(errno, path);
    } catch (...) {
      ::close(fd);
      ::unlink(path.c_str());
      throw;
    }
    ::close(fd);
    return path;
  }

  ZuvoBackupArchive& archive_;
};

namespace {

/// A directory tree built under `root` from the members below one prefix.
class StagedTree {
 public:
  /// `keepRootMode`: the member of `root` itself gives it no owner or mode.
  StagedTree(BackupRestore& restore, fs::path root, bool keepRootMode)
      : restore_(restore), root_(std::move(root)), keepRootMode_(keepRootMode) {}

  /// Takes one member whose path below the prefix is `rel` (validated).
  void take(pkg::TarStreamReader& reader, const pkg::TarEntry& e, const std::string& rel) {
    const std::string path = rel.empty() ? root_.string() : (root_ / rel).string();
    if (!rel.empty()) ensureParents(rel);
    switch (e.type) {
      case pkg::MemberType::directory: {
        struct stat st {};
        bool exists = ::lstat(path.c_str(), &st) == 0;
        if (exists && !S_ISDIR(st.st_mode)) {
          removeEntry(path);
          exists = false;
        }
        if (!exists && ::mkdir(path.c_str(), 0700) != 0) OSError::raiseFromErrno(errno, path);
        if (rel.empty() && keepRootMode_) return;
        auto [uid, gid] = ownerOf(e);  // an unknown name fails the step
        remember(path, uid, gid, e.mode, mtimeOf(e));
        return;
      }
      case pkg::MemberType::file: {
        const fs::path target(path);
        std::string temp = restore_.extractFile(reader, e, target.parent_path(), target.filename().string());
        try {
          struct stat st {};
          if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fs::remove_all(path);
          if (::rename(temp.c_str(), path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
        } catch (...) {
          ::unlink(temp.c_str());
          throw;
        }
        return;
      }
      case pkg::MemberType::symlink: {
        removeEntry(path);
        if (::symlink(e.link_target.c_str(), path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
        auto [uid, gid] = ownerOrWarning(e, path);
        if (::lchown(path.c_str(), uid, gid) != 0) warnPermissions(path, errnoText(errno));
        timespec times[2] = {mtimeOf(e), mtimeOf(e)};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) warnPermissions(path, errnoText(errno));
        return;
      }
      case pkg::MemberType::hardlink: {
        removeEntry(path);
        const std::string target = (root_ / linkRel_).string();
        if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, path.c_str(), 0) != 0) OSError::raiseFromErrno(errno, path);
        return;
      }
      default: throw ZuvoBackupFileError(fmt::format("Cannot restore member {}: unsupported type", e.name));
    }
  }

  void setHardlinkTarget(std::string rel) { linkRel_ = std::move(rel); }

  void remember(const std::string& path, uid_t uid, gid_t gid, std::uint32_t mode, timespec mtime) {
    dirs_[path] = Dir{uid, gid, mode, mtime};
  }

  /// Gives every directory its owner, mode and times, deepest first (so
  /// that filling a directory does not change its time afterwards).
  void finish() {
    std::vector<std::string> paths;
    for (const auto& [path, dir] : dirs_) paths.push_back(path);
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& path : paths) {
      const Dir& d = dirs_[path];
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) OSError::raiseFromErrno(errno, path);
      applyToFd(fd, path, d.uid, d.gid, d.mode, d.mtime);
      ::close(fd);
    }
  }

 private:
  struct Dir {
    uid_t uid;
    gid_t gid;
    std::uint32_t mode;
    timespec mtime;
  };

  // Missing parents are made; one that is not a real directory (a link
  // from the base) is refused, so nothing is written through it.
  void ensureParents(const std::string& rel) {
    std::size_t slash = 0;
    while ((slash = rel.find('/', slash)) != std::string::npos) {
      const std::string path = (root_ / rel.substr(0, slash)).string();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (::mkdir(path.c_str(), 0777) != 0) OSError::raiseFromErrno(errno, path);
      } else if (!S_ISDIR(st.st_mode)) {
        throw ZuvoBackupFileError(
            fmt::format("Refusing to restore '{}': '{}' is not a directory", rel, rel.substr(0, slash)));
      }
      ++slash;
    }
  }

  BackupRestore& restore_;
  fs::path root_;
  bool keepRootMode_;
  std::string linkRel_;
  std::map<std::string, Dir> dirs_;
};

mode_t currentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

/// Removes a staging directory when the step fails.
struct StagingGuard {
  std::string path;
  ~StagingGuard() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// Walks the archive once: every member below `prefix` is validated and
/// handed to `take` with its path below the prefix.
template <typename Take, typename Other>
void forMembers(ZuvoBackupArchive& archive, const std::string& prefix, Take take, Other other) {
  pkg::ArchiveMemberValidator validator(pkg::MemberRules::backup_restore, prefix);
  try {
    auto pass = BackupRestore::openPass(archive);
    pkg::TarStreamReader& reader = *pass;
    pkg::TarEntry e;
    while (reader.next(e)) {
      // A name that reaches the prefix only once a leading "/" or "./" is
      // dropped goes to the validator too, which refuses it.
      std::string_view bare(e.name);
      while (bare.starts_with("/") || bare.starts_with("./")) bare.remove_prefix(bare.front() == '/' ? 1 : 2);
      if (pkg::ArchiveMemberValidator::below(bare, prefix)) {
        pkg::ArchiveMember m{e.name, e.type, e.link_target};
        std::string rel;
        try {
          rel = validator.check(m);
        } catch (const ValueError& error) {
          throw ZuvoBackupFileError(error.what());
        }
        take(reader, e, rel, validator);
      } else {
        other(reader, e);
      }
    }
  } catch (const RuntimeError& error) {
    throw ZuvoBackupFileError(fmt::format("Cannot read backup archive '{}': {}", archive.name().string(), error.what()));
  }
}

// In a restored base directory while its host-key file is not yet in
// place: the name of the staged host-key file beside that file.
constexpr const char* kKeyMarker = ".zuvo-restore-hostkeys";

void writeKeyMarker(const fs::path& tree, const std::string& keyStaging) { writeLineFile(tree / kKeyMarker, keyStaging); }

/// Removes the marker, keeping the base directory's time (noted meanwhile,
/// for the next run after a kill: beside it, or where its parent cannot
/// be written on it or in a directory of the tool's own).
void removeKeyMarker(const fs::path& base) {
  const fs::path marker = base / kKeyMarker;
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 && errno == ENOENT) return;
  const bool known = ::lstat(base.c_str(), &st) == 0;
  const detail::NotedTimes noted =
      known ? detail::noteTimes(base, st.st_atim, st.st_mtim, true) : detail::NotedTimes{};
  if (::unlink(marker.c_str()) != 0) {
    const int err = errno;
    detail::dropNotedTimes(base, noted);
    if (err == ENOENT) return;
    OSError::raiseFromErrno(err, marker.string());
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (known && ::utimensat(AT_FDCWD, base.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    warnPermissions(base.string(), errnoText(errno));
  detail::dropNotedTimes(base, noted);
}

}  // namespace

namespace {

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void finishInterruptedRestore(const fs::path& base, const std::optional<fs::path>& keyFile) {
  // The tree first (a journalled exchange is finished or undone), then
  // the host-key file that goes with the tree the base now holds.
  removeStale(base, "restore");
  const fs::path marker = base / kKeyMarker;
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string name = common::pytext::strip(readLineFile(marker));
    if (keyFile && isStagingName(name, keyFile->filename().string(), "restore")) {
      const fs::path staged = keyFile->parent_path() / name;
      if (::lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        backupLogger().notice(fmt::format("Completing the restore of '{}' that an earlier run left: host keys '{}'",
                                          base.string(), keyFile->string()));
        if (::rename(staged.c_str(), keyFile->c_str()) != 0) OSError::raiseFromErrno(errno, keyFile->string());
      }
    }
    removeKeyMarker(base);
  }
  detail::giveBackNotedTimes(base);
  if (keyFile) removeStale(*keyFile, "restore");
}

void ZuvoBackupArchive::restoreConfiguration() {
  if (!hasConfiguration()) return;
  BackupRestore restore(*this);
  const fs::path target = common::systemPath("/etc/zuvo");
  StoreLock lock(target);
  removeStale(target, "restore");
  StagingTree staging(target, "restore");
  // The new "/etc/zuvo" gets the mode of a fresh directory.
  if (::chmod(staging.path().c_str(), 0777 & ~currentUmask()) != 0) OSError::raiseFromErrno(errno, staging.path());
  StagedTree tree(restore, staging.path(), true);
  forMembers(
      *this, "CONTENT/CONF",
      [&](pkg::TarStreamReader& reader, const pkg::TarEntry& e, const std::string& rel,
          pkg::ArchiveMemberValidator& validator) {
        if (e.type == pkg::MemberType::hardlink) tree.setHardlinkTarget(validator.hardlink_target({e.name, e.type, e.link_target}));
        tree.take(reader, e, rel);
      },
      [](pkg::TarStreamReader&, const pkg::TarEntry&) {});
  tree.finish();
  staging.swapInto(target);
  restored_.push_back("the configuration");
}

void ZuvoBackupArchive::restoreFileBackend(Auto selection) {
  if (!hasFileBackend()) throw ZuvoBackupBackendNotFound("No File Backend found in backup archive");
  BackupRestore restore(*this);
  for (const BackupBackend* backend : selected("file", selection, false)) {
    const std::string prefix = "CONTENT/BACKENDS/FILE/" + backend->name;
    const std::string keyPrefix = "CONTENT/BACKENDS/FILE_HOSTKEYS/" + backend->name;
    const bool hasTree = hasFileBackend(backend->name), hasKey = hasPrefix("CONTENT/BACKENDS/FILE_HOSTKEYS", backend->name);
    if (!hasTree && !hasKey) continue;
    const fs::path base = storeBaseDir(common::systemPath(*backendSetting(*backend, "baseDir", true)));
    std::optional<fs::path> keyFile;
    if (hasKey) keyFile = common::systemPath(*backendSetting(*backend, "hostKeyFile", true));

    std::optional<fs::path> configuredKey;
    if (auto key = backendSetting(*backend, "hostKeyFile", false)) configuredKey = common::systemPath(*key);
    StoreLock lock(base);
    finishInterruptedRestore(base, configuredKey);

    struct stat st {};
    const bool baseExists = ::lstat(base.c_str(), &st) == 0;
    if (baseExists && !S_ISDIR(st.st_mode))
      throw ZuvoBackupFileError(fmt::format("Base directory '{}' is not a directory", base.string()));
    // Where the base is a mount point the staging lives inside it.
    StagingTree staging(base, "restore");
    StagingGuard keyGuard;
    StagedTree tree(restore, staging.path(), false);
    if (baseExists) {
      // The archive's own member for the base directory replaces these.
      tree.remember(staging.path(), st.st_uid, st.st_gid, st.st_mode, st.st_mtim);
    } else if (::chmod(staging.path().c_str(), 0777 & ~currentUmask()) != 0) {
      OSError::raiseFromErrno(errno, staging.path());  // a new base: a fresh directory's mode
    }
    pkg::ArchiveMemberValidator keyValidator(pkg::MemberRules::backup_restore, keyPrefix);
    forMembers(
        *this, prefix,
        [&](pkg::TarStreamReader& reader, const pkg::TarEntry& e, const std::string& rel,
            pkg::ArchiveMemberValidator& validator) {
          if (e.type == pkg::MemberType::hardlink) tree.setHardlinkTarget(validator.hardlink_target({e.name, e.type, e.link_target}));
          tree.take(reader, e, rel);
        },
        [&](pkg::TarStreamReader& reader, const pkg::TarEntry& e) {
          if (!keyFile || !pkg::ArchiveMemberValidator::below(e.name, keyPrefix)) return;
          if (e.name == keyPrefix) return;  // the directory that holds it
          if (e.type != pkg::MemberType::file) throw RuntimeError("No directory expected.");
          try {
            keyValidator.check({e.name, e.type, e.link_target});
          } catch (const ValueError& error) {
            throw ZuvoBackupFileError(error.what());
          }
          if (!keyGuard.path.empty()) ::unlink(keyGuard.path.c_str());
          keyGuard.path.clear();
          keyGuard.path = restore.extractFile(reader, e, keyFile->parent_path(), keyFile->filename().string());
        });
    if (hasTree) {
      // The new tree names the host-key file that goes with it, so that a
      // run killed between the two renames is completed by the next one.
      if (!keyGuard.path.empty()) writeKeyMarker(staging.path(), fs::path(keyGuard.path).filename().string());
      tree.finish();
      const std::string stagingPath = staging.path();
      try {
        staging.swapInto(base);
      } catch (...) {
        // Where the new tree is in place, or a journal may still put it
        // there, its host keys stay for the next run to complete.
        if (!keyGuard.path.empty() && (isRegularFile(base / kKeyMarker) || isRegularFile(detail::journalOf(stagingPath))))
          keyGuard.path.clear();
        throw;
      }
      if (!keyGuard.path.empty()) {
        // From here the tree names them: whatever happens, the next run
        // puts them in place.
        const std::string staged = std::exchange(keyGuard.path, {});
        if (::rename(staged.c_str(), keyFile->c_str()) != 0) {
          const int err = errno;
          throw OSError(fmt::format("[Errno {}] {}: '{}'; the next run puts the restored host keys '{}' in place", err,
                                    errnoText(err), keyFile->string(), staged));
        }
      }
      removeKeyMarker(base);
    } else if (!keyGuard.path.empty()) {
      if (::rename(keyGuard.path.c_str(), keyFile->c_str()) != 0) OSError::raiseFromErrno(errno, keyFile->string());
      keyGuard.path.clear();
    }
    restored_.push_back("file backend " + backend->name);
  }
}

void ZuvoBackupArchive::restoreDHCPBackend(Auto selection) {
  if (!hasDHCPBackend()) throw ZuvoBackupBackendNotFound("No DHCPD Backend found in backup archive");
  BackupRestore restore(*this);
  for (const BackupBackend* backend : selected("dhcpd", selection, false)) {
    const std::string prefix = "CONTENT/BACKENDS/DHCP/" + backend->name;
    if (!hasDHCPBackend(backend->name)) {
      backupLogger().warning(fmt::format(
          "Backup archive holds no DHCP configuration of backend {}: its configuration file is kept.", backend->name));
      continue;
    }
    const fs::path target = common::systemPath(*backendSetting(*backend, "dhcpdConfigFile", true));
    // Another run's staged file is never taken for one a killed run left.
    StoreLock lock(target);
    removeStale(target, "restore");
    StagingGuard staged;
    forMembers(
        *this, prefix,
        [&](pkg::TarStreamReader& reader, const pkg::TarEntry& e, const std::string& rel, pkg::ArchiveMemberValidator&) {
          if (rel.empty() && e.type == pkg::MemberType::directory) return;
          if (e.type != pkg::MemberType::file || rel.find('/') != std::string::npos)
            throw ZuvoBackupFileError(fmt::format("Refusing archive member '{}': not a DHCP configuration file", e.name));
          if (!staged.path.empty()) ::unlink(staged.path.c_str());
          staged.path.clear();
          staged.path = restore.extractFile(reader, e, target.parent_path(), target.filename().string());
        },
        [](pkg::TarStreamReader&, const pkg::TarEntry&) {});
    if (staged.path.empty()) continue;
    if (::rename(staged.path.c_str(), target.c_str()) != 0) OSError::raiseFromErrno(errno, target.string());
    staged.path.clear();
    restored_.push_back("dhcp backend " + backend->name);
  }
}

}  // namespace zuvo::legacy

#include "zuvocommon/system/landlock.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace zuvo::common {

namespace {

std::atomic<bool> offForTests{false};

// Every right that changes the file system, as far as the ABI knows it.
__u64 writeRights(int abi) {
  __u64 rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                 LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                 LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                 LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// Writes `text` to `file` (a file of /proc/self); 0 or the errno.
int writeProcFile(const char* file, const char* text) noexcept {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::size_t size = std::strlen(text);
  const ssize_t n = ::write(fd, text, size);
  const int err = n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// The uid and gid maps of a user namespace that keeps this process's ids.
struct IdMaps {
  std::string uid, gid;
};

IdMaps ownIdMaps() {
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  return {uid + " " + uid + " 1\n", gid + " " + gid + " 1\n"};
}

// In the child: a mount namespace of its own (in a user namespace of its
// own without CAP_SYS_ADMIN) where every mount is read-only but a bind
// mount of `directory`, so that no change of mode, owner or times reaches
// anything outside it. The working directory is entered again through the
// new mount. 0 or the errno that failed.
int readOnlyOutside(const char* directory, const char* uidMap, const char* gidMap) noexcept {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return errno;
  if (::geteuid() != 0) {
    // A process that changed its ids is not dumpable, and its /proc/self
    // files then belong to root.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    if (int err = writeProcFile("/proc/self/setgroups", "deny")) return err;
    if (int err = writeProcFile("/proc/self/uid_map", uidMap)) return err;
    if (int err = writeProcFile("/proc/self/gid_map", gidMap)) return err;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return errno;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount(directory, directory, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  struct mount_attr readOnly {};
  readOnly.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0) return errno;
  struct mount_attr writable {};
  writable.attr_clr = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, directory, AT_RECURSIVE, &writable, sizeof writable) != 0) return errno;
  if (::chdir(cwd) != 0) return errno;
  return 0;
}

// Whether this process's children can make such a namespace (root with
// CAP_SYS_ADMIN, or a user allowed user namespaces); tried once.
bool readOnlyOutsidePossible() {
  static const bool possible = [] {
    const IdMaps maps = ownIdMaps();
    std::error_code ec;
    std::string probe = (std::filesystem::temp_directory_path(ec) / "zuvo-confine-XXXXXX").string();
    if (ec || !::mkdtemp(probe.data())) return false;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(readOnlyOutside(probe.c_str(), maps.uid.c_str(), maps.gid.c_str()) == 0 ? 0 : 1);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(probe.c_str());
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return possible;
}

}  // namespace

int WriteConfinement::abiVersion() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool WriteConfinement::available() {
  return !offForTests.load() && abiVersion() >= 1 && readOnlyOutsidePossible();
}

std::unique_ptr<WriteConfinement> WriteConfinement::beneath(const std::filesystem::path& directory) {
  if (offForTests.load()) return nullptr;
  const int abi = abiVersion();
  if (abi < 1 || !readOnlyOutsidePossible()) return nullptr;
  struct landlock_ruleset_attr attr {};
  attr.handled_access_fs = writeRights(abi);
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) OSError::raiseFromErrno(errno, "landlock_create_ruleset");
  std::unique_ptr<WriteConfinement> out(new WriteConfinement(ruleset));
  out->directory_ = directory.string();
  const IdMaps maps = ownIdMaps();
  out->uidMap_ = maps.uid;
  out->gidMap_ = maps.gid;
  const int dir = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) OSError::raiseFromErrno(errno, directory.string());
  struct landlock_path_beneath_attr beneath {};
  beneath.allowed_access = attr.handled_access_fs;
  beneath.parent_fd = dir;
  const long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
  const int err = errno;
  ::close(dir);
  if (added != 0) OSError::raiseFromErrno(err, directory.string());
  // Programs (and shells around them) send what they discard to /dev/null.
  if (const int null = ::open("/dev/null", O_PATH | O_CLOEXEC); null >= 0) {
    struct landlock_path_beneath_attr sink {};
    sink.allowed_access = attr.handled_access_fs & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);
    sink.parent_fd = null;
    const long sinkAdded = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &sink, 0);
    const int sinkErr = errno;
    ::close(null);
    if (sinkAdded != 0) OSError::raiseFromErrno(sinkErr, "/dev/null");
  }
  return out;
}

WriteConfinement::~WriteConfinement() { ::close(rulesetFd_); }

int WriteConfinement::inChild() const noexcept {
  if (int err = readOnlyOutside(directory_.c_str(), uidMap_.c_str(), gidMap_.c_str())) return err;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, rulesetFd_, 0) != 0) return errno;
  return 0;
}

void set_landlock_off_for_tests(bool off) { offForTests.store(off); }

}  // namespace zuvo::common

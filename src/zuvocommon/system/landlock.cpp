#include "zuvocommon/system/landlock.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

}  // namespace

int WriteConfinement::abiVersion() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool WriteConfinement::available() { return !offForTests.load() && abiVersion() >= 1; }

std::unique_ptr<WriteConfinement> WriteConfinement::beneath(const std::filesystem::path& directory) {
  if (offForTests.load()) return nullptr;
  const int abi = abiVersion();
  if (abi < 1) return nullptr;
  struct landlock_ruleset_attr attr {};
  attr.handled_access_fs = writeRights(abi);
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) OSError::raiseFromErrno(errno, "landlock_create_ruleset");
  std::unique_ptr<WriteConfinement> out(new WriteConfinement(ruleset));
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
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, rulesetFd_, 0) != 0) return errno;
  return 0;
}

void set_landlock_off_for_tests(bool off) { offForTests.store(off); }

}  // namespace zuvo::common

/* A preload library that stops a program at one of its changes to the file
 * system, from outside it: every call that renames, links, makes or removes
 * a name below one of the prefixes in ZUVO_CRASH_PATHS (colon-separated),
 * and every write or sync of a journal or marker file there (a name ending
 * in ".journal" or ".pending", or the restore's host-key marker), is
 * counted. The call numbered ZUVO_CRASH_AT (from 1) is
 *   ZUVO_CRASH_HOW=kill        the process is killed (SIGKILL) instead,
 *   ZUVO_CRASH_HOW=kill-after  the call is made, then the process killed,
 *   ZUVO_CRASH_HOW=eio         the call fails with EIO, nothing made,
 *   ZUVO_CRASH_HOW=eio-stuck   the call fails with EIO, and from then on
 *                              every counted call that names a file whose
 *                              base name is in ZUVO_CRASH_STUCK (colon-
 *                              separated, default "config:config.ini")
 *                              fails with EPERM: a put-back that cannot
 *                              move what it must.
 * With ZUVO_CRASH_XATTR=ENOSPC every call that sets an extended attribute
 * below the prefixes fails with ENOSPC (not counted): a file system that
 * keeps no notes on its directories.
 * With ZUVO_CRASH_LOG every counted call is appended to that file as
 * "<number> <call> <path>", so that a clean run tells how many there are
 * and a failing sequence can be printed. Without ZUVO_CRASH_PATHS the
 * library does nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

static int counted;
static int stuck; /* the eio-stuck fault has struck */

static void resolve(int dirfd, const char* name, char* out, size_t size) {
  if (!name) {
    out[0] = 0;
    return;
  }
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
    return;
  }
  char dir[PATH_MAX] = "";
  if (dirfd == AT_FDCWD) {
    if (!getcwd(dir, sizeof dir)) dir[0] = 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, dir, sizeof dir - 1);
    dir[n > 0 ? n : 0] = 0;
  }
  snprintf(out, size, "%s/%s", dir, name);
}

static int below(const char* path) {
  const char* paths = getenv("ZUVO_CRASH_PATHS");
  if (!paths || !*paths || !path[0]) return 0;
  for (const char* p = paths; *p;) {
    const char* end = strchr(p, ':');
    const size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len && strncmp(path, p, len) == 0 && (path[len] == '/' || path[len] == 0)) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static int isRecordFile(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const size_t n = strlen(base);
  return (n > 8 && strcmp(base + n - 8, ".journal") == 0) || (n > 8 && strcmp(base + n - 8, ".pending") == 0) ||
         strcmp(base, ".zuvo-restore-hostkeys") == 0;
}

static void logCall(int number, const char* call, const char* path) {
  const char* file = getenv("ZUVO_CRASH_LOG");
  if (!file) return;
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[2 * PATH_MAX];
  const int n = snprintf(line, sizeof line, "%d %s %s\n", number, call, path);
  if (n > 0) syscall(SYS_write, fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
  syscall(SYS_close, fd);
}

/* Whether the base name of `path` is one of the stuck names. */
static int isStuck(const char* path) {
  const char* names = getenv("ZUVO_CRASH_STUCK");
  if (!names) names = "config:config.ini";
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const size_t n = strlen(base);
  for (const char* p = names; *p;) {
    const char* end = strchr(p, ':');
    const size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(base, p, len) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

/* What to do at a counted call on `path` (and `other`, may be ""): 0 go
 * on, 1 fail with EIO, 2 kill after it, 3 fail with EPERM. */
static int before2(const char* call, const char* path, const char* other) {
  const int number = ++counted;
  logCall(number, call, path);
  if (stuck && (isStuck(path) || (other[0] && isStuck(other)))) return 3;
  const char* at = getenv("ZUVO_CRASH_AT");
  if (!at || atoi(at) != number) return 0;
  const char* how = getenv("ZUVO_CRASH_HOW");
  if (how && strcmp(how, "eio") == 0) return 1;
  if (how && strcmp(how, "eio-stuck") == 0) {
    stuck = 1;
    return 1;
  }
  if (how && strcmp(how, "kill-after") == 0) return 2;
  kill(getpid(), SIGKILL);
  return 0;
}

static int before(const char* call, const char* path) { return before2(call, path, ""); }

static int after(int action, int rc) {
  if (action == 2) kill(getpid(), SIGKILL);
  return rc;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* One counted call on one or two paths. */
#define COUNTED(call, dirfd1, path1, dirfd2, path2, real_call)                             \
  do {                                                                                     \
    char a_[PATH_MAX], b_[PATH_MAX];                                                       \
    resolve(dirfd1, path1, a_, sizeof a_);                                                 \
    resolve(dirfd2, path2, b_, sizeof b_);                                                 \
    if (!below(a_) && !below(b_)) return real_call;                                        \
    const int action_ = before2(call, below(a_) ? a_ : b_, below(a_) ? b_ : "");           \
    if (action_ == 1 || action_ == 3) {                                                    \
      errno = action_ == 1 ? EIO : EPERM;                                                  \
      return -1;                                                                           \
    }                                                                                      \
    return after(action_, real_call);                                                      \
  } while (0)

int rename(const char* from, const char* to) {
  COUNTED("rename", AT_FDCWD, from, AT_FDCWD, to, REAL(rename)(from, to));
}
int renameat(int fd1, const char* from, int fd2, const char* to) {
  COUNTED("renameat", fd1, from, fd2, to, REAL(renameat)(fd1, from, fd2, to));
}
int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  COUNTED("renameat2", fd1, from, fd2, to, REAL(renameat2)(fd1, from, fd2, to, flags));
}
int link(const char* from, const char* to) { COUNTED("link", AT_FDCWD, from, AT_FDCWD, to, REAL(link)(from, to)); }
int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  COUNTED("linkat", AT_FDCWD, NULL, fd2, to, REAL(linkat)(fd1, from, fd2, to, flags));
}
int symlink(const char* target, const char* to) {
  COUNTED("symlink", AT_FDCWD, to, AT_FDCWD, NULL, REAL(symlink)(target, to));
}
int unlink(const char* path) { COUNTED("unlink", AT_FDCWD, path, AT_FDCWD, NULL, REAL(unlink)(path)); }
int unlinkat(int fd, const char* path, int flags) {
  COUNTED("unlinkat", fd, path, AT_FDCWD, NULL, REAL(unlinkat)(fd, path, flags));
}
int rmdir(const char* path) { COUNTED("rmdir", AT_FDCWD, path, AT_FDCWD, NULL, REAL(rmdir)(path)); }
int remove(const char* path) { COUNTED("remove", AT_FDCWD, path, AT_FDCWD, NULL, REAL(remove)(path)); }
int mkdir(const char* path, mode_t mode) { COUNTED("mkdir", AT_FDCWD, path, AT_FDCWD, NULL, REAL(mkdir)(path, mode)); }
int mkdirat(int fd, const char* path, mode_t mode) {
  COUNTED("mkdirat", fd, path, AT_FDCWD, NULL, REAL(mkdirat)(fd, path, mode));
}

/* The path of an open file, when it is a journal or marker below a prefix. */
static int recordFd(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return below(path) && isRecordFile(path);
}

#define COUNTED_FD(call, fd, real_call)     \
  do {                                      \
    char p_[PATH_MAX];                      \
    if (!recordFd(fd, p_, sizeof p_)) return real_call; \
    const int action_ = before(call, p_);   \
    if (action_ == 1 || action_ == 3) {     \
      errno = action_ == 1 ? EIO : EPERM;   \
      return -1;                            \
    }                                       \
    return after(action_, real_call);       \
  } while (0)

ssize_t write(int fd, const void* data, size_t size) { COUNTED_FD("write", fd, REAL(write)(fd, data, size)); }
int fsync(int fd) { COUNTED_FD("fsync", fd, REAL(fsync)(fd)); }
int fdatasync(int fd) { COUNTED_FD("fdatasync", fd, REAL(fdatasync)(fd)); }

/* Extended attributes below a prefix, failing where ZUVO_CRASH_XATTR says. */
static int xattrFails(const char* path) {
  const char* how = getenv("ZUVO_CRASH_XATTR");
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  return how && strcmp(how, "ENOSPC") == 0 && below(p);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (xattrFails(path)) {
    errno = ENOSPC;
    return -1;
  }
  return REAL(lsetxattr)(path, name, value, size, flags);
}
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (xattrFails(path)) {
    errno = ENOSPC;
    return -1;
  }
  return REAL(setxattr)(path, name, value, size, flags);
}

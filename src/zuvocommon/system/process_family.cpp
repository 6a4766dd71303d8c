#include "zuvocommon/system/process_family.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zuvo::family {

namespace {

// The fields of /proc/<pid>/stat that decide membership.
struct StatFields {
  pid_t ppid = 0, pgid = 0, sid = 0;
};

bool parsePid(const char* text, pid_t& out) {
  if (*text < '1' || *text > '9') return false;
  long value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9' || value > 100000000) return false;
    value = value * 10 + (*text - '0');
  }
  out = static_cast<pid_t>(value);
  return true;
}

// Reads a decimal number (with an optional sign) at `p`, moving past it.
bool readNumber(const char*& p, const char* end, long& out) {
  while (p < end && *p == ' ') ++p;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  if (p >= end || *p < '0' || *p > '9') return false;
  long value = 0;
  while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  out = negative ? -value : value;
  return true;
}

// "<pid> (<name>) <state> <ppid> <pgrp> <session> ...": the name may hold
// blanks and parentheses, so the fields are read after its last ")".
bool readStat(int procFd, const char* name, StatFields& fields) {
  char path[32];
  int n = 0;
  for (const char* p = name; *p && n < 20; ++p) path[n++] = *p;
  for (const char* p = "/stat"; *p; ++p) path[n++] = *p;
  path[n] = '\0';
  const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  const char* end = buffer + got;
  const char* p = end;
  while (p > buffer && p[-1] != ')') --p;
  if (p == buffer) return false;
  while (p < end && *p == ' ') ++p;
  if (p >= end) return false;
  ++p;  // the state
  long ppid = 0, pgid = 0, sid = 0;
  if (!readNumber(p, end, ppid) || !readNumber(p, end, pgid) || !readNumber(p, end, sid)) return false;
  fields.ppid = static_cast<pid_t>(ppid);
  fields.pgid = static_cast<pid_t>(pgid);
  fields.sid = static_cast<pid_t>(sid);
  return true;
}

bool contains(const pid_t* ids, int count, pid_t id) {
  for (int i = 0; i < count; ++i)
    if (ids[i] == id) return true;
  return false;
}

struct Dirent64 {
  ino64_t ino;
  off64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// One pass over /proc; returns the number of members added, or -1.
int scan(const Roots& roots, Members& members, bool stop, pid_t self) {
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return -1;
  int added = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, procFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
      at += entry->reclen;
      pid_t pid = 0;
      if (!parsePid(entry->name, pid) || pid == self || pid == 1 || members.has(pid)) continue;
      StatFields fields;
      if (!readStat(procFd, entry->name, fields)) continue;  // gone meanwhile
      // A process that leads a session it made itself has left the family.
      const bool below = members.has(fields.ppid) && fields.sid != pid;
      if (!below && !contains(roots.groups, roots.groupCount, fields.pgid)) continue;
      if (stop) ::kill(pid, SIGSTOP);
      if (members.add(pid)) ++added;
    }
  }
  ::close(procFd);
  return added;
}

}  // namespace

bool Members::has(pid_t id) const { return contains(ids, count, id); }

bool Members::add(pid_t id) {
  if (count >= kMaxMembers || has(id)) return false;
  ids[count++] = id;
  return true;
}

bool collect(const Roots& roots, Members& members, bool stop) {
  const pid_t self = ::getpid();
  for (int i = 0; i < roots.parentCount; ++i) {
    const pid_t root = roots.parents[i];
    if (root <= 1 || root == self) continue;
    if (stop) ::kill(root, SIGSTOP);
    members.add(root);
  }
  // Each pass finds at least the next generation; a bound keeps a family
  // that outgrows the set from looping.
  for (int pass = 0; pass < 64; ++pass) {
    const int added = scan(roots, members, stop, self);
    if (added < 0) return false;
    if (added == 0 || !stop) break;
  }
  return true;
}

void signalAll(const Members& members, int signal) {
  for (int i = 0; i < members.count; ++i) ::kill(members.ids[i], signal);
}

}  // namespace zuvo::family

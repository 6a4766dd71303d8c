// The processes a child of the tool started, found in /proc: the child, the
// processes below it in the tree of parents at any depth, and the members of
// a process group it leads. At a terminal the children share the tool's
// process group (the shell's job), so a signal to a group can no longer
// reach them alone: they are found and signalled one by one.
//
// A process that made a session of its own (a daemon that a command
// started) leaves the family with everything below it, as it leaves a
// process group. Everything here is async-signal-safe (no allocation, only
// system calls), for the handler of a second interrupt.
#pragma once

#include <sys/types.h>

namespace zuvo::family {

inline constexpr int kMaxMembers = 4096;

/// A set of process ids, filled by collect().
struct Members {
  pid_t ids[kMaxMembers];
  int count = 0;

  bool has(pid_t id) const;
  /// False when the set is full or already holds `id`.
  bool add(pid_t id);
};

/// What collect() starts from: live processes whose descendants count
/// (`parents`, themselves members too) and process groups whose members
/// count (`groups`, the ids of group leaders; a group outlives its leader).
struct Roots {
  const pid_t* parents = nullptr;
  int parentCount = 0;
  const pid_t* groups = nullptr;
  int groupCount = 0;
};

/// Adds the family of `roots` to `members`, this process never among them.
/// With `stop`, every new member gets SIGSTOP as soon as it is found (a
/// process with SIGSTOP pending cannot start another one), and /proc is
/// read again until a whole pass finds nobody new: the set is then
/// complete and stays so until the members are continued. Without `stop`,
/// one pass (members started meanwhile may be missing). Returns false when
/// /proc cannot be read (the roots are members all the same).
bool collect(const Roots& roots, Members& members, bool stop);

/// Sends `signal` to every member (kill(2); members were stopped by
/// collect(), so none of their ids has been reused).
void signalAll(const Members& members, int signal);

}  // namespace zuvo::family

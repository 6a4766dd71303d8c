// The process lister: the processes of the system read from /proc (through
// the system-root seam, so tests read fixture trees).
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zuvo::common {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;  // as the kernel reports it, completed from the command line when cut short
  uid_t uid = 0;     // the owner (of the process's /proc directory)
};

/// The name of the user `uid` ("<uid>" as text when the user database has none).
std::string userName(uid_t uid);

/// Every process, in pid order. Throws OSError when /proc cannot be read.
/// A process that goes away while it is read is left out.
std::vector<ProcessInfo> listProcesses();

/// The environment of a process (throws FileNotFoundError when it has gone,
/// PermissionError when it may not be read).
std::map<std::string, std::string> processEnvironment(pid_t pid);

/// The process's descendants at any depth, children before grandchildren.
std::vector<pid_t> descendantsOf(pid_t pid, const std::vector<ProcessInfo>& processes);

}  // namespace zuvo::common

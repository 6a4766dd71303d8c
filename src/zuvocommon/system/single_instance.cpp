/*
 * Looks through one snapshot of the process list for a process of the wanted name and throws when
 * one counts as another instance. The snapshot is indexed by id, and parent chains walked through
 * that index serve twice: to leave out the caller's own ancestors and to recognise matches that
 * run in a container.
 */
#include "zuvocommon/system/single_instance.hpp"

#include <fmt/format.h>
#include <set>
#include <unistd.h>
#include <unordered_map>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_list.hpp"

namespace zuvo::common {

namespace {

// Nearest parent first, without `pid` itself; the walk stops at a parent the snapshot lacks.
// `seen` ends a loop of parent ids: with 5 under 3 and 3 under 5, the ancestors of 5 are just {3}.
std::vector<pid_t> ancestorsOf(pid_t pid, const std::unordered_map<pid_t, const ProcessInfo*>& byPid) {
  std::vector<pid_t> out;
  std::set<pid_t> seen{pid};
  for (auto it = byPid.find(pid); it != byPid.end();) {
    pid_t parent = it->second->ppid;
    it = byPid.find(parent);
    if (it == byPid.end() || !seen.insert(parent).second) break;
    out.push_back(parent);
  }
  return out;
}

}  // namespace

void ensure_not_already_running(const std::optional<std::string>& process_name) {
  const auto& log = logging::get_logger("zuvocommon.general");
  const pid_t own = ::getpid();
  std::string name;
  std::optional<pid_t> other;
  try {
    const std::vector<ProcessInfo> processes = listProcesses();
    std::unordered_map<pid_t, const ProcessInfo*> byPid;
    // The index points into `processes`, which must stay unchanged while it is used.
    for (const auto& p : processes) byPid[p.pid] = &p;
    if (process_name) {
      name = *process_name;
    } else if (auto it = byPid.find(own); it != byPid.end()) {
      name = it->second->name;
    }
    const std::string exeName = name + ".exe";

    std::set<pid_t> ignored{own};
    for (pid_t pid : descendantsOf(own, processes)) ignored.insert(pid);
    for (pid_t pid : ancestorsOf(own, byPid)) ignored.insert(pid);

    for (const auto& p : processes) {
      if (p.name != name && p.name != exeName) continue;
      log.debug(fmt::format("Found running '{}' process: {}", p.name, p.pid));
      bool inContainer = false;
      for (pid_t ancestor : ancestorsOf(p.pid, byPid)) {
        // at() finds every ancestor, since ancestorsOf() returns only indexed ids.
        const std::string& ancestorName = byPid.at(ancestor)->name;
        if (ancestorName == "containerd-shim" || ancestorName == "lxc-start") {
          log.debug(fmt::format("Process is running in container {}, skipping", ancestor));
          inContainer = true;
          break;
        }
      }
      if (!inContainer && !ignored.contains(p.pid)) {
        other = p.pid;
        break;
      }
    }
  } catch (const Exception& e) {
    log.debug(fmt::format("Check for running processes failed: {}", e.text()));
    return;
  }
  // Thrown outside the try block, beyond the handler that swallows a failed scan.
  if (other) throw RuntimeError(fmt::format("Another '{}' process is running (pids: {} / {}).", name, *other, own));
}

}  // namespace zuvo::common

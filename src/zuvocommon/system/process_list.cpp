/*
 * Takes a snapshot of the process table from /proc and answers questions about single processes.
 * listProcesses() first gathers the numeric directory names, then reads each process, so some may
 * have ended in between. descendantsOf() works on such a snapshot alone and reads nothing itself.
 */
#include "zuvocommon/system/process_list.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<ProcessInfo> readProcess(pid_t pid) {
  const std::string dir = systemPath("/proc/" + std::to_string(pid));
  auto stat = readWhole(dir + "/stat");
  if (!stat) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ..."; comm may hold blanks and ")".
  auto open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  struct stat owner {};
  if (::stat(dir.c_str(), &owner) == 0) info.uid = owner.st_uid;
  // For "42 (a) b) S 7" the outermost parentheses give the name "a) b", and the rest yields state
  // S and parent 7.
  info.name = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  rest >> state >> info.ppid;
  // The kernel cuts names at 15 characters; the command line has the rest.
  if (info.name.size() >= 15) {
    // Arguments in cmdline are separated by NUL bytes, so the first one ends at the first NUL. An
    // empty command line leaves the short name.
    if (auto cmdline = readWhole(dir + "/cmdline"); cmdline && !cmdline->empty()) {
      std::string first = cmdline->substr(0, cmdline->find('\0'));
      std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
      // Only a name that continues the kernel's is taken: "systemd-timesyn" becomes
      // "systemd-timesyncd", while a process that renamed itself keeps its own choice.
      if (base.starts_with(info.name)) info.name = base;
    }
  }
  return info;
}

}  // namespace

std::vector<ProcessInfo> listProcesses() {
  const std::string procDir = systemPath("/proc");
  DIR* dir = ::opendir(procDir.c_str());
  if (!dir) OSError::raiseFromErrno(errno, procDir);
  std::vector<pid_t> pids;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    // /proc also holds entries that are no processes; the digits check keeps them away from
    // std::stol, which would throw on them.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      pids.push_back(static_cast<pid_t>(std::stol(std::string(name))));
    }
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessInfo> out;
  for (pid_t pid : pids) {
    if (auto info = readProcess(pid)) out.push_back(std::move(*info));
  }
  return out;
}

std::map<std::string, std::string> processEnvironment(pid_t pid) {
  const std::string path = systemPath("/proc/" + std::to_string(pid) + "/environ");
  std::ifstream in(path, std::ios::binary);
  // The stream reports no cause itself, so errno left by the failed open picks the exception, with
  // ENOENT where it is zero.
  if (!in) OSError::raiseFromErrno(errno ? errno : ENOENT, path);
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(in, entry, '\0');) {
    auto eq = entry.find('=');
    // Splits at the first "=", so A=b=c gives A the value "b=c". Entries without a name are
    // skipped, and emplace keeps the first of duplicates.
    if (eq != std::string::npos && eq > 0) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string userName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup is treated like an unknown user: both fall back to the number.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

// Walks the tree level by level. With 5 and 9 below 1, and 7 below 5, the result for 1 is 5, 9, 7.
// Leaving out the start and everything already found ends the walk even if the parent links form a
// loop.
std::vector<pid_t> descendantsOf(pid_t pid, const std::vector<ProcessInfo>& processes) {
  std::vector<pid_t> out;
  std::vector<pid_t> level{pid};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (const auto& p : processes) {
      if (p.pid != pid && std::find(level.begin(), level.end(), p.ppid) != level.end() &&
          std::find(out.begin(), out.end(), p.pid) == out.end()) {
        next.push_back(p.pid);
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

}  // namespace zuvo::common

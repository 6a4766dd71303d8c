/*
 * Gives files their owner, group and mode from a table of rules keyed by path, and also fetches
 * settings by running the zuvoconfd command. set_rights() selects the rules at or below a path
 * plus the closest rule above it, applies them and walks the trees of recursive ones. The table is
 * filled from the main configuration on first use. The registry pointer, the id caches and the
 * fetched settings each have their own mutex, but the rules are read without one, so they must not
 * be changed while set_rights() runs.
 */
#include "zuvocommon/config/permissions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::config {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvo.general"); }

std::string fmtOct(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

// Guards both caches, and also the getpwnam and getgrnam calls made here, whose results live in
// static storage.
std::mutex g_idMutex;
std::map<std::string, long> g_uids;
std::map<std::string, long> g_gids;

}  // namespace

FilePermission::FilePermission(std::string path, std::optional<std::string> username,
                               std::optional<std::string> groupname, unsigned file_permissions)
    : path_(std::move(path)),
      username_(std::move(username)),
      groupname_(std::move(groupname)),
      file_permissions_(file_permissions) {}

// Returns -1 for "leave the owner alone" when no user is configured. An unknown user throws and is
// not cached, so a later call looks it up again.
long FilePermission::uid() const {
  if (!username_) return -1;
  std::lock_guard lock(g_idMutex);
  auto it = g_uids.find(*username_);
  if (it != g_uids.end()) return it->second;
  struct passwd* p = ::getpwnam(username_->c_str());
  if (!p) throw LookupError("user " + quoteText(*username_) + " does not exist");
  g_uids[*username_] = p->pw_uid;
  return p->pw_uid;
}

// Unlike an unknown user, an unknown group is no error: it yields -1, and setOwner() then leaves
// the group as it is. The -1 is cached too, so the lookup and its log line are not repeated until
// the cache is cleared.
long FilePermission::gid() const {
  if (!groupname_) return -1;
  std::lock_guard lock(g_idMutex);
  auto it = g_gids.find(*groupname_);
  if (it != g_gids.end()) return it->second;
  struct group* g = ::getgrnam(groupname_->c_str());
  long id = -1;
  if (g) {
    id = g->gr_gid;
  } else {
    logger().debug("Group '" + *groupname_ + "' not found");
  }
  g_gids[*groupname_] = id;
  return id;
}

void FilePermission::apply(const std::string& path, bool chown, bool chmod) const {
  // lstat, so that a link is seen as a link and chmod() and chown() can treat it as one. Both work
  // from this one snapshot.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path);
  if (chmod) this->chmod(path, st);
  if (chown) this->chown(path, st);
}

void FilePermission::setMode(const std::string& path, const struct stat& st, unsigned mode) const {
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644. A path that already has the right mode is not touched.
  unsigned current = st.st_mode & 07777;
  if (current == mode) return;
  logger().trace(path + ": " + fmtOct(current) + " != " + fmtOct(mode));
  // AT_SYMLINK_NOFOLLOW: a path swapped for a link in the meantime is refused
  // instead of changing the link's target.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) OSError::raiseFromErrno(errno, path);
}

void FilePermission::setOwner(const std::string& path, const struct stat& st) const {
  // Only root may give files away, so other users change at most the group.
  long newUid = ::geteuid() == 0 ? uid() : -1;
  long newGid = gid();
  bool uidChange = newUid != -1 && static_cast<uid_t>(newUid) != st.st_uid;
  bool gidChange = newGid != -1 && static_cast<gid_t>(newGid) != st.st_gid;
  if (!uidChange && !gidChange) return;
  logger().trace(path + ": " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                 " != " + std::to_string(newUid) + ":" + std::to_string(newGid));
  // An id of -1 tells the system to keep that half, so owner and group can be changed
  // independently. With AT_SYMLINK_NOFOLLOW a link's own ownership changes and not its target's.
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(newUid), static_cast<gid_t>(newGid),
                 AT_SYMLINK_NOFOLLOW) != 0)
    OSError::raiseFromErrno(errno, path);
}

void FilePermission::chmod(const std::string& path, const struct stat& st) const {
  if (S_ISLNK(st.st_mode)) {
    // Linux links have no mode of their own. Changing the target instead would
    // let a planted link redirect the change, so the link is left alone.
    logger().debug("File is symlink '" + path + "', its mode is left unchanged");
    return;
  }
  setMode(path, st, file_permissions_);
}

void FilePermission::chown(const std::string& path, const struct stat& st) const { setOwner(path, st); }

DirPermission::DirPermission(std::string path, std::optional<std::string> username,
                             std::optional<std::string> groupname, unsigned file_permissions,
                             unsigned dir_permissions, bool recursive, bool correct_links, bool modify_file_exe)
    : FilePermission(std::move(path), std::move(username), std::move(groupname), file_permissions),
      dir_permissions_(dir_permissions),
      recursive_(recursive),
      correct_links_(correct_links),
      modify_file_exe_(modify_file_exe) {}

void DirPermission::chmod(const std::string& path, const struct stat& st) const {
  if (S_ISLNK(st.st_mode)) {
    if (!correct_links_) return;
    FilePermission::chmod(path, st);
    return;
  }
  unsigned mode = S_ISDIR(st.st_mode) ? dir_permissions_ : file_permissions();
  if (S_ISREG(st.st_mode) && !modify_file_exe_) {
    // Each execute bit survives only where the rule grants read to the same class. A 0755 file
    // under a 0660 rule becomes 0770: owner and group keep theirs, while others have no read and
    // lose it. Under 0664 it becomes 0775.
    if ((st.st_mode & 0100) && (mode & 0400)) mode |= 0100;
    if ((st.st_mode & 0010) && (mode & 0040)) mode |= 0010;
    if ((st.st_mode & 0001) && (mode & 0004)) mode |= 0001;
  }
  setMode(path, st, mode);
}

void DirPermission::chown(const std::string& path, const struct stat& st) const {
  if (S_ISLNK(st.st_mode) && !correct_links_) return;
  setOwner(path, st);
}

namespace {
std::mutex g_registryMutex;
std::unique_ptr<PermissionRegistry> g_registry;

// True when `path` lies at or below `base`, compared by whole components.
bool atOrBelow(const std::string& path, const std::string& base) {
  // The root needs its own case, because the test below expects a slash right after the base, and
  // "/" already ends in one.
  if (base == "/") return true;
  if (path.compare(0, base.size(), base) != 0) return false;
  // Without the component check "/var/lib/zuvo2" would count as lying below "/var/lib/zuvo".
  return path.size() == base.size() || path[base.size()] == '/';
}

// Brings a path into the form of the rule keys: a leading slash and no trailing one. With the
// working directory /tmp, "depot/" becomes "/tmp/depot" and an empty path becomes "/tmp"; "/"
// stays as it is.
std::string absolute(const std::string& p) {
  std::string out = p;
  if (out.empty() || out[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) out = std::string(cwd) + "/" + out;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}
}  // namespace

PermissionRegistry& PermissionRegistry::instance() {
  std::lock_guard lock(g_registryMutex);
  if (!g_registry) {
    // Kept only once the defaults are in: a failed first construction (an
    // unreadable main configuration) leaves no registry without rules.
    std::unique_ptr<PermissionRegistry> registry(new PermissionRegistry());
    // Runs with g_registryMutex held, so the code that registers the defaults must not call
    // instance() itself.
    registry->register_default_permissions();
    g_registry = std::move(registry);
  }
  return *g_registry;
}

void PermissionRegistry::resetForTests() {
  std::lock_guard lock(g_registryMutex);
  g_registry.reset();
  // The registry lock is taken before the id lock; code that needs both must keep this order.
  std::lock_guard idLock(g_idMutex);
  g_uids.clear();
  g_gids.clear();
}

// Refills the table in place, so references to the registry stay valid. Rules registered by
// callers are dropped along with the defaults.
void PermissionRegistry::reinit() {
  remove_permissions();
  register_default_permissions();
}

// One rule per path: registering a path again replaces its earlier rule.
void PermissionRegistry::register_permission(std::shared_ptr<FilePermission> rule) {
  rules_[rule->path()] = std::move(rule);
}

void PermissionRegistry::remove_permissions() { rules_.clear(); }

void PermissionRegistry::register_default_permissions() {
  // The registry asks for conversion of the main configuration file.
  ZuvoConfig& cfg = ZuvoConfig::instance(true);
  const std::string user = get_zuvoconfd_user();
  const std::string admin = cfg.get("groups", "admingroup").str();
  const std::string fileadmin = cfg.get("groups", "fileadmingroup").str();
  const std::string depotUser = cfg.get("depot_user", "username").str();
  std::string depotHome = cfg.get("depot_user", "home").str();
  while (depotHome.size() > 1 && depotHome.back() == '/') depotHome.pop_back();
  const bool suse = linux_distro_id_like_contains({"sles", "opensuse"});
  // Shared shape of the service's own directories: owned by the service user, with links left
  // alone because correct_links is false.
  auto dir = [&](const char* p, const std::string& group, unsigned f, unsigned d, bool rec, bool keepExe) {
    // Keeping execute bits means not modifying them: modify_file_exe is false.
    register_permission(std::make_shared<DirPermission>(systemPath(p), user, group, f, d, rec, false, !keepExe));
  };
  dir("/etc/zuvo", admin, 0660, 0770, true, false);
  dir("/var/log/zuvo", admin, 0660, 0770, true, false);
  dir("/var/lib/zuvo", fileadmin, 0660, 0770, true, false);
  // A rule of its own keeps this directory out of the recursive walk of /etc/zuvo. As it is not
  // recursive, a run on /etc/zuvo sets the directory itself and leaves its content untouched.
  dir("/etc/zuvo/ssl", admin, 0600, 0750, false, false);
  // The leading 2 is the setgid bit: files created in such a directory take over its group, here
  // the file admin group.
  dir("/var/lib/zuvo/public", fileadmin, 0664, 02775, true, true);
  dir("/var/lib/zuvo/depot", fileadmin, 0660, 02770, true, true);
  dir("/var/lib/zuvo/repository", fileadmin, 0660, 02770, true, false);
  dir("/var/lib/zuvo/workbench", fileadmin, 0660, 02770, true, true);
  dir(suse ? "/var/lib/tftpboot/zuvo" : "/tftpboot/zuvo", fileadmin, 0664, 0775, true, false);
  const std::string ssh = systemPath(depotHome + "/.ssh");
  register_permission(std::make_shared<DirPermission>(ssh, depotUser, fileadmin, 0640, 0750, false, false, true));
  register_permission(std::make_shared<FilePermission>(ssh + "/id_rsa", depotUser, fileadmin, 0640));
  register_permission(std::make_shared<FilePermission>(ssh + "/id_rsa.pub", depotUser, fileadmin, 0644));
  register_permission(std::make_shared<FilePermission>(ssh + "/authorized_keys", depotUser, fileadmin, 0600));
}

namespace {

// Applies `rule` to what lies below dirPath but not to dirPath itself, which the caller has
// already treated.
void walk(const std::string& dirPath, const FilePermission& rule,
          const std::map<std::string, std::shared_ptr<FilePermission>>& rules) {
  interruptionPoint();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), &::closedir);
  DIR* d = dir.get();
  if (!d) return;  // unreadable directories are skipped
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    interruptionPoint();
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dirPath == "/" ? "/" + name : dirPath + "/" + name;
    // Skips the descent as well as the entry, so the whole subtree is left to the other rule.
    if (rules.count(full)) continue;  // its own rule treats it
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) OSError::raiseFromErrno(errno, full);
    bool isLink = S_ISLNK(st.st_mode);
    if (!isLink || rule.modify_file_exe()) rule.chmod(full, st);
    rule.chown(full, st);
    // st comes from lstat, so a link to a directory is not descended into and the walk cannot
    // leave the tree through one.
    if (S_ISDIR(st.st_mode)) subdirs.push_back(full);
  }
  // Closed before descending, so only one directory is open at a time however deep the tree is.
  dir.reset();
  for (const auto& s : subdirs) walk(s, rule, rules);
}

}  // namespace

void set_rights(const std::string& start_path) {
  const std::string start = absolute(start_path);
  logger().debug("Setting rights on " + start);
  PermissionRegistry& reg = PermissionRegistry::instance();
  const auto& rules = reg.permissions();
  std::vector<std::pair<std::string, const FilePermission*>> selected;
  const FilePermission* enclosing = nullptr;
  for (const auto& [path, rule] : rules) {
    if (atOrBelow(path, start)) {
      selected.emplace_back(path, rule.get());
    } else if (atOrBelow(start, path) && (!enclosing || path.size() > enclosing->path().size())) {
      enclosing = rule.get();
    }
  }
  // Added last on purpose: if the start path has its own rule, it is already in the list, and
  // `done` below then skips this second entry, so the specific rule wins.
  if (enclosing) selected.emplace_back(start, enclosing);
  // A missing owner fails the run before anything is changed: every owner
  // to be set is looked up first (owners are set by root only).
  if (::geteuid() == 0) {
    for (const auto& [path, rule] : selected) {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) rule->uid();
    }
  }
  std::set<std::string> done;
  for (const auto& [path, rule] : selected) {
    struct stat st;
    // Paths that do not exist are passed over silently, since not every installation has each
    // directory.
    if (done.count(path) || ::lstat(path.c_str(), &st) != 0) continue;
    done.insert(path);
    const auto* dirRule = dynamic_cast<const DirPermission*>(rule);
    struct stat target;
    // stat follows links, unlike the lstat above, so a rule path that is itself a link to a
    // directory is still walked.
    bool isDir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    bool recursive = dirRule && dirRule->recursive() && isDir;
    logger().info(std::string("Setting rights ") + (recursive ? "recursively " : "") + "on '" + path + "'");
    rule->apply(path);
    if (recursive) walk(path, *rule, rules);
  }
}

namespace {
std::mutex g_confdMutex;
std::optional<Map> g_confdSettings;
}  // namespace

void resetZuvoconfdConfigForTests() {
  std::lock_guard lock(g_confdMutex);
  g_confdSettings.reset();
}

// With a template the result has just the template's names, filled with the service's values where
// it has them. For a template {a: 1, b: 2} and settings {b: 5, c: 6} the result is {a: 1, b: 5}.
// If the query fails and ignore_error is set, the template comes back unchanged.
Map get_zuvoconfd_config(const std::optional<Map>& templ, bool ignore_error) {
  Map result = templ.value_or(Map());
  try {
    Map settings;
    {
      // Held while the command runs, so simultaneous first callers wait for one result and do not
      // each start the command.
      std::lock_guard lock(g_confdMutex);
      if (!g_confdSettings) {
        // The service's own command; a hung command must not hold a tool up forever.
        subprocess::RunOptions opt(subprocess::Timeout::seconds(60));
        opt.quiet = true;
        opt.input = "";
        subprocess::Result r = subprocess::run({"zuvoconfd", "get-config"}, opt);
        if (r.exitCode != 0) {
          throw RuntimeError("Command 'zuvoconfd get-config' failed with exit code " + std::to_string(r.exitCode));
        }
        Value parsed = json_decode(r.out);
        if (!parsed.isMap()) throw ValueError("zuvoconfd get-config printed no JSON object");
        // Stored only after a successful parse, so a failure is not remembered and the next call
        // tries again. The full settings are kept, because later calls may pass another template.
        g_confdSettings = std::move(parsed.asMap());
      }
      // Works on a copy, so the lock is released before the secrets are registered and the result
      // is built.
      settings = *g_confdSettings;
    }
    // Secrets are registered on every query, before anything could log them.
    // Only texts are secrets: a switch such as "..._password_required": false
    // would otherwise mask every "False" in every log line.
    for (const auto& [name, value] : settings) {
      if ((name.find("passphrase") != std::string::npos || name.find("password") != std::string::npos ||
           name.find("private_key") != std::string::npos) &&
          value.isText())
        logging::add_secret(value.asText());
      if (!templ || templ->contains(name)) result.set(name, value);
    }
  } catch (const Exception& e) {
    if (!ignore_error) throw;
    logger().debug("Failed to get zuvoconfd config " + e.text());
  }
  return result;
}

}  // namespace zuvo::common::config

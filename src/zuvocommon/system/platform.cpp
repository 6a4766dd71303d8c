/*
 * Answers which system the program runs on and which Linux distribution lies beneath it. The
 * system checks compare SYSTEM(), which looks up an atomic index in a fixed table. The
 * distribution checks pass through osRelease(), which parses the file once and keeps the result in
 * Facts, while read_os_release() parses anew on each call. One mutex guards both remembered facts,
 * and the test reset takes it too.
 */
#include "zuvocommon/system/platform.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common {

namespace {

// The order is fixed: the kBuiltSystem values and g_system are indexes into this table, and
// setSystemForTests() loops over exactly three entries.
constexpr std::string_view kSystems[] = {"linux", "windows", "darwin"};
#if defined(_WIN32)
constexpr int kBuiltSystem = 1;
#elif defined(__APPLE__)
constexpr int kBuiltSystem = 2;
#else
constexpr int kBuiltSystem = 0;
#endif
std::atomic<int> g_system{kBuiltSystem};

}  // namespace

std::string_view SYSTEM() { return kSystems[g_system.load()]; }

void setSystemForTests(std::optional<std::string_view> name) {
  if (!name) {
    g_system = kBuiltSystem;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (kSystems[i] == *name) {
      g_system = i;
      return;
    }
  }
  throw RuntimeError("Unsupported system: " + std::string(*name));
}

bool is_linux() { return SYSTEM() == "linux"; }
bool is_windows() { return SYSTEM() == "windows"; }
bool is_macos() { return SYSTEM() == "darwin"; }
bool is_unix() { return is_linux() || is_macos(); }
bool is_posix() { return is_unix(); }

namespace {

using OsRelease = std::map<std::string, std::string>;

// The os-release format: NAME=value lines, the value optionally in matching
// single or double quotes, with backslash escapes of \ $ " ' `.
OsRelease parseOsRelease(std::istream& in) {
  // Defaults that lines of the file overwrite. VERSION and VERSION_ID have none, so asking for
  // them can end in a KeyError.
  OsRelease data{{"NAME", "Linux"}, {"ID", "linux"}, {"PRETTY_NAME", "Linux"}};
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Blank lines have no "=" and drop out here; a comment such as "# a=b" passes but fails the
    // name check below, because of its "#".
    if (eq == 0 || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    bool valid = true;
    for (char c : name) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!valid) continue;
    std::string value = line.substr(eq + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Skips the backslash so that the next character is copied as it is; before any other
      // character it stays. The text a\$b\n becomes a$b\n.
      if (value[i] == '\\' && i + 1 < value.size() && std::string_view("\\$\"'`").find(value[i + 1]) != std::string_view::npos) ++i;
      unescaped += value[i];
    }
    // A name given twice keeps its last value.
    data[name] = unescaped;
  }
  return data;
}

struct Facts {
  std::mutex mutex;
  std::optional<bool> ucs;
  std::optional<OsRelease> osRelease;
};

Facts& facts() {
  static Facts f;
  return f;
}

// The reference outlives the lock: it stays valid because the stored map is not changed until
// resetPlatformFactsForTests() drops it. When reading throws, nothing is stored and the next call
// tries again.
const OsRelease& osRelease() {
  auto& f = facts();
  std::lock_guard lock(f.mutex);
  if (!f.osRelease) f.osRelease = read_os_release();
  return *f.osRelease;
}

std::string entry(const char* name) {
  const auto& data = osRelease();
  auto it = data.find(name);
  if (it == data.end()) throw KeyError(quoteText(name));
  return it->second;
}

// Compares whole ids, unlike linux_distro_id_like_contains(), which is why the callers list
// "opensuse-leap" beside "opensuse".
bool meets(std::initializer_list<std::string_view> wanted) {
  auto ids = linux_distro_id_like();
  for (auto w : wanted)
    if (ids.contains(std::string(w))) return true;
  return false;
}

}  // namespace

std::map<std::string, std::string> read_os_release() {
  for (const char* candidate : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(systemPath(candidate));
    // The first file that opens wins; the two are not merged.
    if (in) return parseOsRelease(in);
  }
  OSError::raiseFromErrno(ENOENT, "/etc/os-release");
}

// A missing file counts as false, and that answer is remembered as well.
bool is_ucs() {
  auto& f = facts();
  std::lock_guard lock(f.mutex);
  if (!f.ucs) {
    std::string path = systemPath("/etc/lsb-release");
    struct stat st {};
    bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::ifstream in(path);
    std::stringstream text;
    if (regular && in) text << in.rdbuf();
    f.ucs = regular && text.str().find("Univention") != std::string::npos;
  }
  return *f.ucs;
}

std::string linux_distro_id() { return entry("ID"); }
std::string linux_distro_version() { return entry("VERSION"); }
std::string linux_distro_version_id() { return entry("VERSION_ID"); }

// With ID=ubuntu and ID_LIKE="debian" the set is {debian, ubuntu}. The mutex is not recursive, so
// osRelease() is called twice in turn, never while the lock is held.
std::set<std::string> linux_distro_id_like() {
  std::set<std::string> ids{linux_distro_id()};
  const auto& data = osRelease();
  if (auto it = data.find("ID_LIKE"); it != data.end()) {
    std::istringstream words(it->second);
    for (std::string word; words >> word;) ids.insert(word);
  }
  return ids;
}

// Matches parts of an id: "suse" finds "opensuse-leap".
bool linux_distro_id_like_contains(std::initializer_list<std::string_view> texts) {
  for (const auto& id : linux_distro_id_like())
    for (auto t : texts)
      if (id.find(t) != std::string::npos) return true;
  return false;
}

bool linux_distro_id_like_contains(std::string_view text) { return linux_distro_id_like_contains({text}); }

bool is_deb_based() { return meets({"debian", "ubuntu", "univention"}); }
bool is_rpm_based() {
  return meets({"ol", "amzn", "rhel", "sles", "rocky", "opensuse", "almalinux", "opensuse-leap", "opensuse-tumbleweed"});
}
bool is_pacman_based() { return meets({"arch", "manjaro"}); }

// References handed out by osRelease() dangle after this, so no other thread may be using the
// facts.
void resetPlatformFactsForTests() {
  auto& f = facts();
  std::lock_guard lock(f.mutex);
  f.ucs.reset();
  f.osRelease.reset();
}

}  // namespace zuvo::common

/*
 * Holds the server's main settings in memory and keeps them in step with a TOML file. get and set
 * first compare the file's modification time with the remembered one and read again when it
 * differs; a read starts with the conversion, which may create the file, turn older lines into
 * TOML and fill in missing host values. The free functions near the end find those values in other
 * configuration files, the environment, the host name and a database. file_lock guards the
 * settings, a second mutex the instance and the path; code holding the first takes the second, so
 * the reverse order would risk a deadlock.
 */
#include "zuvocommon/config/zuvo_config.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/config/toml_editor.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::common::config {

namespace {

/// A text setting given in the file `doc` as another kind of value
/// (url = 4447) is refused, naming the file and the key.
void refuseNonTextSettings(const Map& config, const Map& doc, const std::string& path) {
  // Checks what is held as text; sections and keys not held are passed over. The merge in
  // readLocked takes a file's value whatever its kind, so this has to run before it.
  for (const auto& [section, held] : config) {
    const Value* given = doc.find(section);
    if (!given || !held.isMap() || !given->isMap()) continue;
    for (const auto& [key, value] : held.asMap()) {
      const Value* v = given->asMap().find(key);
      if (v && value.isText() && !v->isText())
        throw ValueError(fmt::format("The main configuration file '{}' gives [{}] {} as {}, which is no text: write "
                                     "it in double quotes",
                                     path, section, key, v->str()));
    }
  }
}

const logging::Logger& logger() { return logging::get_logger("zuvocommon.config"); }

// Suffix of the last host-id fallback: the short host name under it.
constexpr const char* kInternalDomain = ".zuvo.internal";

std::mutex g_instanceMutex;
std::unique_ptr<ZuvoConfig> g_instance;
std::string g_configFile = ZUVO_CONFIG_FILE;
// A once_flag can be neither copied nor reset, so it sits on the heap and resetForTests swaps it
// for a new one.
std::once_flag* g_userOnce = new std::once_flag;
std::string g_zuvoconfdUser;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the file is missing; any other failure to look (a directory on
// the way that this user may not search) is raised with the file's name.
bool fileMissing(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  OSError::raiseFromErrno(errno, path);
}

// Whole file as text; throws the matching OSError (a directory in the
// file's place is an IsADirectoryError, not an empty file).
std::string readText(const std::string& path) {
  // Opening a directory for reading succeeds; it is the first read that fails with EISDIR.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason is saved first.
      const int error = errno;
      ::close(fd);
      OSError::raiseFromErrno(error, path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline gives the same lines with or without a final line break, so upgradeLocked has to look
  // at the end of the text itself.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Modification time in nanoseconds, or nothing when the file is missing.
std::optional<long long> mtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A missing section, a section that is no table and a missing key give the empty text, so the
// conversion treats them like a value left empty.
std::string textOf(const Map& doc, std::string_view section, std::string_view key) {
  const Value* s = doc.find(section);
  if (!s || !s->isMap()) return {};
  const Value* n = s->asMap().find(key);
  return n ? n->str() : std::string();
}

bool tableMissingOrEmpty(const Map& doc, std::string_view section) {
  const Value* s = doc.find(section);
  return !s || !s->isMap() || s->asMap().empty();
}

// Booleans and numbers are written bare; any other kind becomes a quoted string.
std::string tomlValue(const Value& v) {
  if (v.isBool()) return v.asBool() ? "true" : "false";
  if (v.isInt() || v.isFloat()) return v.str();
  return tomlBasicString(v.str());
}

std::string kindWord(const Value& v) {
  if (v.isText()) return "str";
  if (v.isBool()) return "bool";
  if (v.isInt()) return "int";
  return std::string(v.kindName());
}

}  // namespace

// This map is also the list of what may be configured: get and set refuse a section or key that is
// not held, and a read takes from a section's table the keys found here. A new setting therefore
// has to be added here first.
Map defaultConfiguration() {
  return Map{
      {"host", Map{{"id", ""}, {"key", ""}, {"server-role", ""}}},
      {"service", Map{{"url", ""}}},
      {"groups", Map{{"fileadmingroup", DEFAULT_FILEADMIN_GROUP},
                     {"admingroup", DEFAULT_ADMIN_GROUP},
                     {"readonly", DEFAULT_READONLY_GROUP}}},
      {"depot_user", Map{{"username", DEFAULT_DEPOT_USER}, {"home", DEFAULT_DEPOT_USER_HOME}}},
      {"packages", Map{{"use_pigz", true}}},
      {"ldap_auth",
       Map{{"ldap_url", ""}, {"bind_user", ""}, {"group_filter", ""}, {"use_member_of_rdn", false}}},
  };
}

// All fields are guarded by file_lock. The mutex is not recursive, so code that holds it calls the
// variants ending in Locked and not the public methods, which lock by themselves.
struct ZuvoConfig::State {
  std::mutex file_lock;
  Map config = defaultConfiguration();
  bool read = false;
  // Nanoseconds as given by mtimeOf, or zero when the file could not be looked at after a read or
  // write.
  long long mtime = 0;
  bool upgrade_config = true;
  // Set once the conversion has run or was refused, and cleared when checkFreshness finds the file
  // gone, so a new file is converted again.
  bool upgrade_done = false;
  bool created = false;
  // The conversion filled in [service] url with the built-in default.
  bool url_defaulted = false;
};

ZuvoConfig::ZuvoConfig(bool upgrade_config) : s_(std::make_unique<State>()) { s_->upgrade_config = upgrade_config; }
ZuvoConfig::~ZuvoConfig() = default;

// The argument counts on the call that creates the object; later calls get the existing one with
// its setting unchanged. The constructor reads no file and takes no file_lock, so it may run under
// this mutex.
ZuvoConfig& ZuvoConfig::instance(bool upgrade_config) {
  std::lock_guard lock(g_instanceMutex);
  if (!g_instance) g_instance.reset(new ZuvoConfig(upgrade_config));
  return *g_instance;
}

// Destroys the instance, so a reference obtained earlier must not be used afterwards.
void ZuvoConfig::resetForTests() {
  std::lock_guard lock(g_instanceMutex);
  g_instance.reset();
  g_configFile = ZUVO_CONFIG_FILE;
  delete g_userOnce;
  g_userOnce = new std::once_flag;
  g_zuvoconfdUser.clear();
}

std::string ZuvoConfig::config_file() {
  std::lock_guard lock(g_instanceMutex);
  return systemPath(g_configFile);
}

void ZuvoConfig::set_config_file(std::string path) {
  std::lock_guard lock(g_instanceMutex);
  g_configFile = std::move(path);
}

bool ZuvoConfig::created_with_defaults() const {
  std::lock_guard lock(s_->file_lock);
  return s_->created;
}

bool ZuvoConfig::service_url_defaulted() const {
  std::lock_guard lock(s_->file_lock);
  return s_->url_defaulted;
}

bool ZuvoConfig::upgrade_config() const {
  std::lock_guard lock(s_->file_lock);
  return s_->upgrade_config;
}

void ZuvoConfig::set_upgrade_config(bool value) {
  std::lock_guard lock(s_->file_lock);
  s_->upgrade_config = value;
}

void ZuvoConfig::checkFreshness() {
  const std::string path = config_file();
  std::optional<long long> mtime = mtimeOf(path);
  bool stale;
  {
    std::lock_guard lock(s_->file_lock);
    if (!mtime) {
      s_->upgrade_done = false;
      s_->read = false;
    }
    // Any difference counts, not just a later time, so an older file put back in place is noticed
    // as well.
    stale = !s_->read || (mtime && *mtime != s_->mtime);
  }
  // Runs after the lock has been released, since read_config_file takes the same mutex.
  if (stale) read_config_file();
}

// An unknown section or key is a ValueError, while a known key that was never set gives its
// default. The lock is taken after the freshness check, which locks by itself.
Value ZuvoConfig::get(std::string_view category, std::optional<std::string_view> key) {
  checkFreshness();
  std::lock_guard lock(s_->file_lock);
  const Value* section = s_->config.find(category);
  if (!section) throw ValueError("Invalid category " + quoteText(category));
  if (!key) {
    if (!section->isMap()) return *section;
    return Value(section->asMap());
  }
  const Value* v = section->isMap() ? section->asMap().find(*key) : nullptr;
  if (!v) throw ValueError("Invalid config " + quoteText(*key) + " for category " + quoteText(category));
  return *v;
}

void ZuvoConfig::set(std::string_view category, std::string_view key, Value value, bool persistent) {
  checkFreshness();
  {
    std::lock_guard lock(s_->file_lock);
    Value* section = s_->config.find(category);
    if (!section) throw ValueError("Invalid category " + quoteText(category));
    Value* held = section->isMap() ? section->asMap().find(key) : nullptr;
    if (!held) throw ValueError("Invalid config " + quoteText(key) + " for category " + quoteText(category));
    // None stands for the empty text. On a setting that is no text it therefore fails the kind
    // test below.
    if (value.isNone()) value = Value("");
    // The kinds must be equal and nothing is converted: the integer 1 is not accepted for a
    // boolean.
    bool sameKind = value.kind() == held->kind();
    if (!sameKind) {
      throw ValueError("Wrong type " + quoteText(kindWord(value)) + " for config " + quoteText(key) + " (" +
                       kindWord(*held) + ") in category " + quoteText(category));
    }
    *held = std::move(value);
  }
  // write_config_file locks by itself, so this stands outside the block. A value that is not
  // written lives in memory until a later read finds the same key in the file.
  if (persistent) write_config_file();
}

void ZuvoConfig::read_config_file() {
  std::lock_guard lock(s_->file_lock);
  readLocked();
}

// The caller holds file_lock. The file's values are laid over those already held, so a key the
// file lacks keeps its value.
void ZuvoConfig::readLocked() {
  const std::string path = config_file();
  // Cleared first and set again after the merge: when something throws in between, the next get
  // reads anew.
  s_->read = false;
  // Comes before the file is read, because it may create or rewrite it.
  upgradeLocked();
  std::string text;
  try {
    text = readText(path);
  } catch (const FileNotFoundError&) {
    // Without conversion a missing file is not created: the defaults stand.
    // Every other failure (no right to read, a directory in its place)
    // reaches the caller, who decides whether it can go on without it.
    if (!s_->upgrade_config) return;
    throw;
  }
  Map doc = toml_decode(text, path);
  // Names are lowered so that the lookup in the merge finds them: FileAdminGroup = "Admins"
  // arrives as fileadmingroup with the value admins.
  if (Value* groups = doc.find("groups"); groups && groups->isMap()) {
    Map lowered;
    for (const auto& [k, v] : groups->asMap()) {
      std::string value = lower(v.str());
      if (value.find(' ') != std::string::npos) {
        throw ValueError("Group names do not allow spaces. Please remove spaces from group names in the config file.");
      }
      lowered.set(lower(k), Value(std::move(value)));
    }
    *groups = Value(std::move(lowered));
  }
  // Before anything is taken over; the file stays not read.
  refuseNonTextSettings(s_->config, doc, path);
  for (auto& [section, held] : s_->config) {
    const Value* n = doc.find(section);
    if (!n) continue;
    Value v = *n;
    if (held.isMap() && v.isMap()) {
      for (auto& [k, hv] : held.asMap()) {
        if (const Value* nv = v.asMap().find(k)) hv = *nv;
      }
    } else {
      held = std::move(v);
    }
  }
  s_->read = true;
  s_->mtime = mtimeOf(path).value_or(0);
}

void ZuvoConfig::upgrade_config_file() {
  std::lock_guard lock(s_->file_lock);
  upgradeLocked();
}

// Apart from creating a missing file, all work is done on text in memory, which is written at most
// once, at the end. The caller holds file_lock. When a step throws, upgrade_done stays false and
// the next read tries again.
void ZuvoConfig::upgradeLocked() {
  if (s_->upgrade_done || !s_->upgrade_config) return;
  const std::string path = config_file();
  if (fileMissing(path)) {
    // O_EXCL lets this succeed for a new file alone. If another process creates the file between
    // the check and this call, the result is EEXIST and the work goes on with that file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
      // No right to create it, or no /etc/zuvo: the caller learns why. The
      // conversion stays not done, so the next read tries again.
      if (errno != EEXIST) OSError::raiseFromErrno(errno, path);
    } else {
      // 0660 less the umask, but its group may always read it: the
      // administrators' tools read it as members of that group (a tool
      // with umask 077 would otherwise leave it to its owner alone).
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRGRP) == 0) {
        // 07777 keeps the permission bits and drops the file type that st_mode also holds. With
        // umask 077 the mode is 0600 here and becomes 0640.
        if (::fchmod(fd, (st.st_mode & 07777) | S_IRGRP) != 0) { /* ignored */ }
      }
      // Group and owner are set in separate calls, each leaving the other id alone through -1, so
      // a failure of one does not prevent the other. A process without the right to change them
      // still goes on with the file.
      if (struct group* g = ::getgrnam(DEFAULT_ADMIN_GROUP)) {
        if (::fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0) { /* ignored */ }
      }
      if (struct passwd* p = ::getpwnam(get_zuvoconfd_user().c_str())) {
        if (::fchown(fd, p->pw_uid, static_cast<gid_t>(-1)) != 0) { /* ignored */ }
      }
      ::close(fd);
      s_->created = true;
      logger().warning("Created config file '" + path +
                       "' with defaults: it needs the host key ([host] key) and the service address ([service] url)");
    }
  }
  // Read as text: "\r\n" and a lone "\r" end a line like "\n", so an older
  // file saved with CR-LF line ends converts without a CR inside a value.
  std::string original;
  {
    const std::string raw = readText(path);
    original.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\r') {
        original += raw[i];
      } else {
        original += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      }
    }
  }
  // A file in TOML form already is checked before the conversion would make
  // a text of a bare value.
  std::optional<Map> asToml;
  try {
    asToml = toml_decode(original, path);
  } catch (const std::exception&) {
    // The older form: converted below.
  }
  if (asToml) refuseNonTextSettings(s_->config, *asToml, path);
  std::string converted;
  for (const std::string& l : lines(original)) converted += convertLegacyLine(l) + "\n";
  // Each line got a line break above; the last one is taken back when the text had none, so an
  // unchanged file compares equal to the original below.
  if (!original.empty() && original.back() != '\n' && !converted.empty()) converted.pop_back();

  // Describes the text before the edits and does not follow them. Text that is still no TOML after
  // the conversion throws here, before the file is rewritten.
  const Map doc = toml_decode(converted, path);
  TomlEditor editor(converted);
  // An edit the editor refuses (the file's structure leaves no place for the
  // value without changing another one) leaves the whole file as it is.
  bool edited = true;
  if (tableMissingOrEmpty(doc, "host")) edited = edited && editor.ensureTable("host");
  std::string role = textOf(doc, "host", "server-role");
  if (role.empty()) {
    role = get_role();
    edited = edited && editor.setString("host", "server-role", role);
  }
  // After a refused edit the remaining values are not looked up, which spares the database query
  // that get_host_key may run.
  if (edited && textOf(doc, "host", "id").empty()) edited = editor.setString("host", "id", get_host_id(role));
  if (edited && textOf(doc, "host", "key").empty()) edited = editor.setString("host", "key", get_host_key(role));
  if (edited && tableMissingOrEmpty(doc, "service")) edited = editor.ensureTable("service");
  bool urlDefaulted = false;
  if (edited && textOf(doc, "service", "url").empty()) {
    const std::string url = get_service_url(role);
    // A depotserver takes its URL from its own configuration, so the text is compared to see
    // whether the built-in one was used. The flag reaches the state after the write has succeeded.
    urlDefaulted = url == DEFAULT_SERVICE_URL;
    edited = editor.setString("service", "url", url);
  }
  if (!edited) {
    logger().warning("Cannot fill in the missing host values of config file '" + path +
                     "' without changing other values; the file is left as it is");
    // A refusal counts as done too; otherwise each later read would repeat the lookups and the
    // warning.
    s_->upgrade_done = true;
    return;
  }

  // A file that needs nothing is not written, so its modification time stays. The comparison uses
  // the text with unified line ends, so CR-LF alone causes no write.
  if (editor.text() != original) {
    toml_decode(editor.text(), path);  // never write a file that would not read back
    writeFileKeepingRights(path, editor.text());
  }
  s_->upgrade_done = true;
  if (urlDefaulted) s_->url_defaulted = true;
}

// Builds the text from the held settings alone: comments and keys outside them are not carried
// over.
void ZuvoConfig::write_config_file() {
  std::lock_guard lock(s_->file_lock);
  const std::string path = config_file();
  std::string text;
  bool first = true;
  for (const auto& [section, values] : s_->config) {
    if (!first) text += "\n";
    first = false;
    text += "[" + section + "]\n";
    if (!values.isMap()) continue;
    for (const auto& [k, v] : values.asMap()) text += k + " = " + tomlValue(v) + "\n";
  }
  if (!fileExists(path)) {
    // Creates an empty file with mode 0660 less the umask before the content is written. EEXIST
    // means that it appeared meanwhile, which serves as well.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0 && errno != EEXIST) OSError::raiseFromErrno(errno, path);
    if (fd >= 0) ::close(fd);
  }
  writeFileKeepingRights(path, text);
  // Remembers the time of this write, so the next get does not take it for a change from outside.
  s_->mtime = mtimeOf(path).value_or(0);
}

// Turns one line of the older form into TOML: id = host1 becomes id = "host1" and flag = TRUE
// becomes flag = true. A value that already starts with a double quote keeps its form apart from
// the backslashes.
std::string convertLegacyLine(std::string_view line) {
  // a. Double every lone backslash (non-backslash before and after); the
  //    three characters of a match are consumed, so matches never overlap.
  std::string l;
  std::size_t p = 0;
  while (p < line.size()) {
    std::size_t j = p;
    bool found = false;
    // The match needs a character on both sides, so a backslash at either end of the line is left
    // alone. In C:\temp it is the colon, the backslash and the t, giving C:\\temp; that pair does
    // not match again, so a second conversion changes nothing.
    for (; j + 2 < line.size(); ++j) {
      if (line[j] != '\\' && line[j + 1] == '\\' && line[j + 2] != '\\') {
        found = true;
        break;
      }
    }
    if (!found) {
      l.append(line.substr(p));
      break;
    }
    l.append(line.substr(p, j - p + 1));
    l += "\\\\";
    l += line[j + 2];
    p = j + 3;
  }
  // b. key=value: quote values, lower-case truth words.
  auto eq = l.find('=');
  // A line without '=', or with nothing before or after it, passes with just its backslashes
  // treated; this covers blank lines and table headers.
  if (eq == std::string::npos || eq == 0 || eq + 1 >= l.size()) return l;
  std::string k = l.substr(0, eq);
  std::size_t vStart = l.find_first_not_of(" \t\r\n\f\v", eq + 1);
  if (vStart == std::string::npos) vStart = l.size();
  // The blanks after '=' are kept apart so that they stay outside the added quotes.
  std::string w = l.substr(eq + 1, vStart - eq - 1);
  std::string v = l.substr(vStart);
  std::string t = lower(trim(v));
  if (t == "true" || t == "false") return k + "=" + w + t;
  if (trim(v).rfind('"', 0) != 0) return k + "=" + w + "\"" + v + "\"";
  return l;
}

// The file is read once per process, so later changes to it go unnoticed until resetForTests. The
// default stands when the file cannot be read or has no run-as-user line; of several such lines
// the first one counts.
std::string get_zuvoconfd_user() {
  std::call_once(*g_userOnce, [] {
    g_zuvoconfdUser = DEFAULT_ZUVOCONFD_USER;
    try {
      for (const std::string& raw : lines(readText(systemPath(ZUVOCONFD_CONF)))) {
        std::string l = trim(raw);
        if (l.empty() || l[0] == '#') continue;
        auto eq = l.find('=');
        if (eq == std::string::npos) continue;
        if (trim(l.substr(0, eq)) == "run-as-user") {
          g_zuvoconfdUser = trim(l.substr(eq + 1));
          break;
        }
      }
    } catch (const OSError&) {
    }
  });
  return g_zuvoconfdUser;
}

// One active line with jsonrpc after its first colon, such as .* : jsonrpc, is enough for a
// depotserver. A missing file means configserver, while other read errors reach the caller.
std::string get_role() {
  try {
    for (const std::string& raw : lines(readText(systemPath(DISPATCH_CONF)))) {
      std::string l = trim(raw);
      if (l.empty() || l[0] == '#') continue;
      auto colon = l.find(':');
      if (colon == std::string::npos) continue;
      if (l.find("jsonrpc", colon + 1) != std::string::npos) return "depotserver";
    }
  } catch (const FileNotFoundError&) {
  }
  return "configserver";
}

namespace {
std::string shortHostName() {
  // The array starts zeroed and its last byte is not offered to gethostname, so a name that was
  // cut off still ends in a zero byte.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h(host);
  return lower(h.substr(0, h.find('.')));
}
}  // namespace

// Takes the first source that gives a name. A depotserver uses the username of its jsonrpc
// backend; any other role uses the hostname setting, then the environment. Both go on to the
// system's full name and, if that fails, to the short name with a fixed suffix.
std::string get_host_id(std::string_view role) {
  if (role == "depotserver") {
    Map cfg = read_backend_config_file(systemPath(JSONRPC_CONF));
    if (const Value* u = cfg.find("username"); u && u->truthy()) return u->str();
  } else {
    try {
      for (const std::string& raw : lines(readText(systemPath(GLOBAL_CONF)))) {
        std::string l = trim(raw);
        if (l.rfind("hostname", 0) != 0) continue;
        // 8 is the length of the word hostname. Blanks and '=' must follow, so a longer word such
        // as hostname_x is passed over.
        std::size_t i = l.find_first_not_of(" \t", 8);
        if (i == std::string::npos || l[i] != '=') continue;
        i = l.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos) continue;
        std::size_t e = l.find_first_of(" \t", i);
        // The value ends at the next blank. If forceFqdn refuses it, the catch below ends the
        // search of the file and the environment is tried.
        return forceFqdn(Value(l.substr(i, e == std::string::npos ? std::string::npos : e - i)));
      }
    } catch (const Exception&) {
    }
    const char* env = std::getenv("ZUVO_HOST_ID");
    // The second variable steps in for an unset or empty first one, not for an invalid one.
    if (!env || !*env) env = std::getenv("ZUVO_HOSTNAME");
    if (env && *env) {
      try {
        return forceFqdn(Value(std::string(env)));
      } catch (const ValueError&) {
      }
    }
  }
  try {
    return get_fqdn();
  } catch (const Exception&) {
    return shortHostName() + kInternalDomain;
  }
}

// A depotserver's key is the password of its jsonrpc backend. Otherwise the key is queried from
// the MySQL database: an absent backend file, a failed query or a timeout leaves it empty, while a
// file that lacks one of the four settings is an error.
std::string get_host_key(std::string_view role) {
  if (role == "depotserver") {
    Map cfg = read_backend_config_file(systemPath(JSONRPC_CONF));
    const Value* p = cfg.find("password");
    return p && !p->isNone() ? p->str() : std::string();
  }
  const std::string path = systemPath(MYSQL_CONF);
  Map cfg = read_backend_config_file(path);
  if (cfg.empty()) return {};
  for (const char* k : {"address", "database", "username", "password"}) {
    if (!cfg.contains(k)) throw ValueError("Missing '" + std::string(k) + "' in MySQL backend configuration '" + path + "'");
  }
  std::string address = cfg.at("address").str();
  std::string host = address;
  // Reduces a URL to the bare host for the -h option. After the scheme, user@db1:3306/x is cut to
  // user@db1:3306, then db1:3306, then db1, and [::1]:3306 gives ::1 without brackets. An address
  // without a scheme is passed on whole.
  if (auto scheme = address.find("://"); scheme != std::string::npos) {
    std::string rest = address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
      host = rest.substr(1, rest.find(']') - 1);
    } else {
      host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) host = address;
  }
  std::string password = cfg.at("password").str();
  // Registered before the client starts, so the password is already known as a secret when
  // anything about the run is logged.
  logging::add_secret(password);
  subprocess::RunOptions opt(subprocess::Timeout::seconds(5));
  // The credentials go through standard input as an option file, since command line arguments can
  // be seen in the process list.
  opt.input = "[client]\nuser=" + cfg.at("username").str() + "\npassword=" + password + "\n";
  opt.quiet = true;
  try {
    subprocess::Result r = subprocess::run({"mysql", "--defaults-file=/dev/stdin", "--skip-column-names", "-h", host,
                                            "-D", cfg.at("database").str(), "-e",
                                            "SELECT zuvoHostKey FROM HOST WHERE type='ZuvoConfigserver';"},
                                           opt);
    if (r.exitCode != 0) return {};
    return trim(r.out);
  } catch (const OSError&) {
    // Client missing or 5 seconds passed: the key stays empty.
    return {};
  }
}

// Builds the URL anew from scheme, host and port and drops user, path and query: user@Depot1/rpc
// gives https, depot1 and 4447. A depotserver without an address gets an empty text, any other
// role the built-in default.
std::string get_service_url(std::string_view role) {
  if (role != "depotserver") return DEFAULT_SERVICE_URL;
  Map cfg = read_backend_config_file(systemPath(JSONRPC_CONF));
  const Value* a = cfg.find("address");
  if (!a || !a->truthy()) return {};
  std::string address = a->str();
  if (address.find("://") == std::string::npos) address = "https://" + address;
  std::size_t s = address.find("://");
  std::string scheme = address.substr(0, s);
  std::string rest = address.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    // Unlike in get_host_key, the brackets of an IPv6 address stay, because a URL needs them to
    // set the address apart from the port.
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (port.empty()) port = "4447";
  return scheme + "://" + lower(host) + ":" + port;
}

}  // namespace zuvo::common::config

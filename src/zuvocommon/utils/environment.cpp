/*
 * Lays recorded changes over the real process environment and builds the proxy settings on top of
 * that view. Setting or removing a variable only writes to a shared, mutex-guarded map; every read
 * merges the real environment with that map afresh, so the C library's own environment stays as it
 * was and plain getenv callers do not see the changes. Proxy preparation goes through the same
 * view: it fills gaps from system files, chooses between no proxy, system settings and an explicit
 * proxy, then writes back one no_proxy list. The URL helpers keep passwords out of what is logged.
 */
#include "zuvocommon/utils/environment.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/windows_text.hpp"

#ifdef _WIN32
// Last: its macros (ERROR, min, max) clash with names of ours.
#include <windows.h>
#else
extern char** environ;
#endif

namespace zuvo::common {

namespace {

// An entry without a value hides the real variable, while a name with no entry lets the real value
// show through. Hold the mutex for any access to the map.
struct EnvState {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> changes;  // absent: removed
};

// Allocated once and not deleted, so the state stays usable for code that still runs while static
// objects are destroyed at exit.
EnvState& envState() {
  static EnvState* s = new EnvState;
  return *s;
}

std::string trim(std::string_view text, std::string_view chars = " \t\r\n\f\v") {
  auto b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(chars);
  return std::string(text.substr(b, e - b + 1));
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string repr(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "'" + *v + "'";
}

const logging::Logger& log() { return logging::get_logger("zuvocommon.general"); }

}  // namespace

// The object holds no data of its own; everything lives in envState().
ProcessEnvironment& ProcessEnvironment::instance() {
  static ProcessEnvironment* env = new ProcessEnvironment;
  return *env;
}

// Builds the whole merged map for one lookup, so it follows the same rules as variables() but
// copies the environment on each call. Fetch the map once when many names are needed.
std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  auto vars = variables();
  auto it = findVariable(vars, name);
  if (it == vars.end()) return std::nullopt;
  return std::move(it->second);
}

namespace {

/// The change recorded for `name` (in any letter case on Windows).
auto findChange(EnvState& s, std::string_view name) {
  // The caller must hold s.mutex for as long as it uses the iterator. The scan is linear because
  // the map's own ordering compares names byte by byte and would miss another letter case.
  return std::find_if(s.changes.begin(), s.changes.end(),
                      [&](const auto& change) { return sameVariableName(change.first, name); });
}

void recordChange(std::string_view name, std::optional<std::string> value) {
  EnvState& s = envState();
  std::lock_guard lock(s.mutex);
  // Reusing the entry found keeps a single change per variable; two spellings of one name would
  // otherwise both be applied, in map order rather than call order.
  if (auto it = findChange(s, name); it != s.changes.end())
    it->second = std::move(value);
  else
    s.changes.emplace(std::string(name), std::move(value));
}

/// The environment the process was given (and changed through the
/// system), entry by entry in its own order. Windows hands it over in
/// UTF-16 and the C runtime's narrow copy holds the ANSI code page, so it
/// is read in UTF-16 there and kept in UTF-8. Entries whose name begins
/// with "=" (the current directories of the drives) are not variables.
std::vector<std::pair<std::string, std::string>> realEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
#ifdef _WIN32
  wchar_t* block = ::GetEnvironmentStringsW();
  // Lone surrogates of the block keep their own form (windows_text.hpp),
  // so that a child given them gets them back unchanged.
  const auto utf8 = [](std::wstring_view text) {
    return windows::textOfUtf16(std::u16string(text.begin(), text.end()));
  };
  // The block is a run of null-terminated strings closed by an empty one, so adding the length
  // plus one lands on the next entry or on the end.
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    const std::wstring_view entry(p);
    const auto eq = entry.find(L'=');
    if (eq == std::wstring_view::npos || eq == 0) continue;
    out.emplace_back(utf8(entry.substr(0, eq)), utf8(entry.substr(eq + 1)));
  }
  if (block) ::FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
#endif
  return out;
}

}  // namespace

void ProcessEnvironment::set(std::string_view name, std::string value) { recordChange(name, std::move(value)); }

void ProcessEnvironment::unset(std::string_view name) { recordChange(name, std::nullopt); }

std::map<std::string, std::string> ProcessEnvironment::variables() const {
  std::map<std::string, std::string> out;
  // One variable per name: on Windows, where a name means the same
  // variable in any letter case, a second entry the process inherited for
  // it (such as "PATH" beside "Path") is dropped and the first is kept.
  for (auto& [name, value] : realEnvironment())
    if (findVariable(out, name) == out.end()) out.emplace(std::move(name), std::move(value));
  EnvState& s = envState();
  std::lock_guard lock(s.mutex);
  // Changes go on last so that they win over inherited values. The lock is held until the return,
  // so the result reflects one consistent set of changes.
  for (const auto& [name, value] : s.changes) {
    // A change keeps the name in the letter case the variable already has.
    if (!value)
      eraseVariable(out, name);
    else if (auto it = findVariable(out, name); it != out.end())
      it->second = *value;
    else
      out[name] = *value;
  }
  return out;
}

std::vector<std::string> ProcessEnvironment::childEnvironment() const {
  std::vector<std::string> out;
  // The entries come out sorted by name, since they are taken from a map, not in the order the
  // process inherited them.
  for (const auto& [name, value] : variables()) out.push_back(name + "=" + value);
  return out;
}

void ProcessEnvironment::resetForTests() {
  EnvState& s = envState();
  std::lock_guard lock(s.mutex);
  s.changes.clear();
}

const std::vector<std::string>& default_no_proxy_addresses() {
  static const std::vector<std::string> v = {"::1", "127.0.0.1", "ip6-localhost", "ip6-loopback", "localhost"};
  return v;
}

void update_environment_from_config_files(const std::optional<std::vector<std::string>>& files) {
  // Only an absent list selects the default files; a list that is present but empty reads nothing.
  std::vector<std::string> paths = files.value_or(
      std::vector<std::string>{systemPath("/etc/environment"), systemPath("/etc/sysconfig/proxy")});
  auto& env = ProcessEnvironment::instance();
  for (const auto& path : paths) {
    struct stat st{};
    // Missing paths and anything but a regular file are passed over quietly; opening a FIFO, for
    // instance, could block.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    log().debug("Updating environment from " + path);
    std::string raw;
    while (std::getline(in, raw)) {
      std::string line = trim(raw);
      if (line.empty() || line.front() == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(line.substr(0, eq));
      // "export http_proxy" becomes "http_proxy", while a name such as "exported" is left alone.
      // The size test comes first so that key[6] exists.
      if (key.starts_with("export") && key.size() > 6 && (key[6] == ' ' || key[6] == '\t')) key = key.substr(7);
      // Names are lowered before the comparison, so HTTP_PROXY in a file sets http_proxy.
      key = lower(trim(key));
      std::string value = trim(std::string_view(line).substr(eq + 1), " \t'\"");
      if (value.empty() || (key != "http_proxy" && key != "https_proxy" && key != "no_proxy")) continue;
      auto current = env.get(key);
      // This check is what makes the first file win: a value set from an earlier file or line is
      // already visible through get(). An empty current value counts as missing and is replaced.
      if (current && !current->empty()) continue;
      env.set(key, value);
    }
  }
}

namespace {

// Where the password of a URL's user part stands: offset and length, or
// nothing when the URL has none.
std::optional<std::pair<std::size_t, std::size_t>> urlPasswordSpan(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last "@" ends the user part and the first colon before it ends the user name, so a
  // password may itself contain "@" or ":". A colon after the "@" belongs to the port and is not
  // considered.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(start + colon + 1, at - colon - 1);
}

}  // namespace

std::string redact_url_password(std::string_view url) {
  const auto span = urlPasswordSpan(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += logging::SECRET_REPLACEMENT_STRING;
  out += url.substr(span->first + span->second);
  return out;
}

void add_url_password_secret(std::string_view url) {
  // An empty password is not registered, as there would be no text to hide.
  if (const auto span = urlPasswordSpan(url); span && span->second > 0)
    logging::add_secret(url.substr(span->first, span->second));
}

ProxySession prepare_proxy_environment(std::string_view hostname, const std::optional<std::string>& proxy_url,
                                       const std::optional<std::vector<std::string>>& no_proxy_addresses,
                                       ProxySession session) {
  auto& env = ProcessEnvironment::instance();
  // No CA bundle from the environment replaces the one the caller chooses.
  env.unset("CURL_CA_BUNDLE");
  const std::vector<std::string> noProxyAddresses = no_proxy_addresses.value_or(default_no_proxy_addresses());
  if (!proxy_url || proxy_url->empty()) {
    // Proxy variables may still be set in the environment; the "*" exempts every host from them.
    env.set("no_proxy", "*");
    log().debug("Not using a proxy");
    return session;
  }
  // Failing to read the system files is logged and not fatal; the settings gathered so far are
  // used.
  try {
    update_environment_from_config_files();
  } catch (const std::exception& e) {
    log().error(std::string("Failed to update environment from config files: ") + e.what());
  }
  // Read after the files were applied, so these values already include what the files supplied.
  auto httpProxy = env.get("http_proxy");
  auto httpsProxy = env.get("https_proxy");
  std::vector<std::string> noProxy;
  if (auto np = env.get("no_proxy")) {
    std::stringstream ss(*np);
    std::string item;
    while (std::getline(ss, item, ',')) {
      item = trim(item);
      if (!item.empty()) noProxy.push_back(item);
    }
  }
  std::optional<std::string> explicitProxy;
  if (lower(*proxy_url) == "system") {
    if (httpProxy && !httpProxy->empty() && httpProxy->find("://") == std::string::npos)
      env.set("http_proxy", *(httpProxy = "http://" + *httpProxy));
    if (httpsProxy && !httpsProxy->empty() && httpsProxy->find("://") == std::string::npos)
      env.set("https_proxy", *(httpsProxy = "http://" + *httpsProxy));
    // A lone "*" already exempts everything, so it is kept as it is instead of being turned into a
    // longer list.
    if (!(noProxy.size() == 1 && noProxy.front() == "*"))
      noProxy.insert(noProxy.end(), noProxyAddresses.begin(), noProxyAddresses.end());
    // Emptied so that the session falls back to the environment variables prepared here.
    session.proxies.clear();
  } else {
    std::string url = *proxy_url;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    // The host is compared as exact text, without resolving it or ignoring case. Proxy variables
    // are left in place here, but the no_proxy list written below contains this host.
    if (std::find(noProxyAddresses.begin(), noProxyAddresses.end(), hostname) != noProxyAddresses.end()) {
      log().info("Not using proxy for address " + std::string(hostname));
      session.proxies.clear();
    } else {
      session.proxies["http"] = url;
      session.proxies["https"] = url;
      // The explicit proxy lives in the session only; removing the variables keeps an inherited
      // proxy from standing beside it, also in child environments.
      env.unset("http_proxy");
      env.unset("https_proxy");
      explicitProxy = url;
    }
    // With an explicit proxy, no_proxy entries from the environment and the files are discarded in
    // favour of the given or default addresses.
    noProxy = noProxyAddresses;
  }
  std::vector<std::string> unique;
  // Keeps the first occurrence and the order: "localhost,a,localhost" becomes "localhost,a".
  // Repeats are common because system mode appends the defaults to the user's list.
  for (const auto& n : noProxy)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  std::string joined;
  for (std::size_t i = 0; i < unique.size(); ++i) joined += (i ? "," : "") + unique[i];
  env.set("no_proxy", joined);

  auto shown = [](std::optional<std::string> v) {
    if (v) v = redact_url_password(*v);
    return repr(v);
  };
  // The variables were just removed for an explicit proxy, so the log line has to take the URL
  // from the local copy.
  std::optional<std::string> http = explicitProxy ? explicitProxy : env.get("http_proxy");
  std::optional<std::string> https = explicitProxy ? explicitProxy : env.get("https_proxy");
  log().info("Using proxy settings: http_proxy=" + shown(http) + ", https_proxy=" + shown(https) +
             ", no_proxy=" + repr(env.get("no_proxy")));
  return session;
}

}  // namespace zuvo::common

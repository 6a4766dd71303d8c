// Process-wide environment settings (proxy variables, removed CA-bundle
// variables) kept in one mutex-guarded object instead of setenv, so no
// thread races another's getenv. The HTTP layer reads the proxy settings
// from here; the subprocess helper builds each child's environment with
// childEnvironment(). Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common {

class ProcessEnvironment {
 public:
  static ProcessEnvironment& instance();

  /// The variable as the process sees it: a value set here, else the real
  /// environment; absent when unset or removed here. On Windows a name
  /// means the same variable in any letter case.
  std::optional<std::string> get(std::string_view name) const;
  /// Sets or removes the variable; on Windows a variable the environment
  /// already has in another letter case keeps the name it has.
  void set(std::string_view name, std::string value);
  void unset(std::string_view name);
  /// The real environment with every change made here applied, as
  /// "NAME=value" entries (for execve).
  std::vector<std::string> childEnvironment() const;
  /// The same as a map: texts in UTF-8 (on Windows read from the system in
  /// UTF-16, never through the ANSI code page), one entry per variable (on
  /// Windows the first of the entries the process inherited for one name
  /// in several letter cases).
  std::map<std::string, std::string> variables() const;
  /// Forgets every change (tests only).
  void resetForTests();

 private:
  ProcessEnvironment() = default;
};

/// Addresses that never go through a proxy.
const std::vector<std::string>& default_no_proxy_addresses();

/// Takes http_proxy, https_proxy and no_proxy from system files (default
/// "/etc/environment", then "/etc/sysconfig/proxy") where the process has no
/// non-empty value of its own; the first file that names one wins.
void update_environment_from_config_files(const std::optional<std::vector<std::string>>& files = std::nullopt);

/// What an HTTP session must use: per scheme ("http", "https") the proxy URL;
/// empty when the session takes its proxies from the environment settings
/// above or uses none.
struct ProxySession {
  std::map<std::string, std::string> proxies;
};

/// Prepares the process environment (and the session) for `proxy_url`:
/// absent or "" for no proxy, "system" (any case) for the environment and
/// system files, anything else for an explicit proxy. Passwords in proxy
/// URLs never reach the log.
ProxySession prepare_proxy_environment(std::string_view hostname,
                                       const std::optional<std::string>& proxy_url = std::string("system"),
                                       const std::optional<std::vector<std::string>>& no_proxy_addresses = std::nullopt,
                                       ProxySession session = {});

/// A URL with the password of its user part replaced by "***secret***".
std::string redact_url_password(std::string_view url);
/// Registers the password of a URL's user part (as written) with the secret
/// filter, so that log lines showing the URL hide it.
void add_url_password_secret(std::string_view url);

}  // namespace zuvo::common

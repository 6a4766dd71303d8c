#include "zuvocommon/client/service_client_factory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/warnings.hpp"
#include "zuvocommon/version.hpp"

namespace zuvo::common::client {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Whether the path cannot be looked at (a folder on the way the user may
/// not search): not the same as a missing one.
bool isUnreachable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR;
}

std::string programName() {
  const auto& args = processArguments();
  if (args.empty()) return {};
  const std::string& a0 = args.front();
  auto slash = a0.rfind('/');
  return slash == std::string::npos ? a0 : a0.substr(slash + 1);
}

// The process-wide view of the main configuration file; created without
// upgrading the file when this is the first to ask for it.
config::ZuvoConfig& get_zuvo_config() { return config::ZuvoConfig::instance(false); }

std::string configText(std::string_view section, std::string_view key) {
  Value v = get_zuvo_config().get(section, key);
  return v.isNone() ? std::string() : v.str();
}

// The main configuration as a connection reads it: what the caller gives
// needs no file, so an error reading the file is kept and raised only when
// a value must come from it.
class ConfigReader {
 public:
  std::string text(std::string_view section, std::string_view key) {
    try {
      return configText(section, key);
    } catch (const Exception& e) {
      if (!error_) {
        error_ = std::current_exception();
        logger().debug(fmt::format("Cannot use the main configuration file: {}", e.text()));
      }
      return {};
    }
  }
  /// Raises the file's error, if any: a value must come from it.
  void require() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

/// Where the address `address` came from when it is the default service
/// address that the main configuration file holds (completed with it in
/// this run, or earlier); else empty.
std::string defaultAddressHint(const std::string& address, const std::string& configured) {
  // A file created in this run says so in its own hint.
  if (configured.empty() || address != configured || get_zuvo_config().created_with_defaults()) return {};
  const std::string path = config::ZuvoConfig::config_file();
  if (get_zuvo_config().service_url_defaulted())
    return fmt::format("the main configuration file '{}' had no [service] url and was completed with the default '{}'",
                       path, config::DEFAULT_SERVICE_URL);
  if (configured != ServiceClient::normalize_service_address(config::DEFAULT_SERVICE_URL).first) return {};
  return fmt::format("the main configuration file '{}' holds the default [service] url '{}'", path,
                     config::DEFAULT_SERVICE_URL);
}

std::string joinHints(const std::string& a, const std::string& b) {
  return a.empty() ? b : b.empty() ? a : a + "; " + b;
}

/// What the main configuration file lacks of the settings a connection
/// takes from it (the address, the credentials), as a clause that names
/// the file; empty when it lacks nothing.
std::string missingConfiguration(bool address, bool credentials) {
  if (!address && !credentials) return {};
  const std::string path = config::ZuvoConfig::config_file();
  if (get_zuvo_config().created_with_defaults())
    return fmt::format("the main configuration file '{}' was created with defaults and needs [host] key and "
                       "[service] url",
                       path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("the main configuration file '{}' does not exist", path);
  std::vector<std::string> lacking;
  if (credentials && configText("host", "id").empty()) lacking.push_back("[host] id");
  if (credentials && configText("host", "key").empty()) lacking.push_back("[host] key");
  if (address && configText("service", "url").empty()) lacking.push_back("[service] url");
  if (lacking.empty()) return {};
  std::string list;
  for (const auto& item : lacking) list += (list.empty() ? "" : " and ") + item;
  return fmt::format("the main configuration file '{}' has no {}", path, list);
}

/// Rethrows the connection error `e` of kind `Error` with `hint` added.
template <class Error>
[[noreturn]] void rethrowWithHint(const Error& e, const std::string& hint) {
  if (hint.empty()) throw;
  throw Error(e.message() + " (" + hint + ")");
}

bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

/// Connects `client` to `address` (normalised; `configured` is the main
/// configuration file's normalised address). Errors that come from a
/// missing or incomplete main configuration name the file and what it lacks.
void connectNamingTheConfiguration(ServiceClient& client, const std::string& address, const std::string& configured,
                                   bool addressFromConfig, bool credentialsFromConfig) {
  if (address.empty()) {
    const std::string hint = missingConfiguration(addressFromConfig, false);
    throw ZuvoServiceConnectionError(hint.empty() ? "Service address undefined"
                                                  : "Service address undefined: " + hint);
  }
  try {
    client.connect();
  } catch (const ZuvoServiceAuthenticationError& e) {
    rethrowWithHint(e, missingConfiguration(addressFromConfig, credentialsFromConfig));
  } catch (const ZuvoServiceConnectionError& e) {
    rethrowWithHint(e, joinHints(defaultAddressHint(address, configured),
                                 missingConfiguration(addressFromConfig, credentialsFromConfig)));
  }
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::string configuredAddress(const std::string& url) {
  if (url.empty()) return url;
  try {
    return ServiceClient::normalize_service_address(url).first;
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} ([service] url of the main configuration file '{}')", e.message(),
                                 config::ZuvoConfig::config_file()));
  }
}

std::unique_ptr<ServiceClient> get_service_client(GetServiceClientOptions o) {
  // 1.-5. User-Agent, addresses, verification, CA file.
  const std::string userAgent =
      o.user_agent ? *o.user_agent : fmt::format("service-client/{}/{}", ZUVO_COMMON_VERSION, programName());
  ConfigReader mainConfig;
  const bool addressGiven = o.address && !o.address->empty();
  if (!addressGiven) mainConfig.require();
  std::string configured = mainConfig.text("service", "url");
  try {
    configured = configuredAddress(configured);
  } catch (const ValueError&) {
    // A given address needs none from the file.
    if (!addressGiven) throw;
    configured.clear();
  }
  const std::string address = addressGiven ? ServiceClient::normalize_service_address(*o.address).first : configured;
  std::vector<std::string> verify = !o.verify.empty() ? o.verify : std::vector<std::string>{"zuvo_ca"};
  std::optional<std::string> caFile = o.ca_cert_file;
  std::optional<bool> certAuth = o.client_cert_auth;

  // 6. A configuration or depot server talking to its own service.
  const std::string role = mainConfig.text("host", "server-role");
  if ((role == "configserver" || role == "depotserver") && !address.empty() &&
      (address == configured || ServiceClient::is_local_address(address))) {
    const std::string zuvoCa = systemPath(config::ZUVO_CA_CERT_FILE);
    // One that cannot be reached is taken, so that its use fails with the reason.
    if (!caFile && (isFile(zuvoCa) || isUnreachable(zuvoCa))) caFile = zuvoCa;
    if (!hasFlag(verify, "accept_all") && caFile == zuvoCa) verify = {"strict_check"};
    if (!certAuth) certAuth = true;
  }
  // 7. A client key and a CA file ask for client-certificate authentication.
  if (o.client_key_file && caFile && !certAuth) certAuth = true;

  // 8. The service daemon's certificate as client certificate.
  std::optional<std::string> certFile = o.client_cert_file, keyFile = o.client_key_file;
  std::optional<std::string> keyPassword = o.client_key_password;
  if (certAuth.value_or(false) && !(certFile && keyFile)) {
    Map settings = config::get_zuvoconfd_config(
        Map{{"ssl_server_key", ""}, {"ssl_server_cert", ""}, {"ssl_server_key_passphrase", ""}});
    Map shown = settings;
    if (shown.at("ssl_server_key_passphrase").truthy()) shown.set("ssl_server_key_passphrase", "***secret***");
    logger().debug(fmt::format("zuvoconfd config: {}", Value(shown).repr()));
    const std::string key = settings.at("ssl_server_key").str(), cert = settings.at("ssl_server_cert").str();
    if (!key.empty() && !cert.empty() && isFile(key) && isFile(cert)) {
      certFile = cert;
      keyFile = key;
      keyPassword = settings.at("ssl_server_key_passphrase").str();
    } else {
      certFile.reset();
      keyFile.reset();
    }
  }

  // 9. The client.
  ServiceClientOptions co = o;
  if (!(o.username && !o.username->empty() && o.password && !o.password->empty())) mainConfig.require();
  co.username = o.username && !o.username->empty() ? o.username : std::optional(mainConfig.text("host", "id"));
  co.password = o.password && !o.password->empty() ? o.password : std::optional(mainConfig.text("host", "key"));
  co.client_cert_file = certFile;
  co.client_key_file = keyFile;
  co.client_key_password = keyPassword;
  co.ca_cert_file = caFile;
  co.verify = verify;
  co.user_agent = userAgent;
  std::vector<std::string> addresses;
  if (!address.empty()) addresses.push_back(address);
  auto client = std::make_unique<ServiceClient>(std::move(addresses), std::move(co));
  if (o.interrupt_check) client->session().setInterruptCheck(o.interrupt_check);

  // 10. Connect. Errors that come from a missing or incomplete main
  // configuration name the file and what it lacks.
  if (o.auto_connect) {
    connectNamingTheConfiguration(*client, address, configured, !addressGiven,
                                  !(given(o.username) && given(o.password)));
    logger().info(fmt::format("Connected to {}", client->server_name()));
  }
  return client;
}

BackendManager::Prepared BackendManager::prepare(std::optional<std::string> username,
                                                 std::optional<std::string> password,
                                                 const std::optional<warnings::Origin>& caller) {
  // Shown on standard error once per process, whatever filters the tools
  // set for deprecation warnings; from the caller's script line, never from
  // this library's source.
  static std::once_flag once;
  std::call_once(once, [&] {
    warnings::warnFrom("BackendManager is deprecated, please use zuvocommon.client.zuvoservice.get_service_client()",
                       warnings::Category::user, caller);
  });
  Prepared p;
  std::string url = configText("service", "url");
  // The address as stored (a path in it stays); checked first, so that a
  // bad one names the file.
  configuredAddress(url);
  if (!url.empty()) p.addresses.push_back(url);
  p.credentialsFromConfig = !(given(username) && given(password));
  p.options.username = given(username) ? username : std::optional(configText("host", "id"));
  p.options.password = given(password) ? password : std::optional(configText("host", "key"));
  p.options.user_agent = fmt::format("BackendManager/{}/{}", ZUVO_COMMON_VERSION, programName());
  p.options.ca_cert_file = systemPath(config::ZUVO_CA_CERT_FILE);
  p.options.verify = {"strict_check"};
  p.options.jsonrpc_create_objects = true;
  p.options.jsonrpc_create_methods = true;
  return p;
}

BackendManager::BackendManager(std::optional<std::string> username, std::optional<std::string> password,
                               const Map& /*ignored*/, const std::optional<warnings::Origin>& caller)
    : BackendManager(prepare(std::move(username), std::move(password), caller)) {}

BackendManager::BackendManager(Prepared prepared)
    : ServiceClient(std::move(prepared.addresses), std::move(prepared.options)) {
  const std::string address =
      addresses().empty() ? std::string() : normalize_service_address(addresses().front()).first;
  connectNamingTheConfiguration(*this, address, address, true, prepared.credentialsFromConfig);
}

}  // namespace zuvo::common::client

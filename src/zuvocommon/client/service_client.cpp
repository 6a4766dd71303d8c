// ServiceClient: construction, addresses, credentials, the send step, and
// the connection lifecycle with its listeners. One file because the connect
// sequence, the send step and the state they share are one unit.
#include "zuvocommon/client/service_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/context.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_facts.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/environment.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/version.hpp"

namespace zuvo::common::client {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }



// Steady clock, so the end of a 503 back-off does not move when check_clock sets the system time.
double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string_view s) { return text_parts::lowerAscii(s); }
std::string trimChars(std::string_view s, std::string_view chars) { return text_parts::trim(s, chars); }

std::vector<std::int64_t> versionParts(std::string_view v) {
  std::vector<std::int64_t> parts;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    auto dot = v.find('.', pos);
    auto piece = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    std::int64_t n = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), n);
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

// Adds the quotes for log texts; quotes inside the text are not escaped.
std::string pyRepr(std::string_view s) { return "'" + std::string(s) + "'"; }

/// Runs "xdg-open" with the URL and waits for it.
void openBrowser(const std::string& url) {
  // There is no time limit: the call returns when xdg-open ends. A missing program and a non-zero
  // exit status both become a RuntimeError, which sign_on reports as a failed SSO login.
  subprocess::Result result;
  try {
    result = subprocess::run({"xdg-open", url}, subprocess::RunOptions(subprocess::Timeout::none()));
  } catch (const OSError& e) {
    throw RuntimeError(fmt::format("cannot run xdg-open: {}", e.message()));
  }
  if (result.exitCode != 0) throw RuntimeError(fmt::format("xdg-open failed with status {}", result.exitCode));
}

std::string statusMessage(const http::Response& r) {
  const char* kind = r.status_code < 500 ? "Client Error" : "Server Error";
  // The URL may carry the address's user part: its password never reaches an error text.
  return fmt::format("{} {}: {} for url: {}", r.status_code, kind, r.reason, redact_url_password(r.url));
}

[[noreturn]] void raiseMapped(const http::HttpTransportError& e) {
  using K = http::HttpTransportError::Kind;
  // Both TLS kinds are searched first for the two texts by which a server refuses a client
  // certificate, since that refusal can arrive as an alert or as a cut connection. After that an
  // early end counts as a connection error, and any other TLS failure as a verification error.
  std::string text = lower(e.message());
  switch (e.kind()) {
    case K::tls:
    case K::tls_eof:
      if (text.find("certificate required") != std::string::npos || text.find("unknown ca") != std::string::npos)
        throw ZuvoServiceClientCertificateError(e.message());
      if (e.kind() == K::tls_eof) throw ZuvoServiceConnectionError(e.message());
      throw ZuvoServiceVerificationError(e.message());
    case K::timeout:
      throw ZuvoServiceTimeoutError(e.message());
    default:
      throw ZuvoServiceConnectionError(e.message());
  }
}

std::string fullIpv6(const in6_addr& a) {
  // Writes all eight groups with four digits, without "::" shortening, so that equal addresses are
  // equal texts: "::1" becomes "0000:0000:0000:0000:0000:0000:0000:0001".
  // normalize_service_address and is_local_address both depend on this form.
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i) out += ':';
    out += fmt::format("{:04x}", (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]);
  }
  return out;
}

/// Host of a normalised base "https://[user@]host:port".
std::pair<std::string, std::string> hostAndPort(const std::string& base) {
  // Needs a base without a path, as normalize_service_address returns it first in its pair. The
  // port is cut at the last colon because an IPv6 host holds colons itself; its brackets stay in
  // the returned host, and callers that compare hosts remove them.
  std::string rest = base.substr(base.find("://") + 3);
  auto at = rest.find('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

}  // namespace

// ---------------------------------------------------------------- helpers

int compare_release_versions(std::string_view a, std::string_view b) {
  // The shorter list is filled with zeros, so "4.2" equals "4.2.0". Parts are compared as numbers
  // from the left, which puts "4.10" after "4.9".
  auto pa = versionParts(a), pb = versionParts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

std::string_view to_string(ServiceVerificationFlags flag) {
  switch (flag) {
    case ServiceVerificationFlags::STRICT_CHECK:
      return "strict_check";
    case ServiceVerificationFlags::QEL_ZUVO_CA:
      return "qel_zuvo_ca";
    case ServiceVerificationFlags::ACCEPT_ALL:
      return "accept_all";
    case ServiceVerificationFlags::ZUVO_CA:
      return "zuvo_ca";
    case ServiceVerificationFlags::REPLACE_EXPIRED_CA:
      return "replace_expired_ca";
  }
  return {};
}

ServiceVerificationFlags verification_flag_from_string(std::string_view text) {
  // Uses to_string for the comparison, so the accepted texts are exactly its results. A new flag
  // has to be added both there and to this list.
  for (auto f : {ServiceVerificationFlags::STRICT_CHECK, ServiceVerificationFlags::QEL_ZUVO_CA,
                 ServiceVerificationFlags::ACCEPT_ALL, ServiceVerificationFlags::ZUVO_CA,
                 ServiceVerificationFlags::REPLACE_EXPIRED_CA})
    if (to_string(f) == text) return f;
  throw ValueError(fmt::format("'{}' is not a valid ServiceVerificationFlags", text));
}

std::vector<ServiceVerificationFlags> normalize_verification_flags(const std::vector<std::string>& texts) {
  std::vector<ServiceVerificationFlags> flags;
  for (const auto& t : texts) flags.push_back(verification_flag_from_string(t));
  auto has = [&](ServiceVerificationFlags f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
  // Taken before the next line, which can replace the whole list. For example "strict_check" with
  // "qel_zuvo_ca" first shrinks to STRICT_CHECK and then gains ZUVO_CA from this remembered value.
  bool qel = has(ServiceVerificationFlags::QEL_ZUVO_CA);
  if (has(ServiceVerificationFlags::STRICT_CHECK)) flags = {ServiceVerificationFlags::STRICT_CHECK};
  if (qel && !has(ServiceVerificationFlags::ZUVO_CA)) flags.push_back(ServiceVerificationFlags::ZUVO_CA);
  // An empty list means strict checking, so the result holds at least one flag.
  if (flags.empty()) flags = {ServiceVerificationFlags::STRICT_CHECK};
  return flags;
}

// ---------------------------------------------------------------- construction

const std::vector<std::string>& ServiceClient::no_proxy_addresses() { return default_no_proxy_addresses(); }

ServiceClient::ServiceClient(std::vector<std::string> addresses, ServiceClientOptions options)
    : messagebus_(*this) {
  // The browser, the clock setter and the hooks are replaceable members; sign_on and check_clock
  // call whatever is set at that moment.
  browser_opener = openBrowser;
  system_clock_setter = set_system_datetime;
  install_jsonrpc_hooks();
  sso_ = options.sso;
  jsonrpc_create_objects_ = options.jsonrpc_create_objects;
  jsonrpc_create_methods_ = options.jsonrpc_create_methods;
  max_time_diff_ = options.max_time_diff;

  // The setters are used instead of plain assignments because they also register the password for
  // hiding in logs and pass the basic authentication on to the session.
  set_username(options.username);
  set_password(options.password);
  set_totp(options.totp);
  if (options.client_key_password && !options.client_key_password->empty())
    logging::add_secret(*options.client_key_password);

  if (options.client_cert_file) {
    client_cert_file_ = options.client_cert_file;
    client_key_file_ = options.client_key_file;
    // Without a separate key file the certificate file is expected to hold the key as well.
    const std::string& keyFile = client_key_file_ ? *client_key_file_ : *client_cert_file_;
    logger().info(fmt::format("Using client certificate file '{}' and key file '{}'", *client_cert_file_, keyFile));
    if (options.client_key_password && !options.client_key_password->empty())
      client_key_password_ = options.client_key_password;
    logger().debug("Trying to load private key");
    // The loaded key itself is dropped; the session is given the file names and the password.
    // Loading it here makes a key problem show up at construction and not at the first request.
    ssl::load_key(keyFile, client_key_password_);
    session_.setClientCertificate(*client_cert_file_, keyFile, client_key_password_.value_or(""));
  }
  if (options.ca_cert_file) ca_cert_file_explicit_ = options.ca_cert_file;
  verify_ = normalize_verification_flags(options.verify);

  // A lifetime below 1 is raised to 1 before it is sent to the server in the
  // X-zuvo-session-lifetime header.
  session_lifetime_ = std::max<std::int64_t>(1, options.session_lifetime);
  if (options.proxy_url && !options.proxy_url->empty() && *options.proxy_url != "none")
    proxy_url_ = options.proxy_url;
  user_agent_ = options.user_agent ? *options.user_agent
                                   : std::string("zuvo-service-client/") + ZUVO_COMMON_VERSION;
  // A negative time-out becomes 0. The bus receives its own copy on the next line, so a later
  // change of connect_timeout_ would have to be copied again.
  connect_timeout_ = std::max(0.0, options.connect_timeout);
  messagebus_.connect_timeout = connect_timeout_;
  read_timeout_ = 60.0;

  // These headers are handed to the session once, after user_agent_ and session_lifetime_ have
  // their final values.
  default_headers_.set("User-Agent", user_agent_);
  default_headers_.set("X-zuvo-version", ZUVO_COMMON_VERSION);
  default_headers_.set("X-zuvo-session-lifetime", std::to_string(session_lifetime_));
  session_.setDefaultHeaders(default_headers_);

  set_session_cookie(options.session_cookie);
  // The HTTP layer never takes a CA bundle from the environment; the
  // variable is only reported (the proxy set-up removes it).
  if (auto bundle = ProcessEnvironment::instance().get("CURL_CA_BUNDLE"))
    logger().warning(fmt::format("Environment variable CURL_CA_BUNDLE is set to '{}'", *bundle));
  set_addresses(addresses);
}

ServiceClient::~ServiceClient() {
  // An exception leaving a destructor would end the process, so a failing stop is swallowed.
  try {
    stop();
  } catch (...) {
  }
  // Comes after stop, because stop can itself start connection_closed callbacks. They use this
  // object, so they must have ended before its members are destroyed.
  callbacks_.join_all();
}

// ---------------------------------------------------------------- addresses

std::pair<std::string, std::string> ServiceClient::normalize_service_address(std::string_view text) {
  std::string scheme = "https", user, path;
  std::string address(text);
  int port = _DEFAULT_HTTPS_PORT;
  auto sep = address.find("://");
  if (sep != std::string::npos) {
    scheme = address.substr(0, sep);
    address = address.substr(sep + 3);
    auto slash = address.find('/');
    if (slash != std::string::npos) {
      path = "/" + trimChars(std::string_view(address).substr(slash + 1), "/");
      address = address.substr(0, slash);
    }
  }
  if (scheme != "https") throw ValueError(fmt::format("Protocol {} not supported", scheme));
  auto at = address.find('@');
  if (at != std::string::npos) {
    // The user part keeps its "@", so that it can be put back in front of the host unchanged, or
    // as an empty text.
    user = address.substr(0, at + 1);
    address = address.substr(at + 1);
  }
  std::string host = address, portText;
  bool hasPort = false;
  auto strip = [](std::string s) {
    std::erase(s, '[');
    std::erase(s, ']');
    return s;
  };
  // More than one colon, or a pair of brackets, means IPv6. A port is then recognised only after
  // "]:", so "fe80::1" is a host with the default port, while "[fe80::1]:4447" has port 4447.
  if (std::count(address.begin(), address.end(), ':') > 1 ||
      (address.find('[') != std::string::npos && address.find(']') != std::string::npos)) {
    auto bc = address.find("]:");
    if (bc != std::string::npos) {
      hasPort = true;
      portText = address.substr(bc + 2);
      host = strip(address.substr(0, bc));
    } else {
      host = strip(address);
    }
  } else if (auto colon = address.find(':'); colon != std::string::npos) {
    hasPort = true;
    host = address.substr(0, colon);
    portText = address.substr(colon + 1);
  }
  if (hasPort) {
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text after the colon has to be a number: "host:" and "host:44x" both throw instead
    // of falling back to the default port.
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size())
      throw ValueError(fmt::format("Invalid port '{}' in the service address '{}'", portText, text));
  }
  in6_addr a6{};
  // Different spellings of one IPv6 address end as the same text. Names and IPv4 addresses do not
  // parse here and stay as given.
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) host = "[" + fullIpv6(a6) + "]";
  return {"https://" + user + host + ":" + std::to_string(port), path};
}

void ServiceClient::set_addresses(const std::vector<std::string>& addresses) {
  // The new list is built completely before addresses_ is touched, so an invalid address or a
  // conflicting user name leaves the old list in use.
  std::vector<std::string> fresh;
  for (const auto& a : addresses) {
    auto [base, path] = normalize_service_address(a);
    auto rest = base.substr(8);
    auto at = rest.find('@');
    if (at != std::string::npos) {
      std::string userPart = rest.substr(0, at);
      auto colon = userPart.find(':');
      std::string user = userPart.substr(0, colon);
      // The client has one set of credentials for all its addresses. The first user name found
      // becomes the client's own, so a second address with another name fails here, as does a name
      // that differs from the one in the options.
      if (username_ && *username_ != user) throw ValueError("Different usernames supplied");
      set_username(user);
      if (colon != std::string::npos) {
        std::string pass = userPart.substr(colon + 1);
        if (password_ && *password_ != pass) throw ValueError("Different passwords supplied");
        set_password(pass);
      }
    }
    fresh.push_back(base + path);
  }
  bool changed;
  {
    std::lock_guard lock(state_mutex_);
    changed = fresh != addresses_;
    addresses_ = fresh;
    // No valid index has this value, so set_address_index(0) below sees a change and calls the
    // listeners even when index 0 was in use before.
    if (changed) address_index_ = static_cast<std::size_t>(-1);
  }
  // Called after the lock is released, because it takes state_mutex_ itself and calls listeners.
  // An unchanged list keeps the current index.
  if (changed) set_address_index(0);
}

std::vector<std::string> ServiceClient::addresses() const {
  std::lock_guard lock(state_mutex_);
  return addresses_;
}

std::size_t ServiceClient::address_index() const {
  std::lock_guard lock(state_mutex_);
  return address_index_;
}

void ServiceClient::set_address_index(std::size_t index) {
  std::string address;
  bool changed;
  {
    std::lock_guard lock(state_mutex_);
    // An index past the end selects the first address. With an empty list the index becomes 0 and
    // the method returns before proxies or listeners are involved.
    if (index >= addresses_.size()) index = 0;
    changed = index != address_index_;
    address_index_ = index;
    if (addresses_.empty()) return;
    address = addresses_[index];
  }
  logger().debug(fmt::format("Now using service address: {}", pyRepr(address)));
  auto [base, path] = normalize_service_address(address);
  std::string rpc = path;
  while (rpc.size() > 1 && rpc.back() == '/') rpc.pop_back();
  if (!rpc.empty() && rpc != "/" && rpc != "/rpc") {
    std::lock_guard lock(state_mutex_);
    rpc_path_ = rpc;
  }
  // Repeated for each selected address, since the no-proxy rules depend on the host.
  prepare_proxies(hostAndPort(base).first);
  // Unlike the events sent through notify, this callback runs on the calling thread, before the
  // method returns. It works on a copy of the list without holding a lock, so a listener may
  // register or unregister from inside it.
  if (changed)
    for (auto* l : listeners_snapshot()) l->address_changed(*this, address);
}

std::string ServiceClient::base_url() const {
  std::lock_guard lock(state_mutex_);
  if (addresses_.empty()) throw ValueError("Service address undefined");
  // Between the two steps of set_addresses the index can lie outside the list; the first address
  // is used then. The returned base has no path, so request paths can be appended directly.
  return normalize_service_address(addresses_[address_index_ < addresses_.size() ? address_index_ : 0]).first;
}

std::string ServiceClient::rpc_path() const {
  std::lock_guard lock(state_mutex_);
  return rpc_path_;
}

bool ServiceClient::is_local_address(std::string_view service_address) {
  // Answers are kept for the life of the process, by address text. A host that gains an address or
  // a name later keeps its earlier answer. The lock is not held during the lookup, so two threads
  // may both do the work and store their results.
  static std::mutex mutex;
  static std::map<std::string, bool> memo;
  std::string key(service_address);
  {
    std::lock_guard lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  auto [base, path] = normalize_service_address(service_address);
  std::string host = hostAndPort(base).first;
  if (host.empty()) throw ValueError("Invalid service address: " + base);
  // Host names do not depend on case, and the brackets of a normalised IPv6 host would not match
  // the plain forms below.
  host = lower(host);
  std::erase(host, '[');
  std::erase(host, ']');
  // The IPv6 loopback address stands here in its full form because the normaliser has already
  // expanded "::1".
  static const std::set<std::string> loopback{"0000:0000:0000:0000:0000:0000:0000:0001", "127.0.0.1", "localhost",
                                              "ip6-localhost", "ip6-loopback"};
  bool local = loopback.count(host) > 0;
  if (!local) {
    for (const auto& iface : get_network_info().interfaces) {
      std::string address = iface.address;
      in6_addr a6{};
      // Interface addresses get the same expansion as the host; a shortened one would otherwise
      // not match.
      if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) address = fullIpv6(a6);
      if (lower(address) == host) {
        local = true;
        break;
      }
    }
  }
  if (!local) {
    for (const auto& name : get_hostnames())
      if (lower(name) == host) local = true;
  }
  std::lock_guard lock(mutex);
  memo[key] = local;
  return local;
}

// ---------------------------------------------------------------- credentials

std::optional<std::string> ServiceClient::username() const {
  std::lock_guard lock(state_mutex_);
  return username_;
}

void ServiceClient::set_username(std::optional<std::string> username) {
  {
    // The inner scope releases state_mutex_ before update_basic_auth, which locks it again.
    std::lock_guard lock(state_mutex_);
    username_ = std::move(username);
  }
  update_basic_auth();
}

std::optional<std::string> ServiceClient::password() const {
  std::lock_guard lock(state_mutex_);
  return password_;
}

void ServiceClient::set_password(std::optional<std::string> password) {
  // Registered as a secret before it is stored, so the password is known to the log filter before
  // any request can use it.
  if (password && !password->empty()) logging::add_secret(*password);
  {
    std::lock_guard lock(state_mutex_);
    password_ = std::move(password);
  }
  update_basic_auth();
}

void ServiceClient::update_basic_auth() {
  std::lock_guard lock(state_mutex_);
  // One of the two is enough: a password without a user name is sent with an empty user. Only when
  // both are missing or empty is basic authentication switched off.
  bool noUser = !username_ || username_->empty();
  bool noPass = !password_ || password_->empty();
  if (noUser && noPass)
    session_.setBasicAuth(std::nullopt);
  else
    session_.setBasicAuth(std::make_pair(username_.value_or(""), password_.value_or("")));
}

std::optional<std::string> ServiceClient::totp() const {
  std::lock_guard lock(state_mutex_);
  return totp_;
}

void ServiceClient::set_totp(std::optional<std::string> totp) {
  std::lock_guard lock(state_mutex_);
  // An empty text counts as no password, so connect leaves out the x-zuvo-mfa-otp header.
  totp_ = totp && !totp->empty() ? totp : std::nullopt;
}

std::optional<std::string> ServiceClient::session_cookie() const {
  auto cookies = session_.cookies();
  if (cookies.empty()) return std::nullopt;
  // With several cookies stored, the last one is the session cookie; read_connect_answer uses the
  // same rule when it reduces them to one.
  return cookies.back().name + "=" + cookies.back().value;
}

void ServiceClient::set_session_cookie(std::optional<std::string> cookie) {
  // The old cookies go first, so an absent cookie means a fresh session, and a malformed text
  // leaves the session without a cookie when it throws.
  session_.clearCookies();
  if (!cookie || cookie->empty()) return;
  // Split at the first "=", since the value may contain more of them: "a=b=c" is the cookie "a"
  // with the value "b=c".
  auto eq = cookie->find('=');
  if (eq == std::string::npos) throw ValueError("Invalid session cookie, <name>=<value> is needed");
  std::string value = cookie->substr(eq + 1);
  logging::add_secret(value);
  session_.setCookie(http::Cookie{cookie->substr(0, eq), value, {}});
}

bool ServiceClient::has_verify_flag(ServiceVerificationFlags flag) const {
  return std::find(verify_.begin(), verify_.end(), flag) != verify_.end();
}

std::optional<std::string> ServiceClient::ca_cert_file() const {
  // An explicitly given file wins over the derived path. Without one, a path exists only with
  // ZUVO_CA and at least one address; the check for an empty list keeps base_url from throwing.
  if (ca_cert_file_explicit_) return ca_cert_file_explicit_;
  if (has_verify_flag(ServiceVerificationFlags::ZUVO_CA)) {
    auto addrs = addresses();
    if (!addrs.empty()) return get_ca_cert_file_path(base_url());
  }
  return std::nullopt;
}

std::string ServiceClient::get_ca_cert_file_path(std::string_view service_address) {
  // Remembered per address text; the base directory is part of the key so
  // that a changed HOME or APPDATA (tests) never gets another one's file.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::string> memo;
  const bool windows = is_windows();
  std::string configDir;
  if (windows) {
    // The roaming application data directory takes the place of ".config".
    configDir = ProcessEnvironment::instance().get("APPDATA").value_or("");
    if (configDir.empty()) throw RuntimeError("APPDATA environment variable not set");
  } else {
    // HOME comes first; the home directory of the user database is the fallback for processes
    // started without that variable.
    std::string home = ProcessEnvironment::instance().get("HOME").value_or("");
    if (home.empty())
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    configDir = home + "/.config";
  }
  auto key = std::make_pair(configDir, std::string(service_address));
  {
    std::lock_guard lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  auto [base, path] = normalize_service_address(service_address);
  auto [host, port] = hostAndPort(base);
  if (host.empty()) throw ValueError("Invalid service address: " + base);
  host = lower(host);
  std::erase(host, '[');
  std::erase(host, ']');
  if (is_local_address(service_address)) host = "localhost";
  std::string dir = host + "_" + port;
  // Colons from an IPv6 host are not allowed in Windows file names.
  std::replace(dir.begin(), dir.end(), ':', '.');
  const char* sep = windows ? "\\" : "/";
  std::string file = configDir + sep + "zuvo" + sep + "services" + sep + dir + sep + "ca-certs.pem";
  std::lock_guard lock(mutex);
  memo[key] = file;
  return file;
}

void ServiceClient::prepare_proxies(const std::string& host) {
  session_.setProxies(http::prepareSessionProxies(host, proxy_url_, no_proxy_addresses()));
}

// ---------------------------------------------------------------- transport

std::string ServiceClient::_get_url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p = "/" + p;
  return base_url() + p;
}

http::Response ServiceClient::_request(const std::string& method, const std::string& path, RequestOptions options) {
  {
    // While a back-off from an earlier 503 lasts, the stored error is thrown again without
    // contacting the server. Once the time has passed it is cleared and requests go out again. The
    // state belongs to the client and not to an address.
    std::lock_guard lock(unavailable_mutex_);
    if (unavailable_error_ && unavailable_until_ >= monotonicNow()) std::rethrow_exception(unavailable_error_);
    unavailable_error_ = nullptr;
  }
  http::Request req;
  req.method = method;
  req.url = _get_url(path);
  req.headers = options.headers;
  // A write time-out is added to the connect time-out: 10 seconds to connect and 5 to write give a
  // limit of 15.
  req.connect_timeout = options.connect_timeout.value_or(connect_timeout_) + options.write_timeout.value_or(0.0);
  req.read_timeout = options.read_timeout.value_or(read_timeout_);
  req.body = options.data;
  req.body_reader = options.data_reader;
  req.body_size = options.data_size;
  req.verify = options.verify;
  req.follow_redirects = true;
  static const std::vector<int> kDefaultAllowed{200, 201, 202, 203, 204, 206, 207, 208};
  // The list matters only for statuses from 400 to 599; others are returned whether listed or not.
  // An empty list accepts every status, while an absent list uses the default.
  const std::vector<int>& allowed = options.allow_status_codes ? *options.allow_status_codes : kDefaultAllowed;

  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      http::Response response = session_.send(req);
      int status = response.status_code;
      bool failing = status >= 400 && status <= 599 && !allowed.empty() &&
                     std::find(allowed.begin(), allowed.end(), status) == allowed.end();
      if (!failing) return response;
      // The body is read before the error is built, so that the exception carries the server's
      // explanation.
      std::string content = response.readAll();
      std::string message = statusMessage(response);
      if (status == 503) {
        // Retry-After is used only as a whole number of seconds, limited to 1 to 7200: "0" waits 1
        // second and "99999" waits 7200. A missing header, a date or other text leaves the 60
        // seconds.
        double wait = 60;
        if (auto ra = response.headers.get("Retry-After")) {
          std::string t = trimChars(*ra, " \t");
          std::int64_t secs = 0;
          auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
          if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size())
            wait = static_cast<double>(std::clamp<std::int64_t>(secs, 1, 7200));
        }
        // The same error object is thrown now and by later calls during the back-off, so its
        // `until` agrees with unavailable_until_.
        ZuvoServiceUnavailableError error(message, status, content, monotonicNow() + wait);
        auto stored = std::make_exception_ptr(error);
        {
          std::lock_guard lock(unavailable_mutex_);
          unavailable_error_ = stored;
          unavailable_until_ = *error.until;
        }
        std::rethrow_exception(stored);
      }
      if (status == 401) throw ZuvoServiceAuthenticationError(message, status, content);
      if (status == 403) throw ZuvoServicePermissionError(message, status, content);
      throw ZuvoServiceError(message, status, content);
    } catch (const http::HttpTransportError& e) {
      bool tls = e.kind() == http::HttpTransportError::Kind::tls || e.kind() == http::HttpTransportError::Kind::tls_eof;
      // Only a TLS failure that mentions "permission denied" is tried again, at most twice, after
      // a random 0.5 to 3 seconds that keeps several clients from retrying in step. Other
      // transport errors, and this one at the third attempt, go to raiseMapped.
      if (tls && attempt < 3 && lower(e.message()).find("permission denied") != std::string::npos) {
        static thread_local std::mt19937 rng{std::random_device{}()};
        int waitMs = std::uniform_int_distribution<int>(500, 3000)(rng);
        logger().warning(fmt::format("{}, retrying in {:.3f} seconds", e.message(), waitMs / 1000.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        continue;
      }
      raiseMapped(e);
    }
  }
  throw ZuvoServiceConnectionError("request failed");  // not reached
}

http::Response ServiceClient::request_raw(const std::string& method, const std::string& path,
                                          RequestOptions options) {
  // The connection sequence calls _request directly and so does not pass this check; coming
  // through here it would start another connect from inside connect.
  if (options.assert_connected) assert_connected();
  return _request(method, path, std::move(options));
}

ServiceResponse ServiceClient::request(const std::string& method, const std::string& path, RequestOptions options) {
  // Copied out first, because options is moved away by the next call.
  const std::size_t maxSize = options.max_content_size;
  http::Response r = request_raw(method, path, std::move(options));
  ServiceResponse out;
  try {
    // The body arrives after _request has returned, so a failure here is outside its error
    // handling and needs the same mapping to service errors.
    out.content = r.readAll(maxSize);
  } catch (const http::HttpTransportError& e) {
    raiseMapped(e);
  }
  out.status_code = r.status_code;
  out.reason = r.reason;
  out.headers = r.headers;
  return out;
}

ServiceResponse ServiceClient::get(const std::string& path, RequestOptions options) {
  // A body left in the options is not sent with a GET.
  options.data.reset();
  return request("GET", path, std::move(options));
}

ServiceResponse ServiceClient::post(const std::string& path, std::optional<std::string> data,
                                    RequestOptions options) {
  // The argument replaces the body in the options, also when it is absent.
  options.data = std::move(data);
  return request("POST", path, std::move(options));
}

// ---------------------------------------------------------------- listeners

void ServiceClient::register_connection_listener(ServiceConnectionListener* listener) {
  std::lock_guard lock(listener_mutex_);
  // A listener registered twice is stored once, so it gets each event once and a single unregister
  // removes it.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void ServiceClient::unregister_connection_listener(ServiceConnectionListener* listener) {
  // Only the pointer is stored. A callback started from an earlier copy of the list can still
  // reach the listener after this call, so the listener has to outlive such callbacks.
  std::lock_guard lock(listener_mutex_);
  std::erase(listeners_, listener);
}

std::vector<ServiceConnectionListener*> ServiceClient::listeners_snapshot() const {
  std::lock_guard lock(listener_mutex_);
  return listeners_;
}

void ServiceClient::notify(std::function<void(ServiceConnectionListener&)> call) {
  // Each listener gets its own run with a copy of the call, so no lock is held while listener code
  // runs.
  for (auto* listener : listeners_snapshot()) callbacks_.run([call, listener] { call(*listener); });
}

// ---------------------------------------------------------------- connection

void ServiceClient::set_connected(bool value) {
  // The exchange makes a change count once, even when two threads report it together: only the one
  // that saw the other value sends the event.
  bool before = connected_.exchange(value);
  // Done even when the client was not connected, so facts about one server never carry over to the
  // next attempt. Version "0" is also what remains if the next server sends no readable version.
  if (!value) {
    std::lock_guard lock(state_mutex_);
    server_version_ = "0";
    server_name_.clear();
    messagebus_available_ = false;
  }
  if (before == value) return;
  if (value)
    notify([this](ServiceConnectionListener& l) { l.connection_established(*this); });
  else
    notify([this](ServiceConnectionListener& l) { l.connection_closed(*this); });
}

std::string ServiceClient::server_name() const {
  std::lock_guard lock(state_mutex_);
  return server_name_;
}

std::string ServiceClient::server_version() const {
  std::lock_guard lock(state_mutex_);
  return server_version_;
}

std::optional<std::string> ServiceClient::new_host_id() const {
  std::lock_guard lock(state_mutex_);
  return new_host_id_;
}

std::optional<std::string> ServiceClient::new_host_key() const {
  std::lock_guard lock(state_mutex_);
  return new_host_key_;
}

bool ServiceClient::service_is_zuvoclientd() const {
  std::string base;
  // No address is an ordinary state here and answers false; base_url reports it by throwing.
  try {
    base = base_url();
  } catch (const ValueError&) {
    return false;
  }
  // Both conditions are needed: the agent's port on another computer does not count, nor does
  // another service on this one.
  return hostAndPort(base).second == std::to_string(CLIENT_AGENT_PORT) && is_local_address(base);
}

RequestOptions ServiceClient::connect_request_options(const http::Headers& extra, const http::Verification& verification,
                                                     std::vector<int> allowed) const {
  RequestOptions opts;
  opts.headers = extra;
  opts.connect_timeout = connect_timeout_;
  // The connect time-out also limits the wait for the answer, so a server that accepts but stays
  // silent does not hold up the next address.
  opts.read_timeout = connect_timeout_;
  opts.verify = verification;
  opts.allow_status_codes = std::move(allowed);
  return opts;
}

http::Response ServiceClient::probe(const http::Headers& extra, const http::Verification& verification) {
  // The aim is an answer with its headers, not a result: 405 shows just as well as 200 that the
  // service is there. For zuvoclientd a 500 is accepted too.
  RequestOptions opts = connect_request_options(extra, verification, {200, 405});
  if (service_is_zuvoclientd()) opts.allow_status_codes->push_back(500);
  http::Response r = _request("HEAD", rpc_path(), opts);
  r.readAll();
  return r;
}

http::Response ServiceClient::sign_on(const http::Headers& extra, const http::Verification& verification) {
  RequestOptions opts = connect_request_options(extra, verification, {200});
  bool signedOn = false;
  std::optional<http::Response> last;
  // An existing cookie may still be signed on, which saves the browser step. A 401 only means that
  // it is not; other errors leave the method, and connect handles them.
  if (session_cookie()) {
    try {
      http::Response r = _request("GET", "/auth/authenticated", opts);
      signedOn = json_decode(r.readAll()).truthy();
      last.emplace(std::move(r));
    } catch (const ZuvoServiceAuthenticationError&) {
      signedOn = false;
    }
  }
  if (!signedOn) {
    // The cookie that was not signed on is dropped first, so the session id below is asked for
    // without it. The browser then signs on that id, which links its login to this client.
    set_session_cookie(std::nullopt);
    http::Response idAnswer = _request("GET", "/auth/session_id", opts);
    Value id = json_decode(idAnswer.readAll());
    std::string url = base_url() + "/auth/saml/login?session_id=" + (id.isText() ? id.asText() : id.str()) +
                      "&redirect=close_window";
    try {
      browser_opener(url);
    } catch (const Exception& e) {
      throw ZuvoServiceAuthenticationError("SSO failed: failed to open browser: " + e.text());
    } catch (const std::exception& e) {
      throw ZuvoServiceAuthenticationError(std::string("SSO failed: failed to open browser: ") + e.what());
    }
    RequestOptions wait;
    wait.connect_timeout = connect_timeout_;
    // Longer than the 60 seconds the server is asked to wait, so its own answer about an
    // unfinished login arrives before the client gives up.
    wait.read_timeout = 65;
    wait.verify = verification;
    wait.allow_status_codes = std::vector<int>{200};
    wait.data = R"({"wait_time": 60})";
    wait.headers.set("Content-Type", "application/json");
    http::Response r = _request("POST", "/auth/wait_authenticated", wait);
    if (!json_decode(r.readAll()).truthy()) throw ZuvoServiceAuthenticationError("SSO failed");
    last.emplace(std::move(r));
  }
  // Set on both ways: by the check of the existing cookie, or by the answer to the wait.
  return std::move(*last);
}

void ServiceClient::read_connect_answer(const http::Response& answer) {
  auto cookies = session_.cookies();
  if (cookies.size() > 1) {
    logger().debug(fmt::format("{} cookies stored, using the last one as session cookie", cookies.size()));
    // Setting the cookie clears the others, so from here on exactly one is stored and sent.
    set_session_cookie(cookies.back().name + "=" + cookies.back().value);
  }
  if (auto server = answer.headers.get("server")) {
    std::lock_guard lock(state_mutex_);
    server_name_ = *server;
    // "zuvo", one or more non-digits, then the version's digits and dots.
    if (server->rfind("zuvo", 0) == 0) {
      std::size_t i = 4;
      while (i < server->size() && !std::isdigit(static_cast<unsigned char>((*server)[i]))) ++i;
      std::size_t j = i;
      while (j < server->size() && (std::isdigit(static_cast<unsigned char>((*server)[j])) || (*server)[j] == '.')) ++j;
      if (i > 4 && j > i) {
        server_version_ = server->substr(i, j - i);
        messagebus_available_ = compare_release_versions(server_version_, MIN_VERSION_MESSAGEBUS) >= 0;
      }
    }
  }
  if (auto id = answer.headers.get("x-zuvo-new-host-id")) {
    try {
      // The checked id is stored. An invalid one is logged and ignored, so a bad header does not
      // make the connection fail; the host key below is treated the same way.
      std::string value = forceHostId(Value(*id));
      std::lock_guard lock(state_mutex_);
      new_host_id_ = value;
    } catch (const Exception& e) {
      logger().error(fmt::format("Could not get HostId from header: {}", e.text()), e);
    }
  }
  if (auto key = answer.headers.get("x-zuvo-new-host-key")) {
    try {
      std::string value = forceZuvoHostKey(Value(*key));
      // Registered before it is stored, so the key is hidden in logs before another method can
      // read it.
      logging::add_secret(value);
      std::lock_guard lock(state_mutex_);
      new_host_key_ = value;
    } catch (const Exception& e) {
      logger().error(fmt::format("Could not get ZuvoHostKey from header: {}", e.text()), e);
    }
  }
}

void ServiceClient::check_clock(const http::Response& answer) {
  // Read outside the try block because the warning in the handler shows it. Anything that fails
  // inside, including setting the clock, ends in that warning and does not stop connect.
  auto dateHeader = answer.headers.get("date");
  try {
    std::optional<std::int64_t> serverTime;
    // The numeric timestamp has priority; the date header is used only when it is absent. A
    // malformed timestamp ends the check and does not fall back to the date.
    if (auto stamp = answer.headers.get("x-date-unix-timestamp")) {
      std::string t = trimChars(*stamp, " \t");
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
        throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", t));
      serverTime = v;
    } else if (dateHeader) {
      auto lastBlank = dateHeader->find_last_of(' ');
      // Only a date whose last word is "UTC" is parsed. One ending in "GMT" is logged at debug
      // level and the clock is left alone.
      if (lastBlank != std::string::npos && dateHeader->substr(lastBlank + 1) == "UTC")
        serverTime = parse_http_date_utc(dateHeader->substr(0, lastBlank));
      else
        logger().debug(fmt::format("Not parsing non UTC date header: {}", *dateHeader));
    }
    if (!serverTime) return;
    auto now = std::chrono::system_clock::now();
    double local = std::chrono::duration<double>(now.time_since_epoch()).count();
    double diff = static_cast<double>(*serverTime) - local;
    // A positive difference means that the server is ahead. The limit itself is still accepted:
    // with a limit of 5, a difference of 5.0 changes nothing and 5.1 sets the clock.
    if (std::abs(diff) <= max_time_diff_) return;
    auto show = [](std::int64_t secs) {
      std::time_t t = static_cast<std::time_t>(secs);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
      return std::string(buf);
    };
    logger().warning(fmt::format("Local time {} differs from server time (max diff: {:.3f}), setting system time to {}",
                                 pyRepr(show(static_cast<std::int64_t>(local))), max_time_diff_,
                                 pyRepr(show(*serverTime))));
    std::time_t t = static_cast<std::time_t>(*serverTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The parts are in UTC. std::tm counts years from 1900 and months from 0, hence the two
    // corrections.
    system_clock_setter(DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0});
    auto after = std::chrono::system_clock::now();
    logger().notice(fmt::format("System time is now {}",
                                pyRepr(show(std::chrono::duration_cast<std::chrono::seconds>(
                                                after.time_since_epoch()).count()))));
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to process date header {}: {}", pyRepr(dateHeader.value_or("")), e.what()));
  }
}

std::int64_t parse_http_date_utc(std::string_view text) {
  // "%a, %d %b %Y %H:%M:%S" with English names, whatever the locale.
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  std::string t = trimChars(text, " ");
  char day[8] = {}, month[8] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, consumed = 0;
  // %n stores the number of characters read and does not count as one of the seven fields.
  // Comparing it with the length rejects text after the seconds, which sscanf alone would let
  // pass.
  if (std::sscanf(t.c_str(), "%3s, %d %3s %d %d:%d:%d%n", day, &d, month, &y, &hh, &mm, &ss, &consumed) != 7 ||
      static_cast<std::size_t>(consumed) != t.size())
    throw ValueError(fmt::format("time data '{}' does not match format '%a, %d %b %Y %H:%M:%S'", t));
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(kMonths[i]) == month) mon = i;
  bool dayOk = std::any_of(std::begin(kDays), std::end(kDays), [&](const char* n) { return std::string_view(n) == day; });
  // Seconds go up to 61, as in strptime, to leave room for leap seconds.
  if (mon < 0 || !dayOk || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 61)
    throw ValueError(fmt::format("time data '{}' does not match format '%a, %d %b %Y %H:%M:%S'", t));
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

void ServiceClient::connect(bool connect_messagebus) {
  if (addresses().empty()) throw ZuvoServiceConnectionError("Service address undefined");
  // A second caller does not wait: it returns at once, possibly before there is a connection. Code
  // that needs one uses assert_connected, which waits for this mutex.
  std::unique_lock lock(connect_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread connects
  // Ends an old session first, which also resets the server's version and the bus flag that
  // read_connect_answer fills again.
  disconnect();
  notify([this](ServiceConnectionListener& l) { l.connection_open(*this); });

  http::Headers extra;
  if (auto otp = totp()) extra.set("x-zuvo-mfa-otp", *otp);

  std::optional<http::Response> answer;
  bool probeUnverified = false;
  std::size_t count = addresses().size();
  // The addresses are tried in order and the first that answers stays selected. With three
  // addresses, a ZuvoServiceError from the first two moves on; one from the third is sent to the
  // listeners and thrown. Other errors, such as the SSO refusal for zuvoclientd, end the loop at
  // once without connection_failed.
  for (std::size_t index = 0; index < count; ++index) {
    set_address_index(index);
    logger().info(fmt::format("Connecting to service {} (zuvoclientd: {})", pyRepr(base_url()),
                              service_is_zuvoclientd() ? "True" : "False"));
    auto [sessionVerify, probeVerify] = choose_verification();
    // Overwritten on each round, so after the loop it describes the address that answered. It
    // decides what connection_verified_ says and is passed to the CA file refresh.
    probeUnverified = probeVerify.mode == http::Verification::Mode::none;
    if (sso_ && service_is_zuvoclientd()) throw RuntimeError("SSO not supported for zuvoclientd");
    try {
      answer.emplace(sso_ ? sign_on(extra, probeVerify) : probe(extra, probeVerify));
      break;
    } catch (const ZuvoServiceError&) {
      if (index + 1 < count) continue;
      auto error = std::current_exception();
      notify([this, error](ServiceConnectionListener& l) { l.connection_failed(*this, error); });
      throw;
    }
  }
  connection_verified_.store(!probeUnverified);
  // Has to come before set_connected(true), so listeners of connection_established find the
  // version and the bus flag filled.
  read_connect_answer(*answer);
  if (max_time_diff_ > 0 && !service_is_zuvoclientd()) check_clock(*answer);
  if (has_verify_flag(ServiceVerificationFlags::ZUVO_CA) && !service_is_zuvoclientd())
    refresh_ca_file_after_connect(probeUnverified);
  // Runs while connect_mutex_ is held and connected() is still false, so requests made by the hook
  // need assert_connected set to false. A failing hook is logged and the connection stands.
  if (interface_hook) {
    try {
      interface_hook(*this);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to get interface description: {}", e.what()));
    }
  }
  // Released before the bus is connected, which can take up to the connect time-out; otherwise
  // assert_connected in other threads would wait for the bus too.
  lock.unlock();
  set_connected(true);
  if (connect_messagebus) assert_messagebus_connected();
}

void ServiceClient::logout() {
  try {
    // The version decides between the session API and the legacy hook, so logout has to run before
    // set_connected(false) resets it to "0".
    if (compare_release_versions(server_version(), MIN_VERSION_SESSION_API) >= 0) {
      RequestOptions opts;
      opts.connect_timeout = 3;
      opts.read_timeout = 3;
      // connect holds connect_mutex_ while it calls disconnect, which leads here; assert_connected
      // would ask for the same mutex again.
      opts.assert_connected = false;
      post("/session/logout", std::nullopt, opts);
    } else if (legacy_logout_hook) {
      legacy_logout_hook(*this, 3.0);
    }
  } catch (...) {
    // A failed logout changes nothing for the caller.
  }
}

void ServiceClient::disconnect() {
  // The order matters: the bus goes first while the session still exists, the logout needs the
  // cookie and the server version, and only then are the connections closed and the state reset.
  // Without a connection the logout is skipped and no connection_closed event is sent, so connect
  // can call this every time.
  disconnect_messagebus();
  if (connected()) logout();
  try {
    session_.closeConnections();
  } catch (...) {
  }
  set_connected(false);
}

void ServiceClient::assert_connected() {
  {
    // Waits for a connect running in another thread and then uses its result. The scope ends
    // before connect is called, because connect only tries the mutex and would return without
    // doing anything if it were still held here.
    std::lock_guard lock(connect_mutex_);
    if (connected()) return;
  }
  connect();
}

void ServiceClient::stop() {
  // The session is ended before the bus thread is told to finish. A thread that is still running
  // after 7 seconds is reported in the log, and stop returns all the same.
  disconnect();
  messagebus_.stop();
  if (messagebus_.thread_running() && !messagebus_.join(7.0))
    logger().warning(fmt::format("Messagebus thread did not end within 7 seconds (id={})", messagebus_.id()));
}

bool ServiceClient::messagebus_available() {
  // The flag is filled from the server's version during connect, so a connection is needed before
  // it says anything.
  assert_connected();
  std::lock_guard lock(state_mutex_);
  return messagebus_available_;
}

void ServiceClient::assert_messagebus_connected() {
  bool available;
  {
    // The lock covers only this read, since server_name() in the error text below takes
    // state_mutex_ itself.
    std::lock_guard lock(state_mutex_);
    available = messagebus_available_;
  }
  if (!available) throw RuntimeError("Messagebus not available (connected to: " + server_name() + ")");
  // Check and connect are one step under this mutex: a second thread waits here and then finds the
  // bus connected.
  std::lock_guard lock(messagebus_connect_mutex_);
  if (!messagebus_.connected()) messagebus_.connect();
}

Messagebus& ServiceClient::connect_messagebus() {
  // This does not connect the client itself. Before connect, the bus flag is false and a
  // RuntimeError is thrown.
  assert_messagebus_connected();
  return messagebus_;
}

// Uses disconnect and not stop, because connect passes through here each time and a stopped bus
// could not be started again.
void ServiceClient::disconnect_messagebus() { messagebus_.disconnect(); }

}  // namespace zuvo::common::client

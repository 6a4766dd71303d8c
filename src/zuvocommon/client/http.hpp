// The HTTP layer: sessions over libcurl, shared by the service client, the
// repositories and the downloads.
//
// An HttpSession holds what requests share: default headers, a cookie jar,
// Basic credentials, a client certificate (with the pass phrase of an
// encrypted key), the verification setting, proxies and the pooled
// connections. Requests may run from several threads at once over one
// session. Proxies are taken only from the session's settings, never from
// the environment; the loopback names never go through a proxy.
//
// Failures of the transport are thrown as HttpTransportError with a kind that
// callers map onto their own errors; answers with any status are returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::http {

/// Header list that keeps order and compares names without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  /// First value of the name, absent when missing.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  /// Replaces every value of the name by this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  /// Every value of the name, in order.
  std::vector<std::string> getAll(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

/// How the server's certificate is checked.
struct Verification {
  enum class Mode { none, default_store, ca_file };
  Mode mode = Mode::default_store;
  std::string ca_file;  // for Mode::ca_file

  static Verification none() { return {Mode::none, {}}; }
  static Verification defaultStore() { return {Mode::default_store, {}}; }
  static Verification caFile(std::string path) { return {Mode::ca_file, std::move(path)}; }
  bool operator==(const Verification&) const = default;
  /// "none", "default" or the CA file path (for log lines).
  std::string describe() const;
};

/// Proxies of a session. Empty URLs mean a direct connection.
struct ProxySettings {
  std::string http_proxy;   // for "http://" URLs
  std::string https_proxy;  // for "https://" URLs
  /// Hosts reached directly ("*" alone: every host); the loopback names are added always.
  std::vector<std::string> no_proxy;
};

/// The loopback names that never go through a proxy.
const std::vector<std::string>& loopbackNames();

/// The proxies a session uses for `host` after the process-wide proxy set-up
/// for `proxy_url` (absent or "": none, "system": the environment, else that
/// proxy) with the exemption list `no_proxy_addresses` (absent: the default).
ProxySettings prepareSessionProxies(std::string_view host, const std::optional<std::string>& proxy_url,
                                    const std::optional<std::vector<std::string>>& no_proxy_addresses);

/// A failure below HTTP: the request got no answer.
class HttpTransportError : public Exception {
 public:
  enum class Kind {
    connect,      // refused, unreachable, name not resolved
    timeout,      // connect time-out or no data within the inactivity time-out
    tls,          // TLS failure (verification, handshake, alerts of the peer)
    tls_eof,      // the peer ended the connection in the middle of the TLS exchange
    proxy,        // the proxy failed or refused
    ca_file,      // the CA file cannot be read
    other,
  };
  HttpTransportError(Kind kind, std::string message) : Exception(std::move(message)), kind_(kind) {}
  std::string_view kindName() const override { return "HttpTransportError"; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// Upload source: fills the buffer and returns the bytes written, 0 at the end.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

struct Request {
  std::string method = "GET";  // any method, also "PROPFIND" or "HEAD"
  std::string url;
  Headers headers;             // over the session's default headers
  std::optional<std::string> body;
  BodyReader body_reader;      // streamed body when set (body is then ignored)
  std::optional<std::int64_t> body_size;  // length of a streamed body when known
  /// Byte range [first, last] (last absent: to the end).
  std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> range;
  double connect_timeout = 10.0;  // seconds
  double read_timeout = 60.0;     // seconds without any data moving; 0: none
  std::optional<Verification> verify;  // absent: the session's
  bool follow_redirects = true;
  /// Bytes per second for the answer body and for the request body (0: unlimited).
  std::int64_t max_recv_speed = 0;
  std::int64_t max_send_speed = 0;
  /// Undo a "gzip" or "deflate" Content-Encoding of the answer while it is
  /// read (the headers stay as sent); other encodings pass unchanged.
  bool decode_content = true;
};

class Transfer;

/// An answer whose headers are read; the body is read on demand.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status_code = 0;
  std::string reason;
  Headers headers;
  std::string url;  // the URL that answered (after redirects)

  /// Reads up to `size` body bytes; 0 at the end. Throws HttpTransportError;
  /// when the transfer fails, every body byte that arrived before the
  /// failure is handed out first.
  std::size_t read(char* buffer, std::size_t size);
  /// Reads the rest of the body. Throws HttpTransportError once the body
  /// (after content decoding) passes `max_size` bytes.
  std::string readAll(std::size_t max_size = std::numeric_limits<std::size_t>::max());

 private:
  friend class HttpSession;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // the host that set it; empty: sent to every host
};

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Settings; each is read when a request starts.
  void setDefaultHeaders(Headers headers);
  Headers defaultHeaders() const;
  /// Basic credentials; absent: no authentication.
  void setBasicAuth(std::optional<std::pair<std::string, std::string>> credentials);
  /// Client certificate and key files (key empty: in the certificate file)
  /// and the key's pass phrase (empty: none). Empty certificate: none.
  void setClientCertificate(std::string cert_file, std::string key_file, std::string key_password);
  void setVerification(Verification verification);
  Verification verification() const;
  void setProxies(ProxySettings proxies);
  ProxySettings proxies() const;
  /// Address family for name resolution: 0 both, 4 IPv4 only, 6 IPv6 only.
  void setIpVersion(int version);
  int ipVersion() const;
  /// Transfers of an interruptible session end with zuvo::Interrupted soon
  /// (within a tenth of a second) after a keyboard interrupt was noted
  /// (zuvo::interruptRequested), also while connecting or waiting for a
  /// slow server. Unless set, a transfer is interruptible when it runs on
  /// the process's main thread (zuvo::interruptsReachThisThread); false
  /// keeps a session's transfers going after an interrupt. Transfers made
  /// inside a zuvo::InterruptShield never end so.
  void setInterruptible(bool interruptible);
  /// A test of the tool's own (for tools that handle the interrupt signal
  /// themselves): once it returns true, transfers end as interrupted ones do.
  /// It is called about every 50 ms on the transferring thread and must
  /// only read flags.
  void setInterruptCheck(std::function<bool()> check);

  // Cookie jar.
  /// The cookies in the order they were stored.
  std::vector<Cookie> cookies() const;
  void clearCookies();
  /// Adds or replaces a cookie (empty domain: sent to every host).
  void setCookie(const Cookie& cookie);

  /// Sends the request and returns once the answer's headers are read.
  /// Throws HttpTransportError.
  Response send(const Request& request);
  /// Sends the request and reads the whole answer.
  std::pair<Response, std::string> fetch(const Request& request);
  /// Closes the pooled connections (settings and cookies stay).
  void closeConnections();

 private:
  friend class Transfer;
  struct State;
  std::shared_ptr<State> state_;
};

/// Test-only connect-to mapping: a request for "host:port" (a key) connects
/// to "address:port" (its value, a loopback address) while the name stays
/// the one TLS verifies and the Host header carries. An empty map removes
/// it; the shipped programs never set one.
void setConnectToForTests(std::map<std::string, std::string> mapping);

}  // namespace zuvo::common::http

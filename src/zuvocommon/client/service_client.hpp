// ServiceClient: the one client object through which the tools talk to a
// service endpoint (configuration service, depot service, client agent).
//
// It holds an ordered list of addresses (the order of fail-over), the
// credentials, the verification flags, one HTTP session with its cookies and
// one Messagebus. Requests may run from several threads at once; they share
// the session and the stored service-unavailable error. Connecting is
// serialised by the connect lock. Listener callbacks run in short-lived
// threads named "zuvoservice-CallbackThread" (CallbackRunner); finished ones
// are joined as new ones start, the rest when the client is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zuvocommon/client/ca_file.hpp"
#include "zuvocommon/client/callback_thread.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/client/jsonrpc.hpp"
#include "zuvocommon/client/messagebus.hpp"
#include "zuvocommon/client/service_connection_listener.hpp"
#include "zuvocommon/client/webdav.hpp"

namespace zuvo::common::client {

inline constexpr int _DEFAULT_HTTPS_PORT = 4447;
inline constexpr int CLIENT_AGENT_PORT = 4441;
inline constexpr const char* MIN_VERSION_MESSAGEBUS = "4.2.0.287";
inline constexpr const char* MIN_VERSION_SESSION_API = "4.2.0.285";

/// Compares release numbers component by component as integers, a missing
/// component counting as 0. Returns <0, 0 or >0.
int compare_release_versions(std::string_view a, std::string_view b);

/// Seconds since 1970 of a date "%a, %d %b %Y %H:%M:%S" (English names) read
/// as UTC. ValueError when it does not match.
std::int64_t parse_http_date_utc(std::string_view text);

/// Certificate verification modes.
enum class ServiceVerificationFlags { STRICT_CHECK, QEL_ZUVO_CA, ACCEPT_ALL, ZUVO_CA, REPLACE_EXPIRED_CA };
std::string_view to_string(ServiceVerificationFlags flag);
/// The flag of a text; ValueError "'<value>' is not a valid ServiceVerificationFlags".
ServiceVerificationFlags verification_flag_from_string(std::string_view text);
/// Normalises a list of flag texts: "strict_check" stands alone, "qel_zuvo_ca"
/// brings "zuvo_ca", an empty list becomes "strict_check".
std::vector<ServiceVerificationFlags> normalize_verification_flags(const std::vector<std::string>& flags);

struct ServiceClientOptions {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  bool sso = false;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  std::optional<std::string> client_key_password;
  std::optional<std::string> ca_cert_file;
  std::vector<std::string> verify{"strict_check"};
  std::optional<std::string> session_cookie;
  std::int64_t session_lifetime = 150;
  /// "system": the process's proxy settings; other text: that proxy;
  /// absent, empty or "none": no proxy.
  std::optional<std::string> proxy_url = std::string("system");
  std::optional<std::string> user_agent;
  double connect_timeout = 10.0;
  double max_time_diff = 0.0;
  bool jsonrpc_create_objects = false;
  bool jsonrpc_create_methods = false;
};

/// The answer of `request`: status, reason, headers and the whole body.
struct ServiceResponse {
  int status_code = 0;
  std::string reason;
  http::Headers headers;
  std::string content;
};

/// Keyword arguments of `request` and the send step.
struct RequestOptions {
  http::Headers headers;
  std::optional<double> connect_timeout;
  std::optional<double> write_timeout;
  std::optional<double> read_timeout;
  std::optional<std::string> data;
  http::BodyReader data_reader;                 // streamed body
  std::optional<std::int64_t> data_size;
  /// Statuses that pass; absent: 200-204, 206-208; empty: every status.
  std::optional<std::vector<int>> allow_status_codes;
  bool assert_connected = true;
  /// Absent: the session's current verification.
  std::optional<http::Verification> verify;
  /// The largest body request() reads (after content decoding); a larger
  /// one fails with a connection error.
  std::size_t max_content_size = std::numeric_limits<std::size_t>::max();
};

class ServiceClient {
 public:
  static const std::vector<std::string>& no_proxy_addresses();

  explicit ServiceClient(std::vector<std::string> addresses = {}, ServiceClientOptions options = {});
  explicit ServiceClient(const std::string& address, ServiceClientOptions options = {})
      : ServiceClient(std::vector<std::string>{address}, std::move(options)) {}
  /// Stops the client and joins its callback threads.
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Addresses.
  /// (base, path) of an address; ValueError on a scheme other than "https"
  /// or a bad port.
  static std::pair<std::string, std::string> normalize_service_address(std::string_view address);
  void set_addresses(const std::vector<std::string>& addresses);
  std::vector<std::string> addresses() const;
  std::size_t address_index() const;
  /// Selects an address (an index past the end selects 0); tells the
  /// listeners' address_changed when the index changed.
  void set_address_index(std::size_t index);
  /// ValueError "Service address undefined" without addresses.
  std::string base_url() const;
  std::string rpc_path() const;
  static bool is_local_address(std::string_view service_address);

  // Credentials and settings.
  std::optional<std::string> username() const;
  void set_username(std::optional<std::string> username);
  std::optional<std::string> password() const;
  void set_password(std::optional<std::string> password);
  std::optional<std::string> totp() const;
  void set_totp(std::optional<std::string> totp);
  /// "name=value" of the last cookie in the jar.
  std::optional<std::string> session_cookie() const;
  void set_session_cookie(std::optional<std::string> cookie);
  const std::optional<std::string>& client_cert_file() const { return client_cert_file_; }
  const std::optional<std::string>& client_key_file() const { return client_key_file_; }
  const std::optional<std::string>& client_key_password() const { return client_key_password_; }
  const std::optional<std::string>& proxy_url() const { return proxy_url_; }
  const std::vector<ServiceVerificationFlags>& verify() const { return verify_; }
  bool has_verify_flag(ServiceVerificationFlags flag) const;
  /// The explicit CA file, else with "zuvo_ca" the per-service file of the
  /// current address, else absent.
  std::optional<std::string> ca_cert_file() const;
  /// "<home>/.config/zuvo/services/<host>_<port>/ca-certs.pem", ":" written
  /// as ".", a local host as "localhost". Remembered per address text (and
  /// home directory) for the life of the process.
  static std::string get_ca_cert_file_path(std::string_view service_address);

  // The CA file (service_client_ca.cpp). The client's CA-file lock
  // serialises its own reads and writes; `with_lock` false is for callers
  // that hold it already. File locks keep other processes out.
  /// The certificates of the CA file. ZuvoServiceError "No CA cert file
  /// defined" without a path; OSError or TimeoutError when it cannot be read.
  std::vector<ssl::X509Certificate> read_ca_cert_file(bool with_lock = true);
  /// Rewrites the CA file; the configuration service's own CA file only when
  /// forced. ZuvoServiceError "No CA cert file defined" without a path.
  void write_ca_cert_file(const std::vector<ssl::X509Certificate>& certs, bool force = false, bool with_lock = true);
  /// Downloads the service's CA certificates ("/ssl/...") and rewrites the CA
  /// file; ZuvoServiceError "Failed to fetch <name>: ..." on failure.
  void fetch_ca_certs(bool skip_verify = false, bool force_write_ca_cert_file = false);
  /// Puts the maker's root CA into the CA file ("add") or takes it out
  /// ("remove"). A CA file that cannot be read fails instead of being
  /// overwritten.
  void handle_qel_zuvo_ca_in_cert_file(std::string_view action);
  /// The certificates of the CA file; empty when there is no path, no file,
  /// an empty file, or the file cannot be read (logged as a warning).
  std::vector<ssl::X509Certificate> get_zuvo_ca_certs(bool with_lock = true);
  /// The state of the CA file. Unlike get_zuvo_ca_certs it fails when a file
  /// that exists and is not empty cannot be read, locked or holds no
  /// readable certificate, so that such a file never turns verification off.
  ZuvoCaState get_zuvo_ca_certs_state();
  const ssl::X509Certificate& qel_zuvo_ca() const { return qel_zuvo_ca_; }
  const http::Headers& default_headers() const { return default_headers_; }
  double connect_timeout() const { return connect_timeout_; }
  double max_time_diff() const { return max_time_diff_; }
  bool jsonrpc_create_objects() const { return jsonrpc_create_objects_; }
  bool jsonrpc_create_methods() const { return jsonrpc_create_methods_; }
  http::HttpSession& session() { return session_; }

  // Transport.
  ServiceResponse request(const std::string& method, const std::string& path, RequestOptions options = {});
  /// As `request`, the body not yet read.
  http::Response request_raw(const std::string& method, const std::string& path, RequestOptions options = {});
  ServiceResponse get(const std::string& path, RequestOptions options = {});
  ServiceResponse post(const std::string& path, std::optional<std::string> data, RequestOptions options = {});
  /// The send step: the unavailable gate, time-outs, the status check and
  /// the mapping of failures onto the service errors.
  http::Response _request(const std::string& method, const std::string& path, RequestOptions options = {});
  std::string _get_url(std::string_view path) const;

  // Connection.
  void connect(bool connect_messagebus = false);
  void disconnect();
  void assert_connected();
  bool connected() const { return connected_.load(); }
  /// Whether the last connect checked the service's certificate (against
  /// the system's store or a CA file that existed before it); false after
  /// a first contact that learnt the CA without checking it.
  bool connection_verified() const { return connection_verified_.load(); }
  void set_connected(bool connected);
  void stop();
  bool service_is_zuvoclientd() const;
  std::string server_name() const;
  std::string server_version() const;
  std::optional<std::string> new_host_id() const;
  std::optional<std::string> new_host_key() const;

  void register_connection_listener(ServiceConnectionListener* listener);
  void unregister_connection_listener(ServiceConnectionListener* listener);

  // Message bus.
  Messagebus& messagebus() { return messagebus_; }
  bool messagebus_available();
  void assert_messagebus_connected();
  Messagebus& connect_messagebus();
  void disconnect_messagebus();
  bool messagebus_connected() const { return messagebus_.connected(); }

  // JSON-RPC calls and generated methods (jsonrpc.cpp).
  /// One call: `params` absent, a list, a tuple or a map of named parameters.
  /// Returns the result (objects made as JsonRpcOptions says), or the whole
  /// answer without return_result_only. Throws ZuvoRpcError for an error
  /// answer or a status other than 200, the service errors of the send step,
  /// ValueError for unknown named parameters.
  Value jsonrpc(const std::string& method, const Value& params = {}, const JsonRpcOptions& options = {});
  /// The description entries received at the last connect.
  List jsonrpc_interface() const;
  /// ValueError "Method '<m>' not found in JSON-RPC interface".
  Value get_jsonrpc_method(std::string_view method) const;
  /// Fills the instance's method table from the interface (replaces it whole).
  void create_jsonrpc_methods(JsonRpcMethodSlot& instance);
  void create_jsonrpc_methods() { create_jsonrpc_methods(jsonrpc_methods_); }
  /// Calls a generated method of the client by name.
  Value call_jsonrpc_method(std::string_view method, List args = {}, Map kwargs = {});
  /// The client's own generated methods.
  const JsonRpcMethodSlot& jsonrpc_methods() const { return jsonrpc_methods_; }

  // WebDAV file operations below base_url (webdav.cpp).
  /// The entries of a directory, its own entry only with include_base_path.
  std::vector<DAVFileInfo> webdav_content(std::string_view path, bool include_base_path = false);
  /// Puts one local file at the path. NotImplementedError for a directory.
  void upload(const std::string& source, const std::string& path, ProgressCallback progress_callback = {});
  /// Fetches a file or a directory tree into the local directory. Names from
  /// the service never leave `destination`.
  void download(const std::string& source, const std::string& destination, bool preserve_source_dir = true,
                ProgressCallback progress_callback = {});
  /// Deletes the path on the service (the operation `delete`).
  void delete_path(const std::string& path);

  // Seams filled by the JSON-RPC calls.
  /// Step 13 of connect: resets and (with jsonrpc_create_methods) fetches the
  /// interface description. Its failures are logged and do not stop the connect.
  std::function<void(ServiceClient&)> interface_hook;
  /// Logout of servers below MIN_VERSION_SESSION_API: the call "backend_exit"
  /// with the given connect and read time-out.
  std::function<void(ServiceClient&, double timeout)> legacy_logout_hook;
  /// Opens the user's web browser at a URL for single sign-on; throws on
  /// failure. Default: runs "xdg-open" with the URL.
  std::function<void(const std::string& url)> browser_opener;
  /// Sets the system clock (UTC) for the clock check. Default:
  /// set_system_datetime.
  std::function<void(const DateTime& utc)> system_clock_setter;

 private:
  // The bus sets the connected flag directly, without telling listeners.
  friend struct Messagebus::Impl;
  void update_basic_auth();
  void notify(std::function<void(ServiceConnectionListener&)> call);
  std::vector<ServiceConnectionListener*> listeners_snapshot() const;
  void prepare_proxies(const std::string& host);
  /// (session verification, probe verification) for the current address;
  /// sets the session's. A CA file that cannot be used fails with
  /// ZuvoServiceVerificationError.
  std::pair<http::Verification, http::Verification> choose_verification();
  /// The certificates of an existing, non-empty CA file; fails when it cannot
  /// be read or holds no readable certificate. Empty without path or file.
  std::vector<ssl::X509Certificate> load_ca_certs_checked(bool with_lock);
  /// Connect step: the CA download, its failure raised as
  /// ZuvoServiceVerificationError "Failed to fetch CA certs: ...".
  void refresh_ca_file_after_connect(bool skip_verify);
  /// Options of the probe and the sign-on requests: connect time-out as
  /// connect and read time-out, these statuses only.
  RequestOptions connect_request_options(const http::Headers& extra, const http::Verification& verification,
                                         std::vector<int> allowed) const;
  http::Response probe(const http::Headers& extra, const http::Verification& verification);
  http::Response sign_on(const http::Headers& extra, const http::Verification& verification);
  void read_connect_answer(const http::Response& answer);
  /// Sets the system clock from the answer when it differs by more than
  /// max_time_diff; every failure is only logged.
  void check_clock(const http::Response& answer);
  void logout();
  void install_jsonrpc_hooks();
  void fetch_jsonrpc_interface();

  mutable std::mutex state_mutex_;  // guards the fields below that change after construction
  std::vector<std::string> addresses_;
  std::size_t address_index_ = 0;
  std::string rpc_path_ = "/rpc";
  std::string server_name_;
  std::string server_version_ = "0";
  std::optional<std::string> new_host_id_;
  std::optional<std::string> new_host_key_;
  bool messagebus_available_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> connection_verified_{false};

  std::mutex connect_mutex_;
  std::mutex messagebus_connect_mutex_;
  mutable std::mutex listener_mutex_;
  std::vector<ServiceConnectionListener*> listeners_;
  CallbackRunner callbacks_;

  std::mutex unavailable_mutex_;
  std::exception_ptr unavailable_error_;
  double unavailable_until_ = 0;

  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::optional<std::string> totp_;
  bool sso_ = false;

  http::HttpSession session_;
  std::optional<std::string> client_cert_file_;
  std::optional<std::string> client_key_file_;
  std::optional<std::string> client_key_password_;
  std::optional<std::string> ca_cert_file_explicit_;
  std::vector<ServiceVerificationFlags> verify_;
  std::int64_t session_lifetime_ = 150;
  std::optional<std::string> proxy_url_;
  std::string user_agent_;
  double connect_timeout_ = 10.0;
  double read_timeout_ = 60.0;
  double max_time_diff_ = 0.0;
  bool jsonrpc_create_objects_ = false;
  bool jsonrpc_create_methods_ = false;
  std::mutex ca_file_mutex_;
  ssl::X509Certificate qel_zuvo_ca_ = parse_qel_zuvo_ca();
  http::Headers default_headers_;
  /// Interface state of the JSON-RPC calls, written only by the connect
  /// sequence: the description entries by name and each method's parameter
  /// map (name -> default or None).
  struct JsonRpcInterface {
    Map entries;
    Map parameters;
  };
  mutable std::mutex interface_mutex_;
  std::shared_ptr<const JsonRpcInterface> jsonrpc_interface_ = std::make_shared<const JsonRpcInterface>();
  JsonRpcMethodSlot jsonrpc_methods_;
  Messagebus messagebus_;
};

/// Registers a listener for the life of the scope.
class ScopedListenerRegistration {
 public:
  ScopedListenerRegistration(ServiceClient& client, ServiceConnectionListener& listener)
      : client_(client), listener_(listener) {
    client_.register_connection_listener(&listener_);
  }
  ~ScopedListenerRegistration() { client_.unregister_connection_listener(&listener_); }
  ScopedListenerRegistration(const ScopedListenerRegistration&) = delete;
  ScopedListenerRegistration& operator=(const ScopedListenerRegistration&) = delete;

 private:
  ServiceClient& client_;
  ServiceConnectionListener& listener_;
};

/// `connect` on entry, `stop` on leaving.
class ScopedServiceConnection {
 public:
  explicit ScopedServiceConnection(ServiceClient& client, bool connect_messagebus = false) : client_(client) {
    client_.connect(connect_messagebus);
  }
  ~ScopedServiceConnection() {
    try {
      client_.stop();
    } catch (...) {
    }
  }
  ScopedServiceConnection(const ScopedServiceConnection&) = delete;
  ScopedServiceConnection& operator=(const ScopedServiceConnection&) = delete;

 private:
  ServiceClient& client_;
};

}  // namespace zuvo::common::client

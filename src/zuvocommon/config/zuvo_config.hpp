// The process-wide view of the main configuration file "/etc/zuvo/zuvo.conf".
//
// The file is TOML with six sections of fixed keys. It is read lazily on the
// first get(), read again whenever its modification time changes, created
// when missing and converted from the older key=value form, in a process
// whose first construction allows conversion. The conversion fills in host
// values that older files lack and keeps the file's layout.
//
// Thread safety: every access to the file and to the in-memory configuration
// runs under one process-wide lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::config {

inline constexpr const char* ZUVO_CONFIG_FILE = "/etc/zuvo/zuvo.conf";
inline constexpr const char* ZUVO_CA_CERT_FILE = "/etc/zuvo/ssl/zuvo-ca-cert.pem";
inline constexpr const char* GLOBAL_CONF = "/etc/zuvo/global.conf";
inline constexpr const char* DISPATCH_CONF = "/etc/zuvo/backendManager/dispatch.conf";
inline constexpr const char* JSONRPC_CONF = "/etc/zuvo/backends/jsonrpc.conf";
inline constexpr const char* MYSQL_CONF = "/etc/zuvo/backends/mysql.conf";
inline constexpr const char* ZUVOCONFD_CONF = "/etc/zuvo/zuvoconfd.conf";
inline constexpr const char* DEFAULT_ADMIN_GROUP = "zuvoadmin";
inline constexpr const char* DEFAULT_FILEADMIN_GROUP = "zuvofileadmins";
inline constexpr const char* DEFAULT_READONLY_GROUP = "";
inline constexpr const char* DEFAULT_DEPOT_USER = "fennick";
inline constexpr const char* DEFAULT_DEPOT_USER_HOME = "/var/lib/zuvo";
inline constexpr const char* DEFAULT_ZUVOCONFD_USER = "zuvoconfd";
/// The service address a converted file without one is completed with.
inline constexpr const char* DEFAULT_SERVICE_URL = "https://localhost:4447";

/// The built-in configuration: every section with every key and its default.
Map defaultConfiguration();

class ZuvoConfig {
 public:
  /// The single instance. The first call creates it with `upgrade_config`;
  /// later calls return it and ignore their argument.
  static ZuvoConfig& instance(bool upgrade_config = true);

  /// A key's value (text or boolean), or without a key a new map of every
  /// key of the section. Throws ValueError "Invalid category '<c>'" or
  /// "Invalid config '<k>' for category '<c>'".
  /// A file that cannot be read or created, or is not valid TOML, throws
  /// the error naming the file; without conversion a missing file gives
  /// the defaults.
  Value get(std::string_view category, std::optional<std::string_view> key = std::nullopt);
  /// Stores one value of the kind now held; `persistent` writes the file.
  void set(std::string_view category, std::string_view key, Value value, bool persistent = false);

  void read_config_file();
  void upgrade_config_file();
  void write_config_file();

  bool upgrade_config() const;
  void set_upgrade_config(bool value);
  /// True once this process created the missing file with the defaults
  /// (which lack the host key and often the service address).
  bool created_with_defaults() const;
  /// True once this process completed the file's missing [service] url
  /// with DEFAULT_SERVICE_URL.
  bool service_url_defaulted() const;

  /// Path of the file (a class-level setting; tests point it elsewhere).
  static std::string config_file();
  static void set_config_file(std::string path);

  /// Forgets the instance and every cached fact. For tests only.
  static void resetForTests();

  ~ZuvoConfig();

 private:
  struct State;
  explicit ZuvoConfig(bool upgrade_config);
  void readLocked();
  void upgradeLocked();
  void checkFreshness();
  std::unique_ptr<State> s_;
};

/// The user the configuration service runs as ("run-as-user" of
/// "/etc/zuvo/zuvoconfd.conf", else "zuvoconfd"); worked out once.
std::string get_zuvoconfd_user();

/// Discovery steps of the conversion.
std::string get_role();
std::string get_host_id(std::string_view role);
std::string get_host_key(std::string_view role);
std::string get_service_url(std::string_view role);

/// One line of the older key=value form converted to TOML syntax.
std::string convertLegacyLine(std::string_view line);

}  // namespace zuvo::common::config

// The operating system's trust store: install CA certificates, find them by
// common name and remove them again. Three variants: Linux (the
// distribution's anchors directory and its update command), macOS (the
// system keychain through the "security" command) and Windows (the local
// machine's "Root" store through the Windows platform); the four names at
// the top call the running system's variant (SYSTEM()).
//
// Fixed paths go through systemPath(), so tests point them at a fixture tree;
// commands are looked up in PATH. Functions log to "zuvocommon.general".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/ssl/x509.hpp"

namespace zuvo::common::ssl {

/// The trust store of the running distribution (paths as the system sees them).
struct SystemCACertInfo {
  std::string ca_cert_path;                     // the system's CA bundle file
  std::vector<std::string> ca_cert_update_cmd;  // rebuilds the bundle from the anchors
  std::string custom_ca_certs_path;             // the anchors directory
};

/// The store description for the distribution named by the os-release data.
/// RuntimeError "Failed to set system cert path on distro '<id>', like: <like>"
/// for a distribution that no rule knows.
SystemCACertInfo get_system_ca_cert_info();

/// Adds the certificate to the store. Fails with ValueError when it has no
/// common name (before the store is touched), else with the store's error.
void install_ca(const X509Certificate& cert);

/// The installed certificates that match `common_name`.
std::vector<X509Certificate> load_cas(const std::string& common_name);

/// The first certificate of load_cas(), or absent.
std::optional<X509Certificate> load_ca(const std::string& common_name);

/// Removes the matching certificates (only those with the given SHA-1
/// fingerprint, any letter case, when one is given); true when any was
/// removed.
bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint = std::nullopt);

/// The certificate's common name; ValueError "Certificate has no common
/// name" without one.
std::string commonNameOrFail(const X509Certificate& cert);

/// Linux: the certificate as "<common name, blanks and "/" as "_">.crt" in
/// the anchors directory, then the update command (RuntimeError when it
/// fails); certificates found in the anchors tree by exact common name.
namespace linux_store {
void install_ca(const X509Certificate& cert);
std::vector<X509Certificate> load_cas(const std::string& common_name);
bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint);
}  // namespace linux_store

/// macOS: the system keychain through "security"; changes run between
/// "authorizationdb write" and "authorizationdb remove" of the
/// trust-settings right (removed also after a failure); the search is the
/// keychain's own match by name.
namespace macos_store {
inline constexpr const char* SYSTEM_KEYCHAIN = "/Library/Keychains/System.keychain";
void install_ca(const X509Certificate& cert);
std::vector<X509Certificate> load_cas(const std::string& common_name);
bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint);
}  // namespace macos_store

/// Windows: the local machine's system store "Root", opened for one
/// operation; certificates found by exact common name.
namespace windows_store {
inline constexpr const char* STORE_NAME = "Root";
void install_ca(const X509Certificate& cert);
std::vector<X509Certificate> load_cas(const std::string& common_name);
bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint);
}  // namespace windows_store

}  // namespace zuvo::common::ssl

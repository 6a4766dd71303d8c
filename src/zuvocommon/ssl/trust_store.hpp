// The operating system's trust store: install CA certificates, find them by
// common name and remove them again. This build carries the Linux store (the
// distribution's anchors directory and its update command).
//
// Fixed paths go through systemPath(), so tests point them at a fixture tree;
// the update command is looked up in PATH. Functions log to "zuvocommon.general".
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

/// Writes the certificate to the anchors directory (file named after its common
/// name) and runs the update command. Fails when the certificate has no common
/// name (before the store is touched), when the file cannot be written, or with
/// RuntimeError when the update command fails.
void install_ca(const X509Certificate& cert);

/// The installed certificates whose common name equals `common_name`.
std::vector<X509Certificate> load_cas(const std::string& common_name);

/// The first certificate of load_cas(), or absent.
std::optional<X509Certificate> load_ca(const std::string& common_name);

/// Removes the matching certificates (only the one with the given SHA-1
/// fingerprint, any letter case, when one is given) and runs the update
/// command; true when any was removed.
bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint = std::nullopt);

}  // namespace zuvo::common::ssl

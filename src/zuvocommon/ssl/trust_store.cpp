// The trust-store operations of the running system.
#include "zuvocommon/ssl/trust_store.hpp"

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::ssl {

std::string commonNameOrFail(const X509Certificate& cert) {
  auto cn = cert.commonName();
  if (!cn) throw ValueError("Certificate has no common name");
  return *cn;
}

void install_ca(const X509Certificate& cert) {
  if (is_windows()) return windows_store::install_ca(cert);
  if (is_macos()) return macos_store::install_ca(cert);
  linux_store::install_ca(cert);
}

std::vector<X509Certificate> load_cas(const std::string& common_name) {
  if (is_windows()) return windows_store::load_cas(common_name);
  if (is_macos()) return macos_store::load_cas(common_name);
  return linux_store::load_cas(common_name);
}

std::optional<X509Certificate> load_ca(const std::string& common_name) {
  auto found = load_cas(common_name);
  if (found.empty()) {
    logging::get_logger("zuvocommon.general").notice("Did not find CA " + quoteText(common_name));
    return std::nullopt;
  }
  return found.front();
}

bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint) {
  if (is_windows()) return windows_store::remove_ca(common_name, sha1_fingerprint);
  if (is_macos()) return macos_store::remove_ca(common_name, sha1_fingerprint);
  return linux_store::remove_ca(common_name, sha1_fingerprint);
}

}  // namespace zuvo::common::ssl

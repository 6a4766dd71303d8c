// The Windows trust store: the local machine's system store "Root",
// reached through the Windows platform (zuvocommon/system/windows_services.hpp)
// and opened for the span of one operation.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/ssl/trust_store.hpp"
#include "zuvocommon/system/windows_services.hpp"

namespace zuvo::common::ssl::windows_store {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

/// Runs `body` on the opened store and closes it on every path. A close
/// whose final release is still pending counts as done; any other close
/// failure is raised (after a failure of `body` only that one is).
template <typename Body>
auto withRootStore(Body body) {
  const auto& os = windows::services();
  const windows::Handle store = os.openRootStore();
  auto close = [&] {
    try {
      os.closeStore(store);
    } catch (const OSError& e) {
      if (e.errnum() != windows::kCRYPT_E_PENDING_CLOSE) throw;
    }
  };
  try {
    auto result = body(os, store);
    close();
    return result;
  } catch (...) {
    try {
      close();
    } catch (...) {
    }
    throw;
  }
}

struct StoredCertificate {
  std::string der;
  X509Certificate cert;
  std::string commonName;
};

/// The store's certificates that parse and carry a common name.
std::vector<StoredCertificate> namedCertificates(const windows::Services& os, windows::Handle store) {
  std::vector<StoredCertificate> out;
  for (auto& der : os.certificates(store)) {
    try {
      X509Certificate cert = X509Certificate::fromDer(der);
      auto cn = cert.commonName();
      if (!cn) continue;
      out.push_back({std::move(der), cert, *cn});
    } catch (const ValueError& e) {
      logger().warning(fmt::format("Failed to load certificate because of illegal values: {}", e.message()));
    }
  }
  return out;
}

}  // namespace

void install_ca(const X509Certificate& cert) {
  const std::string cn = commonNameOrFail(cert);
  withRootStore([&](const windows::Services& os, windows::Handle store) {
    logger().info(fmt::format("Installing CA '{}' into '{}' store", cn, STORE_NAME));
    os.addCertificate(store, cert.der());
    return true;
  });
}

std::vector<X509Certificate> load_cas(const std::string& common_name) {
  return withRootStore([&](const windows::Services& os, windows::Handle store) {
    logger().debug(fmt::format("Trying to find {} in certificate store", common_name));
    std::vector<X509Certificate> found;
    for (const auto& stored : namedCertificates(os, store)) {
      logger().trace(fmt::format("Checking certificate {}", stored.cert.subjectText()));
      if (stored.commonName != common_name) continue;
      logger().debug(fmt::format("Found matching CA {}", stored.cert.subjectText()));
      found.push_back(stored.cert);
    }
    return found;
  });
}

bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint) {
  std::optional<std::string> wanted = sha1_fingerprint;
  if (wanted)
    std::transform(wanted->begin(), wanted->end(), wanted->begin(), [](unsigned char c) { return std::toupper(c); });
  const bool removed = withRootStore([&](const windows::Services& os, windows::Handle store) {
    bool any = false;
    for (const auto& stored : namedCertificates(os, store)) {
      if (stored.commonName != common_name) continue;
      if (wanted && stored.cert.sha1Fingerprint() != *wanted) continue;
      os.deleteCertificate(store, stored.der);
      any = true;
    }
    return any;
  });
  if (!removed)
    logger().info(fmt::format("CA '{}' ({}) not found, nothing to remove", common_name,
                              sha1_fingerprint.value_or("None")));
  return removed;
}

}  // namespace zuvo::common::ssl::windows_store

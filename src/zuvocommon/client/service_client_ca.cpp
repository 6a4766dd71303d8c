// ServiceClient: certificate verification before each connect attempt and
// the per-service CA file (reading, writing, the download after a connect,
// the maker's root CA in the file and the file's state).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/environment.hpp"

namespace zuvo::common::client {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

constexpr double kCaDownloadReadTimeout = 5.0;

/// The configuration service's own CA file, which a client only reads.
bool isServiceOwnCaFile(const std::string& path) {
  return path == config::ZUVO_CA_CERT_FILE || path == systemPath(config::ZUVO_CA_CERT_FILE);
}

/// Whether the path names anything (a file, a directory, ...). A path that
/// cannot be looked at (in a folder the user may not search, ...) fails with
/// the system's reason: it is not a missing one.
bool pathExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  OSError::raiseFromErrno(errno, path);
}

/// Whether the text is empty or white space only.
bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::int64_t utcNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// The verification as the CA download's info line shows it.
std::string verifyText(const http::Verification& v) {
  switch (v.mode) {
    case http::Verification::Mode::none:
      return "False";
    case http::Verification::Mode::default_store:
      return "True";
    case http::Verification::Mode::ca_file:
      return v.ca_file;
  }
  return {};
}

std::string errorText(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->text();
  return e.what();
}

}  // namespace

// ---------------------------------------------------------------- verification

std::pair<http::Verification, http::Verification> ServiceClient::choose_verification() {
  using Flag = ServiceVerificationFlags;
  const std::optional<std::string> caFile = ca_cert_file();
  const http::Verification sessionVerify = has_verify_flag(Flag::ACCEPT_ALL) ? http::Verification::none()
                                           : caFile ? http::Verification::caFile(*caFile)
                                                    : http::Verification::defaultStore();
  session_.setVerification(sessionVerify);
  http::Verification probeVerify = sessionVerify;
  // A CA file that is there but cannot be reached or read fails here with
  // the system's reason, not later in the transport with none.
  bool exists = false;
  try {
    exists = caFile && pathExists(*caFile);
  } catch (const OSError& e) {
    if (sessionVerify.mode == http::Verification::Mode::ca_file)
      throw ZuvoServiceVerificationError(fmt::format("Cannot use CA cert file '{}': {}", *caFile, e.text()));
  }
  if (exists && sessionVerify.mode == http::Verification::Mode::ca_file) {
    // A directory at the path opens too: it is no CA file, nor a missing one.
    int fd = ::open(caFile->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
      errno = EISDIR;
    }
    if (fd < 0) {
      const int error = errno;
      try {
        OSError::raiseFromErrno(error, *caFile);
      } catch (const OSError& e) {
        throw ZuvoServiceVerificationError(fmt::format("Cannot use CA cert file '{}': {}", *caFile, e.text()));
      }
    }
    ::close(fd);
  }

  if (probeVerify.mode != http::Verification::Mode::none) {
    // A CA file that exists but cannot be used stops here: it must never
    // turn into an unverified connect.
    try {
      if (has_verify_flag(Flag::ZUVO_CA)) {
        ZuvoCaState state = get_zuvo_ca_certs_state();
        if (state == ZuvoCaState::UNAVAILABLE) {
          logger().info(fmt::format(
              "Service verification enabled, but '{}' does not contain CA certs, skipping verification",
              caFile.value_or("")));
          probeVerify = http::Verification::none();
        } else if (has_verify_flag(Flag::REPLACE_EXPIRED_CA) && state == ZuvoCaState::EXPIRED) {
          logger().info(fmt::format(
              "Service verification enabled, but a certificate from CA cert file '{}' is expired, skipping "
              "verification",
              caFile.value_or("")));
          probeVerify = http::Verification::none();
        }
      }
      if (probeVerify.mode != http::Verification::Mode::none && exists) {
        if (has_verify_flag(Flag::QEL_ZUVO_CA))
          handle_qel_zuvo_ca_in_cert_file("add");
        else if (has_verify_flag(Flag::ZUVO_CA))
          handle_qel_zuvo_ca_in_cert_file("remove");
      }
    } catch (const std::exception& e) {
      throw ZuvoServiceVerificationError(
          fmt::format("Cannot use CA cert file '{}': {}", caFile.value_or(""), errorText(e)));
    }
    if (probeVerify.mode != http::Verification::Mode::none && !exists) probeVerify = http::Verification::defaultStore();
  }

  std::string flags;
  for (auto f : verify_) flags += (flags.empty() ? "" : ", ") + std::string(to_string(f));
  logger().debug(fmt::format("CA cert file '{}' exists: {}, verify flags: [{}], session verify: {}, probe verify: {}",
                             caFile.value_or(""), exists, flags, sessionVerify.describe(), probeVerify.describe()));
  return {sessionVerify, probeVerify};
}

// ---------------------------------------------------------------- the CA file

std::vector<ssl::X509Certificate> ServiceClient::read_ca_cert_file(bool with_lock) {
  const auto path = ca_cert_file();
  if (!path) throw ZuvoServiceError("No CA cert file defined");
  std::unique_lock lock(ca_file_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  return certs_from_pem(read_ca_file_text(*path));
}

void ServiceClient::write_ca_cert_file(const std::vector<ssl::X509Certificate>& certs, bool force, bool with_lock) {
  const auto path = ca_cert_file();
  if (!force && path && isServiceOwnCaFile(*path)) {
    logger().info("Not writing to zuvoconfd CA file");
    return;
  }
  if (!path) throw ZuvoServiceError("No CA cert file defined");
  std::unique_lock lock(ca_file_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  write_ca_file(*path, certs);
  logger().info(fmt::format("CA cert file '{}' successfully updated ({} certificates total)", *path, certs.size()));
}

std::vector<ssl::X509Certificate> ServiceClient::get_zuvo_ca_certs(bool with_lock) {
  const auto path = ca_cert_file();
  struct stat st{};
  if (!path) return {};
  // A file that cannot be looked at is read below, and fails with the reason.
  if (::stat(path->c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR : S_ISREG(st.st_mode) && st.st_size == 0)
    return {};
  try {
    return read_ca_cert_file(with_lock);
  } catch (const Exception& e) {
    logger().warning(fmt::format("Failed to read CA cert file '{}': {}", *path, e.text()), e);
  }
  return {};
}

std::vector<ssl::X509Certificate> ServiceClient::load_ca_certs_checked(bool with_lock) {
  const auto path = ca_cert_file();
  if (!path || !pathExists(*path)) return {};
  std::unique_lock lock(ca_file_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  const std::string text = read_ca_file_text(*path);
  if (isBlank(text)) return {};
  auto certs = certs_from_pem(text);
  if (certs.empty()) throw ValueError(fmt::format("No certificate could be read from CA cert file '{}'", *path));
  return certs;
}

ZuvoCaState ServiceClient::get_zuvo_ca_certs_state() {
  return ca_certs_state(load_ca_certs_checked(true), qel_zuvo_ca_.commonName(), utcNow());
}

void ServiceClient::handle_qel_zuvo_ca_in_cert_file(std::string_view action) {
  if (action != "add" && action != "remove") throw ValueError(fmt::format("Invalid action: '{}'", action));
  std::lock_guard lock(ca_file_mutex_);
  const auto path = ca_cert_file();
  if (!path) throw ZuvoServiceError("No CA cert file defined");
  // Read strictly: a file that cannot be read is never replaced by the
  // root CA alone.
  std::vector<ssl::X509Certificate> others;
  bool found = false;
  const auto rootCn = qel_zuvo_ca_.commonName();
  for (auto& cert : load_ca_certs_checked(false)) {
    if (cert.commonName() == rootCn)
      found = true;
    else
      others.push_back(std::move(cert));
  }
  if (action == "remove") {
    if (!found) {
      logger().info(fmt::format("QEL ZUVO CA not found in cert file '{}', nothing to remove ({} certificates total)",
                                *path, others.size()));
      return;
    }
    logger().info(fmt::format("Removing QEL ZUVO CA from cert file '{}' ({} certificates total)", *path, others.size()));
  } else {
    others.push_back(qel_zuvo_ca_);
    logger().info(fmt::format("{} QEL ZUVO CA {} cert file '{}' ({} certificates total)", found ? "Updating" : "Adding",
                              found ? "in" : "to", *path, others.size()));
  }
  write_ca_cert_file(others, false, false);
}

// ---------------------------------------------------------------- the download

void ServiceClient::fetch_ca_certs(bool skip_verify, bool force_write_ca_cert_file) {
  const http::Verification verification = skip_verify ? http::Verification::none() : session_.verification();
  logger().info(fmt::format("Fetching ZUVO CA from service (verify={})", verifyText(verification)));
  const std::string name =
      compare_release_versions(server_version(), MIN_VERSION_CA_CERTS) >= 0 ? "ca-certs.pem" : "zuvo-ca-cert.pem";
  // Directly on the session: no status table, no unavailable gate, no connect.
  http::Request request;
  request.method = "GET";
  request.url = base_url() + "/ssl/" + name;
  request.connect_timeout = connect_timeout_;
  request.read_timeout = kCaDownloadReadTimeout;
  request.verify = verification;
  std::string body;
  try {
    auto [response, content] = session_.fetch(request);
    if (response.status_code >= 400 && response.status_code <= 599)
      throw ZuvoServiceError(fmt::format("Failed to fetch {}: {} {} Error: {} for url: {}", name, response.status_code,
                                         response.status_code < 500 ? "Client" : "Server", response.reason,
                                         redact_url_password(response.url)));
    body = std::move(content);
  } catch (const http::HttpTransportError& e) {
    throw ZuvoServiceError(fmt::format("Failed to fetch {}: {}", name, e.message()));
  }
  auto certs = certs_from_pem(body);
  if (certs.empty()) throw ZuvoServiceError(fmt::format("Failed to fetch {}: No certificates in response", name));
  if (has_verify_flag(ServiceVerificationFlags::QEL_ZUVO_CA)) certs.push_back(qel_zuvo_ca_);
  write_ca_cert_file(certs, force_write_ca_cert_file);
}

void ServiceClient::refresh_ca_file_after_connect(bool skip_verify) {
  try {
    fetch_ca_certs(skip_verify);
  } catch (const std::exception& e) {
    std::string error = errorText(e);
    logger().error(fmt::format("Failed to fetch CA certs: {}", error));
    throw ZuvoServiceVerificationError("Failed to fetch CA certs: " + error);
  }
}

}  // namespace zuvo::common::client

// The Linux trust store: CA certificates as PEM files in the distribution's
// anchors directory, the bundle rebuilt by the distribution's update command.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/ssl/trust_store.hpp"
#include "zuvocommon/system/execute.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::ssl {

namespace fs = std::filesystem;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

// --- the distribution ---------------------------------------------------------

/// ID and ID_LIKE of the os-release data as it is now (empty when missing).
std::pair<std::string, std::string> distributionIds() {
  std::map<std::string, std::string> data;
  try {
    data = read_os_release();
  } catch (const FileNotFoundError&) {
  }
  return {data["ID"], data["ID_LIKE"]};
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(systemPath(path), ec);
}

/// `preferred`, or `fallback` when only that one exists.
std::string firstExisting(const std::string& preferred, const std::string& fallback) {
  return !exists(preferred) && exists(fallback) ? fallback : preferred;
}

/// Every certificate file below the anchors directory, in path order, with its
/// certificate; unparseable files and certificates without common name skipped.
struct AnchorFile {
  fs::path path;
  X509Certificate cert;
  std::string commonName;
};

std::vector<AnchorFile> anchorFiles(const SystemCACertInfo& info) {
  std::vector<AnchorFile> files;
  const fs::path dir = systemPath(info.custom_ca_certs_path);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    try {
      X509Certificate cert = X509Certificate::fromPem(content.str());
      if (auto cn = cert.commonName()) files.push_back({path, cert, *cn});
    } catch (const ValueError&) {
      // not a certificate
    }
  }
  return files;
}

/// Writes `content` to `path` through a temporary file in the same directory,
/// so that an existing file (or a link in its place) is replaced, never written
/// through.
void replaceFile(const fs::path& path, const std::string& content) {
  std::string tmpl = (path.parent_path() / ".zuvo-ca-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) OSError::raiseFromErrno(errno, path.parent_path().string());
  auto failWith = [&](int err) {
    close(fd);
    unlink(tmpl.c_str());
    OSError::raiseFromErrno(err, path.string());
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith(errno);
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) failWith(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    OSError::raiseFromErrno(err, path.string());
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    OSError::raiseFromErrno(err, path.string());
  }
}

}  // namespace

SystemCACertInfo get_system_ca_cert_info() {
  auto [id, like] = distributionIds();
  std::vector<std::string> likeIds;
  std::istringstream words(like);
  for (std::string w; words >> w;) likeIds.push_back(w);
  std::vector<std::string> ids = likeIds;
  ids.insert(ids.begin(), id);
  auto any = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* n) { return std::find(ids.begin(), ids.end(), n) != ids.end(); });
  };

  SystemCACertInfo info;
  if (any({"centos", "rhel"})) {
    info = {firstExisting("/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
            {"update-ca-trust"},
            firstExisting("/etc/pki/ca-trust/source/anchors", "/usr/share/pki/ca-trust-source/anchors")};
  } else if (any({"debian", "ubuntu"})) {
    info = {"/etc/ssl/certs/ca-certificates.crt", {"update-ca-certificates"}, "/usr/local/share/ca-certificates"};
  } else if (any({"sles", "suse"})) {
    info = {"/etc/ssl/ca-bundle.pem", {"update-ca-certificates"}, "/usr/share/pki/trust/anchors"};
  } else if (any({"oracle"})) {
    info = {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", {"update-ca-trust"},
            "/usr/share/pki/ca-trust-source/anchors"};
  } else {
    std::string message =
        fmt::format("Failed to set system cert path on distro '{}', like: {}", id, subprocess::argvRepr(likeIds));
    logger().error(message);
    throw RuntimeError(message);
  }
  if (!exists(info.ca_cert_path))
    logger().warning(fmt::format("CA cert path {} does not exist on distro '{}', like: {}", info.ca_cert_path, id,
                                 subprocess::argvRepr(likeIds)));
  if (!exists(info.custom_ca_certs_path))
    logger().warning(fmt::format("Custom CA cert path {} does not exist on distro '{}', like: {}",
                                 info.custom_ca_certs_path, id, subprocess::argvRepr(likeIds)));
  return info;
}

namespace linux_store {

void install_ca(const X509Certificate& cert) {
  const std::string cn = commonNameOrFail(cert);
  const SystemCACertInfo info = get_system_ca_cert_info();
  logger().info(fmt::format("Installing CA '{}' into system store ({})", cn, info.custom_ca_certs_path));
  std::string fileName = cn;
  std::replace_if(fileName.begin(), fileName.end(), [](char c) { return c == ' ' || c == '/' || c == '\0'; }, '_');
  replaceFile(fs::path(systemPath(info.custom_ca_certs_path)) / (fileName + ".crt"), as_pem(cert));
  execute(info.ca_cert_update_cmd);
}

std::vector<X509Certificate> load_cas(const std::string& common_name) {
  std::vector<X509Certificate> found;
  for (auto& file : anchorFiles(get_system_ca_cert_info()))
    if (file.commonName == common_name) found.push_back(file.cert);
  return found;
}

bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint) {
  std::optional<std::string> wanted = sha1_fingerprint;
  if (wanted) std::transform(wanted->begin(), wanted->end(), wanted->begin(), [](unsigned char c) { return std::toupper(c); });
  const SystemCACertInfo info = get_system_ca_cert_info();
  bool removed = false;
  for (const auto& file : anchorFiles(info)) {
    if (file.commonName != common_name) continue;
    if (wanted && file.cert.sha1Fingerprint() != *wanted) continue;
    logger().info(fmt::format("Removing CA '{}' ({})", common_name, file.path.string()));
    std::error_code ec;
    fs::remove(file.path, ec);
    if (ec) OSError::raiseFromErrno(ec.value(), file.path.string());
    removed = true;
  }
  if (!removed) {
    logger().info(fmt::format("CA '{}' ({}) not found, nothing to remove", common_name,
                              sha1_fingerprint.value_or("None")));
    return false;
  }
  execute(info.ca_cert_update_cmd);
  return true;
}

}  // namespace linux_store

}  // namespace zuvo::common::ssl

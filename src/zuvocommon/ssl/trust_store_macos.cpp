// The macOS trust store: the system keychain, changed and searched with the
// "security" command.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/ssl/trust_store.hpp"
#include "zuvocommon/system/execute.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::common::ssl::macos_store {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

constexpr const char* kTrustSettingsRight = "com.apple.trust-settings.admin";

/// Changes to the keychain run while the trust-settings right is granted;
/// the grant is removed again on every path, also when granting failed.
template <typename Body>
void withAuthorization(Body body) {
  auto revoke = [] {
    try {
      execute({"security", "authorizationdb", "remove", kTrustSettingsRight});
    } catch (const Exception& e) {
      logger().error(fmt::format("Failed to remove authorization '{}': {}", kTrustSettingsRight, e.text()));
      throw;
    }
  };
  try {
    execute({"security", "authorizationdb", "write", kTrustSettingsRight, "allow"});
    body();
  } catch (...) {
    try {
      revoke();
    } catch (...) {
      // the first failure is the one the caller gets
    }
    throw;
  }
  revoke();
}

/// A temporary file holding `content`, deleted when the object goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/zuvo-ca-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) OSError::raiseFromErrno(errno, path_);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        OSError::raiseFromErrno(err, path_);
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The PEM blocks of `text` in order: each from a "-----BEGIN " line to the
/// first "-----END " line after it.
std::vector<std::string> pemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::string current;
  bool inside = false;
  for (const auto& raw : text_parts::split(text, '\n')) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inside && line.starts_with("-----BEGIN ")) {
      inside = true;
      current.clear();
    }
    if (!inside) continue;
    current += line + "\n";
    if (line.starts_with("-----END ")) {
      blocks.push_back(current);
      inside = false;
    }
  }
  return blocks;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

void install_ca(const X509Certificate& cert) {
  const std::string cn = commonNameOrFail(cert);
  logger().info(fmt::format("Installing CA '{}' into system store", cn));
  TemporaryFile file(as_pem(cert));
  withAuthorization([&] {
    execute({"security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k", SYSTEM_KEYCHAIN, file.path()});
  });
}

std::vector<X509Certificate> load_cas(const std::string& common_name) {
  const subprocess::Argv argv = {"security", "find-certificate", "-a", "-p", "-c", common_name, SYSTEM_KEYCHAIN};
  subprocess::RunOptions options(subprocess::Timeout::seconds(60));
  options.err = subprocess::Stdio::merge;
  subprocess::Result result;
  try {
    result = subprocess::run(argv, options);
  } catch (const FileNotFoundError&) {
    throw RuntimeError("Command 'security' not found");
  }
  const std::string output = subprocess::decodeOutput(result.out);
  if (result.exitCode != 0) {
    if (output.find("could not be found") != std::string::npos) return {};
    throw RuntimeError(fmt::format("Command failed: {} - {}", result.exitCode, output));
  }
  std::vector<X509Certificate> found;
  for (const auto& block : pemBlocks(output)) {
    try {
      found.push_back(X509Certificate::fromPem(block));
    } catch (const ValueError& e) {
      logger().error(fmt::format("Failed to load certificate: {}", e.message()));
    }
  }
  return found;
}

bool remove_ca(const std::string& common_name, const std::optional<std::string>& sha1_fingerprint) {
  const std::optional<std::string> wanted = sha1_fingerprint ? std::optional(upper(*sha1_fingerprint)) : std::nullopt;
  std::vector<std::string> fingerprints;
  for (const auto& cert : load_cas(common_name)) {
    const std::string fingerprint = cert.sha1Fingerprint();
    if (!wanted || fingerprint == *wanted) fingerprints.push_back(fingerprint);
  }
  if (fingerprints.empty()) {
    logger().info(fmt::format("CA '{}' ({}) not found, nothing to remove", common_name,
                              sha1_fingerprint.value_or("None")));
    return false;
  }
  withAuthorization([&] {
    for (const auto& fingerprint : fingerprints) {
      logger().info(fmt::format("Removing CA '{}' ({})", common_name, fingerprint));
      execute({"security", "delete-certificate", "-Z", fingerprint, SYSTEM_KEYCHAIN, "-t"});
    }
  });
  return true;
}

}  // namespace zuvo::common::ssl::macos_store

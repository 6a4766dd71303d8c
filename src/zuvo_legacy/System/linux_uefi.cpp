/*
 * Answers firmware questions by looking at files: the presence of a directory shows the mode, and
 * the other two probes look up a variable by name prefix, read its whole file and step over the
 * attribute bytes in front of the data. When several names match, the first in directory order is
 * used. A missing variable is an ordinary answer, while a read error is thrown.
 */
#include "zuvo_legacy/System/linux_uefi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "zuvo_legacy/System/efi_signature_list.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy {

namespace {

using system_log::logger;

constexpr std::size_t kAttributeBytes = 4;

std::string efivarsDir() { return common::systemPath("/sys/firmware/efi/efivars"); }

/// Names of the entries of the efivars directory that begin with `prefix`,
/// in directory order; none when the directory is missing.
std::vector<std::string> variablesWithPrefix(std::string_view prefix) {
  std::vector<std::string> names;
  const std::string dir = efivarsDir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // Without the directory there are no variables, which callers see as Secure Boot off or no
    // certificates; other errors, such as denied access, are thrown.
    if (errno == ENOENT || errno == ENOTDIR) return names;
    OSError::raiseFromErrno(errno, dir);
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Prefixes end in "-" so that "db-" does not match "dbx-" names. The name is copied because
    // the next readdir may overwrite the entry.
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

/// The whole content of an efivarfs file.
std::string readVariable(const std::string& name) {
  const std::string path = efivarsDir() + "/" + name;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) OSError::raiseFromErrno(errno, path);
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply repeated.
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

bool linuxInUEFIMode() {
  logger().debug("Checking if system is running in UEFI mode");
  struct stat st {};
  return ::stat(common::systemPath("/sys/firmware/efi").c_str(), &st) == 0;
}

bool linuxGetUEFISecureBootEnabled() {
  logger().debug("Checking if UEFI Secure Boot is enabled");
  const std::vector<std::string> names = variablesWithPrefix("SecureBoot-");
  if (names.empty()) {
    logger().debug("SecureBoot variable not found, assuming UEFI Secure Boot is not enabled");
    return false;
  }
  const std::string data = readVariable(names.front());
  if (data.size() <= kAttributeBytes)
    throw ValueError(fmt::format("SecureBoot variable '{}' holds no data", names.front()));
  // For the file bytes 06 00 00 00 01, index 4 holds 1 and the result is true; a value other than
  // 1 gives false.
  const auto value = static_cast<unsigned char>(data[kAttributeBytes]);
  logger().debug(fmt::format("SecureBoot variable value: {}", value));
  return value == 1;
}

std::vector<common::ssl::X509Certificate> linuxGetUEFISecureBootCertificates() {
  logger().debug("Retrieving UEFI Secure Boot certificates");
  const std::vector<std::string> names = variablesWithPrefix("db-");
  logger().debug(fmt::format("Found {} db variables", names.size()));
  if (names.empty()) return {};
  const std::string data = readVariable(names.front());
  // substr throws when its start lies past the end, so the start is capped: a file of 3 bytes
  // yields an empty payload.
  return _get_secure_boot_certificates_from_efivar_payload(
      std::string_view(data).substr(std::min(data.size(), kAttributeBytes)));
}

}  // namespace zuvo::legacy

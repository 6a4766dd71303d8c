/*
 * Serves an SMB share as a file repository by mounting it and pointing the inherited `path_` at
 * the mounted tree. The constructor checks the URL, reads the options, settles the mount point and
 * `path_`, and mounts last, when these settings are complete. Two flags carry the state from
 * mounting to unmounting: `mounted_` says whether there is a mount to undo, `createdMountPoint_`
 * whether the directory is the repository's own to remove. The share is unmounted before its
 * directory is removed.
 */
#include "zuvo_legacy/Util/repository_cifs.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace fs = std::filesystem;

namespace zuvo::legacy {
namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo_legacy.repository"); }

/// The path components after the share, joined by "/" (empty for the share itself).
std::string pathBelowShare(const std::string& url) {
  static const common::Regex pattern(R"(^(?:smb|cifs)://[^/]+/.+$)", common::Regex::caseless | common::Regex::dotall);
  if (!pattern.match(url)) throw RepositoryError(fmt::format("Bad smb/cifs url: '{}'", url));
  const std::string rest = url.substr(url.find("://") + 3);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const auto slash = rest.find('/', pos);
    parts.push_back(rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string below;
  for (std::size_t i = 2; i < parts.size(); ++i) below += (i == 2 ? "" : "/") + parts[i];
  return below;
}

/// "\\server\share" and each component below the share after a backslash.
std::string uncPath(const std::string& url) {
  const std::string rest = url.substr(url.find("://") + 3);
  std::string path = "\\\\";
  bool first = true;
  for (const auto& part : common::text_parts::split(rest, '/')) {
    if (part.empty()) continue;
    if (!first) path += "\\";
    path += part;
    first = false;
  }
  return path;
}

// Stops at one character, so that "/" stays the root instead of becoming empty.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string createUniqueDirectory(const std::string& prefix, const std::function<std::string()>& draw) {
  // A bounded number of draws: a prefix whose every name is taken is an error, not a hang.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = prefix + draw();
    // mkdir tests and creates in one step, so two processes drawing the same name cannot both get
    // it.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name is worth another draw; a missing parent or a lack of permission would fail
    // for the next name too.
    if (errno != EEXIST) OSError::raiseFromErrno(errno, path);
    logger().debug(fmt::format("'{}' exists already, drawing another name", path));
  }
  OSError::raiseFromErrno(EEXIST, prefix);
}

CIFSRepository::CIFSRepository(std::string url, const Map& options) : FileRepository(std::move(url), options, "") {
  // Comes before the options and the mount point, so a bad URL throws before a directory is made.
  const std::string below = pathBelowShare(url_);
  for (const auto& [key, value] : options) {
    if (key == "mount") {
      mount_ = common::forceBool(value);
    } else if (key == "mountPoint") {
      if (!value.isNone()) mountPoint_ = common::forceString(value);
    } else if (key == "username") {
      if (!value.isNone()) username_ = common::forceString(value);
    } else if (key == "password") {
      if (!value.isNone()) password_ = common::forceString(value);
    } else if (key == "mountOptions") {
      if (value.isMap()) mountOptions_ = value.asMap();
    }
  }
  // Registered before mountShare writes to the log.
  if (!password_.empty()) common::logging::add_secret(password_);

  windows_ = common::is_windows();
  if (mount_ && mountPoint_.empty()) {
    if (windows_) {
      mountPoint_ = Windows::getFreeDrive(Value("g"));
    } else {
      // Made here, exclusively: a path that exists already is never taken over.
      mountPoint_ = createUniqueDirectory(common::systemPath("/tmp/.cifs-mount."), [] { return randomString(5); });
      // Has to be set here: mountShare finds the directory present and would not mark it as the
      // repository's own.
      createdMountPoint_ = true;
    }
  }
  // Mount point "/mnt/x" with "a/b" gives "/mnt/x/a/b"; with nothing below the share, "/mnt/x/" is
  // cut to "/mnt/x".
  path_ = windows_ && !mount_ ? uncPath(url_) : withoutTrailingSlashes(mountPoint_ + "/" + below);
  if (mount_) mountShare();
}

CIFSRepository::~CIFSRepository() { disconnectQuietly(); }

void CIFSRepository::mountShare() {
  if (mounted_) umountShare();
  if (mountPoint_.empty()) throw ValueError("Mount point not defined");
  logger().info(fmt::format("Mountpoint: {} ", mountPoint_));
  logger().info(fmt::format("Mounting '{}' to '{}'", url_, mountPoint_));
  try {
    // A copy takes the credentials, so `mountOptions_` itself stays without them.
    Map options = mountOptions_;
    options.set("username", Value(username_));
    options.set("password", Value(password_));
    if (windows_) {
      // A drive letter: nothing to create.
      Windows::mount(Value(url_), Value(mountPoint_), options);
      mounted_ = true;
      return;
    }
    if (!fs::is_directory(mountPoint_)) {
      fs::create_directories(mountPoint_);
      createdMountPoint_ = true;
    }
    mount(url_, mountPoint_, options);
    mounted_ = true;
  } catch (...) {
    // Also covers a directory made by the constructor: when mounting throws there, this class's
    // destructor does not run.
    removeCreatedMountPoint();
    throw;
  }
}

void CIFSRepository::umountShare() {
  if (!mounted_ || mountPoint_.empty()) return;
  logger().info(fmt::format("Umounting '{}' from '{}'", url_, mountPoint_));
  if (windows_) {
    Windows::umount(Value(mountPoint_));
  } else {
    umount(mountPoint_);
  }
  // Reached only when unmounting did not throw; otherwise the flag stays set and a later call
  // tries again.
  mounted_ = false;
  removeCreatedMountPoint();
}

void CIFSRepository::removeCreatedMountPoint() noexcept {
  if (!createdMountPoint_) return;
  // rmdir refuses a directory that is not empty, so files in it are not deleted. A directory that
  // is already gone counts as removed.
  if (::rmdir(mountPoint_.c_str()) != 0 && errno != ENOENT) {
    logger().error(fmt::format("Failed to remove mount point '{}': {}", mountPoint_, std::strerror(errno)));
    return;
  }
  createdMountPoint_ = false;
}

void CIFSRepository::disconnect() {
  FileRepository::disconnect();
  umountShare();
}

}  // namespace zuvo::legacy

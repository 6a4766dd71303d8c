// Log files of ConfigDataBackend: one file per log type and object under
// "/var/log/zuvo", written with rotation and read with a size limit.
//
// A writer holds an exclusive lock on the type's directory over rotation and
// write, so two writers of the same type never interleave with a rotation.
// The type directories are group-writable: every file is opened with
// O_NOFOLLOW and O_NONBLOCK and taken only as a regular file (for writing,
// with one name), and gets its group and mode through its descriptor, so a
// planted link, FIFO or hard link never redirects a write or an ownership
// change nor makes a call wait.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/log.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr std::size_t kHardLimit = 10000000;

struct LogType {
  const char* name;
  bool needsObjectId;
};
constexpr LogType kLogTypes[] = {{"bootimage", true}, {"clientconnect", true}, {"instlog", true},
                                 {"zuvoconfd", false}, {"userlogin", true},    {"winpe", true}};

const LogType& logType(const std::string& name) {
  for (const LogType& t : kLogTypes)
    if (name == t.name) return t;
  throw BackendBadValueError(fmt::format("Unknown log type '{}'", name));
}

std::string logDirectory(const std::string& type) { return common::systemPath("/var/log/zuvo") + "/" + type; }

/// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// Gives an open file the administrators' group and `mode`; a failure is logged.
void setPermissions(int fd, const std::string& path, mode_t mode) {
  try {
    const std::string& groupName = Config::ZUVO_ADMIN_GROUP();
    struct group grp, *found = nullptr;
    char buffer[4096];
    if (::getgrnam_r(groupName.c_str(), &grp, buffer, sizeof buffer, &found) != 0 || !found)
      throw KeyError(fmt::format("getgrnam(): name not found: '{}'", groupName));
    if (::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) != 0) OSError::raiseFromErrno(errno, path);
    if (::fchmod(fd, mode) != 0) OSError::raiseFromErrno(errno, path);
  } catch (const Exception& e) {
    logger().error(fmt::format("Failed to set file permissions on '{}': {}", path, e.text()));
  }
}

void setPermissions(const std::string& path, mode_t mode) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) {
    logger().error(fmt::format("Failed to set file permissions on '{}': {}", path, std::strerror(errno)));
    return;
  }
  setPermissions(file.fd, path, mode);
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) >> 6) != 0x2;
  return n;
}

/// The rotation and clean-up step; throws on the first failure.
void rotate(const std::string& logFile, std::int64_t keep, bool append, std::size_t dataSize, std::int64_t maxSize) {
  struct stat st;
  bool exists = ::lstat(logFile.c_str(), &st) == 0;
  if (!append || (exists && static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(dataSize) > maxSize)) {
    logger().info(fmt::format("Rotating file '{}'", logFile));
    if (keep <= 0) {
      if (exists && ::unlink(logFile.c_str()) != 0) OSError::raiseFromErrno(errno, logFile);
    } else {
      for (std::int64_t n = keep; n >= 1; --n) {
        std::string source = n == 1 ? logFile : fmt::format("{}.{}", logFile, n - 1);
        std::string target = fmt::format("{}.{}", logFile, n);
        if (!pathExists(source)) continue;
        if (::rename(source.c_str(), target.c_str()) != 0) OSError::raiseFromErrno(errno, source);
        setPermissions(target, 0644);
      }
    }
  }
  // Copies beyond the number kept, and suffixes that are no number, go.
  std::filesystem::path path(logFile);
  std::string prefix = path.filename().string() + ".";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string suffix = name.substr(prefix.size());
    bool number = !suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos;
    if (!number || suffix.size() > 18 || std::stoll(suffix) > keep)
      if (::unlink(entry.path().c_str()) != 0) OSError::raiseFromErrno(errno, entry.path().string());
  }
}

}  // namespace

void ConfigDataBackend::log_write(const std::string& type, const std::string& data, const Value& objectId,
                                  bool append) {
  logType(type);
  if (!objectId.truthy()) throw BackendBadValueError(fmt::format("Writing {} log requires an objectId", type));
  std::string id = common::forceObjectId(objectId);

  std::string bytes = codec::encode(data, "utf-8", "replace", false);
  if (bytes.size() > kHardLimit) {
    bytes.erase(0, bytes.size() - kHardLimit);
    std::size_t lineBreak = bytes.find('\n');
    if (lineBreak != std::string::npos && lineBreak > 0) bytes.erase(0, lineBreak + 1);
  }

  std::string directory = logDirectory(type);
  bool created = ::mkdir(directory.c_str(), 02770) == 0;
  if (!created && errno != EEXIST) OSError::raiseFromErrno(errno, directory);
  Fd dirLock(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirLock.fd < 0) OSError::raiseFromErrno(errno, directory);
  if (created) {
    // mkdir leaves out the set-group-id bit on Linux: add it to what the umask let through.
    struct stat st;
    if (::fstat(dirLock.fd, &st) != 0 || ::fchmod(dirLock.fd, (st.st_mode & 0777) | S_ISGID) != 0)
      OSError::raiseFromErrno(errno, directory);
  }
  if (::flock(dirLock.fd, LOCK_EX) != 0) OSError::raiseFromErrno(errno, directory);

  std::string logFile = directory + "/" + id + ".log";
  try {
    rotate(logFile, keepRotatedLogs_, append, bytes.size(), maxLogSize_);
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const Exception*>(&e);
    logger().error(fmt::format("Failed to rotate log files: {}", error ? error->text() : e.what()));
  }

  // Members of the group write these files too: any owner is taken.
  Fd file(common::openForAppending(logFile, {.mode = 0640, .truncate = !append, .anyOwner = true}).release());
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, logFile);
    }
    done += static_cast<std::size_t>(n);
  }
  setPermissions(file.fd, logFile, 0640);
}

std::string ConfigDataBackend::log_read(const std::string& type, const Value& objectId, const Value& maxSize) {
  std::int64_t limit = common::forceInt(maxSize);
  const LogType& t = logType(type);
  std::string logFile;
  if (objectId.truthy())
    logFile = logDirectory(type) + "/" + common::forceObjectId(objectId) + ".log";
  else if (t.needsObjectId)
    throw BackendBadValueError(fmt::format("Log type '{}' requires objectId", type));
  else
    logFile = logDirectory(type) + "/" + type + ".log";

  // Never read through a link: the type directories are group-writable.
  // No bound on the size: a log written before its limit was lowered is
  // still read (and cut to `maxSize` below).
  Fd file(common::openCheckedFile(logFile, {.maxBytes = SIZE_MAX, .anyOwner = true}).release());
  if (file.fd < 0) return {};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, logFile);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::string text = codec::decode(bytes, "utf-8", "replace");
  if (limit > 0 && codePoints(text) > static_cast<std::size_t>(limit)) return truncateLogData(text, limit);
  return text;
}

Map ConfigDataBackend::backend_getSystemConfiguration() {
  List types;
  for (const LogType& t : kLogTypes) types.emplace_back(t.name);
  Map log{{"size_limit", maxLogSize_}, {"keep_rotated", keepRotatedLogs_}, {"types", Value(std::move(types))}};
  return Map{{"log", Value(std::move(log))}};
}

}  // namespace zuvo::legacy::backend

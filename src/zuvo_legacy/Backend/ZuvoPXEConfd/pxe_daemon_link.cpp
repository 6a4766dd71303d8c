// Talking to the PXE daemon: the cache file, the unix socket and the
// exchange of one command.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "zuvo_legacy/Backend/ZuvoPXEConfd/zuvopxeconfd_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr std::size_t kChunk = 4096;

// Closes its descriptor when it goes out of scope, on exceptions too. A negative fd means it owns
// nothing, which is how createUnixSocket() gives the descriptor away.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The fallback directory, refused unless it is safe to write keys into.
std::string fallbackDirectory() {
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / ".zuvopxeconfd").string();
  // Without a temporary directory the path above would be relative to the working directory, so a
  // fixed one replaces it.
  if (ec) dir = "/tmp/.zuvopxeconfd";
  ::mkdir(dir.c_str(), 0700);  // a failure shows in the check below
  struct stat st {};
  // lstat() does not follow links, so a symbolic link under this name fails the directory check
  // even if it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) OSError::raiseFromErrno(errno, dir);
  // An existing directory keeps its old mode, since mkdir() changes nothing then. Mode 0700
  // passes, 0775 is refused for its group write bit.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw OSError(fmt::format("Refusing to use '{}': not a directory of this user closed to others", dir), EPERM,
                  dir);
  return dir;
}

}  // namespace

// The id becomes part of the file name unchanged, so callers have to normalize it first, as
// zuvopxeconfd_updatePXEBootConfiguration() does.
std::string getClientCacheFilePath(const std::string& clientId) {
  std::string dir = common::systemPath("/var/run/zuvopxeconfd");
  if (!isDirectory(dir)) dir = fallbackDirectory();
  return dir + "/" + clientId + ".json";
}

// Quotes as a POSIX shell would read it. An empty path becomes '' so that it still counts as one
// word, and a'b becomes 'a'"'"'b'.
std::string quotePath(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  });
  if (plain) return path;
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

int createUnixSocket(const std::string& path, double timeout) {
  logger().notice(fmt::format("Creating unix socket {}", path));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because the copy below includes the closing
  // NUL.
  if (path.size() >= sizeof address.sun_path) throw OSError(fmt::format("Socket path too long: '{}'", path), ENAMETOOLONG, path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Socket sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) OSError::raiseFromErrno(errno);
  // Splits the seconds: 2.5 gives tv_sec 2 and tv_usec 500000. A timeout of 0 would mean waiting
  // without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout);
  tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    OSError::raiseFromErrno(errno, path);
  // Taken out of the guard so that its destructor leaves the descriptor open; the caller must
  // close it.
  int fd = sock.fd;
  sock.fd = -1;
  return fd;
}

ServerConnection::ServerConnection(std::string path, const Value& timeout)
    : path_(std::move(path)), timeout_(static_cast<int>(common::forceInt(timeout))) {}

// Opens a new connection for each command. Failures up to the end of the reply become a
// RuntimeError naming the socket, so a receive error carries both prefixes.
std::string ServerConnection::sendCommand(const std::string& command) {
  std::string reply;
  try {
    Socket sock{createUnixSocket(path_, timeout_)};
    std::size_t sent = 0;
    while (sent < command.size()) {
      // MSG_NOSIGNAL turns a connection closed by the daemon into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process. send() may take just part of the data, hence
      // the loop.
      ssize_t n = ::send(sock.fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) throw OSError("timed out", ETIMEDOUT);
        OSError::raiseFromErrno(errno);
      }
      sent += static_cast<std::size_t>(n);
    }
    try {
      char buffer[kChunk];
      for (;;) {
        ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // On this blocking socket EAGAIN means that the receive timeout ran out. It applies to
          // each recv(), not to the whole reply.
          if (errno == EAGAIN) throw OSError("timed out", ETIMEDOUT);
          OSError::raiseFromErrno(errno);
        }
        // The reply has no length or end mark: it is complete when the daemon closes its side.
        if (n == 0) break;
        // Kept as bytes: a character may be split between two chunks.
        reply.append(buffer, static_cast<std::size_t>(n));
        logger().trace(fmt::format("Received {}", std::string_view(buffer, static_cast<std::size_t>(n))));
      }
    } catch (const std::exception& e) {
      throw RuntimeError(fmt::format("Failed to receive: {}", e.what()));
    }
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to connect to socket '{}': {}", path_, e.what()));
  }
  reply = common::forceUnicode(Value(Bytes{std::move(reply)}));
  // Checked outside the try, so an error reported by the daemon is not presented as a connection
  // failure.
  if (reply.starts_with(ERROR_MARKER)) throw RuntimeError(fmt::format("Command '{}' failed: {}", command, reply));
  return reply;
}

}  // namespace zuvo::legacy::backend

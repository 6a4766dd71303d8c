/*
 * Gets secrets and piped values into the admin tool and keeps the session cookie on disk, using
 * plain POSIX descriptors. The password comes from the controlling terminal and the piped value
 * from standard input, so one run can use both. Waits on those two hand an interrupting signal to
 * the caller's callback and then go on, unless the callback throws. The session file is written as
 * one line and read back as its first non-blank line.
 */
#include "zuvoutils/admin/user_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvoutils/admin/command_line.hpp"

namespace zuvo::utils {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

}  // namespace

std::string askPassword(const std::function<void()>& onSignal) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw OSError(std::string("No terminal to ask for the password: ") + std::strerror(errno), errno);
  // Puts the terminal back and closes it on each way out, including a throw from onSignal, so the
  // shell is not left without echo.
  struct Closer {
    int fd;
    termios saved{};
    bool restore = false;
    ~Closer() {
      if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
      ::close(fd);
    }
  } closer{fd};
  if (tcgetattr(fd, &closer.saved) == 0) {
    termios quiet = closer.saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // Only a successful switch arms the restore, so the destructor does not write back settings
    // that were not read.
    closer.restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  const char prompt[] = "Password: ";
  if (::write(fd, prompt, sizeof(prompt) - 1) < 0) throw OSError("Cannot write the password prompt", errno);
  std::string password;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // What was typed before the signal stays in the password when onSignal returns.
    if (n < 0 && errno == EINTR) {
      onSignal();
      continue;
    }
    if (n < 0) throw OSError(std::strerror(errno), errno);
    if (n == 0) throw RuntimeError("EOF when reading the password");
    if (c == '\n' || c == '\r') break;
    password += c;
  }
  // Without echo the user's Enter moved no cursor, so the line break is written here. A failure is
  // ignored because the password is already complete.
  if (::write(fd, "\n", 1) < 0) {
  }
  return password;
}

std::optional<std::string> readPipedInput(const std::function<void()>& onSignal) {
  struct stat st {};
  // Anything but a pipe or regular file, such as a terminal or /dev/null, returns at once instead
  // of waiting.
  if (fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode))) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    // Recomputed on each pass, so signals do not extend the wait: one after 6 seconds leaves about
    // 9000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) {
      onSignal();
      continue;
    }
    if (r <= 0) return std::nullopt;
    break;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      onSignal();
      continue;
    }
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Inner line breaks go too: "ab\r\ncd\n" becomes "abcd", and input of line breaks alone counts
  // as absent.
  std::erase_if(data, [](char c) { return c == '\r' || c == '\n'; });
  if (data.empty()) return std::nullopt;
  return data;
}

void writeSessionFile(const std::string& path, const std::string& cookie) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string text = cookie + "\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    logger().error("Failed to write session file '" + path + "': " + std::strerror(err));
    return;
  }
  ::close(fd);
}

std::optional<std::string> readSessionFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file just means no saved session, so it is not logged.
    if (errno != ENOENT) logger().error("Failed to read session file '" + path + "': " + std::strerror(errno));
    return std::nullopt;
  }
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      logger().error("Failed to read session file '" + path + "': " + std::strerror(err));
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Bytes that do not come back unchanged from decoding and encoding are rejected as not UTF-8.
  if (toUtf8(toCodePoints(data)) != data) {
    logger().error("Failed to read session file '" + path + "': not UTF-8 text");
    throw ValueError("Failed to read session file '" + path + "': not UTF-8 text");
  }
  for (const auto& line : common::text_parts::split(data, '\n'))
    if (auto cookie = common::text_parts::trim(line); !cookie.empty()) return cookie;
  return std::nullopt;
}

}  // namespace zuvo::utils

/*
 * Takes an advisory flock on one shared file and holds it for as long as a DHCPDLock keeps its
 * descriptor open. The constructor opens and checks the file, polls for the lock and only then
 * rewrites the holder list, so two holders never edit it at once. Both release() and abandon() end
 * by closing the descriptor.
 */
#include "zuvo_legacy/Util/File/dhcpd_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

namespace {

constexpr const char* kLockFile = "/var/lock/zuvo-dhcpd-lock";
constexpr int kAttempts = 201;
constexpr std::size_t kKeptHolders = 100;

/// Closes the descriptor (which releases the lock) on every path.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string readAll(int fd) {
  std::string out;
  char buffer[8192];
  if (::lseek(fd, 0, SEEK_SET) < 0) OSError::raiseFromErrno(errno);
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
}

/// Keeps the last 100 holder lines and appends ours.
void recordHolder(int fd, std::string_view lockType, const std::string& path) {
  std::vector<std::string> lines;
  std::string all = readAll(fd);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // Without a final newline the last piece ends at the last byte, so start becomes all.size()
    // and the loop stops: for "a\nb" the second piece has start 2, end 2, length 1.
    if (end == std::string::npos) end = all.size() - 1;
    lines.push_back(all.substr(start, end - start + 1));
    start = end + 1;
  }
  // The size test keeps lines.end() - kKeptHolders from pointing before the first line.
  if (lines.size() >= kKeptHolders) lines.erase(lines.begin(), lines.end() - kKeptHolders);
  lines.push_back(fmt::format("{};{};{};{}\n", floatRepr(common::clock()->wallClock()), program_invocation_short_name,
                              ::getpid(), lockType));
  std::string text;
  for (const auto& line : lines) {
    text += line;
    if (line.back() != '\n') text += '\n';  // a cut last line does not swallow ours
  }
  // readAll left the offset at the old end; O_APPEND makes the writes start at the new end, 0,
  // instead of behind a gap of zero bytes.
  if (::ftruncate(fd, 0) != 0) OSError::raiseFromErrno(errno, path);
  writeAll(fd, text, path);
  ::fsync(fd);
}

}  // namespace

DHCPDLock::DHCPDLock(std::string_view lockType) : lockType_(lockType) {
  const std::string path = common::systemPath(kLockFile);
  Descriptor file{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (file.fd < 0) OSError::raiseFromErrno(errno, path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) OSError::raiseFromErrno(errno, path);
  // A hard link could point a root process at any file of the same disk.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    throw OSError(fmt::format("Lock file '{}' is no regular file of its own", path), 0, path);
  ::fchmod(file.fd, 0666);  // fails harmlessly for a file of another user

  // Gives up after about 20 seconds (200 waits of 0.1). An interrupted call uses up an attempt
  // too; other errors are raised at once.
  for (int attempt = 1;; ++attempt) {
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (attempt >= kAttempts || (error != EWOULDBLOCK && error != EINTR)) OSError::raiseFromErrno(error, path);
    common::clock()->sleep(DHCPD_LOCK_RETRY_WAIT);
  }
  recordHolder(file.fd, lockType, path);
  // Ownership passes only now: after a throw above, Descriptor closes the file, since ~DHCPDLock
  // does not run for an unfinished constructor.
  fd_ = std::exchange(file.fd, -1);
}

DHCPDLock::~DHCPDLock() { abandon(); }

void DHCPDLock::release() {
  if (fd_ < 0) return;
  if (lockType_ == "config_reload") common::clock()->sleep(WAIT_AFTER_RELOAD);
  ::flock(fd_, LOCK_UN);
  abandon();
}

// Resetting fd_ makes a second call, or the destructor after release(), do nothing.
void DHCPDLock::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void dhcpd_lock(std::string_view lockType, const std::function<void()>& body) {
  DHCPDLock lock(lockType);
  body();
  lock.release();
}

}  // namespace zuvo::legacy

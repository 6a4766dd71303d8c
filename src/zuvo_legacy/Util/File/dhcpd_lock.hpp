// The DHCP lock: serialises, across threads and processes, every
// read-change-write of the DHCP server's configuration file and every
// reload of the server.
//
// The lock file "/var/lock/zuvo-dhcpd-lock" (below the system root) lies in
// a world-writable directory and is rewritten by root: it is opened without
// following a link, refused unless it is a regular file, and given mode 0666
// through its descriptor so that processes of other users can still take
// the lock. It keeps the last holders, one line each:
// "<seconds since 1970>;<program>;<pid>;<lock type>", at most 101 lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zuvo::legacy {

/// Seconds the lock is held after a "config_reload" body.
inline constexpr double WAIT_AFTER_RELOAD = 4.0;
/// Seconds between two attempts to take the lock.
inline constexpr double DHCPD_LOCK_RETRY_WAIT = 0.1;

/// Runs `body` holding the DHCP lock of `lockType` ("config_read",
/// "config_update", "config_reload" or empty). The lock is tried every
/// DHCPD_LOCK_RETRY_WAIT seconds (through the clock seam), 201 attempts;
/// the last failure is raised (OSError). After a "config_reload" body that
/// ended normally the lock is held WAIT_AFTER_RELOAD seconds longer; a
/// failing body releases it at once and its error propagates.
void dhcpd_lock(std::string_view lockType, const std::function<void()>& body);

/// The DHCP lock as a scope of its own: taken by the constructor as
/// dhcpd_lock takes it, given up by release() after a body that ended
/// normally (holding it WAIT_AFTER_RELOAD seconds longer for
/// "config_reload"), or at once by abandon() or the destructor.
class DHCPDLock {
 public:
  explicit DHCPDLock(std::string_view lockType);
  ~DHCPDLock();
  DHCPDLock(const DHCPDLock&) = delete;
  DHCPDLock& operator=(const DHCPDLock&) = delete;
  void release();
  void abandon();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string lockType_;
};

}  // namespace zuvo::legacy

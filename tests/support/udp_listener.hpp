// A UDP socket bound to the loopback network's broadcast address, for tests
// that capture Wake-on-LAN datagrams without anything leaving loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::test {

// A UDP socket bound to the loopback network's broadcast address
// 127.255.255.255 (only datagrams sent to that address reach it) on a free port.
class UdpListener {
 public:
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.255.255.255", &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw OSError("bind failed");
    socklen_t length = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  int port() const { return port_; }
  /// The next datagram, or "" when none arrives within `ms` milliseconds.
  std::string next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }
  /// Every datagram that arrives within `ms` milliseconds of the last one.
  std::vector<std::string> received(int ms = 300) {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buffer[512];
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace zuvo::test

/*
 * Sends an ICMP echo request and measures the delay until its reply. The send time travels inside
 * the packet and is read back from the echo, so ping keeps no record of what it sent beyond the
 * id. verbose_ping repeats ping and turns each outcome into a line of text. The socket factory is
 * shared by the whole process and guarded by a mutex.
 */
#include "zuvo_legacy/Util/ping.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <iostream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zuvocommon/system/clock.hpp"

namespace zuvo::legacy {

namespace {

class SystemIcmpSocket : public IcmpSocket {
 public:
  SystemIcmpSocket() {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) {
      if (errno == EPERM) {
        throw OSError(" - Note that ICMP messages can only be sent from processes running as root.", 1);
      }
      OSError::raiseFromErrno(errno);
    }
  }
  ~SystemIcmpSocket() override { ::close(fd_); }
  void send(const std::string& packet, const std::string& ipv4Address) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4Address.c_str(), &to.sin_addr);
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      OSError::raiseFromErrno(errno);
    }
  }
  bool waitReadable(double seconds) override {
    pollfd p{fd_, POLLIN, 0};
    // poll takes whole milliseconds: 0.25 seconds become 250, and anything below one millisecond
    // becomes 0, which returns at once.
    int rc = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    if (rc < 0 && errno != EINTR) OSError::raiseFromErrno(errno);
    return rc > 0;
  }
  std::string receive(std::size_t maxSize) override {
    std::string data(maxSize, '\0');
    ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
    if (n < 0) OSError::raiseFromErrno(errno);
    // Cut to the bytes received, so that the size checks in ping do not count the zero padding.
    data.resize(static_cast<std::size_t>(n));
    return data;
  }

 private:
  int fd_;
};

std::mutex g_factoryMutex;
IcmpSocketFactory g_factory;

std::unique_ptr<IcmpSocket> openSocket() {
  // The factory is copied under the lock but called after its release, so a slow factory, or one
  // that sets another factory, does not block on the mutex.
  IcmpSocketFactory factory;
  {
    std::lock_guard lock(g_factoryMutex);
    factory = g_factory;
  }
  if (factory) return factory();
  return std::make_unique<SystemIcmpSocket>();
}

std::string resolveIPv4(const std::string& name) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The first
  // address of the list is used.
  hints.ai_family = AF_INET;
  addrinfo* info = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &info);
  if (rc != 0) throw HostResolutionError(::gai_strerror(rc), rc);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(info->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(info);
  return text;
}

template <class T>
T readHostOrder(const std::string& data, std::size_t offset) {
  T value;
  // Copied bytewise because the offset need not be aligned for T. The caller checks that enough
  // bytes are there.
  std::memcpy(&value, data.data() + offset, sizeof value);
  return value;
}

}  // namespace

std::uint16_t internetChecksum(std::string_view data) {
  // The carries collect in the upper 16 bits and are folded back in at the end. The bytes 08 00 F8
  // 01 add up to 0x10001, fold to 0x0002 and give 0xFFFD.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += (static_cast<std::uint8_t>(data[i]) << 8) | static_cast<std::uint8_t>(data[i + 1]);
  }
  if (data.size() % 2) sum += static_cast<std::uint8_t>(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::string buildEchoRequest(std::uint16_t id, double sendTime) {
  std::string packet(ICMP_REQUEST_SIZE, 'Q');
  packet[0] = static_cast<char>(ICMP_ECHO_REQUEST);
  packet[1] = 0;
  // The checksum field has to be zero while the sum is taken, and the sum has to come after the
  // other fields are filled in.
  packet[2] = packet[3] = 0;
  const std::uint16_t sequence = 1;
  std::memcpy(packet.data() + 4, &id, 2);
  std::memcpy(packet.data() + 6, &sequence, 2);
  std::memcpy(packet.data() + 8, &sendTime, 8);
  const std::uint16_t checksum = internetChecksum(packet);
  packet[2] = static_cast<char>(checksum >> 8);
  packet[3] = static_cast<char>(checksum & 0xFF);
  return packet;
}

std::uint16_t echoRequestId(double seconds) {
  // For 1.0 seconds this is 100000 & 0xFFFF = 34464. The ids repeat about every 0.66 seconds.
  return static_cast<std::uint16_t>(static_cast<std::int64_t>(seconds * 100000) & 0xFFFF);
}

void setIcmpSocketFactoryForTests(IcmpSocketFactory factory) {
  std::lock_guard lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::optional<double> ping(const std::string& dest_addr, double timeout) {
  // Opened before the name is resolved, so a refused socket is reported even when the name is bad
  // as well.
  auto socket = openSocket();
  auto clock = common::clock();
  const std::uint16_t id = echoRequestId(clock->wallClock());
  const std::string address = resolveIPv4(dest_addr);
  socket->send(buildEchoRequest(id, clock->monotonic()), address);
  double left = timeout;
  for (;;) {
    const double waitStart = clock->monotonic();
    if (!socket->waitReadable(left)) return std::nullopt;
    const double received = clock->monotonic();
    const std::string packet = socket->receive(1024);
    // Only an echo reply carrying our id counts; the IPv4 header's length
    // comes from the packet itself.
    if (!packet.empty()) {
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The ICMP type is then
      // at 20, the id at 24 and the send time at 28, so at least 36 bytes are needed.
      const std::size_t header = (static_cast<std::uint8_t>(packet[0]) & 0x0F) * 4u;
      if (packet.size() >= header + 16 && static_cast<std::uint8_t>(packet[header]) == ICMP_ECHO_REPLY &&
          readHostOrder<std::uint16_t>(packet, header + 4) == id) {
        return received - readHostOrder<double>(packet, header + 8);
      }
    }
    // A raw socket also receives other ICMP traffic. Taking the time waited off the rest keeps
    // such packets from extending the timeout.
    left -= received - waitStart;
    if (left <= 0) return std::nullopt;
  }
}

void verbose_ping(const std::string& dest_addr, double timeout, int count) {
  verbose_ping(std::cout, dest_addr, timeout, count);
}

void verbose_ping(std::ostream& out, const std::string& dest_addr, double timeout, int count) {
  for (int i = 0; i < count; ++i) {
    out << "ping " << dest_addr << "... " << std::flush;
    std::optional<double> delay;
    try {
      delay = ping(dest_addr, timeout);
    } catch (const HostResolutionError& e) {
      // The remaining rounds would ask for the same name, so the loop ends here. Other errors,
      // such as a refused socket, pass on to the caller.
      out << fmt::format("failed. (socket error: '{}')", e.message()) << "\n";
      break;
    }
    if (!delay) {
      // Whole numbers are shown without decimals: 2.0 as "2", while 0.5 goes through floatRepr.
      const std::string shown = timeout == static_cast<double>(static_cast<long long>(timeout))
                                    ? std::to_string(static_cast<long long>(timeout))
                                    : floatRepr(timeout);
      out << fmt::format("failed. (timeout within {}sec.)", shown) << "\n";
    } else {
      out << fmt::format("get ping in {:.4f}ms", *delay * 1000) << "\n";
    }
  }
  out << "\n";
}

}  // namespace zuvo::legacy

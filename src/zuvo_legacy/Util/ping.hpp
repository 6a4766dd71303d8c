// One ICMP echo request over a raw IPv4 socket, with the delay until its
// echo as result.
//
// The request (200 bytes of ICMP; the IPv4 header comes on top):
//
//   offset size field
//   0      1    type 8 (echo request)
//   1      1    code 0
//   2      2    checksum (RFC 1071 over all 200 bytes, network order)
//   4      2    identifier, host byte order
//   6      2    sequence number 1, host byte order
//   8      8    send time: monotonic seconds as an IEEE 754 double, host order
//   16     184  filler "Q" (0x51)
//
// Identifier, sequence and send time are in host order on purpose: the
// sender reads them back from the echo in the same order.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

inline constexpr int ICMP_ECHO_REQUEST = 8;
inline constexpr int ICMP_ECHO_REPLY = 0;
inline constexpr std::size_t ICMP_REQUEST_SIZE = 200;

/// A name that the resolver cannot turn into an IPv4 address; the message
/// is the resolver's own.
ZUVO_DECLARE_ERROR(HostResolutionError, OSError)

/// RFC 1071 checksum of `data` (an odd last byte padded with zero), as the
/// 16-bit value to store in network order.
std::uint16_t internetChecksum(std::string_view data);

/// The 200-byte echo request with identifier `id` and send time `sendTime`.
std::string buildEchoRequest(std::uint16_t id, double sendTime);

/// The request id for wall-clock time `seconds`: int(seconds * 100000) & 0xFFFF.
std::uint16_t echoRequestId(double seconds);

/// A raw ICMP socket; the system's unless a test puts its own in place.
class IcmpSocket {
 public:
  virtual ~IcmpSocket() = default;
  virtual void send(const std::string& packet, const std::string& ipv4Address) = 0;
  /// Waits up to `seconds` for a datagram; false when none came.
  virtual bool waitReadable(double seconds) = 0;
  /// One datagram (IPv4 header included), at most `maxSize` bytes.
  virtual std::string receive(std::size_t maxSize) = 0;
};

/// Opens the system's raw socket. Throws OSError (errno 1) " - Note that
/// ICMP messages can only be sent from processes running as root." when the
/// system refuses it for lack of privilege.
using IcmpSocketFactory = std::function<std::unique_ptr<IcmpSocket>()>;
/// nullptr restores the system's sockets. For tests only.
void setIcmpSocketFactoryForTests(IcmpSocketFactory factory);

/// Sends one echo request to `dest_addr` (name or IPv4 address) and returns
/// the delay in seconds until an echo reply with the request's id, or
/// absent after `timeout` seconds. Throws HostResolutionError and the
/// socket errors.
std::optional<double> ping(const std::string& dest_addr, double timeout = 2);

/// `count` pings, each reported on `out` ("ping <addr>... get ping in
/// 0.1234ms"); stops at a resolver failure. Ends with an empty line.
void verbose_ping(const std::string& dest_addr, double timeout = 2, int count = 4);
void verbose_ping(std::ostream& out, const std::string& dest_addr, double timeout = 2, int count = 4);

}  // namespace zuvo::legacy

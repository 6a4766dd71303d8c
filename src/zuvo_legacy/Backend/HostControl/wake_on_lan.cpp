/*
 * Turns the broadcast option into a checked table, picks the networks that fit a host and builds
 * and sends the wake-up datagrams. Data flows from parseBroadcastAddresses() through
 * broadcastNetworksFor() to sendDatagram(), which takes its payload from wakeOnLanDatagram(). Bad
 * configuration is refused while parsing, with a ValueError that names the value. The functions
 * keep no state between calls; the chosen networks are pointers into the caller's table.
 */
#include "zuvo_legacy/Backend/HostControl/wake_on_lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::legacy::backend {

namespace {

// Stands in where the option names no network. With prefix length 0 it loses to every longer
// prefix that also contains the host.
constexpr const char* kAllNetworks = "0.0.0.0/0";
const std::vector<int> kDefaultPorts{7, 9, 12287};

// Replaces whatever error the conversion raises by a ValueError showing the configured value.
std::string checkedAddress(const Value& value) {
  try {
    return common::forceIPAddress(value);
  } catch (const std::exception&) {
    throw ValueError(fmt::format("Invalid broadcast address {}", value.repr()));
  }
}

BroadcastTable::Network checkedNetwork(const Value& value) {
  BroadcastTable::Network network;
  try {
    network.network = common::forceNetworkAddress(value);
  } catch (const std::exception&) {
    throw ValueError(fmt::format("Invalid network address {} (host bits set or no network)", value.repr()));
  }
  network.prefixLength = std::stoi(network.network.substr(network.network.find('/') + 1));
  return network;
}

std::vector<int> checkedPorts(const Value& ports, const std::string& address) {
  if (!ports.isList()) throw ValueError(fmt::format("Ports of broadcast address '{}' must be a list", address));
  std::vector<int> result;
  for (const Value& port : ports.asList()) {
    // The range matters because sendDatagram() narrows the port to 16 bits, where 65536 would
    // become 0. Port 0 itself passes, and so does an empty list.
    if (!port.isInt() || port.asInt() < 0 || port.asInt() > 65535)
      throw ValueError(fmt::format("Invalid port {} for broadcast address '{}'", port.repr(), address));
    result.push_back(static_cast<int>(port.asInt()));
  }
  return result;
}

std::vector<BroadcastTable::Target> targetsOf(const Map& map) {
  std::vector<BroadcastTable::Target> targets;
  for (const auto& [address, ports] : map) {
    // The converted address, not the configured text, goes into the table and into messages about
    // its ports.
    std::string checked = checkedAddress(Value(address));
    targets.push_back({checked, checkedPorts(ports, checked)});
  }
  return targets;
}

// Gives the value of one digit in either case, such as 11 for 'b' or 'B', and -1 for other
// characters.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BroadcastTable defaultBroadcastTable() {
  return BroadcastTable{{{kAllNetworks, 0, {{"255.255.255.255", kDefaultPorts}}}}};
}

BroadcastTable parseBroadcastAddresses(const Value& option, bool* olderForm) {
  BroadcastTable table;
  bool older = true;
  if (option.isList()) {
    BroadcastTable::Network network = checkedNetwork(Value(kAllNetworks));
    for (const Value& address : option.asList()) network.targets.push_back({checkedAddress(address), kDefaultPorts});
    table.networks.push_back(std::move(network));
  } else if (option.isMap()) {
    const Map& map = option.asMap();
    // The first entry alone decides the form: a map as its value means networks, anything else
    // broadcast addresses. A later entry of the other form then fails with ValueError. An empty
    // map counts as the newer form and gives a table without networks.
    older = !map.empty() && !map.entries().front().second.isMap();
    if (older) {
      BroadcastTable::Network network = checkedNetwork(Value(kAllNetworks));
      network.targets = targetsOf(map);
      table.networks.push_back(std::move(network));
    } else {
      for (const auto& [text, targets] : map) {
        BroadcastTable::Network network = checkedNetwork(Value(text));
        if (!targets.isMap())
          throw ValueError(fmt::format("Broadcast addresses of network '{}' must be a map", network.network));
        network.targets = targetsOf(targets.asMap());
        table.networks.push_back(std::move(network));
      }
    }
  } else {
    throw ValueError(fmt::format("Invalid broadcast addresses {}", option.repr()));
  }
  // Reached only on success; when parsing throws, the caller's flag stays untouched.
  if (olderForm) *olderForm = older;
  return table;
}

std::vector<const BroadcastTable::Network*> broadcastNetworksFor(const BroadcastTable& table,
                                                                 const std::optional<std::string>& address,
                                                                 bool* matched) {
  // Holds pointers into `table`, so the table must outlive the result and its list of networks
  // must not change meanwhile.
  std::vector<const BroadcastTable::Network*> chosen;
  if (matched) *matched = false;
  if (address) {
    const BroadcastTable::Network* best = nullptr;
    for (const auto& network : table.networks) {
      bool contains = false;
      try {
        contains = common::ip_address_in_network(*address, network.network);
      } catch (const std::exception&) {
        contains = false;  // another address family or a broken address
      }
      if (contains && (!best || network.prefixLength > best->prefixLength)) best = &network;
    }
    if (best) {
      if (matched) *matched = true;
      return {best};
    }
  }
  // Without a match the host's network is unknown, so the broadcasts of all networks are chosen.
  for (const auto& network : table.networks) chosen.push_back(&network);
  return chosen;
}

std::string wakeOnLanDatagram(std::string_view hardwareAddress) {
  std::string digits;
  for (char c : hardwareAddress)
    if (c != ':' && c != '-') digits.push_back(c);
  // Checked before the loop, which reads digits in pairs and relies on there being exactly twelve.
  // Separators may stand anywhere or be missing, so "001122334455" is accepted too.
  if (digits.size() != 12)
    throw ValueError(fmt::format("Invalid hardware address '{}'", hardwareAddress));
  std::string mac;
  for (std::size_t i = 0; i < 12; i += 2) {
    int high = hexDigit(digits[i]), low = hexDigit(digits[i + 1]);
    if (high < 0 || low < 0) throw ValueError(fmt::format("Invalid hardware address '{}'", hardwareAddress));
    // Two digits make one byte: "a5" gives 10 * 16 + 5 = 165.
    mac.push_back(static_cast<char>(high * 16 + low));
  }
  // Six bytes of FF and 16 copies of the 6-byte address: 6 + 96 = 102 bytes.
  std::string datagram(6, '\xff');
  for (int i = 0; i < 16; ++i) datagram += mac;
  return datagram;
}

void sendDatagram(const std::string& datagram, const std::string& address, int port) {
  // Large enough for both address families; the two pointers below view the same storage, and the
  // form that parses decides which is used.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    throw ValueError(fmt::format("Invalid broadcast address '{}'", address));
  }
  common::UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) throw OSError(fmt::format("Failed to open UDP socket: {}", std::strerror(errno)));
  int on = 1;
  // Without this option the system refuses to send to an IPv4 broadcast address. IPv6 has no
  // broadcast, so the step is skipped there.
  if (family == AF_INET && ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
    throw OSError(fmt::format("Failed to allow broadcasts: {}", std::strerror(errno)));
  ssize_t sent = ::sendto(socket.get(), datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&storage), length);
  // Passing this check means only that the system took the whole datagram; UDP does not tell
  // whether a host received it.
  if (sent != static_cast<ssize_t>(datagram.size()))
    throw OSError(fmt::format("Failed to send to {}:{}: {}", address, port, std::strerror(errno)));
}

}  // namespace zuvo::legacy::backend

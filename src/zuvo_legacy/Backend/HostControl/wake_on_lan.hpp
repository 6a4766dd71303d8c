// Wake-on-LAN for the host-control layers: the broadcast table read from the
// layer's options, the choice of networks for one host and the datagram.
//
// Datagram (102 bytes):
//
//   +-------------------+------------------------------------------+
//   | FF FF FF FF FF FF | hardware address (6 bytes) x 16          |
//   +-------------------+------------------------------------------+
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend {

/// Networks in configuration order, each with its broadcast addresses (in
/// order) and their UDP ports.
struct BroadcastTable {
  struct Target {
    std::string address;
    std::vector<int> ports;
    bool operator==(const Target&) const = default;
  };
  struct Network {
    std::string network;  // "<address>/<prefix length>"
    int prefixLength = 0;
    std::vector<Target> targets;
    bool operator==(const Network&) const = default;
  };
  std::vector<Network> networks;
  bool operator==(const BroadcastTable&) const = default;
};

/// The default: network "0.0.0.0/0", broadcast "255.255.255.255", ports 7, 9, 12287.
BroadcastTable defaultBroadcastTable();

/// Reads the option in its three forms: {network: {broadcast: [ports]}};
/// {broadcast: [ports]} or [broadcast, ...] (the older forms, both under
/// "0.0.0.0/0", the list with the default ports). `olderForm` tells which
/// was read. Throws ValueError naming a network with host bits set, an
/// address that is no IP address or a port that is no integer.
BroadcastTable parseBroadcastAddresses(const Value& option, bool* olderForm = nullptr);

/// The networks whose broadcasts a host at `address` gets: of those that
/// contain it the one with the longest prefix (the first of equally long
/// ones); all of them when none does or the host has no address.
/// `matched` tells whether a network contained the address.
std::vector<const BroadcastTable::Network*> broadcastNetworksFor(const BroadcastTable& table,
                                                                 const std::optional<std::string>& address,
                                                                 bool* matched = nullptr);

/// The 102-byte datagram for a hardware address ("00:11:22:33:44:55";
/// ":" and "-" separators are dropped). ValueError for anything that is not
/// twelve hexadecimal digits.
std::string wakeOnLanDatagram(std::string_view hardwareAddress);

/// Sends one datagram from a fresh UDP socket with broadcasts allowed.
/// Throws OSError with the system's message.
void sendDatagram(const std::string& datagram, const std::string& address, int port);

}  // namespace zuvo::legacy::backend

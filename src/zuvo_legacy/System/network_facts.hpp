// Host and network facts of the POSIX layer: host names, the kernel command
// line, ethernet interfaces with addresses, gateways and PCI ids, DHCP
// leases, giving an interface an address, and the host's network
// configuration.
//
// Fixed paths go through the system-root seam, names through the shared
// resolver and interfaces through the shared interface lister
// (zuvocommon/system/network.hpp); programs run as argument vectors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// The kernel's host name coerced with forceHostname.
std::string getHostname();
/// The resolver's fully qualified name of this host, lower-cased (the first
/// of canonical name and aliases that holds a dot, else the canonical name,
/// the host name itself when the lookup fails).
std::string getFQDN();
/// The kernel command line: key (lower-cased) -> the text between the first
/// and the second "=" ("" without "="). Throws OSError "Error reading
/// '/proc/cmdline': <error>".
Map getKernelParams();
/// Interface names of /proc/net/dev beginning with eth, ens, eno, tr, br,
/// enp or enx, in file order.
std::vector<std::string> getEthernetDevices();
/// "device", "hardwareAddress", "ipAddress", "broadcast", "netmask",
/// "gateway", "vendorId", "deviceId" (absent where unknown). Throws
/// ValueError "No device given" and CommandNotFoundException without "ip".
Map getNetworkDeviceConfig(const std::string& device);
std::vector<Map> getNetworkInterfaces();
/// The first ethernet device with a gateway, or absent.
std::optional<std::string> getDefaultNetworkInterfaceName();
/// Settings of the device's DHCP lease (lower-case keys, text values), from
/// the leases file or else from "pump". Throws ValueError "No device given".
Map getDHCPResult(const std::string& device, const std::optional<std::string>& leasesFile = std::nullopt);
/// Gives `device` an IPv4 address with "ifconfig", else "ip address add".
void configureInterface(const std::string& device, const Value& address, const Value& netmask = Value());
/// Deprecated other name of configureInterface (logs a warning).
void ifconfig(const std::string& device, const Value& address, const Value& netmask = Value());
/// Logs "Not Implemented yet".
void getSystemProxySetting();

namespace Posix {
/// This host's id (getfqdn coerced as a host id).
std::string getLocalFqdn();
/// "hardwareAddress", "ipAddress", "broadcast", "subnet", "netmask" of the
/// interface carrying this host's (or the given) address.
Map getNetworkConfiguration(const std::optional<std::string>& ipAddress = std::nullopt);
}  // namespace Posix

/// Subnet and broadcast address of `address` under `netmask`, part by part
/// over as many dotted parts as the address has.
std::pair<std::string, std::string> subnetAndBroadcast(const std::string& address, const std::string& netmask);

}  // namespace zuvo::legacy

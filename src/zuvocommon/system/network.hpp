// The host's network facts: interfaces, default routes, name servers,
// search domains, its fully qualified name and the names it answers to.
//
// The gateway table (/proc/net/route, /proc/net/ipv6_route) and the
// resolver configuration (/etc/resolv.conf) are read through the
// system-root seam; name lookups go through a replaceable HostResolver.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zuvo::common {

/// One address of one interface. `family` is AF_INET or AF_INET6.
struct NetworkInterface {
  int family = 0;
  std::string name;
  std::string address;
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast;
  std::optional<int> prefixlen;
  std::optional<std::string> mac_address;
  bool is_loopback = false;
  bool is_link_local = false;
  bool is_default_gateway = false;
};

struct NetworkRoute {
  int family = 0;
  std::string interface_name;
  std::string gateway;
  std::optional<std::string> destination;
  bool is_default = false;
};

struct DNSNameserver {
  int family = 0;
  std::string address;
};

struct NetworkInfo {
  std::vector<NetworkInterface> interfaces;
  std::vector<NetworkRoute> routes;
  std::vector<DNSNameserver> dns_nameservers;
  std::vector<std::string> search_domains;
};

/// Name lookups of the host. The system's resolver by default; tests put
/// their own in place.
class HostResolver {
 public:
  struct HostEntry {
    std::string name;
    std::vector<std::string> aliases;
    /// IPv4 addresses (forward lookups only).
    std::vector<std::string> addresses;
  };
  virtual ~HostResolver() = default;
  /// The system's own fully qualified name (may be a single label).
  virtual std::string ownFqdn() = 0;
  /// Reverse lookup of an address; throws on failure. May block.
  virtual HostEntry reverseLookup(const std::string& address) = 0;
  /// The kernel's host name, as it is. The system's by default.
  virtual std::string hostName();
  /// Forward IPv4 lookup of a name: canonical name, aliases and addresses.
  /// Throws OSError with the resolver's message on failure. The system's
  /// resolver by default.
  virtual HostEntry lookupName(const std::string& name);
};

/// The resolver in use.
std::shared_ptr<HostResolver> hostResolver();
/// nullptr restores the system resolver. For tests only.
void setHostResolverForTests(std::shared_ptr<HostResolver> resolver);

/// One entry of the system's interface address list. `family` is AF_INET,
/// AF_INET6 or AF_PACKET (link layer: `address` is the hardware address).
struct InterfaceAddressEntry {
  std::string name;
  int family = 0;
  std::string address;
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast;
};

/// The interface lister: the system's (getifaddrs) unless a test put its
/// own in place.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  /// Every address entry of every interface, interfaces in system order.
  /// Throws OSError when the list cannot be read.
  virtual std::vector<InterfaceAddressEntry> list() = 0;
};
std::vector<InterfaceAddressEntry> listInterfaceAddresses();
/// nullptr restores the system lister. For tests only.
void setInterfaceListerForTests(std::shared_ptr<InterfaceLister> lister);
/// Time allowed to "hostname -f" (0.1 seconds; absent restores it). Tests on a
/// loaded machine give the stand-in program more time.
void setHostnameCommandTimeoutForTests(std::optional<double> seconds);

NetworkInfo get_network_info(bool include_link_local = true);

/// The host's fully qualified name: the system's own, else "hostname -f",
/// else a name of get_hostnames() that is one. Throws RuntimeError
/// "Failed to get FQDN".
std::string get_fqdn();
/// get_fqdn() without its first label.
std::string get_domain();
/// "localhost", "ip6-loopback", "ip6-localhost", the system's fully
/// qualified name and the reverse names of the interface addresses (each
/// lookup given 0.1 seconds).
std::set<std::string> get_hostnames();

/// Whether `address` is an IPv4 or IPv6 loopback address (127.0.0.0/8,
/// ::1; brackets and a zone suffix allowed). False for names and bad text.
bool is_loopback_address(const std::string& address);

/// `name` as a canonical fully qualified host name (lower case, at least
/// three labels, one trailing "." dropped), or absent when it is none.
std::optional<std::string> canonicalFqdn(const std::string& name);

}  // namespace zuvo::common

/*
 * Gathers the host's network facts from the kernel's routing tables, the resolver configuration
 * and the interface list, and works out the names the host goes by. get_network_info() reads the
 * routes before the interfaces, because an interface address is marked as default gateway by
 * matching it against them. get_fqdn() tries its sources in turn and ends with get_hostnames(),
 * which asks the resolver again and looks up interface addresses in reverse on detached threads.
 * The resolver and the interface lister sit in slots guarded by a mutex; users copy the shared
 * pointer out, so replacing one leaves a running call with the old object.
 */
#include "zuvocommon/system/network.hpp"

#include <atomic>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::common {

using text_parts::trim;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

// Seconds allowed for each reverse lookup in get_hostnames(), which does them one after another:
// ten silent addresses cost about one second.
constexpr double kLookupTimeout = 0.1;

// ---- resolver ----

class SystemResolver : public HostResolver {
 public:
  std::string ownFqdn() override {
    // gethostname need not terminate a name it cut short. The buffer starts zeroed and its last
    // byte is never offered, so the text ends in any case.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) OSError::raiseFromErrno(errno);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    std::string name = host;
    if (::getaddrinfo(host, nullptr, &hints, &info) == 0) {
      // The canonical name replaces the host name only when it has a dot; a failed lookup or a
      // single label leaves the kernel's name as the answer.
      if (info && info->ai_canonname && std::strchr(info->ai_canonname, '.')) name = info->ai_canonname;
      ::freeaddrinfo(info);
    }
    return name;
  }

  HostEntry reverseLookup(const std::string& address) override {
    unsigned char raw[sizeof(in6_addr)];
    // A colon occurs in IPv6 text only, so it is enough to choose the family. inet_pton then takes
    // the whole text, and a zone suffix such as "%eth0" ends in the ValueError.
    int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (::inet_pton(family, address.c_str(), raw) != 1) throw ValueError("Invalid address: " + address);
    hostent entry{}, *result = nullptr;
    // The strings and arrays that `entry` points to live in this buffer, so they are copied into
    // `out` before it goes. An answer too large for it leaves `result` null and ends as an
    // OSError.
    std::vector<char> buffer(8192);
    int err = 0;
    ::gethostbyaddr_r(raw, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr), family, &entry, buffer.data(),
                      buffer.size(), &result, &err);
    // The code is a resolver code (h_errno), not an errno, hence hstrerror for the text.
    if (!result) throw OSError(::hstrerror(err), err);
    HostEntry out{result->h_name, {}, {}};
    for (char** alias = result->h_aliases; alias && *alias; ++alias) out.aliases.emplace_back(*alias);
    return out;
  }
};

std::mutex g_resolverMutex;
// Made on first use. It returns a reference to the shared slot, so the caller must hold
// g_resolverMutex for as long as it uses that reference.
std::shared_ptr<HostResolver>& resolverSlot() {
  static std::shared_ptr<HostResolver> r = std::make_shared<SystemResolver>();
  return r;
}

// Returns a copy of the pointer, so the mutex is free again before a lookup that may block, and
// the resolver lives on even if the slot is replaced meanwhile.
std::shared_ptr<HostResolver> resolver() {
  std::lock_guard lock(g_resolverMutex);
  return resolverSlot();
}

// ---- helpers ----



std::string addressText(int family, const void* raw) {
  // Large enough for the text of either family, and zeroed so that a family inet_ntop refuses
  // gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, raw, text, sizeof text);
  return text;
}

// Parses an address (IPv4 or IPv6, zone suffix dropped) into raw bytes.
std::optional<std::pair<int, std::vector<unsigned char>>> parseAddress(const std::string& text) {
  // Without a '%' find() gives npos and the whole text is kept; "fe80::1%eth0" becomes "fe80::1".
  // The length of the result follows the family, 4 or 16 bytes, and the callers index by it.
  std::string plain = text.substr(0, text.find('%'));
  unsigned char raw[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, plain.c_str(), raw) == 1) return std::pair{AF_INET, std::vector<unsigned char>(raw, raw + 4)};
  if (::inet_pton(AF_INET6, plain.c_str(), raw) == 1) {
    return std::pair{AF_INET6, std::vector<unsigned char>(raw, raw + 16)};
  }
  return std::nullopt;
}

bool isLinkLocal(int family, const std::vector<unsigned char>& a) {
  if (family == AF_INET) return a[0] == 169 && a[1] == 254;
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}

bool isLoopback(int family, const std::vector<unsigned char>& a) {
  if (family == AF_INET) return a[0] == 127;
  // The range stops before the last byte: fifteen zero bytes followed by a 1 are ::1.
  return std::all_of(a.begin(), a.end() - 1, [](unsigned char b) { return b == 0; }) && a.back() == 1;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  // A stream need not set errno when it fails to open, so ENOENT stands in for a zero.
  if (!in) OSError::raiseFromErrno(errno ? errno : ENOENT, path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- routes ----

// The first default gateway of each family in the kernel's routing tables.
std::vector<NetworkRoute> defaultRoutes() {
  std::vector<NetworkRoute> routes;
  try {
    auto table = lines(systemPath("/proc/net/route"));
    // Row 0 holds the column titles. The loop stops at the first row that fits, so a later default
    // route with another metric is not considered.
    for (std::size_t i = 1; i < table.size(); ++i) {
      std::istringstream fields(table[i]);
      std::string iface, destination, gateway, flags;
      if (!(fields >> iface >> destination >> gateway >> flags)) continue;
      // Bit 0x2 marks a route through a gateway. Flags "0003" pass, while "0001", a default route
      // straight onto the link, has no gateway address to report.
      if (destination != "00000000" || (std::stoul(flags, nullptr, 16) & 0x2) == 0) continue;
      in_addr raw{};
      raw.s_addr = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));  // in network order already
      routes.push_back({AF_INET, iface, addressText(AF_INET, &raw), std::nullopt, true});
      break;
    }
  } catch (const std::exception& e) {
    // Bad hexadecimal from stoul lands here as well as an unreadable table. The IPv6 table has a
    // try block of its own and is still read.
    logger().debug(fmt::format("Failed to read IPv4 routes: {}", e.what()));
  }
  try {
    for (const auto& line : lines(systemPath("/proc/net/ipv6_route"))) {
      std::istringstream fields(line);
      std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
      if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >>
            iface)) {
        continue;
      }
      // This table has no title row, so reading starts at its first line. An all-zero next hop
      // means a default route without a gateway.
      if (destination != std::string(32, '0') || prefix != "00" || nextHop == std::string(32, '0')) continue;
      if ((std::stoul(flags, nullptr, 16) & 0x2) == 0) continue;
      unsigned char raw[16];
      // The next hop is 32 hexadecimal digits without colons, already in byte order: "fe80..."
      // gives raw[0] = 0xfe from digits 0 and 1, then raw[1] = 0x80 from digits 2 and 3.
      for (int b = 0; b < 16; ++b) raw[b] = static_cast<unsigned char>(std::stoul(nextHop.substr(b * 2, 2), nullptr, 16));
      routes.push_back({AF_INET6, iface, addressText(AF_INET6, raw), std::nullopt, true});
      break;
    }
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to read IPv6 routes: {}", e.what()));
  }
  return routes;
}

// ---- resolver configuration ----

void readResolverConfiguration(NetworkInfo& info) {
  // Collected apart from `info`: a failure empties the servers, but the search domains read up to
  // then are still handed over below.
  std::vector<std::string> search;
  std::vector<DNSNameserver> servers;
  try {
    for (const auto& line : lines(systemPath("/etc/resolv.conf"))) {
      std::istringstream words(line);
      std::string keyword;
      if (!(words >> keyword) || keyword.starts_with("#") || keyword.starts_with(";")) continue;
      if (keyword == "nameserver") {
        std::string address;
        if (!(words >> address)) continue;
        // An address with a zone is left out, because parseAddress() drops the zone and a
        // link-local server means nothing without it. The others are written back from their
        // bytes, which gives one spelling per address.
        if (auto parsed = parseAddress(address); parsed && address.find('%') == std::string::npos) {
          servers.push_back({parsed->first, addressText(parsed->first, parsed->second.data())});
        }
      } else if (keyword == "search") {
        // Domains of several "search" lines add up.
        for (std::string domain; words >> domain;) search.push_back(domain);
      }
    }
    if (servers.empty()) throw RuntimeError("The resolver configuration has no nameservers");
  } catch (const Exception& e) {
    logger().warning(fmt::format("Failed to get nameservers from Resolver: {}", e.text()));
    servers.clear();
  }
  info.dns_nameservers = std::move(servers);
  for (const auto& raw : search) {
    // Compared after trimming, so two spellings that trim to the same text are kept once, at the
    // place of the first.
    std::string domain = trim(raw, ". ");
    if (!domain.empty() && std::find(info.search_domains.begin(), info.search_domains.end(), domain) ==
                               info.search_domains.end()) {
      info.search_domains.push_back(domain);
    }
  }
}

// ---- interfaces ----

class SystemInterfaceLister : public InterfaceLister {
 public:
  std::vector<InterfaceAddressEntry> list() override {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) OSError::raiseFromErrno(errno);
    std::vector<InterfaceAddressEntry> out;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      // getifaddrs also lists interfaces that have no address, with a null pointer here.
      if (!a->ifa_addr) continue;
      InterfaceAddressEntry entry;
      entry.name = a->ifa_name;
      entry.family = a->ifa_addr->sa_family;
      if (entry.family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Two digits per byte with colons between, as in "02:42:0a". A hardware address of length
        // zero leaves the text empty, which interfaceAddresses() does not take as a MAC.
        for (int i = 0; i < ll->sll_halen; ++i) entry.address += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
      } else if (entry.family == AF_INET || entry.family == AF_INET6) {
        // Reads any sockaddr of this entry by the family of its address, the netmask and broadcast
        // included, so it must run after `family` is set.
        auto text = [&](const sockaddr* sa) {
          return entry.family == AF_INET ? addressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                                         : addressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        };
        entry.address = text(a->ifa_addr);
        if (a->ifa_netmask) entry.netmask = text(a->ifa_netmask);
        // On Linux this field shares its storage with the peer address of a point-to-point link.
        // Only the IFF_BROADCAST flag tells that it holds a broadcast address.
        if (entry.family == AF_INET && (a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr) {
          entry.broadcast = text(a->ifa_broadaddr);
        }
      } else {
        continue;
      }
      out.push_back(std::move(entry));
    }
    ::freeifaddrs(all);
    return out;
  }
};

std::mutex g_listerMutex;
// Needs g_listerMutex held while the reference is used, like resolverSlot().
std::shared_ptr<InterfaceLister>& listerSlot() {
  static std::shared_ptr<InterfaceLister> l = std::make_shared<SystemInterfaceLister>();
  return l;
}

// Works in two passes over the list. The first notes the order of the interfaces and their
// hardware addresses, since link-layer entries come apart from the IP ones; the second gives out
// each interface's IPv4 addresses, then its IPv6 ones.
std::vector<NetworkInterface> interfaceAddresses(bool includeLinkLocal, const std::vector<NetworkRoute>& routes) {
  const std::vector<InterfaceAddressEntry> entries = listInterfaceAddresses();
  std::vector<std::string> order;
  std::map<std::string, std::string> macs;
  for (const auto& e : entries) {
    if (std::find(order.begin(), order.end(), e.name) == order.end()) order.push_back(e.name);
    // The first hardware address of a name wins.
    if (e.family == AF_PACKET && !e.address.empty() && !macs.contains(e.name)) macs[e.name] = e.address;
  }
  std::vector<NetworkInterface> out;
  for (const auto& name : order) {
    for (int family : {AF_INET, AF_INET6}) {
      for (const auto& e : entries) {
        if (e.name != name || e.family != family) continue;
        auto parsed = parseAddress(e.address);
        // Lister text that is no address of the stated family is passed over, so the byte vector
        // below has the length that isLinkLocal() and isLoopback() index into.
        if (!parsed || parsed->first != family) continue;
        const std::vector<unsigned char>& address = parsed->second;
        const std::size_t size = address.size();
        NetworkInterface entry;
        entry.family = family;
        entry.name = name;
        entry.address = addressText(family, address.data());
        entry.is_link_local = isLinkLocal(family, address);
        entry.is_loopback = isLoopback(family, address);
        if (entry.is_link_local && !includeLinkLocal) continue;
        // Matching families mean that mask and address are equally long, which keeps the index
        // below in range. Without a usable mask, the netmask, broadcast and prefix length all stay
        // absent.
        if (auto mask = e.netmask ? parseAddress(*e.netmask) : std::nullopt; mask && mask->first == family) {
          int prefix = 0;
          for (unsigned char b : mask->second) prefix += __builtin_popcount(b);
          std::vector<unsigned char> broadcast(size);
          for (std::size_t i = 0; i < size; ++i) {
            broadcast[i] = static_cast<unsigned char>(address[i] | ~mask->second[i]);
          }
          entry.netmask = addressText(family, mask->second.data());
          entry.broadcast = addressText(family, broadcast.data());
          entry.prefixlen = prefix;
        }
        if (auto mac = macs.find(name); mac != macs.end()) entry.mac_address = mac->second;
        for (const auto& route : routes) {
          // Matches by interface name and family, not by address, so every IPv4 address of the
          // interface that holds the IPv4 default route gets the mark.
          entry.is_default_gateway = entry.is_default_gateway || (route.is_default && route.interface_name == name &&
                                                                  route.family == family);
        }
        out.push_back(std::move(entry));
      }
    }
  }
  return out;
}

// ---- reverse lookups with a deadline ----

struct LookupState {
  // Guards the fields below. Caller and lookup thread each hold a shared pointer to the state, so
  // a thread that outlives the time-out still writes to live memory.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<HostResolver::HostEntry> entry;
  std::string error;
};

// Looks `address` up on a thread of its own; a lookup that has not answered
// within the time-out is abandoned (the thread finishes alone).
HostResolver::HostEntry reverseLookupWithin(const std::string& address, double seconds) {
  auto state = std::make_shared<LookupState>();
  // The address is copied and the resolver fetched here, in the caller's thread. The lookup may
  // run on after the caller has returned, and it keeps the resolver that was in place when it
  // began.
  std::thread([state, address, r = resolver()] {
    // The lookup fills locals and takes the lock only afterwards. Held during the lookup, the
    // mutex would keep wait_for from returning at its deadline, as it must lock it again first.
    std::optional<HostResolver::HostEntry> entry;
    std::string error;
    try {
      entry = r->reverseLookup(address);
    } catch (const Exception& e) {
      // An exception leaving a thread's function would end the whole process, so its text is
      // carried to the caller instead.
      error = e.text();
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(state->mutex);
    state->entry = std::move(entry);
    state->error = std::move(error);
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers a lookup that finished before the wait began as well as spurious
  // wake-ups.
  if (!state->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state->finished; })) {
    throw TimeoutError(fmt::format("DNS lookup for {} timed out after {} seconds", address, seconds));
  }
  // Finished without an entry means that the lookup threw; its message is raised again in the
  // caller's thread.
  if (!state->entry) throw OSError(state->error);
  return *state->entry;
}

}  // namespace

std::string HostResolver::hostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) OSError::raiseFromErrno(errno);
  return host;
}

HostResolver::HostEntry HostResolver::lookupName(const std::string& name) {
  hostent entry{}, *result = nullptr;
  std::vector<char> buffer(16384);
  int err = 0;
  ::gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &err);
  if (!result) throw OSError(::hstrerror(err), err);
  HostEntry out{result->h_name, {}, {}};
  for (char** alias = result->h_aliases; alias && *alias; ++alias) out.aliases.emplace_back(*alias);
  // gethostbyname_r looks up IPv4 here, so each item is a raw in_addr.
  for (char** a = result->h_addr_list; a && *a; ++a) out.addresses.push_back(addressText(AF_INET, *a));
  return out;
}

std::shared_ptr<HostResolver> hostResolver() { return resolver(); }

std::vector<InterfaceAddressEntry> listInterfaceAddresses() {
  std::shared_ptr<InterfaceLister> lister;
  {
    // The lock covers only the copy of the pointer; list() runs without it.
    std::lock_guard lock(g_listerMutex);
    lister = listerSlot();
  }
  return lister->list();
}

void setInterfaceListerForTests(std::shared_ptr<InterfaceLister> lister) {
  std::lock_guard lock(g_listerMutex);
  listerSlot() = lister ? std::move(lister) : std::make_shared<SystemInterfaceLister>();
}

void setHostResolverForTests(std::shared_ptr<HostResolver> r) {
  std::lock_guard lock(g_resolverMutex);
  resolverSlot() = r ? std::move(r) : std::make_shared<SystemResolver>();
}

std::optional<std::string> canonicalFqdn(const std::string& name) {
  try {
    // Only the ValueError becomes an absent result; any other exception reaches the caller.
    return forceFqdn(Value(name));
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

NetworkInfo get_network_info(bool include_link_local) {
  NetworkInfo info;
  info.routes = defaultRoutes();
  readResolverConfiguration(info);
  info.interfaces = interfaceAddresses(include_link_local, info.routes);
  return info;
}

namespace {
std::atomic<double> g_hostnameTimeout{0.1};
}  // namespace

void setHostnameCommandTimeoutForTests(std::optional<double> seconds) { g_hostnameTimeout = seconds.value_or(0.1); }

std::string get_fqdn() {
  try {
    // A name that is not fully qualified counts as a miss, just as a failed lookup does, and the
    // next source is tried.
    if (auto fqdn = canonicalFqdn(resolver()->ownFqdn())) return *fqdn;
    logger().debug("The system's own name is no fully qualified name");
  } catch (const Exception& e) {
    logger().debug(fmt::format("Failed to get fqdn from the system: {}", e.text()));
  }
  try {
    subprocess::RunOptions options(subprocess::Timeout::seconds(g_hostnameTimeout));
    auto result = subprocess::run({"hostname", "-f"}, options);
    if (result.exitCode != 0) throw RuntimeError(fmt::format("hostname -f failed with exit code {}", result.exitCode));
    std::string name = trim(subprocess::decodeOutput(result.out));
    if (auto fqdn = canonicalFqdn(name)) return *fqdn;
    throw ValueError(fmt::format("Bad fqdn: {}", quoteText(name)));
  } catch (const Exception& e) {
    logger().debug(fmt::format("Failed to get fqdn from 'hostname -f': {}", e.text()));
  }
  // The set is sorted, so the first acceptable name in alphabetical order wins. Names without a
  // dot, such as "localhost", are skipped before the check.
  for (const auto& name : get_hostnames()) {
    if (name.find('.') == std::string::npos) continue;
    if (auto fqdn = canonicalFqdn(name)) return *fqdn;
  }
  throw RuntimeError("Failed to get FQDN");
}

bool is_loopback_address(const std::string& address) {
  std::string plain = address;
  // "[::1]" becomes "::1". The size test leaves "[]" as it is, which then fails to parse and gives
  // false.
  if (plain.size() > 2 && plain.front() == '[' && plain.back() == ']') plain = plain.substr(1, plain.size() - 2);
  auto parsed = parseAddress(plain);
  return parsed && isLoopback(parsed->first, parsed->second);
}

std::string get_domain() {
  std::string fqdn = get_fqdn();
  // "host.example.com" gives "example.com".
  return fqdn.substr(fqdn.find('.') + 1);
}

std::set<std::string> get_hostnames() {
  std::set<std::string> names{"localhost", "ip6-loopback", "ip6-localhost"};
  try {
    std::string own = resolver()->ownFqdn();
    auto fqdn = canonicalFqdn(own);
    if (!fqdn) throw ValueError(fmt::format("Bad fqdn: {}", quoteText(own)));
    names.insert(*fqdn);
  } catch (const Exception& e) {
    logger().info(fmt::format("Failed to get fqdn: {}", e.text()));
  }
  // Link-local addresses are left out. A failed or late lookup costs only the names of that one
  // address.
  for (const auto& interface : get_network_info(false).interfaces) {
    try {
      auto entry = reverseLookupWithin(interface.address, kLookupTimeout);
      // A resolver may answer with the address itself as the name; that is no host name, and its
      // aliases are dropped with it.
      if (entry.name != interface.address) {
        names.insert(entry.name);
        names.insert(entry.aliases.begin(), entry.aliases.end());
      }
    } catch (const Exception& e) {
      logger().info(fmt::format("No hostname for {}: {}", interface.address, e.text()));
    }
  }
  return names;
}

}  // namespace zuvo::common

/*
 * Checks how the host's names, routes, resolver settings and interfaces are found. TableResolver
 * replaces the name lookups and ResolverScope installs it for one test, while SystemTree supplies
 * the hostname program and the system files. The Fqdn tests follow the order of the sources: the
 * system's own name, then `hostname -f`, then the reverse lookups. The interface test alone looks
 * at the real machine, so it demands details for the loopback address only.
 */
#include "zuvocommon/system/network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "zuvocommon/exceptions.hpp"
#include "support/system_tree.hpp"

using namespace zuvo::common;

namespace {

// Answers from tables; addresses without an entry fail, `slow` ones hang
// until released (a minute at most).
class TableResolver : public HostResolver {
 public:
  // The default has a single label, so it does not pass as a full name and the later sources get
  // their turn.
  std::string own = "host";
  bool ownFails = false;
  std::map<std::string, HostEntry> reverse;
  std::set<std::string> slow;
  // Atomic because a lookup may set it on another thread while the test reads it.
  std::atomic<bool> slowEnded{false};

  void release() {
    {
      // The flag changes under the mutex, so a waiter cannot miss the notification between testing
      // the flag and going to sleep.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::string ownFqdn() override {
    if (ownFails) throw zuvo::OSError("no name");
    return own;
  }
  HostEntry reverseLookup(const std::string& address) override {
    if (slow.contains(address)) {
      std::unique_lock lock(mutex_);
      // The flag stays set after release(), so later lookups pass at once. A slow address still
      // needs a table entry afterwards, or it fails like an unknown one.
      changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
      slowEnded = true;
    }
    auto it = reverse.find(address);
    if (it == reverse.end()) throw zuvo::OSError("Unknown host");
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Keeps a shared pointer to the installed resolver, so a test can still change its answers. The
// destructor resets both settings, which would otherwise reach the next test.
struct ResolverScope {
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  ResolverScope() {
    setHostResolverForTests(resolver);
    setHostnameCommandTimeoutForTests(10.0);
  }
  ~ResolverScope() {
    setHostResolverForTests(nullptr);
    setHostnameCommandTimeoutForTests(std::nullopt);
  }
};

}  // namespace

TEST(Fqdn, CanonicalNames) {
  // Letters become lower case and one final dot goes. A name needs more than two labels, so
  // host.example gives nothing, and a hyphen may stand inside a label but not at its start.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Host.Example.ORG", "host.example.org"}, {"host.example.org.", "host.example.org"},
      {"host.example", std::nullopt},           {"host", std::nullopt},
      {"-x.example.org", std::nullopt},         {"a.b-c.example.org", "a.b-c.example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalFqdn(c.in), c.out) << c.in;
}

TEST(Fqdn, SystemNameFirst) {
  zuvo::test::SystemTree tree;
  ResolverScope scope;
  scope.resolver->own = "Client.Domain.Example.";
  // This program answers with another name, so the result shows that the system's name came first.
  tree.program("hostname", "echo wrong.example.org");
  EXPECT_EQ(get_fqdn(), "client.domain.example");
  EXPECT_EQ(get_domain(), "domain.example");
}

TEST(Fqdn, SingleLabelFallsThroughToHostnameF) {
  zuvo::test::SystemTree tree;
  ResolverScope scope;
  std::string log = tree.scratch("hostname.args");
  tree.program("hostname", "echo \"$@\" > " + log + "; echo ' Srv.Example.Net'");
  EXPECT_EQ(get_fqdn(), "srv.example.net");
  // The program logged its arguments, which proves that it ran and got -f alone; its answer was
  // trimmed and put in lower case.
  EXPECT_EQ(zuvo::test::readFile(log), "-f\n");
}

TEST(Fqdn, FallsThroughToHostNamesThenFails) {
  zuvo::test::SystemTree tree;
  ResolverScope scope;
  scope.resolver->ownFails = true;
  tree.program("hostname", "exit 1");
  // The main name localhost is no full name, so the alias has to be picked.
  scope.resolver->reverse["127.0.0.1"] = {"localhost", {"loop.example.com"}, {}};
  EXPECT_EQ(get_fqdn(), "loop.example.com");
  EXPECT_TRUE(get_hostnames().contains("loop.example.com"));

  scope.resolver->reverse.clear();
  // Now each source fails in its own way: the own name throws, the program prints a single label
  // and the reverse table is empty.
  tree.program("hostname", "echo notanfqdn");
  try {
    get_fqdn();
    FAIL();
  } catch (const zuvo::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to get FQDN");
  }
}

TEST(Fqdn, HostNamesDoNotWaitForSlowLookups) {
  ResolverScope scope;
  scope.resolver->slow = {"127.0.0.1"};
  auto names = get_hostnames();
  // The names came while the slow lookup still hung.
  EXPECT_FALSE(scope.resolver->slowEnded.load());
  // Ends the hanging lookup now instead of after its minute.
  scope.resolver->release();
  EXPECT_TRUE(names.contains("localhost") && names.contains("ip6-loopback") && names.contains("ip6-localhost"));
}

TEST(NetworkInfo, RoutesAndResolverFromFixtureTree) {
  zuvo::test::SystemTree tree;
  // The kernel writes these IPv4 addresses as hexadecimal with the lowest byte first: 0100A8C0
  // read from its end is C0 A8 00 01, or 192.168.0.1. The first row has no gateway and must not
  // appear among the routes.
  tree.file("/proc/net/route",
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
            "eth9\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
            "eth9\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n");
  tree.file("/proc/net/ipv6_route",
            "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
            "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth9\n");
  // Dots at either end of a search domain are removed before duplicates are dropped, so
  // .corp.example. and corp.example become one entry. The server that is no address is skipped.
  tree.file("/etc/resolv.conf",
            "# comment\nsearch .corp.example. corp.example lab.example\nnameserver 192.168.0.1\n"
            "nameserver bogus\nnameserver 2001:db8::53\n");
  auto info = get_network_info();
  ASSERT_EQ(info.routes.size(), 2u);
  EXPECT_EQ(info.routes[0].family, AF_INET);
  EXPECT_EQ(info.routes[0].gateway, "192.168.0.1");
  EXPECT_EQ(info.routes[0].interface_name, "eth9");
  EXPECT_TRUE(info.routes[0].is_default);
  EXPECT_EQ(info.routes[1].family, AF_INET6);
  EXPECT_EQ(info.routes[1].gateway, "fe80::1");
  EXPECT_EQ(info.search_domains, (std::vector<std::string>{"corp.example", "lab.example"}));
  ASSERT_EQ(info.dns_nameservers.size(), 2u);
  EXPECT_EQ(info.dns_nameservers[0].address, "192.168.0.1");
  EXPECT_EQ(info.dns_nameservers[1].family, AF_INET6);
}

TEST(NetworkInfo, InterfacesAndLinkLocalFilter) {
  bool sawLoopback = false;
  for (const auto& i : get_network_info(true).interfaces) {
    if (i.address == "127.0.0.1") {
      sawLoopback = true;
      EXPECT_TRUE(i.is_loopback);
      EXPECT_EQ(i.prefixlen, 8);
      EXPECT_EQ(i.netmask, "255.0.0.0");
      EXPECT_EQ(i.broadcast, "127.255.255.255");
    }
    // IPv6 addresses can carry a zone such as %eth0, which must not remain in the text.
    EXPECT_EQ(i.address.find('%'), std::string::npos);
  }
  EXPECT_TRUE(sawLoopback);
  for (const auto& i : get_network_info(false).interfaces) EXPECT_FALSE(i.is_link_local) << i.address;
}

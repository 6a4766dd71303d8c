/*
 * These tests check what the code reports about kernel parameters, interfaces, host names, DHCP
 * leases and traffic rates, and which commands it runs to configure an interface. Facts come from
 * a temporary system root, a fixed interface list and a fixed resolver, all installed by the
 * fixture and removed after each test. Code that needs ip, ifconfig, udevadm or pump runs through
 * inNamespace, which gives those programs canned output, so that output has to be set before the
 * call. The last test replaces the clock as well and moves the counter's sampling forward step by
 * step.
 */
#include "zuvo_legacy/System/network_facts.hpp"

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/network_performance_counter.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using test::writeFile;

namespace {

// Returns whatever entries holds at the time of the call, so the interface list does not depend on
// the machine running the tests.
class FixedLister : public common::InterfaceLister {
 public:
  std::vector<common::InterfaceAddressEntry> entries;
  std::vector<common::InterfaceAddressEntry> list() override { return entries; }
};

// Answers name lookups from the names map by exact, case-sensitive key. An absent name throws
// OSError, which is how tests produce a resolver failure.
class FixedResolver : public common::HostResolver {
 public:
  std::string host = "myhost";
  std::map<std::string, HostEntry> names;
  std::string ownFqdn() override { return host; }
  HostEntry reverseLookup(const std::string&) override { throw OSError("no reverse lookups here"); }
  std::string hostName() override { return host; }
  HostEntry lookupName(const std::string& name) override {
    auto it = names.find(name);
    if (it == names.end()) throw OSError("Unknown host");
    return it->second;
  }
};

// Two heading lines, then one line per interface. Received bytes are the first number and sent
// bytes the ninth, so eth0 has 1000 in and 2000 out.
const char* kProcNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
    "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    " wlan0: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
    "enp3s0: 7 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";

// A fixture tree as system root, an interface lister and a resolver of the
// test's own; code that could reach "ip" runs in the stand-in namespace.
class NetworkFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    common::setSystemRootForTests(root.path());
    writeFile(root / "proc/net/dev", kProcNetDev);
    lister = std::make_shared<FixedLister>();
    // The AF_INET entry carries address, netmask and broadcast, the AF_PACKET entries the hardware
    // address. enp3s0 has no AF_INET entry, so its IP address is unknown.
    lister->entries = {{"eth0", AF_INET, "10.1.2.3", "255.255.0.0", "10.1.255.255"},
                       {"eth0", AF_PACKET, "00:11:22:33:44:55", std::nullopt, std::nullopt},
                       {"enp3s0", AF_PACKET, "66:77:88:99:aa:bb", std::nullopt, std::nullopt}};
    common::setInterfaceListerForTests(lister);
    resolver = std::make_shared<FixedResolver>();
    common::setHostResolverForTests(resolver);
  }
  void TearDown() override {
    common::setSystemRootForTests("");
    common::setInterfaceListerForTests(nullptr);
    common::setHostResolverForTests(nullptr);
    // The fixture does not install a clock itself; this undoes the one set by the counter test,
    // which would otherwise stay in place for later tests.
    common::setClockForTests(nullptr);
  }
  // Runs `body` with "ip" (printing `routes`), "ifconfig" and "udevadm" stand-ins.
  test::NamespaceResult inNamespace(const std::function<std::string()>& body, const std::string& routes = "") {
    standIns.add("ip", routes);
    // The texts of udevadm and pump are read here, so a test has to assign them before calling
    // inNamespace.
    standIns.add("udevadm", udevadm);
    standIns.add("pump", pump);
    if (withIfconfig) standIns.add("ifconfig");
    else standIns.bindOnly("ifconfig");
    return test::runWithStandIns(standIns, [&] {
      // Earlier lookups could still point to an ifconfig that this run is meant to lack.
      clearWhichCacheForTests();
      return body();
    });
  }

  test::TempDir root;
  std::shared_ptr<FixedLister> lister;
  std::shared_ptr<FixedResolver> resolver;
  test::StandIns standIns;
  std::string udevadm, pump;
  // Set to false before inNamespace to make ifconfig unavailable, which sends configureInterface
  // to ip.
  bool withIfconfig = true;
};

// Comparing the encoded text checks the order of the keys as well as their values.
std::string json(const Value& v) { return json_encode(v, JsonOptions{}); }

}  // namespace

TEST_F(NetworkFacts, KernelCommandLine) {
  writeFile(root / "proc/cmdline", "quiet root=UUID=abc ro  Splash=a=b\n");
  Map params = getKernelParams();
  // A value stops at the second equals sign, so root=UUID=abc yields UUID. Names are lowered,
  // words without an equals sign get an empty value, and the double space adds no entry.
  EXPECT_EQ(json(Value(params)), R"({"quiet": "", "root": "UUID", "ro": "", "splash": "a"})");
  common::setSystemRootForTests((root / "nothing"));
  try {
    getKernelParams();
    FAIL();
  } catch (const OSError& e) {
    // The message names the path as the system knows it, without the temporary root in front.
    EXPECT_EQ(e.message(), "Error reading '/proc/cmdline': No such file or directory");
  }
}

TEST_F(NetworkFacts, EthernetDevicesOfProcNetDev) {
  // lo and wlan0 are left out, and the rest keep the order of the file.
  EXPECT_EQ(getEthernetDevices(), (std::vector<std::string>{"eth0", "enp3s0"}));
}

TEST_F(NetworkFacts, DeviceConfigWithGatewayAndVirtioIds) {
  ZUVO_REQUIRE_STAND_INS();
  writeFile(root / "sys/class/net/eth0/device/vendor", "0x1af4\n");
  // Device 0x1000 under vendor 0x1af4 is reported as 1FFF, not as 1000. The vendor shows the
  // ordinary treatment: prefix dropped, letters in upper case.
  writeFile(root / "sys/class/net/eth0/device/device", "0x1000\n");
  // Only the first route may supply the gateway: the second has no via address, and the third is a
  // default route of another device.
  auto r = inNamespace([] { return json(Value(getNetworkDeviceConfig("eth0"))); },
                       "default via 10.1.0.1 dev eth0 proto dhcp\n10.1.0.0/16 dev eth0 scope link\n"
                       "default via 192.0.2.1 dev ETH1\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value,
            R"({"device": "eth0", "hardwareAddress": "00:11:22:33:44:55", "ipAddress": "10.1.2.3", )"
            R"("broadcast": "10.1.255.255", "netmask": "255.255.0.0", "gateway": "10.1.0.1", )"
            R"("vendorId": "1AF4", "deviceId": "1FFF"})");
  auto ip = standIns.calls("ip");
  ASSERT_EQ(ip.size(), 1u);
  EXPECT_EQ(ip[0].argv, (std::vector<std::string>{"route"}));
  // Both ids were found in sysfs, so udevadm is not needed.
  EXPECT_TRUE(standIns.calls("udevadm").empty());
}

TEST_F(NetworkFacts, IdsFromUdevadmWhenSysfsHasNone) {
  ZUVO_REQUIRE_STAND_INS();
  // No sysfs files are written for enp3s0, which leaves this output as the source of the ids. They
  // get the same treatment as sysfs values: 0x100e becomes 100E.
  udevadm = "P: /devices/pci0000:00/0000:00:19.0/net/enp3s0\nE: ID_VENDOR_ID=0x8086\nE: ID_MODEL_ID=0x100e\n";
  auto r = inNamespace([] {
    Map c = getNetworkDeviceConfig("enp3s0");
    return json(c.at("vendorId")) + " " + json(c.at("deviceId")) + " " + json(c.at("gateway")) + " " +
           json(c.at("ipAddress"));
  });
  ASSERT_TRUE(r.ok) << r.error;
  // The gateway is null because ip printed no routes, and the address is null because the lister
  // has only a hardware address for this device.
  EXPECT_EQ(r.value, R"("8086" "100E" null null)");
  auto calls = standIns.calls("udevadm");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"info", "/sys/class/net/enp3s0"}));
}

// The empty device is refused before any program runs or any file is read.
TEST(NetworkFactsArguments, EmptyDeviceOrInterfaceIsRefused) {
  // Wrapping the calls as functions lets plain functions and a constructor share one loop.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { getNetworkDeviceConfig(""); }, "No device given"},
      {[] { getDHCPResult(""); }, "No device given"},
      {[] { getDHCPResult("", "/nonexistent/leases"); }, "No device given"},
      {[] { NetworkPerformanceCounter counter(std::optional<std::string>("")); }, "No interface given"},
  };
  for (const auto& [body, text] : cases) {
    try {
      body();
      // ADD_FAILURE records the miss and goes on, where FAIL would leave the test and skip the
      // remaining cases.
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.text(), text);
    }
  }
}

TEST_F(NetworkFacts, NoGatewayMeansNoDefaultInterfaceAndNoCounter) {
  ZUVO_REQUIRE_STAND_INS();
  auto r = inNamespace([] {
    auto name = getDefaultNetworkInterfaceName();
    if (name) return "found " + *name;
    try {
      // name is empty at this point, and the counter refuses a missing name with the same error as
      // an empty string.
      NetworkPerformanceCounter counter(name);
      return std::string("counter made");
    } catch (const ValueError& e) {
      return e.text();
    }
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "No interface given");
  EXPECT_THROW(getNetworkDeviceConfig(""), ValueError);
}

TEST_F(NetworkFacts, DefaultInterfaceIsTheFirstWithAGateway) {
  ZUVO_REQUIRE_STAND_INS();
  // eth0 comes first in the device list but has no default route, so the search has to move on to
  // enp3s0.
  auto r = inNamespace([] { return getDefaultNetworkInterfaceName().value_or("none"); },
                       "default via 192.0.2.1 dev enp3s0\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "enp3s0");
}

TEST_F(NetworkFacts, NetworkConfigurationFromTheInterfaceCarryingTheAddress) {
  ZUVO_REQUIRE_STAND_INS();
  // The host name resolves to a loopback address, yet the result has to describe eth0 with its own
  // address.
  resolver->names["host.example.org"] = {"host.example.org", {}, {"127.0.1.1"}};
  ::setenv("ZUVO_HOST_ID", "host.example.org", 1);
  auto r = inNamespace([] { return json(Value(Posix::getNetworkConfiguration())); });
  ::unsetenv("ZUVO_HOST_ID");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, R"({"hardwareAddress": "00:11:22:33:44:55", "ipAddress": "10.1.2.3", )"
                     R"("broadcast": "10.1.255.255", "subnet": "10.1.0.0", "netmask": "255.255.0.0"})");
}

TEST_F(NetworkFacts, AResolverFailureLeavesEveryKeyEmpty) {
  ::setenv("ZUVO_HOST_ID", "unknown.example.org", 1);
  // The name is not in the resolver's map, so the lookup throws. The caller sees no exception,
  // only a map with all its keys and empty values.
  Map config = Posix::getNetworkConfiguration();
  ::unsetenv("ZUVO_HOST_ID");
  EXPECT_EQ(json(Value(config)),
            R"({"hardwareAddress": "", "ipAddress": "", "broadcast": "", "subnet": "", "netmask": ""})");
}

TEST_F(NetworkFacts, HostNames) {
  resolver->host = "MyHost";
  // The key keeps its capitals, so the lookup has to use the host name as the resolver gave it; a
  // lowered name would miss the entry. The fully qualified alias is lowered afterwards.
  resolver->names["MyHost"] = {"myhost", {"MyHost.Example.ORG", "other.example.org"}, {"192.0.2.7"}};
  EXPECT_EQ(getHostname(), "myhost");
  EXPECT_EQ(getFQDN(), "myhost.example.org");
  resolver->names.clear();
  // Without a lookup result, the lowered bare host name is returned.
  EXPECT_EQ(getFQDN(), "myhost");
}

TEST_F(NetworkFacts, LeasesOfOneInterfaceLaterLeaseWins) {
  writeFile(root / "leases",
            "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.5;\n  option subnet-mask 255.255.255.0;\n"
            "  option routers 10.0.0.1;\n  filename \"pxelinux.0\";\n  renew 2 2024/01/02 03:04:05;\n}\n"
            "lease {\n  interface \"eth1\";\n  fixed-address 10.9.9.9;\n  option host-name \"other\";\n}\n"
            "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.6;\n  option domain-name \"example.org\";\n"
            "  option domain-name-servers 10.0.0.2, 10.0.0.3;\n}\n");
  // The path is taken relative to the system root, so /leases is the file just written.
  Map lease = getDHCPResult("eth0", "/leases");
  // Options that have a short name are stored under both names, such as netmask and subnet-mask;
  // renew has just its own.
  EXPECT_EQ(json(Value(lease)),
            R"({"ip": "10.0.0.6", "fixed-address": "10.0.0.6", "netmask": "255.255.255.0", )"
            R"("subnet-mask": "255.255.255.0", "gateways": "10.0.0.1", "routers": "10.0.0.1", )"
            R"("bootfile": "pxelinux.0", "filename": "pxelinux.0", "renew": "2 2024/01/02 03:04:05", )"
            R"("domain": "example.org", "domain-name": "example.org", )"
            R"("nameservers": "10.0.0.2, 10.0.0.3", "domain-name-servers": "10.0.0.2, 10.0.0.3"})");
  EXPECT_THROW(getDHCPResult(""), ValueError);
}

TEST_F(NetworkFacts, PumpWhenThereIsNoLeasesFile) {
  ZUVO_REQUIRE_STAND_INS();
  pump = "Device eth0\n\tIP: 10.0.0.9\n\tNetmask: 255.255.255.0\n\tBoot server 10.0.0.1\n\tGateway: 10.0.0.1\n"
         "\tDomain:\n\tNext server 10.0.0.4\n";
  auto r = inNamespace([] { return json(Value(getDHCPResult("eth0"))); });
  ASSERT_TRUE(r.ok) << r.error;
  // The empty "Domain:" value ends the reading.
  EXPECT_EQ(r.value, R"({"ip": "10.0.0.9", "netmask": "255.255.255.0", "bootserver": "10.0.0.1", )"
                     R"("gateway": "10.0.0.1"})");
  EXPECT_EQ(standIns.calls("pump")[0].argv, (std::vector<std::string>{"-s", "-i", "eth0"}));
}

TEST_F(NetworkFacts, ConfigureInterfaceWithIfconfigOrIp) {
  ZUVO_REQUIRE_STAND_INS();
  auto r = inNamespace([] {
    configureInterface("eth0", Value("10.1.2.3"), Value("255.255.0.0"));
    ifconfig("eth0", Value("10.1.2.4"));
    return std::string();
  });
  ASSERT_TRUE(r.ok) << r.error;
  auto calls = standIns.calls("ifconfig");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"eth0", "10.1.2.3", "netmask", "255.255.0.0"}));
  // Without a netmask, the word netmask is left out along with its value.
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"eth0", "10.1.2.4"}));
  // ip is the fallback and stays unused while ifconfig can be found.
  EXPECT_TRUE(standIns.calls("ip").empty());
}

TEST_F(NetworkFacts, ConfigureInterfaceWithoutIfconfigUsesIp) {
  ZUVO_REQUIRE_STAND_INS();
  withIfconfig = false;
  auto r = inNamespace([] {
    configureInterface("eth0", Value("10.1.2.3"), Value("255.255.0.0"));
    try {
      // Three parts do not make an IPv4 address. The refusal comes before any program runs, as the
      // single recorded ip call confirms.
      configureInterface("eth0", Value("10.1.2"));
    } catch (const ValueError&) {
      return std::string("bad address refused");
    }
    return std::string();
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "bad address refused");
  auto calls = standIns.calls("ip");
  ASSERT_EQ(calls.size(), 1u);
  // The netmask follows the slash in dotted form, without conversion to a prefix length.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"address", "add", "10.1.2.3/255.255.0.0", "dev", "eth0"}));
  EXPECT_TRUE(standIns.calls("ifconfig").empty());
}

// ---- the byte-rate counter on a clock of the test's own ----

namespace {

// Time stands still until the test advances it; the counter's sleep waits
// for that.
class SteppedClock : public common::ClockAndSleeper {
 public:
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double wallClock() override { return monotonic(); }
  // Counts the sleep and fixes its end under one lock, so an advance cannot slip in between. Asked
  // for 1 second at 1000, it ends once the time reaches 1001; advancing by 2 at once also ends it.
  void sleep(double seconds) override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    // The test may be blocked in waitForSleeps on this same condition variable, so it has to be
    // woken before the sampler starts its own wait.
    changed_.notify_all();
    const double until = now_ + seconds;
    changed_.wait(lock, [&] { return now_ >= until || released_; });
  }
  /// Waits until the sampler has slept `n` times in all (sampled n times).
  void waitForSleeps(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeps_ >= n; });
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
    changed_.notify_all();
  }
  // From here on every sleep returns at once, including one already waiting, so a sampler is not
  // left blocked when the test ends.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Shared by the sleeping sampler and the waiting test, which wait for different things;
  // notify_all makes sure the right one wakes.
  std::condition_variable changed_;
  double now_ = 1000;
  int sleeps_ = 0;
  bool released_ = false;
};

}  // namespace

TEST_F(NetworkFacts, CounterRatesAreZeroUntilTheSecondSample) {
  auto clock = std::make_shared<SteppedClock>();
  common::setClockForTests(clock);
  NetworkPerformanceCounter counter(std::string("eth0"));
  clock->waitForSleeps(1);  // first sample taken
  EXPECT_EQ(counter.getBytesInPerSecond(), 0.0);
  // The file has to be replaced before the clock moves, since advancing releases the sampler to
  // read it.
  writeFile(root / "proc/net/dev",
            "  eth0: 3000 10 0 0 0 0 0 0 2500 20 0 0 0 0 0 0\n");
  clock->advance(2.0);  // second sample, two seconds later
  // Waiting for the second sleep guarantees that the second sample is complete before the rates
  // are read.
  clock->waitForSleeps(2);
  // Received bytes went from 1000 to 3000 in 2 seconds, giving 1000 per second; sent bytes went
  // from 2000 to 2500, giving 250.
  EXPECT_DOUBLE_EQ(counter.getBytesInPerSecond(), 1000.0);
  EXPECT_DOUBLE_EQ(counter.getBytesOutPerSecond(), 250.0);
  writeFile(root / "proc/net/dev", "  eth0: 10 10 0 0 0 0 0 0 10 20 0 0 0 0 0 0\n");  // counters wrapped
  clock->advance(1.0);
  clock->waitForSleeps(3);
  // The count fell from 3000 to 10, and the rate is reported as 0 rather than as a negative
  // number.
  EXPECT_EQ(counter.getBytesInPerSecond(), 0.0);
  // Stopping comes first because after release the sleeps no longer wait, and a sampler still
  // running would loop without pause.
  counter.stop();
  clock->release();
}

// The DHCP backend at the bottom of a dispatched stack over an in-memory
// store: host entries written into a real dhcpd.conf (checked by Debian's
// DHCP server with "dhcpd -t"), reloads run by a recording script.
#include "zuvo_legacy/Backend/DHCPD/dhcpd_backend.hpp"
#include "zuvo_legacy/System/distribution.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend_kind.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_home.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"
#include "zuvo_legacy/Util/File/dhcpd_lock.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
namespace logging = common::logging;

// The tests drive the DHCP backend through a dispatcher that also holds a memory store, and then
// read the dhcpd.conf it wrote. A host or config-state call reaches the backend's hook, which
// rewrites the file under a lock and asks a reload thread to run the reload command. Here that
// command is a script that records each run, so tests can count reloads. Lock, file and name
// resolution are redirected to temporary directories and a table, and waits go through a scaled
// clock. Tests let reloads finish before counting them.
constexpr const char* kConf =
    "ddns-update-style none;\n"
    "default-lease-time 600;\n"
    "subnet 192.168.10.0 netmask 255.255.255.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 192.168.10.1;\n"
    "\t\tfilename \"linux/pxelinux.0\";\n"
    "\t\thost old {\n"
    "\t\t\thardware ethernet 00:00:00:00:00:99;\n"
    "\t\t\tfixed-address 192.168.10.99;\n"
    "\t\t}\n"
    "\t}\n"
    "}\n"
    "subnet 192.168.20.0 netmask 255.255.255.0 {\n"
    "}\n";

/// Names resolve from a table; others fail as the system resolver would.
class TableResolver : public common::HostResolver {
 public:
  // Tests change this table while the backend is in use, to make a name resolvable or to take an
  // address away.
  std::map<std::string, std::vector<std::string>> names;
  std::string ownFqdn() override { return "config.zuvo.test"; }
  HostEntry reverseLookup(const std::string&) override { throw OSError("no reverse lookups here"); }
  std::string hostName() override { return "config"; }
  HostEntry lookupName(const std::string& name) override {
    auto it = names.find(name);
    // The text is the one the system resolver gives; a test looks for it in the log.
    if (it == names.end()) throw OSError("[Errno -2] Name or service not known");
    // The addresses keep their order, which matters because the first one outside 127/8 becomes
    // the default next server.
    return HostEntry{name, {}, it->second};
  }
};

/// A fake clock whose sleeps also pass a hundredth of their time. A wait
/// between two attempts to take the DHCP lock lasts until its holder has
/// let it go (bounded only to end a hung test), so that a holder slowed
/// down by a loaded machine never runs a waiter out of attempts.
class ScaledClock : public test::FakeClock {
 public:
  void sleep(double seconds) override {
    // The fake clock records the wait first, so tests can count the sleeps asked for whatever real
    // time they take.
    FakeClock::sleep(seconds);
    // The lock wait is recognised by its exact length, so other sleeps must not use the same
    // number of seconds.
    if (seconds == DHCPD_LOCK_RETRY_WAIT) {
      waitUntilTheLockIsFree();
      return;
    }
    // A sleep of 1 second takes 10 milliseconds of real time, enough to let other threads run.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 100));
  }

 private:
  static void waitUntilTheLockIsFree() {
    // The path goes through the test's system root, so the lock of the machine itself is never
    // touched.
    const std::string path = common::systemPath("/var/lock/zuvo-dhcpd-lock");
    // O_NOFOLLOW makes a link at this name fail to open. The wait then ends at once, as in the
    // test that plants such a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // the attempt's own error shows
    // Each look takes the lock for an instant; the waiter is this thread.
    EXPECT_TRUE(test::eventually([fd] {
      // flock belongs to the open file, not to the process, so this descriptor competes with a
      // holder in another thread of the same test.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
      ::flock(fd, LOCK_UN);
      return true;
    })) << "the DHCP lock stayed taken";
    ::close(fd);
  }
};

// Empty arguments leave the attribute out of the hash altogether, so the backend sees an unknown
// address and not an empty one.
Value client(const std::string& id, const std::string& mac, const std::string& ip = {}) {
  Map hash{{"type", "ZuvoClient"}, {"id", Value(id)}};
  if (!mac.empty()) hash.set("hardwareAddress", Value(mac));
  if (!ip.empty()) hash.set("ipAddress", Value(ip));
  return Value(std::move(hash));
}

// Assigns a client to a depot by overriding the default of clientconfig.depot.id for that client.
Value depotState(const std::string& clientId, const std::string& depot) {
  return Value(Map{{"type", "ConfigState"},
                   {"configId", "clientconfig.depot.id"},
                   {"objectId", Value(clientId)},
                   {"values", Value::list({Value(depot)})}});
}

// Gives each test its own system root, backend configuration and resolver. A test calls build()
// before it uses stack or dhcpd(); further settings are passed to build() as text.
class DHCPDBackendTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    test::FakeServiceTest::SetUp();
    fs::create_directories(root / "var/lock");
    fs::create_directories(root / "etc/dhcp");
    fs::create_directories(dir / "backends");
    // Set before a backend exists, since the lock path is derived from this root.
    common::setSystemRootForTests(root.path());
    ::setenv("ZUVO_HOST_ID", "config.zuvo.test", 1);
    // The loopback address comes first, so the backend has to pass over it to reach 192.168.10.1.
    resolver->names["config.zuvo.test"] = {"127.0.1.1", "192.168.10.1", "192.168.10.2"};
    common::setHostResolverForTests(resolver);
    // The kinds must be registered before build() loads the configuration files that name them.
    registerStandardBackendKinds();
    testing::registerTestBackendKinds();
    // Keeps answers read by an earlier test from showing up in this one.
    resetReadingCachesForTests();
    test::writeFile(confFile(), kConf);
    writeReloadScript("");
  }
  void TearDown() override {
    // The stack goes first, while the system root, the resolver and the connection table its
    // backends use are still in place.
    stack.reset();
    common::http::setConnectToForTests({});
    common::setHostResolverForTests(nullptr);
    common::setSystemRootForTests("");
    ::unsetenv("ZUVO_HOST_ID");
  }

  std::string confFile() const { return root / "etc/dhcp/dhcpd.conf"; }
  std::string reloadLog() const { return dir / "reloads.log"; }
  /// The reload command: records each run, prints `output`, then `extra`.
  void writeReloadScript(const std::string& output, const std::string& extra = {}) {
    // The run is recorded before output and extra, so a script that still sleeps already counts in
    // reloads().
    test::writeFile(dir / "reload.sh", "#!/bin/sh\necho run >> '" + reloadLog() + "'\n" + output + extra);
  }
  std::string reloadCommand() const { return "/bin/sh '" + std::string(dir / "reload.sh") + "'"; }

  /// Builds the stack: "memory" stores, "dhcpd" follows hosts and config states.
  BackendDispatcher& build(const std::string& settings = {}) {
    test::writeFile(dir / "backends/memory.conf",
                    "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json'}\n");
    // The text of settings is put inside the config map after its last entry, so it has to begin
    // with a comma, as in ", 'dhcpdOnDepot': True".
    test::writeFile(dir / "backends/dhcpd.conf",
                    "module = 'DHCPD'\nconfig = {'dhcpdConfigFile': '" + confFile() + "', 'reloadConfigCommand': \"" +
                        reloadCommand() + "\"" + settings + "}\n");
    // Host and config-state methods go to the store and the DHCP backend. The catch-all pattern
    // comes last and names the store alone.
    List rules;
    rules.push_back(Value::list({Value("^host_"), Value::list({Value("memory"), Value("dhcpd")})}));
    rules.push_back(Value::list({Value("^configState_"), Value::list({Value("memory"), Value("dhcpd")})}));
    rules.push_back(Value::list({Value(".*"), Value::list({Value("memory")})}));
    stack = std::make_unique<BackendDispatcher>(
        Map{{"backendConfigDir", Value(dir / "backends")}, {"dispatchConfig", Value(std::move(rules))}});
    // By default a client belongs to this server; tests move one elsewhere with depotState().
    stack->call("config_insertObject",
                List{Value(Map{{"type", "UnicodeConfig"},
                               {"id", "clientconfig.depot.id"},
                               {"defaultValues", Value::list({Value("config.zuvo.test")})},
                               {"editable", true},
                               {"possibleValues", Value::list({Value("config.zuvo.test")})}})});
    return *stack;
  }
  // Needs a built stack. The cast to a reference throws if the backend is of another type.
  DHCPDBackend& dhcpd() { return dynamic_cast<DHCPDBackend&>(*stack->loadedBackend("dhcpd")); }
  void insertDepot(const std::string& id, const std::string& ip) {
    Map depot{{"type", "ZuvoDepotserver"}, {"id", Value(id)}, {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}};
    // Without an address the depot record exists but gives no next server, so the backend's
    // default applies.
    if (!ip.empty()) depot.set("ipAddress", Value(ip));
    stack->call("host_insertObject", List{Value(std::move(depot))});
  }

  int reloads() const {
    // The script creates the log on its first run, so a missing file means no reload yet.
    if (!fs::exists(reloadLog())) return 0;
    std::string text = test::readFile(reloadLog());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  /// Waits (real time, bounded) until `count` reloads ran and the reload
  /// thread is idle again.
  void waitForReloads(int count) {
    // Uses the real clock, because the reload script runs in real time whatever the fake clock
    // says.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (reloads() >= count) {
        // backend_exit() waits for the running reload; the backend can still be used afterwards,
        // as tests with several waits do.
        dhcpd().backend_exit();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tests for equality, so one reload too many fails as well as a timeout.
    EXPECT_EQ(reloads(), count);
  }
  /// The host's own parameters in the written file.
  std::optional<Map> entry(const std::string& hostname) {
    // Parses the file anew on each call, so the answer reflects what is on disk and not what the
    // backend holds in memory.
    DHCPDConfFile file(confFile());
    file.parse();
    return file.getHost(Value(hostname));
  }
  void expectDhcpdAccepts() {
    // With -t the server checks the file and exits without serving. A refusal prints the file and
    // the server's own message.
    auto r = test::runProcess({"/usr/sbin/dhcpd", "-t", "-cf", confFile()});
    EXPECT_EQ(r.exitCode, 0) << test::readFile(confFile()) << "\n" << r.err;
  }

  test::TempDir root;
  test::TempDir dir;
  test::ScopedHome home;
  ScaledClock clock;
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  // Declared last and therefore destroyed first, so the clock and the directories outlive the
  // backends that use them.
  std::unique_ptr<BackendDispatcher> stack;
};

TEST_F(DHCPDBackendTest, InsertedClientGetsAnEntryAndOneReload) {
  build();
  insertDepot("config.zuvo.test", "");  // no address: the default next server stays
  // The second subnet has no group, so the entry must carry its own next-server.
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "AA:BB:CC:00:00:01", "192.168.20.21")});
  waitForReloads(1);
  auto pc1 = entry("pc1");
  ASSERT_TRUE(pc1) << test::readFile(confFile());
  // The address was given in capitals and is written in lower case.
  EXPECT_EQ(pc1->get("hardware", Value()), Value("ethernet aa:bb:cc:00:00:01"));
  EXPECT_EQ(pc1->get("fixed-address", Value()), Value("192.168.20.21"));
  EXPECT_EQ(pc1->get("next-server", Value()), Value("192.168.10.1")) << "first address of this server not in 127/8";
  expectDhcpdAccepts();
  EXPECT_EQ(dhcpd().serverId(), "config.zuvo.test");
}

// Statements the DHCP server accepts, each in the global scope and (where
// the server allows it there) in a host block of their own, beside the
// file's own option declarations: three client changes through the backend
// rewrite the file, and after each one the server accepts it and every
// statement stands as it was read (a blank quoted value as an empty one).
TEST_F(DHCPDBackendTest, EveryStatementIsWrittenAsTheServerReadsItOnEachRewrite) {
  // These lines open each case's file and define the options used below; they must survive each
  // rewrite character for character.
  constexpr const char* kDeclarations =
      "option space zv;\n"
      "option zv.note code 1 = text;\n"
      "option zv-text code 250 = text;\n"
      "option zv-string code 251 = string;\n";
  // The server takes a failover peer only if a pool refers to it, so the failover cases bring this
  // subnet along.
  constexpr const char* kFailoverPool =
      "subnet 192.168.30.0 netmask 255.255.255.0 {\n"
      "\tpool {\n"
      "\t\tfailover peer \"peer1\";\n"
      "\t\tdeny dynamic bootp clients;\n"
      "\t\trange 192.168.30.100 192.168.30.150;\n"
      "\t}\n"
      "}\n";
  struct Case {
    std::string statement;
    bool inHost;            // the server also takes it in a host block
    std::string written{};  // when it is written otherwise than it stands
  };
  // A case marked true runs twice, once in the global scope and once in a host block. Texts with
  // semicolons, braces, hashes, commas, quotes or doubled blanks check that quoted values are not
  // split or trimmed when read and written back.
  const Case cases[] = {
      {"authoritative;", false},
      {"not authoritative;", false},
      {"failover peer \"peer1\" {\n\tprimary;\n\taddress 192.168.10.1;\n\tport 647;\n\tpeer address 192.168.10.2;\n"
       "\tpeer port 647;\n\tmax-response-delay 60;\n\tmax-unacked-updates 10;\n\tmclt 3600;\n\tsplit 128;\n"
       "\tload balance max seconds 3;\n}\n" +
           std::string(kFailoverPool),
       false},
      {"failover peer \"peer1\" {\n\tsecondary;\n\taddress 192.168.10.2;\n\tport 647;\n\tpeer address 192.168.10.1;\n"
       "\tpeer port 647;\n\tmax-response-delay 60;\n\tmax-unacked-updates 10;\n\tload balance max seconds 3;\n}\n" +
           std::string(kFailoverPool),
       false},
      {"deny unknown-clients;", true},
      {"option root-path \"\";", true},
      {"option root-path \" \";", true},
      {"option zv-text \"\";", true},
      {"option zv-text \"a b\";", true},
      {"option zv-text \"x:y\";", true},
      {"option zv.note \"\xc3\xbc\";", true},
      {"option zv.note \"a b\";", true},
      {"option zv-string \"x:y\";", true},
      {"option zv-string 01:02:03;", true},
      {"option extensions-path \"a b\";", true},
      {"option dhcp-message \"x:y\";", true},
      {"option dhcp-client-identifier 01:aa:bb;", true},
      {"option domain-name \"a\\\"b\";", true},
      {"option root-path \"a\\\\b\";", true},
      {"option root-path \"a;b\";", true},
      {"option root-path \"a#b\";", true},
      {"option root-path \"{}\";", true},
      {"option root-path \"a,b\";", true},
      {"option domain-search \"a.example\", \"b.example\";", true},
      {"filename \"\";", true},
      {"ddns-hostname \"a;b {c} #d\";", true},
      {"server-name \"it's\";", true},
      {"filename \"yes\";", true},
      {"option zv-rec code 252 = { unsigned integer 8, ip-address };", false},
      // Record declarations without blanks around "=": the server reads them.
      {"option zv-rec code 252=array of {ip-address, unsigned integer 16};", false},
      {"option zv-rec code 252 =array of {ip-address, unsigned integer 16};", false},
      {"option zv-rec code 252={unsigned integer 8, ip-address};", false},
      {"option host-name = concat(\"pc-\", binary-to-ascii(16, 8, \"-\", substring(hardware, 1, 6)));", true},
      {"if option user-class = \"a  b\" {\n\tmax-lease-time 100;\n}", false},
  };
  // One stack serves all cases. The store therefore still knows pc1 and pc2 in later cases while
  // the file is new, so an insertion must write the entry of a known host too.
  build();
  // Each call alters the file: a new entry, another hardware address, then a second entry. A call
  // that changed nothing would not rewrite it.
  const std::pair<const char*, Value> changes[] = {
      {"host_insertObject", client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")},
      {"host_updateObject", client("pc1.zuvo.test", "aa:bb:cc:00:00:02", "192.168.20.21")},
      {"host_insertObject", client("pc2.zuvo.test", "aa:bb:cc:00:00:03", "192.168.20.22")},
  };
  for (const Case& c : cases) {
    for (const bool inHost : {false, true}) {
      if (inHost && !c.inHost) continue;
      SCOPED_TRACE((inHost ? "in a host block: " : "global: ") + c.statement);
      const std::string written = c.written.empty() ? c.statement : c.written;
      std::string file = kDeclarations;
      std::string expected;
      if (inHost) {
        file += std::string(kConf) + "host keep {\n\thardware ethernet 00:00:00:00:00:99;\n\t" + c.statement + "\n}\n";
        // The line breaks on both sides, and the tab, make sure the statement stands on lines of
        // its own and in the right block.
        expected = "\n\t" + written + "\n";
      } else {
        file += c.statement + "\n" + kConf;
        expected = "\n" + written + "\n";
      }
      test::writeFile(confFile(), file);
      // Checks the starting file first, so a later refusal can be put down to the rewrite.
      expectDhcpdAccepts();
      for (const auto& [method, object] : changes) {
        SCOPED_TRACE(method);
        stack->call(method, List{object});
        const std::string text = test::readFile(confFile());
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_NE(text.find(kDeclarations), std::string::npos) << text;
        expectDhcpdAccepts();
      }
      EXPECT_TRUE(entry("pc1") && entry("pc2")) << test::readFile(confFile());
    }
  }
}

// A client whose address is IPv6 would stop the server for every client:
// the call fails naming the host and the address, before the file changes.
TEST_F(DHCPDBackendTest, Ipv6ClientIsRefusedBeforeTheFileChanges) {
  build();
  try {
    stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "fe80::1")});
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Host 'pc1' has the IPv6 address 'fe80::1'"), std::string::npos) << e.what();
  }
  // Compares the whole file, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(test::readFile(confFile()), kConf);
  // Ends the reload thread's work before counting; a reload asked for by mistake would otherwise
  // be missed.
  dhcpd().backend_exit();
  EXPECT_EQ(reloads(), 0);
}

// A file the backend cannot read fails the call with the reason (not only
// the log), is left as it is and causes no reload.
TEST_F(DHCPDBackendTest, UnreadableFileFailsTheCall) {
  build();
  const std::string broken = std::string(kConf) + "deny;\n;\n";
  test::writeFile(confFile(), broken);
  // The hooks are called directly, without the dispatcher. Deleting a client that has no entry
  // fails as well, because the file must be read before that can be known.
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "update" : "delete");
    const Value host = client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.10.21");
    try {
      if (update) dhcpd().dhcpd_updateHost(host);
      else dhcpd().dhcpd_deleteHost(host);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("statement without words in line 16"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(test::readFile(confFile()), broken);
  dhcpd().backend_exit();
  EXPECT_EQ(reloads(), 0);
}

TEST_F(DHCPDBackendTest, ClientWithoutHardwareAddressIsLeftOut) {
  build();
  LogCapture log;
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "", "192.168.10.21")});
  // A missing hardware address is no error: the insertion succeeds, and the log tells why no entry
  // was written.
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Cannot update dhcpd configuration for client pc1.zuvo.test: hardware address unknown"));
  EXPECT_EQ(test::readFile(confFile()), kConf);
  dhcpd().backend_exit();
  EXPECT_EQ(reloads(), 0);
}

// A change made while a reload runs waits for the reload to let the lock
// go, however long its command takes, then is written and reloaded too.
TEST_F(DHCPDBackendTest, AChangeDuringASlowReloadWaitsForIt) {
  // The script records its run and then holds the reload for one second.
  writeReloadScript("", "sleep 1\n");
  build();
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")});
  ASSERT_TRUE(test::eventually([&] { return reloads() == 1; }));  // the slow command runs now
  stack->call("host_insertObject", List{client("pc2.zuvo.test", "aa:bb:cc:00:00:03", "192.168.20.22")});
  // The second entry is in the file as soon as the call returns, so the call itself did the
  // waiting.
  EXPECT_TRUE(entry("pc1") && entry("pc2")) << test::readFile(confFile());
  waitForReloads(2);
}

TEST_F(DHCPDBackendTest, UnchangedEntryIsNeitherWrittenNorReloaded) {
  build();
  // In the subnet without a group: the entry keeps its own next-server.
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")});
  waitForReloads(1);
  const std::string written = test::readFile(confFile());
  // Moves the time an hour back, so that a write shows even where the file system keeps coarse
  // times.
  fs::last_write_time(confFile(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back instead of reusing the value set, because the file system may round it.
  auto stamp = fs::last_write_time(confFile());
  LogCapture log;
  stack->call("host_updateObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")});
  EXPECT_TRUE(log.contains(logging::DEBUG, "unchanged, no need to update config file")) << log.joined();
  EXPECT_EQ(fs::last_write_time(confFile()), stamp);
  EXPECT_EQ(test::readFile(confFile()), written);
  dhcpd().backend_exit();
  EXPECT_EQ(reloads(), 1);
}

TEST_F(DHCPDBackendTest, UnresolvableClientKeepsTheAddressOfItsEntry) {
  build();
  LogCapture log;
  // "old" has an entry: its fixed address stays, the new hardware address is written.
  stack->call("host_insertObject", List{client("old.zuvo.test", "00:00:00:00:00:98")});
  waitForReloads(1);
  auto old = entry("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->get("fixed-address", Value()), Value("192.168.10.99"));
  EXPECT_EQ(old->get("hardware", Value()), Value("ethernet 00:00:00:00:00:98"));
  // The failed lookup goes to the debug log, since the address in the existing entry can take its
  // place.
  EXPECT_TRUE(log.contains(logging::DEBUG, "Failed to get IP by hostname: [Errno -2] Name or service not known"));
  expectDhcpdAccepts();
  // Without an entry, the insertion fails with the hook's error.
  try {
    stack->call("host_insertObject", List{client("new.zuvo.test", "00:00:00:00:00:97")});
    FAIL() << "expected BackendIOError";
  } catch (const BackendIOError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot update dhcpd configuration for client new.zuvo.test: ip address "
                                         "unknown and failed to get host by name"),
              std::string::npos)
        << e.what();
  }
  // A resolvable one takes the resolver's address.
  resolver->names["res.zuvo.test"] = {"192.168.20.5"};
  stack->call("host_insertObject", List{client("res.zuvo.test", "00:00:00:00:00:96")});
  // The total is 2, so the failed insertion before it asked for no reload.
  waitForReloads(2);
  EXPECT_EQ(entry("res")->get("fixed-address", Value()), Value("192.168.20.5"));
}

TEST_F(DHCPDBackendTest, FqdnFixedAddressStillChoosesTheSubnetByAddress) {
  build(", 'fixedAddressFormat': 'FQDN'");
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")});
  waitForReloads(1);
  auto pc1 = entry("pc1");
  ASSERT_TRUE(pc1);
  EXPECT_EQ(pc1->get("fixed-address", Value()), Value("pc1.zuvo.test"));
  DHCPDConfFile file(confFile());
  file.parse();
  auto subnets = file.getGlobalBlock()->getBlocks("subnet");
  // Stops here if a subnet is missing, before the index below is used.
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(subnets[1]->getBlocks("host").size(), 1u) << test::readFile(confFile());
  expectDhcpdAccepts();
}

TEST_F(DHCPDBackendTest, NextServerIsTheDepotsAddressElseTheDefault) {
  build();
  insertDepot("config.zuvo.test", "");
  insertDepot("depot2.zuvo.test", "192.168.20.1");
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")});
  waitForReloads(1);
  // pc1 has no state yet and belongs to config.zuvo.test, whose record has no address.
  EXPECT_EQ(entry("pc1")->get("next-server", Value()), Value("192.168.10.1"));
  // Moving the client to depot2 rewrites its entry through the config-state hook.
  stack->call("configState_insertObject", List{depotState("pc1.zuvo.test", "depot2.zuvo.test")});
  waitForReloads(2);
  EXPECT_EQ(entry("pc1")->get("next-server", Value()), Value("192.168.20.1"));
  expectDhcpdAccepts();
  // A depot without a host record: the default again.
  stack->call("configState_updateObject", List{depotState("pc1.zuvo.test", "gone.zuvo.test")});
  waitForReloads(3);
  // An unknown depot must not leave the address of depot2 behind.
  EXPECT_EQ(entry("pc1")->get("next-server", Value()), Value("192.168.10.1"));
}

TEST_F(DHCPDBackendTest, EachClientStartsFromTheConfiguredDefaults) {
  build();
  // pc1's group already gives the same filename, so pc1's block leaves it out...
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.10.21")});
  waitForReloads(1);
  // ...while pc2 in the other subnet still receives it.
  stack->call("host_insertObject", List{client("pc2.zuvo.test", "aa:bb:cc:00:00:02", "192.168.20.22")});
  waitForReloads(2);
  auto pc2 = entry("pc2");
  ASSERT_TRUE(pc2);
  // Leaving the filename out for pc1 must not remove it from the defaults shared by later clients.
  EXPECT_EQ(pc2->get("filename", Value()), Value("linux/pxelinux.0")) << test::readFile(confFile());
  expectDhcpdAccepts();
}

TEST_F(DHCPDBackendTest, BadSettingsFailTheConstruction) {
  struct Case {
    Map settings;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Map{{"fixedAddressFormat", "ip"}},
       "Bad value 'ip' for fixedAddressFormat, possible values are IP and FQDN"},
      {Map{{"defaultClientParameters", Value(Map{{"next-server", "127.0.0.1"}})}},
       "Refusing to use ip address '127.0.0.1' as default next-server"},
  };
  for (const auto& c : cases) {
    try {
      // Built without a dispatcher, so the exception comes straight from the constructor.
      DHCPDBackend backend(c.settings);
      ADD_FAILURE() << c.message;
    } catch (const BackendBadValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The value has the wrong type altogether; which exception reports it is left open.
  EXPECT_ANY_THROW(DHCPDBackend(Map{{"defaultClientParameters", "not a map"}}));
  // With loopback addresses alone the last one is taken, and it is then refused like a configured
  // 127.0.0.1.
  resolver->names["config.zuvo.test"] = {"127.0.1.1", "127.0.0.1"};
  EXPECT_THROW(DHCPDBackend(Map{}), BackendBadValueError) << "the last address is taken when all are loopback";
  // If the server's own name cannot be resolved, the resolver's error comes through unchanged.
  resolver->names.erase("config.zuvo.test");
  EXPECT_THROW(DHCPDBackend(Map{}), OSError);
  // Names of settings are matched without regard to case.
  resolver->names["config.zuvo.test"] = {"192.168.10.1"};
  DHCPDBackend backend(Map{{"FIXEDADDRESSFORMAT", "FQDN"}, {"dhcpdondepot", "true"}});
  EXPECT_EQ(backend.fixedAddressFormat(), "FQDN");
  EXPECT_TRUE(backend.dhcpdOnDepot());
}

TEST_F(DHCPDBackendTest, ReloadOutputWithErrorIsCritical) {
  // The script ends with status 0, so it is the word "error" in its output that makes the reload
  // count as failed.
  writeReloadScript("echo 'dhcpd: error in line 3'\n");
  build();
  LogCapture log;
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.10.21")});
  waitForReloads(1);
  EXPECT_TRUE(log.contains(logging::CRITICAL, "Failed to reload dhcpd config: dhcpd: error in line 3")) << log.joined();
  EXPECT_TRUE(log.contains(logging::NOTICE, "Reloading dhcpd config using command: '" + reloadCommand() + "'"));
}

TEST_F(DHCPDBackendTest, DeletingRemovesTheEntryOrDoesNothing) {
  build();
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.10.21")});
  waitForReloads(1);
  // The id is enough to delete: the entry is found by host name, without a hardware address.
  stack->call("host_deleteObjects", List{Value::list({client("pc1.zuvo.test", "")})});
  waitForReloads(2);
  EXPECT_FALSE(entry("pc1"));
  expectDhcpdAccepts();
  // No entry: no write, no reload.
  const std::string written = test::readFile(confFile());
  stack->call("host_deleteObjects", List{Value::list({client("pc1.zuvo.test", "")})});
  dhcpd().backend_exit();
  EXPECT_EQ(reloads(), 2);
  EXPECT_EQ(test::readFile(confFile()), written);
}

// An entry written by hand with capitals is the client's entry: its
// deletion removes it, and so does the client's next update, which writes
// the one entry the server takes.
TEST_F(DHCPDBackendTest, EntriesWrittenWithCapitalsAreTheClients) {
  build();
  const std::string conf = test::readFile(confFile());
  // Host names differ here in case alone, so a comparison that minded case would leave this entry
  // beside a new pc1.
  const std::string entryWithCapitals = "host PC1 {\n\thardware ethernet aa:bb:cc:00:00:01;\n\tfixed-address 192.168.10.21;\n}\n";
  test::writeFile(confFile(), conf + entryWithCapitals);
  expectDhcpdAccepts();
  stack->call("host_updateObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:02", "192.168.10.21")});
  std::string text = test::readFile(confFile());
  EXPECT_EQ(text.find("PC1"), std::string::npos) << text;
  EXPECT_EQ(entry("pc1")->get("hardware", Value()), Value("ethernet aa:bb:cc:00:00:02"));
  expectDhcpdAccepts();

  // Puts the capitals back for the second half, because the update has replaced them.
  test::writeFile(confFile(), conf + entryWithCapitals);
  stack->call("host_deleteObjects", List{Value::list({client("pc1.zuvo.test", "")})});
  text = test::readFile(confFile());
  EXPECT_EQ(text.find("PC1"), std::string::npos) << text;
  EXPECT_FALSE(entry("pc1"));
  expectDhcpdAccepts();
  dhcpd().backend_exit();
}

TEST_F(DHCPDBackendTest, FailingDeletesGiveOneError) {
  build();
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.10.21")});
  waitForReloads(1);
  stack->call("host_insertObject", List{client("pc2.zuvo.test", "aa:bb:cc:00:00:02", "192.168.10.22")});
  waitForReloads(2);
  // A lock file that is a link cannot be taken: both deletions fail.
  fs::remove(root / "var/lock/zuvo-dhcpd-lock");
  // The link replaces the lock file that the earlier reloads left behind.
  fs::create_symlink(dir / "elsewhere", root / "var/lock/zuvo-dhcpd-lock");
  try {
    stack->call("host_deleteObjects",
                List{Value::list({client("pc1.zuvo.test", ""), client("pc2.zuvo.test", "")})});
    FAIL() << "expected one error";
  } catch (const RuntimeError& e) {
    std::string text = e.what();
    // Both clients fail on the same lock, so its name must occur twice in the one message, with
    // the two errors joined by a comma.
    auto first = text.find("zuvo-dhcpd-lock");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(", ", first), std::string::npos) << text;
    EXPECT_NE(text.find("zuvo-dhcpd-lock", first + 1), std::string::npos) << text;
  }
  EXPECT_TRUE(entry("pc1"));
}

TEST_F(DHCPDBackendTest, ExitWaitsAtMostTenSecondsForAReload) {
  build();
  dhcpd().backend_exit();  // no reload was asked for: at once
  // Exit waits in steps of 1 second, so a sleep of that length would mean it had waited without a
  // reload.
  for (double s : clock.sleeps()) EXPECT_NE(s, 1.0);
  writeReloadScript("", "sleep 0.5\n");
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.10.21")});
  dhcpd().backend_exit();
  auto sleeps = clock.sleeps();
  // Ten steps of 1 second pass in about 100 milliseconds, while the script sleeps 500. Exit
  // therefore runs through its ten steps instead of seeing the reload end.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1.0), 10);
  EXPECT_EQ(reloads(), 1) << "the running reload ends before the thread is joined";
}

TEST_F(DHCPDBackendTest, OnDepotSendsTheClientToItsDepotAsThisServer) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  // Connections to the depot's name and port go to the fake service on this machine.
  common::http::setConnectToForTests({{"depot2.zuvo.test:4447", fmt::format("127.0.0.1:{}", fake().port())}});
  // The fake service accepts this server's host id with the key that insertDepot() stores, and
  // offers the one method the backend calls there.
  fake().setScenario(R"({"users": {"config.zuvo.test": ")" + key + R"("},
      "rpc_results": {"dhcpd_updateHost": null},
      "interface": [{"name": "dhcpd_updateHost", "params": ["host"], "args": ["self", "host"], "varargs": null,
                     "keywords": null, "defaults": null, "deprecated": false, "alternative_method": null,
                     "doc": null, "annotations": {}}]})");
  build(", 'dhcpdOnDepot': True");
  insertDepot("config.zuvo.test", "192.168.10.1");
  insertDepot("depot2.zuvo.test", "192.168.20.1");
  // Without a state pc1 belongs to this server, so its first entry is written locally.
  stack->call("host_insertObject", List{client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21")});
  // The state now names depot2, so this change is sent there.
  stack->call("configState_insertObject", List{depotState("pc1.zuvo.test", "depot2.zuvo.test")});
  List calls;
  for (const Value& r : fake().rpcRequests())
    if (r["rpc"]["method"] == Value("dhcpd_updateHost")) calls.push_back(r);
  // Exactly one call: the first insertion must not have gone to the depot.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], Value("/rpc/backend/dhcpd"));
  EXPECT_EQ(calls[0]["user"], Value("config.zuvo.test"));
  EXPECT_EQ(calls[0]["rpc"]["params"].asList()[0]["id"], Value("pc1.zuvo.test"));
  // The depot receives the client with its attributes, not just the id, and so can write the entry
  // from the call.
  EXPECT_EQ(calls[0]["rpc"]["params"].asList()[0]["hardwareAddress"], Value("aa:bb:cc:00:00:01"));
  // pc1 was first written here (its state came later); a client of this server stays local.
  waitForReloads(1);
  stack->call("host_insertObject", List{client("pc2.zuvo.test", "aa:bb:cc:00:00:02", "192.168.10.22")});
  waitForReloads(2);
  EXPECT_TRUE(entry("pc2"));
  expectDhcpdAccepts();
}

TEST_F(DHCPDBackendTest, WithoutReloadCommandTheServerIsRestartedThroughSudo) {
  ZUVO_REQUIRE_STAND_INS();
  test::StandIns standIns;
  for (const char* program : {"sudo", "systemctl", "service", "invoke-rc.d"}) standIns.add(program);
  // The command names sudo by its path: the stand-in is bound there, also
  // where the machine has no sudo.
  standIns.bindAt("sudo", "/usr/bin/sudo");
  // The reload command is run by a shell, so the real one has to stay reachable.
  standIns.passThrough("sh");
  std::string restartCommand;
  auto result = test::runWithStandIns(standIns, [&] {
    LogCapture log;
    // No reloadConfigCommand is given, so the backend has to work out the restart command itself.
    DHCPDBackend backend(Map{{"dhcpdConfigFile", Value(confFile())}});
    backend.dhcpd_updateHost(client("pc1.zuvo.test", "aa:bb:cc:00:00:01", "192.168.20.21"));
    backend.backend_exit();
    for (const auto& [level, message] : log.records())
      if (message.starts_with("Reloading dhcpd config using command: "))
        return message + "\n" + getDHCPDRestartCommand("/etc/init.d/dhcp3-server restart");
    // Empty text means no reload was logged; the search for a line break below then stops the
    // test.
    return std::string();
  });
  ASSERT_TRUE(result.ok) << result.error;
  const std::size_t lineEnd = result.value.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << result.value;
  restartCommand = result.value.substr(lineEnd + 1);
  // The first line is the logged message and the second the restart command found in the same
  // surroundings, so the test holds whichever service program is chosen.
  EXPECT_EQ(result.value.substr(0, lineEnd),
            "Reloading dhcpd config using command: '/usr/bin/sudo " + restartCommand + "'");
  // The stand-in at /usr/bin/sudo ran once, with the restart command as its arguments.
  const auto calls = standIns.calls("sudo");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> expected;
  for (std::size_t start = 0; start < restartCommand.size();) {
    // Without a further blank find() returns npos, which min() turns into the end of the text.
    const std::size_t end = std::min(restartCommand.find(' ', start), restartCommand.size());
    // Skips the empty word between two blanks: "a  b" gives a and b.
    if (end > start) expected.push_back(restartCommand.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(calls[0].argv, expected);
  EXPECT_EQ(expected.back(), "restart");
  EXPECT_FALSE(std::filesystem::exists("/usr/bin/sudo") && std::filesystem::is_empty("/usr/bin/sudo"))
      << "the mount point stayed inside the namespace";
  expectDhcpdAccepts();
}

TEST(ReloadThreadTest, BurstBeforeWakingGivesOneReloadAndOneDuringAReloadGivesOneMore) {
  test::TempDir root;
  test::TempDir dir;
  fs::create_directories(root / "var/lock");
  common::setSystemRootForTests(root.path());
  ScaledClock clock;
  const std::string log = dir / "log";
  const std::string gate = dir / "gate";
  // Each run records itself, then waits (bounded) for the gate file.
  test::writeFile(dir / "reload.sh", "echo run >> '" + log +
                                         "'\ni=0\nwhile [ ! -e '" + gate +
                                         "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n");
  // Both returns have to be of type long, since a lambda takes one deduced return type.
  auto runs = [&] {
    if (!fs::exists(log)) return 0l;
    std::string text = test::readFile(log);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  };
  auto waitFor = [&](long n) {
    // Gives up after 2000 looks of 5 milliseconds, about 10 seconds; the count checked afterwards
    // then shows the failure.
    for (int i = 0; i < 2000 && runs() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  {
    // The gate is open from the start, so the script ends right after recording its run.
    test::writeFile(gate, "");
    ReloadThread thread("/bin/sh '" + std::string(dir / "reload.sh") + "'");
    // Requests made before the thread runs are remembered but not counted: ten of them leave one
    // reload pending.
    for (int i = 0; i < 10; ++i) thread.triggerReload();
    EXPECT_TRUE(thread.isBusy());
    thread.start();
    waitFor(1);
    // Stopping before the count lets a reload in progress finish first.
    thread.stop();
    EXPECT_EQ(runs(), 1);
  }
  // Clears the record and closes the gate, so the next part counts from zero and its first run is
  // held.
  fs::remove(log);
  fs::remove(gate);
  {
    ReloadThread thread("/bin/sh '" + std::string(dir / "reload.sh") + "'");
    thread.start();
    thread.triggerReload();
    // From here the first reload is under way and waits at the gate, so the requests below arrive
    // during it.
    waitFor(1);
    for (int i = 0; i < 9; ++i) thread.triggerReload();  // while the first runs
    // Opens the gate, which lets the held run end and the pending one follow.
    test::writeFile(gate, "");
    waitFor(2);
    thread.stop();
    // The nine requests merge into one further reload, giving 2 runs and not 10.
    EXPECT_EQ(runs(), 2);
  }
  common::setSystemRootForTests("");
}

TEST(DHCPDHostnameTest, FirstLabelOfTheHostId) {
  EXPECT_EQ(_getHostname("pc1.zuvo.test"), "pc1");
  // A name without a dot is its own first label.
  EXPECT_EQ(_getHostname("single"), "single");
  // Goes through 300 different ids before asking for the first again, so results kept between
  // calls would show up if they were mixed up.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(_getHostname(fmt::format("h{}.x.y", i)), fmt::format("h{}", i));
  EXPECT_EQ(_getHostname("pc1.zuvo.test"), "pc1");
}

}  // namespace
}  // namespace zuvo::legacy::backend

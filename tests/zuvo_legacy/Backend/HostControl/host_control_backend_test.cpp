// The host-control layers' agent calls and reachability against the fake
// service's client-agent role over real HTTPS on loopback.
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/require.hpp"
#include "zuvo_legacy/Backend/HostControl/host_store.hpp"
#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

// The fake's agent_host_keys and the store share kKey1 and kKey2, so calls to c1 and c2 are
// accepted.
constexpr const char* kKey1 = "0123456789abcdef0123456789abcdef";
constexpr const char* kKey2 = "fedcba9876543210fedcba9876543210";
// Not passed to the fake, so a host stored with this key is one whose calls the agent turns down.
constexpr const char* kKey3 = "00112233445566778899aabbccddeeff";

// A listening TCP socket on a loopback address (IPv4 or IPv6).
class TcpListener {
 public:
  // The constructor does not throw on failure. A machine without the address family gives ok()
  // false and port() 0, which lets a test skip instead of fail. The zeroed storage leaves the port
  // at 0, which asks the kernel for a free one.
  explicit TcpListener(int family = AF_INET) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage s{};
    socklen_t length;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(*a);
    }
    // The chain stops at the first failing step, so bind and listen do not run on an invalid
    // descriptor. The length has to be that of the family's own structure, not of
    // sockaddr_storage.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&s), length) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &length);
      // getsockname has overwritten s with the bound address, including the port the kernel
      // picked. It is in network byte order and is read through the structure of the family.
      port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
  }
  ~TcpListener() { close(); }
  // May be called early, to make the port refuse connections, and again by the destructor. Setting
  // fd_ to -1 makes the second call do nothing, so a descriptor number reused in between is not
  // closed by mistake.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  /// Whether a connection is waiting to be accepted.
  bool connected() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

// A loopback port nobody listens on.
int closedPort() {
  TcpListener listener;
  return listener.port();  // closed again when the listener goes
}

Value json(std::string_view text) { return zuvo::json_decode(text); }

class AgentCalls : public test::FakeServiceTest, public testing::HostStore {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    setAgentCaFileForTests(fake().caCert());
    // The doubled braces are fmt's escape for literal ones. After formatting, the scenario is a
    // JSON object that maps each host id to its key.
    fake().setScenario(fmt::format(R"({{"agent_host_keys": {{"c1.domain.test": "{}", "c2.domain.test": "{}"}}}})",
                                   kKey1, kKey2));
    addHost("c1.domain.test", "00:11:22:33:44:01", "127.0.0.1", kKey1);
    addHost("c2.domain.test", "00:11:22:33:44:02", "127.0.0.1", kKey2);
  }
  // The CA file is set through a free function and not in the fixture object, so it would stay in
  // force for later tests if it were not cleared here.
  void TearDown() override { setAgentCaFileForTests(std::nullopt); }

  // The port is set last, so it replaces a zuvoclientdPort already present in extra.
  Map options(Map extra = {}) {
    extra.set("zuvoclientdPort", fake().port());
    return extra;
  }
  /// The agent calls the fake received: (user, method, params) in order.
  std::vector<Value> agentCalls() {
    std::vector<Value> calls;
    const Value requests = fake().requests();
    for (const Value& r : requests.asList())
      if (r["path"] == Value("/zuvoclientd") && r["method"] == Value("POST"))
        calls.push_back(Value::list({r["user"], r["rpc"]["method"], r["rpc"]["params"]}));
    return calls;
  }
  std::string error(const Value& result, const char* host) { return result[host]["error"].str(); }
};

// The two port sources disagree on purpose. The state of c1 holds the fake's port while the option
// names a closed one, so c1 can answer only if its state is read first. c2 has no state, falls
// back to the option and fails.
TEST_F(AgentCalls, PortFromTheConfigStateBeforeTheOption) {
  setAgentPort("c1.domain.test", fake().port());
  testing::LogCapture log;
  HostControlBackend layer(data, Map{{"zuvoclientdport", closedPort()}});
  Value result = layer.call("hostControl_uptime", List{Value::list({"c1.domain.test", "c2.domain.test"})});
  EXPECT_EQ(result["c1.domain.test"], json(R"({"result": 3600, "error": null})"));
  EXPECT_TRUE(result["c2.domain.test"]["result"].isNone());
  EXPECT_FALSE(result["c2.domain.test"]["error"].isNone());
  EXPECT_TRUE(log.any(fmt::format("Using port {} for zuvoclientd at c1.domain.test", fake().port()))) << log.joined();
  // An empty user name and the host key; the agent method without parameters.
  EXPECT_EQ(agentCalls(), std::vector<Value>{Value::list({"", "uptime", Value(List{})})});

  // The same c2 answers once the option holds the fake's port, which shows that its failure above
  // came from the port and not from the host or its key.
  HostControlBackend byOption(data, options());
  EXPECT_EQ(byOption.call("hostControl_uptime", List{Value::list({"c2.domain.test"})})["c2.domain.test"]["result"],
            Value(3600));
}

TEST_F(AgentCalls, AgentParametersOfEachMethod) {
  // Gives the fake an answer for isEventRunning, which the generic hostControl_zuvoclientdRpc row
  // below calls.
  fake().setScenario(R"({"agent_results": {"isEventRunning": false}})");
  HostControlSafeBackend layer(data, options());
  Value one = Value::list({"c1.domain.test"});
  // Each row pairs a layer call with the JSON array the agent must receive. The host list is taken
  // out and omitted arguments get their defaults: {"hi", one} becomes ["hi", "prepend", true], and
  // the safe variant appends a 0. In the third row the string "7" arrives as the number 7.
  struct Case {
    const char* method;
    List args;
    const char* agentMethod;
    const char* agentParams;
  } cases[] = {
      {"hostControl_showPopup", {"hi", one}, "showPopup", R"(["hi", "prepend", true])"},
      {"hostControlSafe_showPopup", {"hi", one}, "showPopup", R"(["hi", "prepend", true, 0])"},
      {"hostControl_showPopup", {"hi", one, "append", false, "7"}, "showPopup", R"(["hi", "append", false, 7])"},
      {"hostControl_fireEvent", {"on_demand", one}, "fireEvent", R"(["on_demand"])"},
      {"hostControl_execute", {"ls -l", one}, "execute", R"(["ls -l", true, true, null, 300])"},
      {"hostControl_reboot", {one}, "reboot", "[]"},
      {"hostControlSafe_getActiveSessions", {one}, "getActiveSessions", "[]"},
      {"hostControl_zuvoclientdRpc", {"isEventRunning", Value::list({"x"}), one}, "isEventRunning", R"(["x"])"},
  };
  for (const Case& c : cases) {
    // Without this, agentCalls() would also return the calls of earlier rows, and the comparison
    // with a one-element vector would fail.
    fake().clearRequests();
    Value result = layer.call(c.method, c.args);
    EXPECT_TRUE(result["c1.domain.test"]["error"].isNone()) << c.method << ": " << result.repr();
    EXPECT_EQ(agentCalls(), std::vector<Value>{Value::list({"", c.agentMethod, json(c.agentParams)})}) << c.method;
  }
  // A method the agent rejects comes back as the error entry of that host and not as an exception
  // from call(). The empty Value stands where the parameter list goes.
  Value unknown = layer.call("hostControl_zuvoclientdRpc", List{"noSuchMethod", Value(), one});
  EXPECT_EQ(error(unknown, "c1.domain.test"), "Invalid method 'noSuchMethod'");
}

TEST_F(AgentCalls, HostListRules) {
  HostControlSafeBackend layer(data, options());
  // Turns the outcome into a string so that each rule fits on one line. A call that succeeds
  // yields "no error", which matches none of the expected messages, and an exception of another
  // type escapes and fails the test.
  auto missingData = [&](const char* method, List args) {
    try {
      layer.call(method, std::move(args));
    } catch (const BackendMissingDataError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  // Shutdown and reboot refuse an empty or absent list even in the plain layer's methods, with a
  // message of their own. hostControl_uptime reads the same empty list as every host, as checked
  // below.
  EXPECT_EQ(missingData("hostControl_shutdown", {Value(List{})}), "No host ids given");
  EXPECT_EQ(missingData("hostControl_reboot", {}), "No host ids given");
  EXPECT_EQ(missingData("hostControlSafe_uptime", {Value(List{})}), "No matching host ids found");
  EXPECT_EQ(missingData("hostControlSafe_reachable", {}), "No matching host ids found");
  // Here the list is not empty, but nothing in it matches. The same id is silently dropped further
  // down, where "c2*" beside it does match a host.
  EXPECT_EQ(missingData("hostControl_uptime", {Value::list({"none.domain.test"})}), "No matching host ids found");

  // An empty list calls every host; an id that matches nothing is absent; wildcards match.
  // Answers are entered as they arrive, in no fixed order.
  std::vector<std::string> all = layer.call("hostControl_uptime", List{Value(List{})}).asMap().keys();
  // Sorting removes the order of arrival, which would otherwise make the comparison fail at
  // random.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"c1.domain.test", "c2.domain.test"}));
  EXPECT_EQ(layer.call("hostControl_uptime", List{Value::list({"c2*", "none.domain.test"})}).asMap().keys(),
            std::vector<std::string>{"c2.domain.test"});
}

TEST_F(AgentCalls, WrongHostKeyIsThatHostsError) {
  addHost("c3.domain.test", nullptr, "127.0.0.1", kKey3);  // the agent does not know this key
  HostControlBackend layer(data, options());
  // Called without a list, so it covers c1, c2 and c3. The refusal of c3 must not disturb the
  // answer of c1.
  Value result = layer.call("hostControl_uptime");
  EXPECT_EQ(result["c1.domain.test"]["result"], Value(3600));
  EXPECT_TRUE(result["c3.domain.test"]["result"].isNone());
  // Looks just for the HTTP status 401 inside the text, so the rest of the wording is free to
  // differ.
  EXPECT_NE(error(result, "c3.domain.test").find("401"), std::string::npos) << result.repr();
}

TEST_F(AgentCalls, Ipv6AddressInBracketsAndNeverReachable) {
  // The listener accepts the TCP connection in the kernel but never speaks TLS, so the agent call
  // has to end in an error. hostRpcTimeout keeps that wait short.
  TcpListener v6(AF_INET6);
  if (!v6.ok()) ZUVO_SKIP_MACHINE_LACKS(test::kNoIpv6Loopback);
  addHost("v6.domain.test", nullptr, "::1", kKey3);
  HostControlBackend layer(data, Map{{"zuvoclientdport", v6.port()}, {"hostRpcTimeout", 2}});
  Value result = layer.call("hostControl_uptime", List{Value::list({"v6.domain.test"})});
  EXPECT_FALSE(result["v6.domain.test"]["error"].isNone());
  // The error alone would also appear for a malformed URL. A connection on the listener proves
  // that the address was put into the URL in a usable form.
  EXPECT_TRUE(v6.connected()) << "the agent URL did not reach [::1]:" << v6.port();
  // The listener is still open at this point, yet the result is false: an IPv6 address is not
  // reported as reachable even when something listens there.
  EXPECT_EQ(layer.call("hostControl_reachable", List{Value::list({"v6.domain.test"})}),
            json(R"({"v6.domain.test": false})"));
}

TEST_F(AgentCalls, OneConnectionAtATime) {
  // c3 reuses the key of c1, which the fake knows, so three hosts can be called successfully.
  addHost("c3.domain.test", nullptr, "127.0.0.1", kKey1);
  fake().setScenario(R"({"agent_hang": 0.3})");
  // A limit of 0 is raised to 1, as the text form shows, so both passes expect the same strictly
  // serial behaviour.
  for (int limit : {1, 0}) {
    fake().clearRequests();
    HostControlBackend layer(data, options(Map{{"maxConnections", limit}}));
    EXPECT_EQ(layer.textForm(), "<HostControlBackend(resolveHostAddress=False, maxConnections=1)>");
    Value result = layer.call("hostControl_uptime");
    ASSERT_EQ(result.asMap().size(), 3u);
    std::vector<double> times;
    const Value requests = fake().requests();
    for (const Value& r : requests.asList())
      if (r["path"] == Value("/zuvoclientd") && r["method"] == Value("POST")) times.push_back(r["time"].asDouble());
    // An ASSERT, because times[1] and times[2] are read next and would be out of range with fewer
    // requests.
    ASSERT_EQ(times.size(), 3u);
    // Each call waited for the one before it to be answered.
    EXPECT_GE(times[1] - times[0], 0.3);
    // With a hang of 0.3 s the requests start at about 0, 0.3 and 0.6 s or later. Parallel calls
    // would give gaps close to 0.
    EXPECT_GE(times[2] - times[1], 0.3);
  }
}

// Fake time that moves 0.1 s per pass while real time moves 5 ms, so that
// the worker's request reaches the agent before the deadline passes.
class SlowFakeClock : public test::FakeClock {
 public:
  // At 0.1 s a pass, 20 fake seconds take 200 passes, or about 1 s of real time. That leaves the
  // request time to arrive and still ends before the agent's 3 s hang does.
  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FakeClock::sleep(seconds);
  }
};

TEST_F(AgentCalls, HangingAgentIsGivenUpAndItsWorkerJoinedLater) {
  fake().setScenario(R"({"agent_hang": 3})");
  HostControlBackend layer(data, options());
  Value result;
  {
    // The clock is not handed to the layer; it works through its lifetime. The block ends it
    // before the waits below, which need real time to pass while the worker finishes.
    SlowFakeClock clock;
    result = layer.call("hostControl_uptime", List{Value::list({"c1.domain.test"})});
  }
  std::string text = error(result, "c1.domain.test");
  // The fraction depends on the pass in which the limit was noticed, so the two decimals are left
  // open.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(timed out after 20\.\d\d seconds)"))) << text;
  // The request had reached the agent, so giving up on it means no longer waiting for the answer,
  // not that the call was never made.
  EXPECT_EQ(agentCalls().size(), 1u);
  EXPECT_GE(abandonedWorkers(), 1u);  // still waiting for the agent
  EXPECT_TRUE(waitForAbandonedWorkers(30));
  EXPECT_EQ(abandonedWorkers(), 0u);
}

TEST_F(AgentCalls, ReachabilityOnTheOptionPortOnly) {
  // A bare listener without TLS is enough, since the test is whether a connection can be made. Its
  // backlog of 8 holds the connections of both hosts although nobody accepts them.
  TcpListener open;
  setAgentPort("c1.domain.test", closedPort());  // not consulted here
  HostControlBackend layer(data, Map{{"zuvoclientdPort", open.port()}});
  Value result = layer.call("hostControl_reachable", List{Value::list({"c1.domain.test", "c2.domain.test"})});
  EXPECT_EQ(result, json(R"({"c1.domain.test": true, "c2.domain.test": true})"));
  // The same layer object is asked again after the port closes, so the second answer must come
  // from a new attempt and not from the first result.
  open.close();
  EXPECT_EQ(layer.call("hostControl_reachable", List{Value::list({"c1.domain.test"})}),
            json(R"({"c1.domain.test": false})"));
}

// Name lookups from a table; other names fail.
class TableResolver : public common::HostResolver {
 public:
  explicit TableResolver(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  std::string ownFqdn() override { return "server.domain.test"; }
  HostEntry reverseLookup(const std::string& address) override { throw OSError("no reverse lookup of " + address); }
  // A name missing from the table throws OSError, as a failed lookup would. The layer must then
  // fall back to the stored address or report its own error.
  HostEntry lookupName(const std::string& name) override {
    auto it = table_.find(name);
    if (it == table_.end()) throw OSError("Name or service not known");
    return {name, {}, {it->second}};
  }

 private:
  std::map<std::string, std::string> table_;
};

class AddressRule : public ::testing::Test, public testing::HostStore {
 protected:
  // The resolver is installed for the whole process, so the destructor has to take it out again or
  // later tests would look names up in this table.
  AddressRule() {
    common::setHostResolverForTests(std::make_shared<TableResolver>(
        std::map<std::string, std::string>{{"stored.domain.test", "10.9.9.9"}, {"named.domain.test", "10.8.8.8"}}));
  }
  ~AddressRule() override { common::setHostResolverForTests(nullptr); }
  // A null stored address becomes an empty Value, meaning the host has none. Errors are returned
  // as their message, so addresses and failures are compared in the same way.
  std::string addressOf(HostControlBackend& layer, const char* id, const char* stored) {
    try {
      return layer.hostAddress(id, stored ? Value(stored) : Value());
    } catch (const BackendUnaccomplishableError& e) {
      return e.message();
    }
  }
};

TEST_F(AddressRule, StoredAddressThenLookupAndTheirErrors) {
  HostControlBackend plain(data);
  EXPECT_EQ(addressOf(plain, "stored.domain.test", "10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(addressOf(plain, "named.domain.test", nullptr), "10.8.8.8");
  EXPECT_EQ(addressOf(plain, "gone.domain.test", nullptr), "Failed to resolve ip address for host 'gone.domain.test'");

  HostControlBackend resolving(data, Map{{"resolveHostAddress", true}});
  EXPECT_EQ(resolving.textForm(), "<HostControlBackend(resolveHostAddress=True, maxConnections=50)>");
  EXPECT_EQ(addressOf(resolving, "stored.domain.test", "10.0.0.1"), "10.9.9.9");
  EXPECT_EQ(addressOf(resolving, "gone.domain.test", "10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(addressOf(resolving, "gone.domain.test", nullptr), "Failed to get ip address for host 'gone.domain.test'");

  // A host without address in a reachability test is false at once.
  addHost("gone.domain.test", nullptr, nullptr);
  EXPECT_EQ(plain.call("hostControl_reachable"), json(R"({"gone.domain.test": false})"));
}

}  // namespace
}  // namespace zuvo::legacy::backend

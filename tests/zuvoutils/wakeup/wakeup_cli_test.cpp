// zuvo-wakeup-clients as a subprocess in the sandbox against the fake
// service: the client is woken by a real magic packet on the loopback
// network, answers ping, and its agent listens only after the packet came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "support/udp_listener.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/service_client.hpp"

namespace zuvo::utils {
namespace {

using test::FakeService;
using test::Sandbox;

// This id has to match in the sandbox's hosts file, the service's client object and the fake
// agent's scenario. The log checks below spell it out again, so a change here must be made there
// too.
const char* kClient = "sleepy.wake.test";
const char* kHostKey = "5e1f00d5c0ffee00aa11bb22cc33dd44";

class WakeupCliTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    FakeServiceTest::SetUp();
    box_ = std::make_unique<Sandbox>();
    // The fake's port is known only once FakeServiceTest::SetUp has run, so the configuration is
    // written after it.
    box_->writeSystemFile("/etc/zuvo/zuvo.conf",
                          fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"configserver\"\n\n"
                                      "[service]\nurl = \"https://127.0.0.1:{}\"\n",
                                      FakeService::kUser, FakeService::kPassword, fake().port("https")));
    box_->writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
    box_->makeSystemDirs({"/var/log/zuvo"});
    // The client's own loopback address, different per test process.
    agentAddress_ = fmt::format("127.0.{}.41", 20 + ::getpid() % 200);
    // The line is appended to a copy of the real hosts file, so existing names still resolve in
    // the sandbox. kClient then leads to the address on which the test later opens the agent
    // listener.
    box_->writeSystemFile("/etc/hosts", test::readFile("/etc/hosts") + agentAddress_ + " " + kClient + "\n");
  }

  test::ProcessResult run(const std::vector<std::string>& args) { return box_->run("zuvo-wakeup-clients", args); }

  std::unique_ptr<Sandbox> box_;
  // The third octet is 20 plus the pid modulo 200, so it lies between 20 and 219: pid 12345 gives
  // 127.0.165.41. Two processes share an address only if their pids differ by a multiple of 200.
  std::string agentAddress_;
};

TEST_F(WakeupCliTest, WakesASleepingClient) {
  auto o = common::client::fakeServiceOptions(fake());
  common::client::ServiceClient service(fake().baseUrl(), o);
  service.connect();
  service.jsonrpc("host_createObjects",
                  Value(List{Value(Map{{"type", Value("ZuvoClient")}, {"id", Value(kClient)},
                                       {"zuvoHostKey", Value(kHostKey)}})}));
  // Opened before the tool starts, because its port goes into the scenario and the packet must
  // find a listener.
  test::UdpListener udp;
  fake().setScenario(fmt::format(R"({{"agent_host_keys": {{"{0}": "{1}"}}, "wol_port": {2},
      "wol_hardware_addresses": {{"{0}": "00:11:22:aa:bb:cc"}}, "agent_running_events": ["on_demand"]}})",
                                 kClient, kHostKey, udp.port()));
  box_->writeSystemFile("/etc/zuvo/hosts.txt", std::string("# to wake\n") + kClient + "\n");

  // The tool runs on a second thread because the test has to act while it waits: take the packet,
  // then open the agent's port.
  auto tool = std::async(std::launch::async, [&] {
    return run({"-F", "/etc/zuvo/hosts.txt", "-E", "on_demand", "--ping-timeout", "20", "--wol-timeout", "40",
                "--event-timeout", "30", "-l", "7"});
  });
  // An empty string means that no packet came. The agent then stays closed, and the size check
  // below fails after the tool has ended.
  const std::string packet = udp.next(30000);
  if (!packet.empty()) {
    fake().control("POST", "/agent_listener",
                   fmt::format(R"({{"client_id": "{}", "address": "{}", "port": 4441}})", kClient, agentAddress_));
  }
  const test::ProcessResult r = tool.get();
  // Six 0xff bytes and sixteen copies of the six-byte hardware address make 6 + 16 * 6 = 102
  // bytes.
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(packet.substr(0, 6), std::string(6, '\xff'));
  // The length 6 is given explicitly because the literal starts with a zero byte and would
  // otherwise be cut to nothing. The last copy, i = 15, starts at 96 and ends at 102.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(packet.substr(6 + 6 * i, 6), std::string("\x00\x11\x22\xaa\xbb\xcc", 6));

  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string log = box_->readSystemFile("/var/log/zuvo/zuvo-wakeup-clients.log");
  EXPECT_NE(log.find("Succesfully pinged 'sleepy.wake.test'"), std::string::npos) << log;
  EXPECT_NE(log.find("Event 'on_demand' is running on 'sleepy.wake.test'"), std::string::npos) << log;
  // Cuts out the last line, leaving trailing newlines aside. If the log has a single line, rfind
  // returns npos, and npos + 1 wraps to 0, so the whole text is searched.
  auto last = log.find_last_not_of('\n');
  auto lineStart = log.rfind('\n', last);
  EXPECT_NE(log.substr(lineStart + 1).find("Succesfully processed 1/1 clients"), std::string::npos) << log;
  EXPECT_EQ(log.find(kHostKey), std::string::npos) << "host key in the log";

  // The agent was reached over TLS verified against the service CA, as the client.
  bool agentCalled = false;
  const Value requests = fake().requests();
  for (const Value& req : requests.asList())
    if (req["listener"] == Value("agent") && req.asMap().contains("rpc")) {
      // Without this flag the loop would also pass if no agent call had been recorded at all.
      agentCalled = true;
      EXPECT_EQ(req["user"], Value(kClient));
    }
  EXPECT_TRUE(agentCalled);
  // One matching request is enough, since the test's own service client may be recorded on the
  // same listener. rfind with position 0 tests for a prefix, so text after the version is allowed.
  bool userAgent = false;
  for (const Value& req : requests.asList())
    if (req["listener"] == Value("https") && req["headers"].asMap().contains("user-agent"))
      userAgent = userAgent || req["headers"]["user-agent"].str().rfind("zuvo-wakeup-clients/4.3.26.3", 0) == 0;
  EXPECT_TRUE(userAgent);
}

TEST_F(WakeupCliTest, NoCriterionAndVersion) {
  auto r = run({});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("No criteria given to determine a list of clients to process. You have to provide either "
                       "-D/-H or -F."),
            std::string::npos)
      << r.err;
  auto v = run({"-V"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n");
  // Text that is no number and a number outside the range give different messages but the same
  // exit code 2, while a missing criterion or host file ends with 1.
  auto bad = run({"--max-concurrent", "many"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("'many' is not a number"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("range"), std::string::npos) << bad.err;
  auto negative = run({"--max-concurrent", "-1"});
  EXPECT_EQ(negative.exitCode, 2);
  EXPECT_NE(negative.err.find("range"), std::string::npos) << negative.err;
  auto missing = run({"-F", "/etc/zuvo/none.txt"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("ERROR: Host-file '/etc/zuvo/none.txt' not found"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace zuvo::utils

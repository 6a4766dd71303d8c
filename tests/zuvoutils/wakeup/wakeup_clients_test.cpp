// The wake-up run in-process against the fake service: selection, product
// settings, the scheduler and the monitoring threads talking to the fake's
// client agent over verified TLS.
#include "zuvoutils/wakeup/wakeup_clients.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/backend/log_capture.hpp"
#include "support/fake_service.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::utils::wakeup {
namespace {

using legacy::backend::testing::LogCapture;
using Ids = std::vector<std::string>;
namespace logging = common::logging;

// The tests rely on the alphabetical order of the first letters, which also go into the host keys.
// x.wake.test is the client whose agent can't be reached.
const Ids kClients = {"a.wake.test", "b.wake.test", "c.wake.test", "x.wake.test"};

class WakeupTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    auto o = common::client::fakeServiceOptions(fake());
    // As get_service_client makes it: results become objects unless asked otherwise.
    o.jsonrpc_create_objects = true;
    o.jsonrpc_create_methods = true;
    service_ = std::make_unique<common::client::ServiceClient>(fake().baseUrl(), o);
    service_->connect();
    List hosts;
    std::string keys;
    for (const auto& id : kClients) {
      // For a.wake.test this gives key-of-a-0123456789abcdef. The common tail lets a test search
      // the log for all the keys at once.
      const std::string key = "key-of-" + id.substr(0, 1) + "-0123456789abcdef";
      hosts.push_back(Value(Map{{"type", Value("ZuvoClient")}, {"id", Value(id)}, {"zuvoHostKey", Value(key)}}));
      keys += fmt::format("{}\"{}\": \"{}\"", keys.empty() ? "" : ", ", id, key);
    }
    // The outer list holds the call's parameters, the inner one is the single parameter: all hosts
    // in one call.
    service_->jsonrpc("host_createObjects", Value(List{Value(hosts)}));
    fake().setScenario(fmt::format(R"({{
      "agent_host_keys": {{{}}},
      "clients_on_depot": {{"depot1.zuvo.test": ["c.wake.test", "a.wake.test", "b.wake.test", "x.wake.test"]}},
      "groups": [{{"id": "lab", "type": "HostGroup"}}, {{"id": "empty", "type": "HostGroup"}},
                 {{"id": "office", "type": "ProductGroup"}}],
      "object_to_groups": [
        {{"type": "ObjectToGroup", "groupType": "HostGroup", "groupId": "lab", "objectId": "a.wake.test"}},
        {{"groupType": "HostGroup", "groupId": "lab", "objectId": "c.wake.test"}},
        {{"groupType": "HostGroup", "groupId": "lab", "objectId": "b.wake.test"}},
        {{"groupType": "ProductGroup", "groupId": "office", "objectId": "writer"}},
        {{"groupType": "ProductGroup", "groupId": "office", "objectId": "calc"}}]
    }})",
                                   keys));
    // Drops the calls made by this set-up, so that the counts in the tests cover only the run
    // itself.
    fake().clearRequests();
    WakeupSeams s;
    // The fake's agent shares the service's HTTPS port, so recorded calls to the two are told
    // apart by their path, not by the port.
    s.agentPort = fake().port("https");
    // x.wake.test has no agent: nothing listens there.
    s.agentHost = [](const std::string& id) { return id == "x.wake.test" ? "127.0.0.3" : "127.0.0.1"; };
    // Client threads may ping at the same time, hence the lock. The answer comes at once, so no
    // real network or root right is needed.
    s.ping = [this](const std::string& host, double) {
      std::lock_guard lock(mutex_);
      pinged_.push_back(host);
      return std::optional<double>(0.001);
    };
    // Reads root_ when asked, not when the seam is set, so a test can still change it after SetUp.
    s.isRoot = [this] { return root_; };
    setWakeupSeamsForTests(s);
  }
  void TearDown() override {
    // The seams capture this fixture. If they stayed set, a later call would reach a destroyed
    // object.
    setWakeupSeamsForTests(std::nullopt);
    service_.reset();
  }

  // The JSON params of every recorded call of `method` (service and agent).
  std::vector<std::string> calls(const std::string& method, const std::string& path = "/rpc") {
    std::vector<std::string> out;
    const Value all = fake().requests();
    for (const Value& r : all.asList()) {
      // The check for "rpc" must come first, as the next conditions read inside it. The path
      // separates service calls (/rpc) from agent calls (/zuvoclientd).
      if (!r.asMap().contains("rpc") || r["rpc"]["method"] != Value(method) || r["path"] != Value(path)) continue;
      out.push_back(json_encode(r["rpc"]["params"]));
    }
    return out;
  }

  // The defaults keep a run short: five seconds for the wake-up and no ping. No client source is
  // set, so a test must choose a file, a group or a depot, unless it wants the missing-criterion
  // error.
  struct Run {
    std::optional<std::string> depot, file, group, productGroup, event;
    bool reboot = false, shutdownwanted = false, noAutoUpdate = false;
    int wol = 5, ping = 0, maxConcurrent = 0, eventTimeout = 10;
  };
  void run(const Run& r) {
    // The 0 after r.reboot is the reboot delay; RebootThroughTheAgent sees it arrive at the agent.
    wakeClientsForUpdate(*service_, r.depot, r.file, r.noAutoUpdate, r.shutdownwanted, r.reboot, 0, r.group,
                         r.productGroup, r.event, r.wol, r.eventTimeout, 5, r.ping, r.maxConcurrent);
  }

  // A host file with these lines.
  std::string hostFile(const std::string& lines) {
    const std::string path = dir_ / "hosts.txt";
    // The temporary stream is closed at the end of the statement, so the lines are on disk before
    // the path is returned. A second call in the same test overwrites the file.
    std::ofstream(path) << lines;
    return path;
  }

  test::TempDir dir_;
  std::unique_ptr<common::client::ServiceClient> service_;
  // Guards pinged_ while client threads run. The tests read the list without it, but only after
  // run() has returned.
  std::mutex mutex_;
  Ids pinged_;
  bool root_ = true;
};

// Position of the first record containing the text, used to compare the order of events. With no
// match it is the number of records, which counts as later than every record found.
std::size_t indexOf(const LogCapture& log, std::string_view part) {
  auto records = log.records();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].second.find(part) != std::string::npos) return i;
  return records.size();
}

TEST_F(WakeupTest, SelectsClients) {
  EXPECT_EQ(getClientIDsFromDepot(*service_, "depot1.zuvo.test", std::nullopt),
            (Ids{"c.wake.test", "a.wake.test", "b.wake.test", "x.wake.test"}));
  // The group only filters; the depot's order stays. The result is c, a, b although the group
  // lists a, c, b.
  EXPECT_EQ(getClientIDsFromDepot(*service_, "depot1.zuvo.test", std::string("lab")),
            (Ids{"c.wake.test", "a.wake.test", "b.wake.test"}));
  // A group that exists but has no members gives an empty list, whereas an unknown group throws.
  EXPECT_EQ(getClientIDsFromDepot(*service_, "depot1.zuvo.test", std::string("empty")), Ids{});
  EXPECT_EQ(getClientIDsFromGroup(*service_, "lab"), (Ids{"a.wake.test", "c.wake.test", "b.wake.test"}));
  // The result is a set, so calc comes before writer although the scenario lists writer first.
  EXPECT_EQ(getProductsFromProductGroup(*service_, "office"), (std::set<std::string>{"calc", "writer"}));

  struct Failure {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {[&] { getClientIDsFromGroup(*service_, "nope"); }, "Client group 'nope' not found"},
      // A product group is no client group.
      {[&] { getClientIDsFromGroup(*service_, "office"); }, "Client group 'office' not found"},
      {[&] { getProductsFromProductGroup(*service_, "lab"); }, "Product group 'lab' not found"},
      {[&] { getClientIDsFromFile(*service_, "/nonexistent/hosts.txt"); },
       "Host-file '/nonexistent/hosts.txt' not found"},
  };
  // A call that returns normally is reported by ADD_FAILURE, so a missing error can't pass
  // unnoticed.
  for (const auto& f : failures) {
    try {
      f.call();
      ADD_FAILURE() << "no error: " << f.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), f.message);
    }
  }
}

TEST_F(WakeupTest, HostFileSkipsCommentsAndUnknownIds) {
  const std::string path = hostFile("# roll-out\n\n  b.wake.test  \nunknown.wake.test\n#a.wake.test\na.wake.test\nb.wake.test\n");
  LogCapture log;
  // Blank lines and lines starting with # are dropped, spaces around an id are trimmed and the
  // unknown id is only warned about. File order and the repeated b.wake.test are kept.
  EXPECT_EQ(getClientIDsFromFile(*service_, path), (Ids{"b.wake.test", "a.wake.test", "b.wake.test"}));
  EXPECT_TRUE(log.contains(logging::WARNING, "Client 'unknown.wake.test' from host-file not found in backend"))
      << log.joined();
}

TEST_F(WakeupTest, NoCriterionEndsWithOne) {
  LogCapture log;
  try {
    // The end of the program is requested by an exception carrying the exit code, which is why it
    // can be checked in-process.
    run({});
    ADD_FAILURE() << "no exit";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "No criteria given to determine a list of clients to process. You have to provide "
                           "either -D/-H or -F."));
}

TEST_F(WakeupTest, StartsGreatestIdsFirstWithinTheLimit) {
  LogCapture log;
  Run r;
  r.group = "lab";
  r.productGroup = "office";
  r.shutdownwanted = true;
  // With three clients and a limit of two, c and b start together and a has to wait until one of
  // them is done.
  r.maxConcurrent = 2;
  run(r);
  const std::size_t c = indexOf(log, "Starting task on client 'c.wake.test'");
  const std::size_t b = indexOf(log, "Starting task on client 'b.wake.test'");
  const std::size_t a = indexOf(log, "Starting task on client 'a.wake.test'");
  // Either of the first two may finish first, so the earlier end is taken. The expected order is c
  // started, b started, one end, a started.
  const std::size_t firstEnd = std::min(indexOf(log, "Tasks on client 'c.wake.test' finished sucessfully"),
                                        indexOf(log, "Tasks on client 'b.wake.test' finished sucessfully"));
  EXPECT_LT(c, b) << log.joined();
  EXPECT_LT(b, firstEnd) << log.joined();
  EXPECT_LT(firstEnd, a) << log.joined();
  EXPECT_TRUE(log.contains(logging::NOTICE, "Succesfully processed 3/3 clients")) << log.joined();
  EXPECT_TRUE(log.contains(logging::NOTICE, "List of products to set to setup: ['calc', 'writer']"));

  EXPECT_EQ(calls("setProductProperty").size(), 3u);
  EXPECT_EQ(calls("setProductProperty")[0], R"(["zuvo-auto-update","rebootflag",0,"a.wake.test"])");
  EXPECT_EQ(calls("setProductActionRequest").size(), 3u);
  // Products are set per round, just before the round's threads start.
  auto withDeps = calls("setProductActionRequestWithDependencies");
  // Two products for three clients make six calls. They follow the start order of the clients,
  // with the products sorted for each: calc for c comes first, writer for a last.
  ASSERT_EQ(withDeps.size(), 6u);
  EXPECT_EQ(withDeps[0], R"(["calc","c.wake.test","setup"])");
  EXPECT_EQ(withDeps[5], R"(["writer","a.wake.test","setup"])");
  auto wakes = calls("hostControlSafe_start");
  EXPECT_EQ(wakes.size(), 3u);
  // Ping time-out 0: no ping even as root.
  EXPECT_TRUE(pinged_.empty());
  EXPECT_TRUE(log.contains(logging::DEBUG, "Did not try to ping client 'a.wake.test'"));
}

TEST_F(WakeupTest, EventRunningOnlyForTheLoggedInUserCounts) {
  // This adds to the scenario from SetUp, whose groups and host keys the run still needs.
  fake().setScenario(R"({"agent_running_events": ["on_demand{user_logged_in}"]})");
  LogCapture log;
  Run r;
  r.depot = "depot1.zuvo.test";
  r.group = "lab";
  r.event = "on_demand";
  r.noAutoUpdate = true;
  r.ping = 30;
  run(r);
  EXPECT_TRUE(log.contains(logging::NOTICE, "Succesfully processed 3/3 clients")) << log.joined();
  EXPECT_TRUE(log.contains(logging::NOTICE, "Event 'on_demand{user_logged_in}' is running on 'a.wake.test'"));
  EXPECT_TRUE(calls("setProductProperty").empty());
  EXPECT_EQ(calls("fireEvent", "/zuvoclientd").size(), 3u);
  // Each client is asked twice, for the plain event name and then for the one with
  // {user_logged_in}, which the fake reports as running: 3 * 2 = 6.
  EXPECT_EQ(calls("isEventRunning", "/zuvoclientd").size(), 6u);
  // The agent saw each client's own id as user name (Basic with the host key).
  std::set<std::string> users;
  const Value requests = fake().requests();
  for (const Value& req : requests.asList())
    if (req["path"] == Value("/zuvoclientd") && req.asMap().contains("rpc")) users.insert(req["user"].str());
  EXPECT_EQ(users, (std::set<std::string>{"a.wake.test", "b.wake.test", "c.wake.test"}));
  // As root with a ping time-out: each client pinged by its id.
  std::sort(pinged_.begin(), pinged_.end());
  EXPECT_EQ(pinged_, (Ids{"a.wake.test", "b.wake.test", "c.wake.test"}));
  // The host keys never reach the log.
  EXPECT_FALSE(log.any("0123456789abcdef")) << log.joined();
}

TEST_F(WakeupTest, NonRootRunSkipsThePing) {
  root_ = false;
  LogCapture log;
  Run r;
  r.file = hostFile("a.wake.test\n");
  r.ping = 30;
  run(r);
  EXPECT_TRUE(pinged_.empty());
  // That message belongs to a ping time-out of 0. Here the time-out is 30 and the missing root
  // right alone prevents the ping, without this record.
  EXPECT_FALSE(log.any("Did not try to ping"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Succesfully processed 1/1 clients")) << log.joined();
}

TEST_F(WakeupTest, UnreachableAgentFailsWithZuvoclientdStart) {
  LogCapture log;
  Run r;
  r.file = hostFile("x.wake.test\na.wake.test\n");
  // Keeps the wait for x.wake.test short, since nothing will ever answer there. The other client
  // must still succeed, which gives 1/2.
  r.wol = 2;
  run(r);  // failures end the run normally
  EXPECT_TRUE(log.contains(logging::INFO, "Tasks on client 'x.wake.test' failed with reason 'zuvoclientd start' "
                                          "(Timed out.)"))
      << log.joined();
  EXPECT_TRUE(log.contains(logging::DEBUG, fmt::format("Port {} unreachable", fake().port("https"))));
  EXPECT_TRUE(log.contains(logging::WARNING, "1 clients failed because of zuvoclientd start error: x.wake.test"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Succesfully processed 1/2 clients"));
}

TEST_F(WakeupTest, StoppedThreadReportsNoTimeOut) {
  LogCapture log;
  // The wake-up time-out of 300 is far longer than the test, so a "Timed out" record could only
  // come from the stop being mistaken for an expiry.
  ClientMonitoringThread thread(*service_, "x.wake.test", false, 0, std::nullopt, 300, 10, 5, 0);
  thread.start();
  // Stopped (as on Ctrl-C) while it waits for the agent, long before its time-out.
  for (int i = 0; i < 200 && !log.any("Trying to connect to zuvo-client-agent"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(log.any("Trying to connect to zuvo-client-agent")) << log.joined();
  thread.requestStop();
  thread.join();
  EXPECT_FALSE(log.any("Timed out")) << log.joined();
  EXPECT_FALSE(log.any("Failed to wake client")) << log.joined();
  // A stopped client counts neither as succeeded nor as failed, so the result stays unset.
  EXPECT_EQ(thread.success(), std::nullopt);

  // The same rule one level down: a timer whose outer token is stopped ends with StopRequested,
  // not with a time-out.
  std::stop_source outer;
  TimeoutThread timer(300, {}, outer.get_token());
  outer.request_stop();
  EXPECT_THROW(timer.finish(), StopRequested);
}

TEST_F(WakeupTest, RebootWithUnreachableAgentWakesTheClient) {
  LogCapture log;
  Run r;
  r.file = hostFile("x.wake.test\n");
  r.reboot = true;
  r.wol = 1;
  run(r);
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "Failed to trigger reboot on client x.wake.test: Timed out., trying to wake the client"))
      << log.joined();
  // The wake-up is a fallback here, so it may only follow the failed reboot. The agent was never
  // reached, so no reboot call is recorded either.
  EXPECT_LT(indexOf(log, "Failed to trigger reboot"), indexOf(log, "Waking up client 'x.wake.test'"));
  EXPECT_EQ(calls("hostControlSafe_start"), Ids{R"([["x.wake.test"]])"});
  EXPECT_TRUE(calls("reboot", "/zuvoclientd").empty());
}

TEST_F(WakeupTest, RebootThroughTheAgent) {
  LogCapture log;
  Run r;
  r.file = hostFile("a.wake.test\n");
  r.reboot = true;
  run(r);  // reboot delay 0: the agent is asked again after 20 seconds
  // The delay reaches the agent as a string, although it is passed as a number. A reboot that
  // works needs no wake-up call.
  EXPECT_EQ(calls("reboot", "/zuvoclientd"), Ids{R"(["0"])"});
  EXPECT_TRUE(calls("hostControlSafe_start").empty());
  EXPECT_TRUE(log.contains(logging::NOTICE, "Succesfully processed 1/1 clients")) << log.joined();
}

// The agents are not logged out when the work is done: their connections
// end with the process, so an agent that no longer answers costs no wait.
TEST_F(WakeupTest, AgentConnectionsAreLeftOpen) {
  fake().setScenario(R"({"agent_running_events": ["on_demand"]})");
  LogCapture log;
  Run r;
  r.file = hostFile("a.wake.test\nb.wake.test\n");
  r.event = "on_demand";
  r.noAutoUpdate = true;
  run(r);
  EXPECT_TRUE(log.contains(logging::NOTICE, "Succesfully processed 2/2 clients")) << log.joined();
  EXPECT_EQ(calls("fireEvent", "/zuvoclientd").size(), 2u);
  const Value requests = fake().requests();
  // Both ways of ending a session are excluded: the logout request on any listener and the agent's
  // backend_exit call.
  for (const Value& req : requests.asList()) EXPECT_NE(req["path"], Value("/session/logout")) << json_encode(req);
  EXPECT_TRUE(calls("backend_exit", "/zuvoclientd").empty());
}

TEST(WakeupOptions, ParsesCountsAndChecksTheLogFile) {
  auto o = parseOptions({"-vvv", "-F", "hosts", "--max-concurrent", "2", "-E", "on_demand", "-X"});
  EXPECT_EQ(o.verbose, 7);
  EXPECT_EQ(o.hostFile, "hosts");
  EXPECT_EQ(o.maxConcurrent, 2);
  EXPECT_EQ(o.eventName, "on_demand");
  EXPECT_TRUE(o.reboot);
  // Neither this time-out nor the log file was given, so both checks are on defaults.
  EXPECT_EQ(o.wolTimeout, 300);
  EXPECT_EQ(o.logFile, "/var/log/zuvo/zuvo-wakeup-clients.log");
  try {
    // A log level of 5 without a log file is refused, while level 0 below needs none and is
    // accepted.
    parseOptions({"--log-file", "", "-l", "5"});
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "log-level set to 5 but no log-file not set");
  }
  EXPECT_NO_THROW(parseOptions({"--log-file", "", "-l", "0"}));
}

}  // namespace
}  // namespace zuvo::utils::wakeup

// Ctrl-C on a real terminal while a tool waits for a service that accepted
// the connection and never answers: the call in flight ends with the key,
// not at its read time-out, and the tool ends as its signal handling says.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"

namespace zuvo::utils {
namespace {

using test::FakeService;
using test::Sandbox;

class HangingServiceTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    ZUVO_REQUIRE_TMUX();
    FakeServiceTest::SetUp();
    // Every request is recorded on arrival and then left unanswered.
    fake().setScenario(R"({"responses": [{"delay": 3600}]})");
    box_.writeSystemFile("/etc/zuvo/zuvo.conf",
                         fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"configserver\"\n\n"
                                     "[service]\nurl = \"https://127.0.0.1:{}\"\n",
                                     "config.test.local", FakeService::kPassword, fake().port("https")));
    box_.writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
    box_.makeSystemDirs({"/var/log/zuvo"});
  }

  /// Whether the fake has received a request (at most 20 s).
  bool requestArrived() {
    for (int i = 0; i < 200; ++i) {
      if (!fake().requests().asList().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Sandbox box_;
};

TEST_F(HangingServiceTest, CtrlCEndsTheCallInFlight) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string shown;  // after the key, before the exit code
    int code;
  } cases[] = {
      // Before its shell exists the admin tool ends with 0.
      {"zuvo-admin",
       {"-a", fake().baseUrl(), "--no-check-certificate", "-u", FakeService::kUser, "-p", FakeService::kPassword,
        "method", "host_getIdents"},
       "",
       0},
      // The package manager's handler disconnects the service client: the
      // waiting call ends, the run ends with its error.
      {"zuvo-package-manager", {"-l"}, "ERROR: Interrupted", 1},
      // A script's call in flight ends and raises KeyboardInterrupt in the
      // script, which may catch it and go on.
      {"zuvo-python",
       {"-c",
        "from ZUVO.Backend.BackendManager import BackendManager\n"
        "try:\n"
        "    BackendManager().host_getIdents()\n"
        "except KeyboardInterrupt:\n"
        "    print('CAUGHT', flush=True)\n"},
       "CAUGHT",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    fake().clearRequests();
    // The shell waits for the tool through the interrupt and shows its exit code.
    std::vector<std::string> argv = {"sh", "-c", "trap : INT; \"$@\"; echo \"EXIT=$?\"; sleep 60", "sh"};
    for (const auto& word : box_.command(c.tool, c.args)) argv.push_back(word);
    test::TmuxSession term;
    ASSERT_EQ(term.start(argv, 200, 40, {{"HOME", box_.home()}}).exitCode, 0);
    ASSERT_TRUE(requestArrived()) << term.screen();
    term.keys({"C-c"});
    const std::string screen = term.waitFor(fmt::format("EXIT={}", c.code));
    EXPECT_NE(screen.find(fmt::format("EXIT={}", c.code)), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace zuvo::utils

// The full-screen shell on a real terminal: zuvo-admin -i inside tmux,
// against the fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"
#include "zuvoutils/admin/admin_fixture.hpp"

namespace zuvo::utils {
namespace {

using test::FakeService;
using test::Sandbox;

// term_ is declared after box_, so it is destroyed first, while the sandbox object whose home
// directory the shell was given still exists.
class AdminTmuxTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    ZUVO_REQUIRE_TMUX();
    FakeServiceTest::SetUp();
    fake().setScenario(test::adminScenario());
  }
  Sandbox box_;
  test::TmuxSession term_;
};

TEST_F(AdminTmuxTest, CompletesTypesAndShowsTheResult) {
  auto command = box_.command("zuvo-admin", {"-a", fake().baseUrl(), "--no-check-certificate", "-u",
                                             FakeService::kUser, "-p", FakeService::kPassword, "-i"});
  auto started = term_.start(command, 120, 40, {{"HOME", box_.home()}, {"TERM", "screen"}});
  ASSERT_EQ(started.exitCode, 0) << started.err;

  term_.waitFor("Welcome to the interactive mode of zuvo-admin.");
  EXPECT_NE(term_.screen().find("Connected to " + fake().baseUrl()), std::string::npos);
  // The prefix is left incomplete so that Tab has to supply the rest. Waiting for the full name
  // before Enter keeps the shell from running the unfinished word.
  term_.type("method host_getOb");
  term_.keys({"Tab"});
  term_.waitFor("adminuser@zuvo-admin> method host_getObjects");
  term_.keys({"Enter"});
  std::string shown = term_.waitFor("\"isMasterDepot\": true");
  EXPECT_NE(shown.find("\"id\": \"server.test.local\""), std::string::npos) << shown;

  // Ctrl-C clears the line being typed; the shell goes on.
  term_.type("method bogus");
  // The text must be on the screen first; otherwise the wait for it to vanish could succeed before
  // it was ever drawn.
  term_.waitFor("adminuser@zuvo-admin> method bogus");
  term_.keys({"C-c"});
  EXPECT_TRUE(term_.waitUntilGone("adminuser@zuvo-admin> method bogus")) << term_.screen();

  term_.type("exit");
  term_.keys({"Enter"});
  // Polls at most 100 times with 100 ms between, about ten seconds, and stops early once the shell
  // has ended.
  for (int i = 0; i < 100 && term_.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(term_.running()) << "the shell did not end";
  // Only the executed method is stored: the line dropped with Ctrl-C never ran, and "exit" is left
  // out.
  EXPECT_EQ(test::readFile(box_.home() + "/.zuvo-user/history"), "method host_getObjects\n");
}

}  // namespace
}  // namespace zuvo::utils

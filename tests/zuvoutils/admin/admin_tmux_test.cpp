// The full-screen shell on a real terminal: zuvo-admin -i inside tmux,
// against the fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "zuvoutils/admin/admin_fixture.hpp"

namespace zuvo::utils {
namespace {

using test::FakeService;
using test::Sandbox;

class AdminTmuxTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    if (!Sandbox::available()) GTEST_SKIP() << "private mount namespaces are refused here (needs root and unshare)";
    if (test::runProcess({"tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
    FakeServiceTest::SetUp();
    fake().setScenario(test::adminScenario());
  }
  void TearDown() override {
    if (started_) tmux({"kill-server"});
  }

  test::ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return test::runProcess(args);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "admin"}).out; }
  // Waits until the screen shows `text`; returns the last screen.
  std::string waitFor(const std::string& text) {
    std::string shown;
    for (int i = 0; i < 200; ++i) {
      shown = screen();
      if (shown.find(text) != std::string::npos) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "screen never showed '" << text << "':\n" << shown;
    return shown;
  }

  Sandbox box_;
  test::TempDir dir_;
  std::string socket_ = dir_ / "tmux.sock";
  bool started_ = false;
};

TEST_F(AdminTmuxTest, CompletesTypesAndShowsTheResult) {
  std::vector<std::string> args = {"new-session", "-d", "-s", "admin", "-x", "120", "-y", "40",
                                   "-e", "HOME=" + box_.home(), "-e", "TERM=screen"};
  auto command = box_.command("zuvo-admin", {"-a", fake().baseUrl(), "--no-check-certificate", "-u",
                                             FakeService::kUser, "-p", FakeService::kPassword, "-i"});
  args.insert(args.end(), command.begin(), command.end());
  auto started = tmux(args);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  started_ = true;

  waitFor("Welcome to the interactive mode of zuvo-admin.");
  EXPECT_NE(screen().find("Connected to " + fake().baseUrl()), std::string::npos);
  tmux({"send-keys", "-t", "admin", "-l", "method host_getOb"});
  tmux({"send-keys", "-t", "admin", "Tab"});
  waitFor("adminuser@zuvo-admin> method host_getObjects");
  tmux({"send-keys", "-t", "admin", "Enter"});
  std::string shown = waitFor("\"isMasterDepot\": true");
  EXPECT_NE(shown.find("\"id\": \"server.test.local\""), std::string::npos) << shown;

  // Ctrl-C clears the line being typed; the shell goes on.
  tmux({"send-keys", "-t", "admin", "-l", "method bogus"});
  waitFor("adminuser@zuvo-admin> method bogus");
  tmux({"send-keys", "-t", "admin", "C-c"});
  for (int i = 0; i < 100 && screen().find("adminuser@zuvo-admin> method bogus") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(screen().find("adminuser@zuvo-admin> method bogus"), std::string::npos) << screen();

  tmux({"send-keys", "-t", "admin", "-l", "exit"});
  tmux({"send-keys", "-t", "admin", "Enter"});
  for (int i = 0; i < 100 && tmux({"has-session", "-t", "admin"}).exitCode == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(tmux({"has-session", "-t", "admin"}).exitCode, 0) << "the shell did not end";
  EXPECT_EQ(test::readFile(box_.home() + "/.zuvo-user/history"), "method host_getObjects\n");
}

}  // namespace
}  // namespace zuvo::utils

// A child that shares the tool's terminal reads its answer there while the
// tool waits for it (the child stays in the tool's process group, which
// holds the terminal's foreground), and the terminal's Ctrl-C still ends
// both. The tools run in the sandbox inside tmux, a shell without job
// control after them showing their exit code (job_control_test.cpp types
// them at an interactive shell).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"

namespace zuvo::utils {
namespace {

// Asks on the terminal and reads the answer from it, as an installer does.
constexpr const char* kAsk = "printf 'Continue? [Y/n] ' >/dev/tty; IFS= read -r answer; echo \"ANSWER=$answer\"\n";

class ChildTerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_TMUX();
    ZUVO_REQUIRE_SANDBOX();
    standIns_.add("zuvo-cli");
    standIns_.behaveBy("zuvo-cli", kAsk);
    test::writeFile(dir_.path() + "/ask.sh", kAsk);
    test::writeFile(dir_.path() + "/execute.py",
                    "import ZUVO.System as S\nprint('RESULT', S.execute('sh " + dir_.path() + "/ask.sh'))\n");
  }
  // Starts the tool in a terminal of its own; the shell after it shows "EXIT=<code>".
  void start(const std::string& tool, const std::vector<std::string>& args) {
    term_ = std::make_unique<test::TmuxSession>();
    std::vector<std::string> argv = {"env", "PATH=" + standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                     "sh",  "-c",
                                     "trap : INT; \"$@\"; echo \"EXIT=$?\"; exec sleep 600", "sh"};
    for (const auto& word : box_.command(tool, args)) argv.push_back(word);
    auto started = term_->start(argv, 120, 30, {{"HOME", box_.home()}, {"TERM", "screen"}});
    ASSERT_EQ(started.exitCode, 0) << started.err;
  }

  test::TempDir dir_;
  test::Sandbox box_;
  test::StandIns standIns_;
  std::unique_ptr<test::TmuxSession> term_;
};

TEST_F(ChildTerminalTest, ChildReadsItsAnswerFromTheTerminal) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string shows;  // what the screen shows once the answer was read
  };
  const Case cases[] = {
      {"zuvo-outdated-to-setup", {}, "ANSWER=y"},
      {"zuvo-python", {dir_.path() + "/execute.py"}, "RESULT ['ANSWER=y', '']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    start(c.tool, c.args);
    term_->waitFor("Continue? [Y/n]");
    term_->type("y");
    term_->keys({"Enter"});
    const std::string screen = term_->waitFor("EXIT=");
    EXPECT_NE(screen.find(c.shows), std::string::npos) << screen;
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  }
}

// Ctrl-C reaches the child and the tool; the tool ends as interrupted.
TEST_F(ChildTerminalTest, CtrlCEndsTheChildAndTheTool) {
  start("zuvo-outdated-to-setup", {});
  term_->waitFor("Continue? [Y/n]");
  term_->keys({"C-c"});
  const std::string screen = term_->waitFor("EXIT=");
  EXPECT_NE(screen.find("EXIT=1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Interrupted"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("ANSWER="), std::string::npos) << screen;
}

// Without job control (the tool and its child in the group of the shell
// that leads the terminal's session, which no shell could continue) the
// kernel drops the terminal's Ctrl-Z, and the answer still comes.
TEST_F(ChildTerminalTest, CtrlZLeavesTheChildAnswering) {
  start("zuvo-outdated-to-setup", {});
  term_->waitFor("Continue? [Y/n]");
  term_->keys({"C-z"});
  term_->type("y");
  term_->keys({"Enter"});
  const std::string screen = term_->waitFor("EXIT=");
  EXPECT_NE(screen.find("ANSWER=y"), std::string::npos) << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zuvo::utils

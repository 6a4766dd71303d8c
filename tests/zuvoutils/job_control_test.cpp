// A tool and the children it waits for are one job at the terminal: typed
// at the prompt of an interactive bash with job control on a pseudo-terminal
// (the tool is not the terminal's session leader, as for a user), it is
// never stopped by the terminal on its own, `&`, Ctrl-Z, `bg` and `fg` act
// on it and its children together, the terminal's modes come back after a
// child that turned echo off was ended by Ctrl-C, and a SIGTERM or SIGHUP to
// the tool alone still ends every child and grandchild. The tools run in the
// sandbox; their children are stand-ins.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pty_terminal.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::utils {
namespace {

namespace sp = common::subprocess;

// Asks on the terminal and reads the answer from it, as an installer does.
constexpr const char* kAsk = "printf 'Continue? [Y/n] ' >/dev/tty; IFS= read -r answer </dev/tty; echo \"ANSWER=$answer\"\n";

// A child that stops itself on Ctrl-Z, as a pager does: it catches the
// signal, then stops only itself.
constexpr const char* kPager = R"(import os, signal, sys
def suspend(signum, frame):
    signal.signal(signal.SIGTSTP, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTSTP)
    signal.signal(signal.SIGTSTP, suspend)
signal.signal(signal.SIGTSTP, suspend)
with open('/dev/tty', 'w') as tty:
    tty.write('Continue? [Y/n] ')
with open('/dev/tty') as tty:
    if len(sys.argv) > 1:
        with open(sys.argv[1] + '.new', 'w') as out:
            out.write(str(os.getpid()))
        os.rename(sys.argv[1] + '.new', sys.argv[1])
    print('ANSWER=' + tty.readline().strip(), flush=True)
)";

// Whether the process whose id the pager wrote to `file` reaches a state
// within 60 s: waiting in a read (`reading`), or stopped.
bool pagerAt(const std::string& file, bool reading) {
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      const std::string proc = "/proc/" + std::to_string(pid);
      std::string text;
      if (reading) {
        std::ifstream call(proc + "/syscall");
        if (call >> text && text == std::to_string(SYS_read)) return true;
      } else {
        std::ifstream stat(proc + "/stat");
        std::getline(stat, text);
        const std::size_t end = text.rfind(") ");
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T') return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A password prompt: echo off, then a read that Ctrl-C ends.
constexpr const char* kSecret = "stty -echo </dev/tty; printf 'Password: ' >/dev/tty; IFS= read -r secret </dev/tty\n";

// A child with a grandchild that ignores SIGTERM; both write their ids.
constexpr const char* kFamily =
    "(trap '' TERM; exec sleep 600) & echo $! >\"$FAMILY\"; echo $$ >>\"$FAMILY\"; echo ready >>\"$FAMILY\"; wait\n";

class JobControlTest : public testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    ::mkdir((dir_.path() + "/bin").c_str(), 0755);
    standIns_.add("zuvo-cli");
  }

  // The tool `name` on the shell's PATH: the sandboxed tool started as
  // `tool` with `args` before the typed ones.
  void tool(const std::string& name, const std::string& tool, const std::vector<std::string>& args = {}) {
    std::string line = "exec";
    for (const auto& word : box_.command(tool, args)) line += " " + sp::shellQuote(word);
    const std::string path = dir_.path() + "/bin/" + name;
    test::writeFile(path, "#!/bin/sh\n" + line + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }
  // The zuvo-python tool `name` whose script runs `command` through execute.
  void pythonExecuting(const std::string& name, const std::string& command) {
    const std::string script = dir_.path() + "/" + name + ".py";
    test::writeFile(script, "import ZUVO.System as S\nprint('RESULT', S.execute(" + pythonText(command) + "))\n");
    tool(name, "zuvo-python", {script});
  }
  static std::string pythonText(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "'";
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    test::writeFile(path, text);
    return path;
  }

  // An interactive bash with job control on a terminal of its own.
  void startShell() {
    const std::string path = dir_.path() + "/bin:" + standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    shell_ = std::make_unique<test::Terminal>(
        std::vector<std::string>{"bash", "--norc", "--noprofile", "--noediting", "-i"},
        std::map<std::string, std::string>{{"PATH", path},
                                           {"HOME", box_.home()},
                                           {"PS1", "$ "},
                                           {"TERM", "dumb"},
                                           {"FAMILY", dir_.path() + "/family"}});
    // Job changes reported at once, not only before the next prompt.
    typeLine("set +o histexpand -b; echo \"SHELL\"\"READY\"");
    ASSERT_TRUE(shell_->waitFor("SHELLREADY")) << shell_->shown();
  }
  void typeLine(const std::string& line) { shell_->type(line + "\n"); }
  // Waits for `text` after `from` in what the terminal showed.
  bool shows(const std::string& text, std::size_t from, int seconds = 60) {
    return shell_->waitFor(text, from, seconds);
  }
  std::size_t mark() {
    shell_->readAvailable();
    return shell_->shown().size();
  }
  // Brings the stopped job back with `fg` and answers its child's question:
  // the child reads the answer, the tool ends with 0.
  void fgAndAnswer() {
    const std::size_t from = mark();
    typeLine("fg; echo \"EX\"\"IT=$?\"");
    ASSERT_TRUE(shows("\n", from)) << after(from);
    typeLine("y");
    ASSERT_TRUE(shows("EXIT=", from)) << after(from);
    EXPECT_NE(after(from).find("ANSWER=y"), std::string::npos) << after(from);
    EXPECT_NE(after(from).find("EXIT=0"), std::string::npos) << after(from);
  }
  // What the terminal showed after `from`.
  std::string after(std::size_t from) const { return shell_->shown().substr(from); }

  test::TempDir dir_;
  test::Sandbox box_;
  test::StandIns standIns_;
  std::unique_ptr<test::Terminal> shell_;
};


// Typed in a loop at the prompt, a tool that starts a child is never
// stopped by the terminal ("Stopped", status 150 when the tool and its child
// handed the terminal's foreground around).
TEST_F(JobControlTest, ToolsStartingChildrenAreNeverStoppedByTheTerminal) {
  tool("outdated", "zuvo-outdated-to-setup", {"--clients", "all", "--dry-run"});
  pythonExecuting("execute", "true");
  startShell();
  // Rounds enough for a race of a few percent to show (the interpreter's
  // start makes the second slower).
  const std::pair<std::string, int> tools[] = {{"outdated", 60}, {"execute", 30}};
  for (const auto& [name, rounds] : tools) {
    SCOPED_TRACE(name);
    const std::size_t from = mark();
    typeLine("for i in $(seq " + std::to_string(rounds) + "); do " + name +
             " >/dev/null 2>&1; echo \"RUN $i \"\"STATUS $?\"; done; echo \"LOOP\"\"DONE\"");
    ASSERT_TRUE(shows("LOOPDONE", from, 240)) << after(from);
    const std::string shown = after(from);
    for (int i = 1; i <= rounds; ++i)
      EXPECT_NE(shown.find("RUN " + std::to_string(i) + " STATUS 0"), std::string::npos) << "run " << i << "\n"
                                                                                         << shown;
    EXPECT_EQ(shown.find("Stopped"), std::string::npos) << shown;
  }
}

// A tool started with `&` starts a child that reads the terminal: the whole
// job stops, as for a child of the shell, and `fg` lets the child read its
// answer. The same with Ctrl-Z and `bg` before the child reads.
TEST_F(JobControlTest, BackgroundToolsChildReadsItsAnswerAfterFg) {
  const std::string ask = write("ask.sh", std::string("printf 'CHILD STARTED\\n' >/dev/tty; sleep 2\n") + kAsk);
  standIns_.behaveBy("zuvo-cli", "sh " + ask + "\n");
  tool("outdated", "zuvo-outdated-to-setup", {"--clients", "all"});
  pythonExecuting("execute", "sh " + ask);
  startShell();
  for (const std::string name : {"outdated", "execute"}) {
    for (const bool suspended : {false, true}) {
      SCOPED_TRACE(name + (suspended ? " stopped and continued with bg" : " started with &"));
      const std::size_t from = mark();
      if (suspended) {
        typeLine(name);
        ASSERT_TRUE(shows("CHILD STARTED", from)) << after(from);
        shell_->type("\x1a");  // Ctrl-Z before the child asks
        ASSERT_TRUE(shows("Stopped", from)) << after(from);
        typeLine("bg");
      } else {
        typeLine(name + " &");
      }
      ASSERT_TRUE(shows("Continue? [Y/n]", from)) << after(from);
      // The child's read stops the whole job; the shell reports it.
      ASSERT_TRUE(shows("Stopped", from + (suspended ? after(from).find("Stopped") + 1 : 0))) << after(from);
      fgAndAnswer();
    }
  }
}

// Ctrl-Z in a child that stops itself (a pager) stops the whole job: the
// shell reports it, `fg` continues the tool and the child, and the child
// reads its answer.
TEST_F(JobControlTest, CtrlZInAChildThatStopsItselfStopsTheJob) {
  const std::string pager = write("pager.py", kPager);
  const std::string reading = dir_.path() + "/pager-pid";
  standIns_.behaveBy("zuvo-cli", "exec /usr/bin/python3 " + pager + " " + reading + "\n");
  tool("outdated", "zuvo-outdated-to-setup", {"--clients", "all"});
  pythonExecuting("execute", "/usr/bin/python3 " + pager + " " + reading);
  startShell();
  for (const std::string name : {"outdated", "execute"}) {
    SCOPED_TRACE(name);
    ::unlink(reading.c_str());
    const std::size_t from = mark();
    typeLine(name);
    ASSERT_TRUE(shows("Continue? [Y/n]", from)) << after(from);
    // A Ctrl-Z before the pager waits in its read may find it between its
    // prompt and the read, where Python runs the handler only once the read
    // returns: the pager would take the line typed next as its answer.
    ASSERT_TRUE(pagerAt(reading, true)) << after(from);
    shell_->type("\x1a");
    ASSERT_TRUE(shows("Stopped", from)) << after(from);
    // The shell reports the job stopped once the tool is; a pager woken in
    // its read by the signal but not yet run (a loaded machine) still takes
    // input that comes first, as the terminal hands it data before it
    // reports the signal: `fg` is typed once the pager stopped too.
    ASSERT_TRUE(pagerAt(reading, false)) << after(from);
    // As a user does, `fg` is typed at the prompt the shell shows once it
    // has taken the terminal back, not as soon as "Stopped" is reported.
    ASSERT_TRUE(shows("$ ", from + after(from).find("Stopped"))) << after(from);
    fgAndAnswer();
  }
}

// A child ended by Ctrl-C while the terminal's echo was off: the terminal's
// modes are those the tool found, and the tool ends as interrupted.
TEST_F(JobControlTest, CtrlCInAPasswordPromptLeavesTheTerminalAsItWas) {
  standIns_.behaveBy("zuvo-cli", kSecret);
  tool("outdated", "zuvo-outdated-to-setup", {"--clients", "all"});
  pythonExecuting("execute", "sh " + write("secret.sh", kSecret));
  startShell();
  typeLine("before=$(stty -g)");
  for (const std::string name : {"outdated", "execute"}) {
    SCOPED_TRACE(name);
    const std::size_t from = mark();
    typeLine(name + "; echo \"EX\"\"IT=$?\"");
    ASSERT_TRUE(shows("Password: ", from)) << after(from);
    shell_->type("\x03");
    ASSERT_TRUE(shows("EXIT=", from)) << after(from);
    EXPECT_NE(after(from).find("EXIT=1"), std::string::npos) << after(from);
    const std::size_t check = mark();
    typeLine("[ \"$(stty -g)\" = \"$before\" ] && echo \"MO\"\"DES KEPT\" || { echo \"MO\"\"DES CHANGED\"; stty \"$before\"; }");
    ASSERT_TRUE(shows("MODES ", check)) << after(check);
    EXPECT_NE(after(check).find("MODES KEPT"), std::string::npos) << after(check);
  }
}

// The ids in the stand-in's file once it wrote "ready" (empty after 60 s).
std::vector<pid_t> familyIds(const std::string& file) {
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(file);
    std::vector<pid_t> ids;
    std::string line;
    while (std::getline(in, line)) {
      if (line == "ready") return ids;
      ids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The parent's id of a process.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// The nearest process above `pid` that runs a tool (its argv[0] names one).
pid_t toolAbove(pid_t pid) {
  for (pid_t at = parentOf(pid); at > 1; at = parentOf(at)) {
    std::ifstream in("/proc/" + std::to_string(at) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    if (first.substr(first.rfind('/') + 1).rfind("zuvo-", 0) == 0) return at;
  }
  return -1;
}

// Whether the process has gone (or waits only to be reaped), looked at for
// up to 20 s: a killed orphan is reaped by another process.
bool gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (test::processEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// SIGTERM or SIGHUP sent to the tool alone (the child shares its process
// group at the terminal) ends the child and a grandchild that ignores
// SIGTERM before the tool ends; nothing is left running.
TEST_F(JobControlTest, TerminationOfTheToolAloneEndsTheWholeFamily) {
  const std::string family = write("family.sh", kFamily);
  standIns_.behaveBy("zuvo-cli", "sh " + family + "\n");
  tool("outdated", "zuvo-outdated-to-setup", {"--clients", "all"});
  pythonExecuting("execute", "sh " + family);
  startShell();
  for (const std::string name : {"outdated", "execute"}) {
    for (const int signal : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(name + " " + std::to_string(signal));
      ::unlink((dir_.path() + "/family").c_str());
      const std::size_t from = mark();
      typeLine(name + "; echo \"EX\"\"IT=$?\"");
      const std::vector<pid_t> ids = familyIds(dir_.path() + "/family");
      ASSERT_EQ(ids.size(), 2u) << after(from);
      const pid_t toolPid = toolAbove(ids[1]);
      ASSERT_GT(toolPid, 1) << "no tool above " << ids[1];
      ASSERT_EQ(::kill(toolPid, signal), 0);
      ASSERT_TRUE(shows("EXIT=", from)) << after(from);
      EXPECT_EQ(after(from).find("EXIT=0"), std::string::npos) << after(from);
      for (pid_t pid : ids) EXPECT_TRUE(gone(pid)) << "process " << pid << " is left running";
      for (pid_t pid : ids) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace zuvo::utils


#include "zuvo_legacy/System/linux_sessions.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/system_root.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using test::writeFile;

namespace {

// Gives the code a known host name, which reappears in upper case as the fallback domain. Reverse
// lookups fail, so no result can depend on them.
class NamedHost : public common::HostResolver {
 public:
  std::string ownFqdn() override { return "deskhost"; }
  HostEntry reverseLookup(const std::string&) override { throw OSError("none"); }
  std::string hostName() override { return "deskhost"; }
};

// A fixture /proc tree of processes with the environments the test gives.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    common::setSystemRootForTests(root.path());
    common::setHostResolverForTests(std::make_shared<NamedHost>());
  }
  void TearDown() override {
    common::setSystemRootForTests("");
    common::setHostResolverForTests(nullptr);
  }
  void process(int pid, const std::map<std::string, std::string>& env) {
    const std::string dir = root / ("proc/" + std::to_string(pid));
    writeFile(dir + "/stat", std::to_string(pid) + " (xsession) S 1 0 0\n");
    std::string text;
    // Entries end with a NUL byte, as in the kernel's environ files. The byte is built as a
    // one-character string because appending the literal "\0" would add nothing.
    for (const auto& [k, v] : env) text += k + "=" + v + std::string(1, '\0');
    writeFile(dir + "/environ", text);
  }
  // Writes stat but no environ, like a process whose environment cannot be read; the listing has
  // to skip it without an error.
  void unreadable(int pid) { writeFile(root / ("proc/" + std::to_string(pid) + "/stat"), std::to_string(pid) + " (x) S 1\n"); }
  test::TempDir root;
};

}  // namespace

TEST_F(Sessions, UserDisplaysBeforeGreeters) {
  process(10, {{"USER", "lightdm"}, {"DISPLAY", ":0"}, {"XDG_SESSION_CLASS", "greeter"}});
  process(11, {{"USER", "alice"}, {"DISPLAY", ":1"}, {"XDG_SESSION_CLASS", "user"}});
  // Display :1024 is left out of both results, and so is the process without a USER.
  process(12, {{"USER", "vnc"}, {"DISPLAY", ":1024"}});
  process(13, {{"DISPLAY", ":5"}});
  unreadable(14);
  EXPECT_EQ(linuxActiveSessionIds({}, {}), (std::vector<std::string>{":1"}));
  // With alice's session gone, the greeter's display is returned as the fallback.
  std::filesystem::remove_all(root / "proc/11");
  EXPECT_EQ(linuxActiveSessionIds({}, {}), (std::vector<std::string>{":0"}));
}

TEST_F(Sessions, DisplaysSortByTheirDigits) {
  process(20, {{"USER", "a"}, {"DISPLAY", ":10"}});
  process(21, {{"USER", "b"}, {"DISPLAY", ":2"}});
  process(22, {{"USER", "c"}, {"DISPLAY", ":2"}});
  // Compared as text, ":10" would come before ":2". Display :2 belongs to two processes but is
  // listed once.
  EXPECT_EQ(linuxActiveSessionIds({}, {}), (std::vector<std::string>{":2", ":10"}));
}

TEST_F(Sessions, SessionInformation) {
  process(30, {{"USER", "alice"}, {"DISPLAY", ":1"}, {"HOST", "WORKGROUP"}});
  EXPECT_EQ(Value(linuxSessionInformation(":1")),
            Value(Map{{"SessionId", Value(":1")}, {"DomainName", Value("WORKGROUP")}, {"UserName", Value("alice")}}));
  // An unknown session is not an error: the domain falls back to the host name in upper case and
  // the user is null.
  EXPECT_EQ(Value(linuxSessionInformation(":7")),
            Value(Map{{"SessionId", Value(":7")}, {"DomainName", Value("DESKHOST")}, {"UserName", Value()}}));
}

TEST_F(Sessions, GrantRunsXhostAsTheSessionOwner) {
  ZUVO_REQUIRE_STAND_INS();
  // Both processes own display :0. The user session has to win over the greeter, which the
  // returned XAUTHORITY shows.
  process(40, {{"USER", "lightdm"}, {"DISPLAY", ":0"}, {"XAUTHORITY", "/var/run/greeter"}, {"XDG_SESSION_CLASS", "greeter"}});
  process(41, {{"USER", "root"}, {"DISPLAY", ":0"}, {"XAUTHORITY", "/root/.Xauthority"}, {"LD_PRELOAD", "/evil.so"},
               {"XDG_SESSION_CLASS", "user"}});
  test::StandIns standIns;
  standIns.add("sudo");
  standIns.add("xhost");
  auto r = test::runWithStandIns(standIns, [] {
    clearWhichCacheForTests();
    Environment env = linuxGrantSessionAccess("alice", ":0");
    // LD_PRELOAD from the session's process must not be handed on, since it would load a foreign
    // library into programs started with this environment.
    std::string out = env.at("XAUTHORITY") + "|" + (env.contains("LD_PRELOAD") ? "preload" : "clean");
    try {
      linuxGrantSessionAccess("alice", ":9");
    } catch (const ValueError& e) {
      out += "|" + e.text();
    }
    return out;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "/root/.Xauthority|clean|Session :9 not found");
  auto calls = standIns.calls("sudo");
  // The unknown session :9 fails before sudo is run, so only the first grant is recorded.
  ASSERT_EQ(calls.size(), 1u);
  // The fixture tree belongs to root, so the session's owner is root.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-u", "root", "xhost", "+si:localuser:alice"}));
  EXPECT_TRUE(standIns.calls("xhost").empty());
}

TEST(RunCommandInSession, TimesOutInAboutASecondAndKillsTheChild) {
  // Real processes are started here, so the real system root has to be in place.
  common::setSystemRootForTests("");
  const auto started = std::chrono::steady_clock::now();
  try {
    // exec replaces the shell with sleep, so the reported process is the one that has to be killed
    // and no grandchild survives it.
    runCommandInSession(Value("echo started; exec sleep 60"), std::nullopt, {}, {}, Value(true), Value(1));
    FAIL() << "no time-out";
  } catch (const RuntimeError& e) {
    // Adding 0.1 eleven times in double arithmetic gives 1.0999999999999999, not 1.1, and the
    // message shows that sum unrounded.
    EXPECT_TRUE(e.text().starts_with("Timed out after 1.0999999999999999 seconds while waiting for process "))
        << e.text();
    const pid_t pid = std::stoi(e.text().substr(e.text().rfind(' ') + 1));
    // Signal 0 only probes for the process. An unreaped zombie would still answer with 0.
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 40.0);  // ended by the time-out, not by the command's own end
}

TEST(RunCommandInSession, WaitsForTheEndOrReturnsTheProcess) {
  // Exit status 3 does not raise an error, and after waiting there is no process to return.
  auto done = runCommandInSession(Value::list({Value("/bin/sh"), Value("-c"), Value("exit 3")}), std::nullopt, {}, {},
                                  Value(true), Value(0), Value(false), false);
  EXPECT_FALSE(done.process || done.processId);
  // The command blocks in read until the test writes to it, so it is still running when the call
  // returns.
  auto started = runCommandInSession(Value("read x; echo got $x"), std::nullopt, {}, {}, Value(false));
  ASSERT_TRUE(started.process && started.processId);
  EXPECT_EQ(started.process->pid(), *started.processId);
  ASSERT_EQ(::write(started.process->stdinFd(), "hi\n", 3), 3);
  started.process->closeStdin();
  EXPECT_EQ(started.process->wait(), 0);
}

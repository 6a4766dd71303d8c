// The overwrite question on a real terminal: zuvo-makepackage runs on the
// far side of a pseudo-terminal that the test types into; raw_tty itself
// in a child process on a pseudo-terminal of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/eventually.hpp"
#include "support/pty_terminal.hpp"

#include "zuvocommon/exceptions.hpp"
#include "zuvoutils/makepackage/makepackage.hpp"
#include "zuvoutils/makepackage/makepackage_fixture.hpp"

namespace zuvo::utils::test_makepackage {
namespace {

namespace fs = std::filesystem;
using test::processEnded;
using test::readFile;
using test::runProcess;
using test::writeFile;

using test::Terminal;

class MakepackageTerminalTest : public MakepackageTest {
 protected:
  void SetUp() override {
    MakepackageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto first = build();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    writeFile(package() + ".md5", "old digest");
  }
  std::string package() const { return work("demo_1.0-2.zuvo"); }
  Terminal start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--no-set-rights", "/tmp/src"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Terminal(box_.command("zuvo-makepackage", args), {{"HOME", box_.home()}});
  }
  static constexpr const char* kQuestion = "Press <O> to overwrite, <C> to abort or <N> to specify a new version: ";
};

TEST_F(MakepackageTerminalTest, OtherKeysAreIgnoredAndOReplaces) {
  Terminal t = start();
  ASSERT_TRUE(t.waitFor(kQuestion)) << t.shown();
  t.type("x");
  t.type("?");
  // Nothing happens on other keys: no line ends the question yet.
  EXPECT_FALSE(t.waitFor("\r\033[0K", t.shown().find(kQuestion), 2)) << t.shown();
  t.type("o");
  EXPECT_EQ(t.finish(), 0) << t.shown();
  EXPECT_NE(t.shown().find("Creating package file '/tmp/work/demo_1.0-2.zuvo'"), std::string::npos) << t.shown();
  EXPECT_EQ(readFile(package() + ".md5"), runProcess({"md5sum", package()}).out.substr(0, 32));
}

// O answers to overwrite, yet the old package stays until the new one is
// whole: a build that then fails leaves it (and its side files) as it was.
TEST_F(MakepackageTerminalTest, OKeepsTheOldPackageWhenTheBuildFails) {
  const std::string before = readFile(package());
  fs::create_symlink("/tmp/nowhere", src("CLIENT_DATA/dangling"));
  Terminal t = start({"-h"});
  ASSERT_TRUE(t.waitFor(kQuestion)) << t.shown();
  t.type("o");
  EXPECT_EQ(t.finish(), 1) << t.shown();
  EXPECT_NE(t.shown().find("ERROR: "), std::string::npos) << t.shown();
  EXPECT_EQ(readFile(package()), before);
  EXPECT_EQ(readFile(package() + ".md5"), "old digest");
}

TEST_F(MakepackageTerminalTest, NAsksForNewVersionsAgainAfterABadOne) {
  Terminal t = start();
  ASSERT_TRUE(t.waitFor(kQuestion)) << t.shown();
  t.type("N");
  ASSERT_TRUE(t.waitFor("Please specify new product version, press <ENTER> to keep current version (1.0): "))
      << t.shown();
  t.type("not a version\r");
  ASSERT_TRUE(t.waitFor("Bad product version: not a version")) << t.shown();
  const std::size_t bad = t.shown().find("Bad product version");
  ASSERT_TRUE(t.waitFor("Please specify new product version, press <ENTER> to keep current version (1.0): ", bad))
      << t.shown();
  t.type("1.1\r");
  ASSERT_TRUE(t.waitFor("Please specify new package version, press <ENTER> to keep current version (2): ")) << t.shown();
  t.type("\r");
  EXPECT_EQ(t.finish(), 0) << t.shown();
  EXPECT_TRUE(exists(work("demo_1.1-2.zuvo")));
  // The old package and its side files are left alone.
  EXPECT_EQ(readFile(package() + ".md5"), "old digest");
  EXPECT_NE(readFile(src("ZUVO/control.toml")).find("version = \"1.1\""), std::string::npos);
}

TEST_F(MakepackageTerminalTest, OneVersionOptionAsksForTheOtherAfterTheKey) {
  Terminal t = start({"--product-version", "1.0"});
  ASSERT_TRUE(t.waitFor(kQuestion)) << t.shown();
  t.type("n");
  // The product version is the option's; only the package version is read.
  ASSERT_TRUE(t.waitFor("Please specify new package version, press <ENTER> to keep current version (2): "))
      << t.shown();
  EXPECT_NE(t.shown().find("Please specify new product version, press <ENTER> to keep current version (1.0): "),
            std::string::npos)
      << t.shown();
  t.type("9\r");
  EXPECT_EQ(t.finish(), 0) << t.shown();
  EXPECT_TRUE(exists(work("demo_1.0-9.zuvo")));
}

TEST_F(MakepackageTerminalTest, CAborts) {
  const std::string before = readFile(package());
  Terminal t = start();
  ASSERT_TRUE(t.waitFor(kQuestion)) << t.shown();
  t.type("c");
  EXPECT_EQ(t.finish(), 1) << t.shown();
  // (A key typed before the terminal turned raw is echoed.)
  EXPECT_NE(t.shown().find("\r\033[0K\r\n", t.shown().find(kQuestion)), std::string::npos) << t.shown();
  EXPECT_NE(t.shown().find("ERROR: Aborted"), std::string::npos) << t.shown();
  EXPECT_NE(t.shown().find("Unlocking package"), std::string::npos) << t.shown();
  EXPECT_FALSE(exists(lockFile()));
  EXPECT_EQ(readFile(package()), before);
}

// The names in `dir`, without the sandbox's own.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (!entry.path().filename().string().starts_with(".sandbox")) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Ctrl-C while the package is written (a source file far too large to pack
// before the key arrives): the build ends at once, says "Interrupted" and
// leaves neither package nor side files, nor its lock, nor scratch files.
TEST_F(MakepackageTest, CtrlCWhileWritingLeavesNothing) {
  writeFile(src("CLIENT_DATA/huge.img"), "");
  fs::resize_file(src("CLIENT_DATA/huge.img"), std::uintmax_t{1} << 40);  // holes: hours of packing
  const std::vector<std::string> before = namesIn(box_.tmpDir());
  Terminal t(box_.command("zuvo-makepackage", {"--no-set-rights", "/tmp/src"}), {{"HOME", box_.home()}});
  ASSERT_TRUE(t.waitFor("Creating package file")) << t.shown();
  t.type("\x03");
  EXPECT_EQ(t.finish(), 1) << t.shown();
  EXPECT_NE(t.shown().find("Interrupted"), std::string::npos) << t.shown();
  EXPECT_NE(t.shown().find("Unlocking package"), std::string::npos) << t.shown();
  EXPECT_EQ(namesIn(work()), std::vector<std::string>{});
  EXPECT_EQ(namesIn(box_.tmpDir()), before);
}

// Ctrl-C, SIGTERM or a closed terminal while the build waits for a
// compressor: the signal reaches the compressor (its process group), the
// build ends through its clean-up and leaves nothing, and the next build
// works.
TEST_F(MakepackageTest, ASignalDuringACompressorEndsItAndLeavesNothing) {
  // A stand-in pigz that answers for its version and otherwise writes its
  // process id and "ready" and blocks until it is ended.
  const std::string ready = tmp("bin/pigz.ready");
  writeFile(tmp("bin/pigz"),
            "#!/bin/sh\n"
            "if [ \"$1\" = --version ]; then echo 'pigz 2.6'; exit 0; fi\n"
            "echo $$ >> /tmp/bin/pigz.ready; echo ready >> /tmp/bin/pigz.ready\n"
            "exec sleep 3600\n");
  fs::permissions(tmp("bin/pigz"), fs::perms::owner_all);
  const std::vector<std::string> before = namesIn(box_.tmpDir());
  for (const std::string how : {"Ctrl-C", "SIGTERM", "hang-up"}) {
    SCOPED_TRACE(how);
    fs::remove(ready);
    Terminal t(box_.command("zuvo-makepackage", {"--no-set-rights", "--compression", "gz", "/tmp/src"}),
               {{"HOME", box_.home()}, {"PATH", "/tmp/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(test::eventually([&] { return exists(ready) && readFile(ready).find("ready\n") != std::string::npos; }, 120))
        << t.shown();
    const pid_t compressor = static_cast<pid_t>(std::stol(readFile(ready)));
    int code = 0;
    if (how == "Ctrl-C") {
      t.type("\x03");
      code = t.finish();
    } else if (how == "SIGTERM") {
      ::kill(t.pid(), SIGTERM);
      code = t.finish();
    } else {
      code = t.hangUp();
    }
    EXPECT_EQ(code, 1) << t.shown();
    if (how != "hang-up") {
      EXPECT_NE(t.shown().find("Interrupted"), std::string::npos) << t.shown();
    }
    EXPECT_TRUE(test::eventually([&] { return processEnded(compressor); })) << compressor;
    EXPECT_EQ(namesIn(work()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(box_.tmpDir()), before);
  }
  fs::remove(tmp("bin/pigz"));
  const auto again = build({"--compression", "gz"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(exists(work("demo_1.0-2.zuvo")));
}

// raw_tty in a child on a terminal of its own: raw inside the scope, the
// saved attributes back after it, also when the scope ends by an error.
TEST(RawTty, RawInsideAndRestoredOnEveryPath) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    termios before{};
    ::tcgetattr(STDIN_FILENO, &before);
    int failures = 0;
    try {
      makepackage::raw_tty tty;
      termios inside{};
      ::tcgetattr(STDIN_FILENO, &inside);
      if (inside.c_lflag & (ECHO | ICANON | ISIG)) failures |= 1;
      throw std::runtime_error("leaving by an error");
    } catch (const std::runtime_error&) {
    }
    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) failures |= 2;
    ::_exit(failures);
  }
  char buf[256];
  while (::read(master, buf, sizeof buf) > 0) {
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not raw inside the scope, 2: not restored";
}

TEST(RawTty, FailsWithoutATerminal) {
  test::TempDir dir;
  writeFile(dir / "input", "o");
  const int saved = ::dup(STDIN_FILENO);
  const int file = ::open((dir / "input").c_str(), O_RDONLY);
  ::dup2(file, STDIN_FILENO);
  std::string error;
  try {
    makepackage::raw_tty tty;
  } catch (const OSError& e) {
    error = e.text();
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(error.rfind("[Errno 25] Inappropriate ioctl for device", 0), 0u) << error;
}

}  // namespace
}  // namespace zuvo::utils::test_makepackage

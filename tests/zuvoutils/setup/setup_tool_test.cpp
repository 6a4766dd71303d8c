// zuvo-setup run in the sandbox: only paths below its /etc and /var
// overlays ever get new owners and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace zuvo::utils {
namespace {

using Argv = std::vector<std::string>;

// Compared with == against the whole of standard output, so each space and newline counts, both
// for --help and for the run with too many arguments.
const char* kUsage =
    "\nUsage: zuvo-setup [options]\n\nOptions:\n"
    "   -h, --help     show this help\n"
    "   -l             log-level 0..9\n"
    "   -V, --version  Show version info and exit.\n\n"
    "   --log-file <path>             path to log file\n"
    "   --set-rights [path]           set default rights on zuvo files (in [path] only)\n\n";

class SetupToolTest : public testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
  }

  test::ProcessResult run(const Argv& args) { return box_.run("zuvo-setup", args); }

  // As the unprivileged user "nobody", still inside the sandbox.
  test::ProcessResult runUnprivileged(const Argv& args) {
    Argv argv = box_.command("zuvo-setup", args);
    // Counts from the back, as command() has to end with the program and then args unchanged: with
    // 12 words and one argument the index is 12 - 1 - 1 = 10. A word added after args would shift
    // it.
    const std::size_t program = argv.size() - args.size() - 1;
    // The word after bash's script becomes $0 and the rest "$@", so exec -a starts the binary's
    // path with argv[0] set to zuvo-setup. The -a option needs bash, not just any sh.
    Argv inner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "bash", "-c",
                  "exec -a zuvo-setup \"$0\" \"$@\"", test::zuvoBinary()};
    argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(program));
    // Inserted at the index just freed, so the caller's args follow the binary's path and become
    // "$@".
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(program), inner.begin(), inner.end());
    return test::runProcess(argv, {}, {{"HOME", box_.home()}});
  }

  // Looks at a symlink itself, not its target. A failed lstat marks the test failed but returns a
  // zeroed struct, in which st_uid 0 looks like root.
  struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(box_.hostPath(path).c_str(), &st), 0) << path;
    return st;
  }

  test::Sandbox box_;
};

TEST_F(SetupToolTest, UsageTextByteForByte) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kUsage);
  // Help and version: whichever comes first.
  auto v = run({"-V", "-h"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "4.3.26.3 [zuvo-common=4.3.55.1]\n");
}

// Exit code 0 under uid 65534 shows that --version is answered without the root check that stops
// --set-rights.
TEST_F(SetupToolTest, VersionWorksWithoutRoot) {
  auto r = runUnprivileged({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "4.3.26.3 [zuvo-common=4.3.55.1]\n");
}

TEST_F(SetupToolTest, SetRightsWithoutRootFails) {
  auto r = runUnprivileged({"--set-rights"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: This script must be startet as root\n\n"), std::string::npos) << r.err;
}

TEST_F(SetupToolTest, PrefixWithTwoPathsPrintsUsageAndFails) {
  // --set is taken as a prefix of --set-rights, which accepts one path at most. Usage goes to
  // standard output, the error to standard error.
  auto r = run({"--set", "/srv/x", "/srv/y"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_NE(r.err.find("\nERROR: Too many arguments\n\n"), std::string::npos) << r.err;
}

TEST_F(SetupToolTest, RejectedCommandLines) {
  struct Case {
    Argv args;
    std::string error;
  };
  // Unlike --set, --no fits more than one option and is refused. In the last row --set-rights is
  // valid, yet the bad log level still fails the run.
  const std::vector<Case> cases = {
      {{"--bogus"}, "option --bogus not recognized"},
      {{"--no"}, "option --no not a unique prefix"},
      {{"-l"}, "option -l requires argument"},
      {{"-x"}, "option -x not recognized"},
      {{"-l", "high", "--set-rights"}, "not a whole number"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args.front();
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(SetupToolTest, DeprecatedOptionEndsTheRunBeforeAnyTask) {
  box_.writeSystemFile("/var/lib/zuvo/keep.txt", "x");
  ::chmod(box_.hostPath("/var/lib/zuvo/keep.txt").c_str(), 0604);
  // The deprecated option stands once after and once before --set-rights, since its position must
  // not matter. Both runs share keep.txt, so its mode has to survive each of them.
  for (const Argv& args : {Argv{"--set-rights", "--init-current-config", "/var/lib/zuvo"},
                           Argv{"--init-current-config", "--set-rights", "/var/lib/zuvo"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("init-current-config is deprecated. The task is performed automatically at the start of "
                         "zuvoconfd."),
              std::string::npos)
        << r.err;
    // The mask drops the file type bits: a regular file's 0100604 becomes 0604.
    EXPECT_EQ(statOf("/var/lib/zuvo/keep.txt").st_mode & 07777, 0604u);
  }
  auto dhcp = run({"--auto-configure-dhcpd"});
  EXPECT_EQ(dhcp.exitCode, 0);
  EXPECT_NE(dhcp.err.find("auto-configure-dhcp is deprecated. The task is performed automatically at the start of "
                          "zuvoconfd or by running 'zuvoconfd setup'. Please make sure that '\"enabled\": True' is "
                          "set in /etc/zuvo/backends/dhcpd.conf."),
            std::string::npos)
      << dhcp.err;
}

TEST_F(SetupToolTest, SetRightsBelowTheDepot) {
  // The registry's accounts exist only in the overlay's own files.
  const std::string passwd = test::readFile("/etc/passwd");
  const std::string group = test::readFile("/etc/group");
  // Appended, so that the existing entries still resolve. The user's primary group is 4711 and
  // zuvofileadmins is 4712, so a gid of 4712 below cannot come from the primary group.
  box_.writeSystemFile("/etc/passwd", passwd + "zuvoconfd:x:4711:4711::/nonexistent:/usr/sbin/nologin\n");
  box_.writeSystemFile("/etc/group", group + "zuvofileadmins:x:4712:zuvoconfd\nzuvoadmin:x:4713:\n");
  // A server's /etc/zuvo, where the tool creates its main configuration file.
  box_.makeSystemDirs({"/etc/zuvo"});
  box_.writeSystemFile("/var/lib/zuvo/depot/prod/CLIENT_DATA/setup.sh", "#!/bin/sh\n");
  ::chmod(box_.hostPath("/var/lib/zuvo/depot/prod/CLIENT_DATA/setup.sh").c_str(), 0700);
  box_.writeSystemFile("/var/lib/zuvo/depot/prod/readme.txt", "x");
  ::chmod(box_.hostPath("/var/lib/zuvo/depot/prod/readme.txt").c_str(), 0600);
  box_.writeSystemFile("/var/lib/zuvo/outside.txt", "x");
  ::chmod(box_.hostPath("/var/lib/zuvo/outside.txt").c_str(), 0600);

  auto r = run({"--set-rights", "/var/lib/zuvo/depot"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  auto dir = statOf("/var/lib/zuvo/depot/prod");
  EXPECT_EQ(dir.st_uid, 4711u);
  EXPECT_EQ(dir.st_gid, 4712u);
  // 02770 includes the setgid bit, by which entries created later in the directory take over its
  // group.
  EXPECT_EQ(dir.st_mode & 07777, 02770u);
  auto file = statOf("/var/lib/zuvo/depot/prod/readme.txt");
  EXPECT_EQ(file.st_uid, 4711u);
  EXPECT_EQ(file.st_gid, 4712u);
  EXPECT_EQ(file.st_mode & 07777, 0660u);
  // The depot keeps execute bits.
  EXPECT_NE(statOf("/var/lib/zuvo/depot/prod/CLIENT_DATA/setup.sh").st_mode & 0100, 0u);
  // Nothing above the path given.
  auto outside = statOf("/var/lib/zuvo/outside.txt");
  // Starts with mode 0600 like readme.txt, but lies beside the depot, so owner and mode stay.
  EXPECT_EQ(outside.st_uid, 0u);
  EXPECT_EQ(outside.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zuvo::utils

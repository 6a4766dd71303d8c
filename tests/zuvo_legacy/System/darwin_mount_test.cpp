// Share mounts of the macOS layer, run inside the private-mount sandbox:
// mount and umount are recording stand-ins, and mount_smbfs and
// mount_webdav are scripts that prompt on their terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/darwin_layer.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvocommon/logging/logger.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::NamespaceResult;
using zuvo::test::StandIns;
using zuvo::test::TempDir;

namespace {

// Tests search logs and error texts for this exact string, so it must not occur in an address, a
// path or another option.
constexpr const char* kPassword = "Pa55w0rd-s3cret";

// Each test installs a fake mount tool with promptingTool, runs mountIn, then compares the
// returned text and the files the tool left in dir_. The system name and the prompt wait are
// process-wide settings, so TearDown sets both again for the tests that follow.
class DarwinMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_STAND_INS();
    standIns_.add("mount", "/dev/disk1s1 on / (apfs, local, journaled)\n");
    standIns_.add("umount");
    setSystemNameForTests("Darwin");
    Darwin::setPromptWaitForTests(std::chrono::milliseconds(5000));
  }
  void TearDown() override {
    setSystemNameForTests(std::nullopt);
    Darwin::setPromptWaitForTests(std::chrono::milliseconds(30000));
  }

  /// A prompting stand-in: records its arguments, runs `body` (sh), and
  /// writes what it read into "<program>.answers".
  void promptingTool(const std::string& program, const std::string& body) {
    const std::string path = standIns_.binDir() + "/" + program;
    test::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / program) + ".args'\nout='" +
                              (dir_ / program) + ".answers'\n: > \"$out\"\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  std::string args(const std::string& program) const { return read(program + ".args"); }
  std::string answers(const std::string& program) const { return read(program + ".answers"); }
  std::string read(const std::string& name) const {
    return std::filesystem::exists(dir_ / name) ? test::readFile(dir_ / name) : std::string("<none>");
  }
  // Not created by the fixture, so its existence after a mount shows that mount made the
  // directory.
  std::string mountpoint() const { return dir_ / "mnt/share"; }

  /// Mounts in the sandbox; the result holds the log lines (error text on failure).
  NamespaceResult mountIn(const std::string& address, const Map& options) {
    return test::runWithStandIns(standIns_, [&]() -> std::string {
      LogCapture log;
      try {
        mount(address, mountpoint(), options);
      } catch (const std::exception& e) {
        // A failed run hands back a single text, so the log is appended here or it would be lost.
        // The error text must stay in front: tests compare its beginning, and the password
        // searches cover both parts.
        throw std::runtime_error(system_log::errorText(e) + "\nLOG:\n" + log.joined());
      }
      return log.joined();
    });
  }

  TempDir dir_;
  StandIns standIns_;
};

// The literal stands for three real backslashes between domain and user. The tools are expected to
// see "DOMAIN;user", so the whole run becomes one semicolon.
const Map kOptions{{"username", Value("DOMAIN\\\\\\user")}, {"password", Value(kPassword)}};

// The answers must follow the order of the prompts, user name first and password second, and the
// webdavs scheme has to reach the tool as https.
TEST_F(DarwinMountTest, WebdavAnswersBothPrompts) {
  promptingTool("mount_webdav",
                "printf 'Username for server: '; read u; printf '%s\\n' \"$u\" >> \"$out\"\n"
                "printf 'Password: '; read p; printf '%s\\n' \"$p\" >> \"$out\"\nexit 0\n");
  const NamespaceResult r = mountIn("webdavs://server.example.org/dav/share", kOptions);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(args("mount_webdav"), "-i\nhttps://server.example.org/dav/share\n" + mountpoint() + "\n");
  EXPECT_EQ(answers("mount_webdav"), std::string("DOMAIN;user\n") + kPassword + "\n");
  EXPECT_NE(r.value.find("Executing: mount_webdav -i https://server.example.org/dav/share " + mountpoint()),
            std::string::npos)
      << r.value;
  // The command line is logged on success too, so the password must be absent even when nothing
  // fails.
  EXPECT_EQ(r.value.find(kPassword), std::string::npos) << r.value;
  EXPECT_TRUE(std::filesystem::is_directory(mountpoint()));
}

TEST_F(DarwinMountTest, SmbAnswersThePasswordPrompt) {
  promptingTool("mount_smbfs", "printf 'Password for server: '; read p; printf '%s\\n' \"$p\" >> \"$out\"\nexit 0\n");
  // The upper-case scheme must still select SMB, and the space in the path must not split the
  // address: it arrives as one recorded line, with the user name inserted before the host.
  const NamespaceResult r = mountIn("SMB://server/share/sub dir", kOptions);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(args("mount_smbfs"), "//DOMAIN;user@server/share/sub dir\n" + mountpoint() + "\n");
  EXPECT_EQ(answers("mount_smbfs"), std::string(kPassword) + "\n");
}

TEST_F(DarwinMountTest, NoPromptSendsNoPassword) {
  // Whatever reaches the terminal after the end is never read: the tool
  // reads for a moment and records it.
  promptingTool("mount_webdav",
                "printf 'Username: '; read u; printf '%s\\n' \"$u\" >> \"$out\"\nprintf 'mounted\\n'\nexit 0\n");
  // Without a username option the first prompt is answered with "guest". The tool then prints
  // "mounted" instead of asking for a password, so the configured one must stay unsent.
  const NamespaceResult r = mountIn("http://server/share", Map{{"password", Value(kPassword)}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(answers("mount_webdav"), "guest\n");
  EXPECT_NE(r.value.find("Command exit code is 0, output: "), std::string::npos) << r.value;
}

TEST_F(DarwinMountTest, FailureAndEchoedPassword) {
  // The tool repeats the password in its own output, which becomes part of the error text. Masking
  // therefore has to cover what the tool prints, not just the command line.
  promptingTool("mount_smbfs", "printf 'Password: '; read p; printf 'echo: %s\\n' \"$p\"\nexit 1\n");
  const NamespaceResult r = mountIn("cifs://server/share", kOptions);
  ASSERT_FALSE(r.ok);
  // A search from position 0 that returns 0 is a starts-with check. The address is quoted in the
  // message because of its semicolon, while the mountpoint stands bare.
  EXPECT_EQ(r.error.rfind("Failed to mount 'cifs://server/share': Command 'mount_smbfs '//DOMAIN;user@server/share' " +
                              mountpoint() + "' failed with exit code 1: ",
                          0),
            0u)
      << r.error;
  EXPECT_EQ(r.error.find(kPassword), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("***secret***"), std::string::npos) << r.error;
}

// Three characters are enough to be masked.
TEST_F(DarwinMountTest, ShortPasswordIsMaskedToo) {
  promptingTool("mount_smbfs", "printf 'Password: '; read p; printf 'echo: %s\\n' \"$p\"\nexit 2\n");
  const NamespaceResult r = mountIn("smb://server/share", Map{{"password", Value("xq7")}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("xq7"), std::string::npos) << r.error;
}

TEST_F(DarwinMountTest, HangingToolIsKilled) {
  Darwin::setPromptWaitForTests(std::chrono::milliseconds(300));
  // The tool waits for input without printing a prompt, so only the shortened wait of 300 ms can
  // end it.
  promptingTool("mount_smbfs", "read never\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  const NamespaceResult r = mountIn("smb://server/share", kOptions);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Failed to mount 'smb://server/share': Timed out", 0), 0u) << r.error;
  // A generous bound for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(DarwinMountTest, AddressErrors) {
  struct Case {
    const char* address;
    const char* error;
  };
  for (const Case& c : {Case{"smb://server", "Bad smb uri 'smb://server'"},
                        Case{"WebDAV://server/", "Bad WebDAV uri 'WebDAV://server/'"},
                        Case{"ftp://server/x", "Cannot mount unknown fs type 'ftp://server/x'"}}) {
    SCOPED_TRACE(c.address);
    const NamespaceResult r = mountIn(c.address, {});
    ASSERT_FALSE(r.ok);
    // mountIn puts the log after the error text, so the comparison stops at the first newline.
    EXPECT_EQ(r.error.substr(0, r.error.find('\n')), c.error);
  }
}

TEST_F(DarwinMountTest, MountedPointIsUnmountedFirst) {
  // Takes the place of the fixture's listing and shows the mountpoint as in use, which must lead
  // to exactly one umount before the new mount.
  standIns_.add("mount", "//guest@server/share on " + mountpoint() + " (smbfs, nodev, nosuid)\n");
  promptingTool("mount_smbfs", "exit 0\n");
  const NamespaceResult r = mountIn("smb://server/share", {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.value.find("Mountpoint '" + mountpoint() + "' already mounted, umounting before mount"),
            std::string::npos)
      << r.value;
  const auto umounts = standIns_.calls("umount");
  ASSERT_EQ(umounts.size(), 1u);
  EXPECT_EQ(umounts[0].argv, (std::vector<std::string>{mountpoint()}));
}

TEST_F(DarwinMountTest, IsMountedComparesWithoutCase) {
  standIns_.add("mount", "//GUEST@Server/Share on /Volumes/Share (smbfs, nodev)\n/dev/disk1s1 on / (apfs, local)\n");
  const NamespaceResult r = test::runWithStandIns(standIns_, [] {
    std::string out;
    // One digit per path: mountpoint and device both match whatever their case. "/Volumes" and
    // "/dev/disk1" are mere prefixes of listed entries and must give 0, hence "11100".
    for (const char* what : {"/volumes/share", "//guest@server/share", "/dev/disk1s1", "/Volumes", "/dev/disk1"})
      out += Posix::is_mounted(what) ? "1" : "0";
    return out;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "11100");
}

}  // namespace

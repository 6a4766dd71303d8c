#include "zuvo_legacy/System/linux_mounts.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
namespace fs = std::filesystem;
using test::writeFile;

namespace {

// Every mount test runs the code in the stand-in namespace: mount, umount,
// zuvo-rclone are stand-ins there, and temporary files go to a directory
// the test can inspect.
class LinuxMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_STAND_INS();
    common::setSystemRootForTests(root.path());
    // The starting table does not list mountpoint(), so a mount finds nothing there to unmount
    // first. Tests about existing mounts overwrite this file.
    writeFile(root / "proc/mounts", "proc /proc proc rw 0 0\n");
    fs::create_directories(tmp.path());
    standIns.add("mount");
    standIns.add("umount");
  }
  void TearDown() override { common::setSystemRootForTests(""); }

  // Runs mount(dev, <mp>, options) in the namespace; "" when it succeeded,
  // else the error text.
  std::string mountInNamespace(const std::string& dev, const Map& options) {
    if (!withRclone) standIns.bindOnly("zuvo-rclone");
    auto r = test::runWithStandIns(standIns, [&] {
      ::setenv("TMPDIR", tmp.path().c_str(), 1);
      // Program paths found earlier would otherwise be reused here, although the set of programs
      // differs from test to test.
      clearWhichCacheForTests();
      mount(dev, mountpoint(), options);
      return std::string();
    });
    return r.ok ? std::string() : r.error;
  }
  std::string mountpoint() const { return root / "mnt/share"; }
  // Valid only after a run has ended: credentials and configuration files exist in tmp while mount
  // is running and have to be gone afterwards, whether it succeeded or failed.
  bool scratchLeft() const { return !fs::is_empty(tmp.path()); }

  test::TempDir root, tmp;
  test::StandIns standIns;
  bool withRclone = false;
};

// Turns a braced list into the vector type of the recorded argv, so that whole command lines can
// be compared in one expectation.
std::vector<std::string> argv(std::initializer_list<std::string> items) { return items; }

}  // namespace

TEST_F(LinuxMounts, CifsShareWithCredentialsFile) {
  // The path below the share, sub/dir, does not reach the command line: the device expected
  // further down is just //server/share.
  ASSERT_EQ(mountInNamespace("smb://server/share/sub/dir",
                             Map{{"username", Value("jürgen")}, {"password", Value("pässwort€")}}),
            "");
  auto calls = standIns.calls("mount");
  ASSERT_EQ(calls.size(), 1u);
  const auto& a = calls[0].argv;
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0], "-t");
  EXPECT_EQ(a[1], "cifs");
  EXPECT_EQ(a[2], "-o");
  ASSERT_TRUE(a[3].starts_with("credentials=" + tmp.path() + "/"));
  EXPECT_EQ(a[4], "//server/share");
  EXPECT_EQ(a[5], mountpoint());
  // The recorded files are keyed by bare file name, so the directory is cut off the option's path.
  const std::string file = a[3].substr(a[3].rfind('/') + 1);
  // The contents come from the recorded call, since the file itself is already deleted when the
  // test looks.
  ASSERT_TRUE(calls[0].files.contains(file));
  // The euro sign tells the encoding apart from ISO-8859-1: it is byte A4 here and does not exist
  // there. The umlauts, FC and E4, are the same in both.
  EXPECT_EQ(calls[0].files.at(file).first, "username=j\xfcrgen\npassword=p\xe4sswort\xa4\n");  // ISO-8859-15
  // The file holds a plain password, so only its owner may read it.
  EXPECT_EQ(calls[0].files.at(file).second, 0600);
  EXPECT_FALSE(scratchLeft());
  // Nothing in the fixture creates mnt/share, so the directory has to come from mount itself.
  EXPECT_TRUE(fs::is_directory(mountpoint()));
}

TEST_F(LinuxMounts, DomainSplitsFromTheUserName) {
  // The literal stands for DOM, two backslashes and bob. Both backslashes disappear in the split,
  // and the domain taken from the user name replaces the separately given x.
  ASSERT_EQ(mountInNamespace("cifs://server/share", Map{{"username", Value("DOM\\\\bob")}, {"domain", Value("x")},
                                                        {"nounix", Value(true)}, {"sec", Value("ntlmssp")},
                                                        {"noperm", Value(false)}}),
            "");
  auto call = standIns.calls("mount").at(0);
  const std::string& options = call.argv.at(3);
  // A true value is written as name=True, while a false one leaves the bare option name, as noperm
  // shows. The credentials option comes after the caller's options.
  EXPECT_TRUE(options.starts_with("domain=DOM,nounix=True,sec=ntlmssp,noperm,credentials=")) << options;
  const std::string file = options.substr(options.rfind('/') + 1);
  // The password line is written even though no password was given.
  EXPECT_EQ(call.files.at(file).first, "username=bob\npassword=\n");
}

TEST_F(LinuxMounts, Error95IsRetriedOnceWithVers20) {
  // Only the first call fails, so success here depends on the second attempt.
  standIns.failOnce("mount", "mount error(95): Operation not supported\n");
  ASSERT_EQ(mountInNamespace("smb://server/share", Map{{"domain", Value("")}}), "");
  auto calls = standIns.calls("mount");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].argv.at(3).ends_with(",vers=2.0"));
  EXPECT_EQ(calls[0].argv.at(3).find("domain"), std::string::npos);  // an empty domain is dropped
}

TEST_F(LinuxMounts, Error95TwiceFails) {
  standIns.failAlways("mount", "mount error(95): Operation not supported\n");
  std::string error = mountInNamespace("smb://server/share", {});
  EXPECT_TRUE(error.starts_with("Failed to mount 'smb://server/share': ")) << error;
  EXPECT_NE(error.find("error(95)"), std::string::npos);
  // One retry is the limit: the second error 95 is reported to the caller instead of starting a
  // third attempt.
  EXPECT_EQ(standIns.calls("mount").size(), 2u);
  EXPECT_FALSE(scratchLeft());
}

TEST_F(LinuxMounts, WebdavThroughDavfs2) {
  writeFile(root / "ca.pem", "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
  struct Case {
    Map extra;
    const char* answer;
  };
  // The last answer fed to mount is y only when verification is explicitly switched off; leaving
  // the option out counts the same as true.
  const Case cases[] = {{Map{{"verify_server_cert", Value(false)}}, "y"},
                        {Map{{"verify_server_cert", Value(true)}}, "n"},
                        {Map{}, "n"}};
  for (const auto& c : cases) {
    Map options{{"username", Value("user")}, {"password", Value("secret")}, {"ca_cert_file", Value(root / "ca.pem")}};
    for (const auto& [k, v] : c.extra) options.set(k, v);
    ASSERT_EQ(mountInNamespace("webdavs://depot.example.org:4447/repository", options), "");
    // The three rounds share one StandIns object, so the latest call is the one that belongs to
    // this round.
    auto call = standIns.calls("mount").back();
    ASSERT_EQ(call.argv.size(), 6u);
    EXPECT_EQ(call.argv[1], "davfs");
    ASSERT_TRUE(call.argv[3].starts_with("conf=")) << call.argv[3];
    // webdavs becomes https, with port and path kept.
    EXPECT_EQ(call.argv[4], "https://depot.example.org:4447/repository");
    // User name, password and certificate answer arrive on standard input, one per line in this
    // order, which keeps them off the command line.
    EXPECT_EQ(call.input, std::string("user\nsecret\n") + c.answer + "\n");
    const std::string conf = call.argv[3].substr(call.argv[3].rfind('/') + 1);
    const auto& [text, mode] = call.files.at(conf);
    EXPECT_EQ(mode, 0644);
    // The certificate path lies in tmp and not at root / "ca.pem", so davfs is pointed at a
    // temporary copy of the file the caller named.
    EXPECT_TRUE(text.starts_with("n_cookies 1\ncache_size 0\ntable_size 16384\nuse_locks 0\ntrust_ca_cert " +
                                 tmp.path() + "/"))
        << text;
    EXPECT_FALSE(scratchLeft());
  }
}

TEST_F(LinuxMounts, WebdavThroughRclone) {
  withRclone = true;
  standIns.add("zuvo-rclone", "OBSCURED\n");
  ASSERT_EQ(mountInNamespace("webdav://depot/repo", Map{{"username", Value("u")}, {"password", Value("p")},
                                                        {"ca_cert_file", Value("/ca.pem")}}),
            "");
  EXPECT_TRUE(standIns.calls("mount").empty());
  auto calls = standIns.calls("zuvo-rclone");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, argv({"obscure", "-"}));
  // The plain password goes in through standard input, so it does not show up in the argument
  // list.
  EXPECT_EQ(calls[0].input, "p\n");
  const auto& m = calls[1].argv;
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(m[0], "mount");
  EXPECT_EQ(m[1], "--config");
  EXPECT_TRUE(m[2].ends_with("/rclone.conf"));
  // The configuration path at index 2 varies from run to run and is checked by its ending above;
  // everything after it must match exactly. The remote name is zuvo_ plus the host, so depot gives
  // zuvo_depot.
  EXPECT_EQ(std::vector<std::string>(m.begin() + 3, m.end()),
            argv({"--daemon", "--vfs-cache-mode", "writes", "--use-cookies", "--ca-cert", "/ca.pem", "zuvo_depot:",
                  mountpoint()}));
  // The section name has to equal the remote name on the command line. The line break printed
  // after OBSCURED is stripped before the value is stored.
  EXPECT_EQ(calls[1].files.at("rclone.conf").first,
            "[zuvo_depot]\ntype = webdav\nurl = http://depot/repo\nvendor = other\nuser = u\npass = OBSCURED\n");
  EXPECT_FALSE(scratchLeft());
}

TEST_F(LinuxMounts, TheObscuredPasswordIsNeverLogged) {
  standIns.add("zuvo-rclone");
  // Only the obscure call prints the secret, so the mount call's own output cannot put it in the
  // log.
  standIns.outputFor("zuvo-rclone", "obscure", "OBSCURED-SECRET\n");
  // mountInNamespace is bypassed because the capture has to exist inside the body, around the
  // mount call that does the logging.
  auto r = test::runWithStandIns(standIns, [this] {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    clearWhichCacheForTests();
    backend::testing::LogCapture everything("", common::logging::SECRET);
    mount("webdav://depot/repo", mountpoint(), Map{{"password", Value("p")}});
    // Finding "Executing" proves that the capture received the command logging. Without that, an
    // empty capture would also pass as "not logged".
    return std::string(everything.any("OBSCURED-SECRET") ? "logged" : "not logged") +
           (everything.any("Executing") ? " but calls are" : "");
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "not logged but calls are");
}

TEST_F(LinuxMounts, RefusedAddressesAndValues) {
  writeFile(root / "ca.pem", "x");
  struct Case {
    std::string dev;
    Map options;
    std::string error;
  };
  // The last three values would change meaning if passed on: "1000,gid=0" would read as two mount
  // options, and "pw\nusername=root" would add a second user name line to the credentials file.
  // The Japanese password has no form in ISO-8859-15.
  const std::vector<Case> cases = {
      {"smb://server", {}, "Bad smb/cifs uri 'smb://server'"},
      {"webdav://host", {}, "Bad webdav url 'webdav://host'"},
      {"nfs://server/export", {}, "Cannot mount unknown fs type 'nfs://server/export'"},
      {"webdavs://h/p", Map{{"ca_cert_file", Value(root / "nope.pem")}}, "ca_cert_file " + root / "nope.pem" + " not found"},
      {"smb://s/x", Map{{"password", Value("日本")}}, "'iso-8859-15' codec can't encode the text of the credentials file"},
      {"/dev/sdz1", Map{{"uid", Value("1000,gid=0")}}, "Invalid mount option 'uid': names and values must not hold ','"},
      {"smb://s/x", Map{{"password", Value("pw\nusername=root")}}, "Invalid password: it must not hold a line break or NUL"},
      {"webdav://h/p", Map{{"username", Value("u\ny")}}, "Invalid user name: it must not hold a line break or NUL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mountInNamespace(c.dev, c.options), c.error) << c.dev;
  }
  // Every refusal happens before mount is started, and the check after it covers files begun
  // before the error was found.
  EXPECT_TRUE(standIns.calls("mount").empty());
  EXPECT_FALSE(scratchLeft());
}

TEST_F(LinuxMounts, LocalDevicesAndAnExistingMount) {
  // The mount point is already taken by another device, so it has to be released before the new
  // mount.
  writeFile(root / "proc/mounts", "/dev/sdy1 " + mountpoint() + " ext4 rw 0 0\n");
  ASSERT_EQ(mountInNamespace("file:///dev/sdz1", Map{{"ro", Value("")}}), "");
  auto calls = standIns.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "umount");
  EXPECT_EQ(calls[0].argv, argv({mountpoint()}));
  EXPECT_EQ(calls[1].argv, argv({"-o", "ro", "/dev/sdz1", mountpoint()}));
}

TEST_F(LinuxMounts, IsMountedDecodesEscapes) {
  // The file holds a backslash and three octal digits, the way the kernel writes blanks in this
  // table: 040 is a space and 011 a tab.
  writeFile(root / "proc/mounts", "//srv/a\\040b /mnt/a\\040b cifs rw 0 0\n/dev/x /mnt/tab\\011x ext4 rw 0 0\n");
  EXPECT_TRUE(linuxIsMounted("/mnt/a b"));
  // The device column matches as well as the mount point column.
  EXPECT_TRUE(linuxIsMounted("//srv/a b"));
  EXPECT_TRUE(linuxIsMounted("/mnt/tab\tx"));
  // Lookups compare decoded text, so the escaped spelling is not found.
  EXPECT_FALSE(linuxIsMounted("/mnt/a\\040b"));
  EXPECT_TRUE(Posix::is_mounted("/mnt/a b"));
}

namespace {
// Sleeps nothing, remembers how long it was asked to.
class RecordingSleeper : public common::ClockAndSleeper {
 public:
  double monotonic() override { return 0; }
  double wallClock() override { return 0; }
  void sleep(double s) override {
    std::lock_guard lock(mutex);
    sleeps.push_back(s);
  }
  std::mutex mutex;
  std::vector<double> sleeps;
};
}  // namespace

TEST_F(LinuxMounts, UmountTriesTenTimesNineWaitsApart) {
  writeFile(root / "proc/mounts", "//s/x /mnt/x cifs rw 0 0\n");
  // The failure never ends, so umount runs through all its attempts.
  standIns.failAlways("umount", "umount: /mnt/x: target is busy.\n");
  auto r = test::runWithStandIns(standIns, [] {
    auto sleeper = std::make_shared<RecordingSleeper>();
    common::setClockForTests(sleeper);
    clearWhichCacheForTests();
    // A path missing from the mount table runs no umount and raises no error; the ten calls
    // counted below all belong to /mnt/x.
    umount("/mnt/a-path-not-mounted");
    std::string out;
    try {
      umount("/mnt/x");
    } catch (const RuntimeError& e) {
      out = e.text();
    }
    // Packs the error text, the number of waits and the first wait into the one string the
    // namespace can return. A wait of 3 seconds prints as 3.000000.
    return out + "|" + std::to_string(sleeper->sleeps.size()) + "|" + std::to_string(sleeper->sleeps.at(0));
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.starts_with("Failed to umount '/mnt/x': Command ")) << r.value;
  EXPECT_TRUE(r.value.ends_with("|9|3.000000")) << r.value;
  auto calls = standIns.calls("umount");
  // Waits lie between attempts, with none after the last: ten calls, nine sleeps.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0].argv, argv({"/mnt/x"}));
}

TEST(DiskSpaceUsage, MatchesStatF) {
  test::TempDir dir;
  Map usage = getDiskSpaceUsage(dir.path());
  // The three fields are block size, total blocks and blocks available to ordinary users. With
  // 4096 and 1000 for the first two, the capacity would be 4096000 bytes.
  auto stat = test::runProcess({"stat", "-f", "-c", "%S %b %a", dir.path()});
  ASSERT_EQ(stat.exitCode, 0);
  std::istringstream in(stat.out);
  std::int64_t unit = 0, blocks = 0, available = 0;
  in >> unit >> blocks >> available;
  EXPECT_EQ(usage.at("capacity").asInt(), unit * blocks);
  // Free space moves while other tests run: allow a little.
  EXPECT_NEAR(static_cast<double>(usage.at("available").asInt()), static_cast<double>(unit * available), 64e6);
  // Used space is derived from the available figure, so blocks reserved for root count as used.
  EXPECT_EQ(usage.at("used").asInt(), usage.at("capacity").asInt() - usage.at("available").asInt());
  EXPECT_GT(usage.at("usage").asDouble(), 0.0);
  EXPECT_LT(usage.at("usage").asDouble(), 1.0);
  EXPECT_THROW(getDiskSpaceUsage(dir / "missing"), FileNotFoundError);
}

// Creating, reading, verifying and restoring backup archives in a temporary
// system root, with GNU tar and sha1sum as oracles for the format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "support/backend/backup_root.hpp"
#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/System/distribution.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/utils/pytext.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::testing;
using zuvo::legacy::backend::testing::LogCapture;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

namespace {

// Takes backup archives through their whole life in a temporary system root: creating, listing,
// verifying and restoring over changed trees. The tests share the BackupRoot fixture; create()
// gives a finished archive, and snapshots of directories taken before and after are compared.
// Round trips run once for each compression, while the other tests fix names, ownership, error
// texts and log warnings. Separate programs such as GNU tar, sha1sum and bzip2 check the format,
// so that a mistake shared by writer and reader still shows.
class BackupArchive : public BackupRoot {};

// The parameter is the compression handed to create(), with an empty string for a plain tar file.
class BackupRoundTrip : public BackupRoot, public ::testing::WithParamInterface<std::string> {};

TEST_P(BackupRoundTrip, RestoreOverChangedTreesGivesBackContentModesOwnersAndTimes) {
  // A dangling link has nothing to store. The backup must log that and go on instead of failing.
  fs::create_symlink("nowhere", conf() + "/broken");
  LogCapture log;
  fs::path name = create(GetParam());
  EXPECT_TRUE(log.contains(common::logging::INFO, "/etc/zuvo/broken' does not exist. Skipping.")) << log.joined();
  // The archive does not hold the dangling link, so it has to go before the snapshot; otherwise
  // the restored tree could not equal confBefore.
  fs::remove(conf() + "/broken");
  auto confBefore = snapshot(conf()), baseBefore = snapshot(base()), dhcpBefore = snapshot(at("etc/dhcp"));

  // Change every tree: contents, modes, owners, links; add and remove.
  writeFile(conf() + "/zuvo.conf", "changed\n");
  ::chown((conf() + "/ssl/ca.pem").c_str(), 0, 0);
  fs::remove(conf() + "/outside-link");
  writeFile(conf() + "/new-file", "not in the backup\n");
  writeFile(base() + "/clients/client1.example.org.ini", "changed\n");
  ::chmod((base() + "/shared").c_str(), 0600);
  fs::remove(base() + "/client-link");
  writeFile(base() + "/clients/extra.ini", "added later\n");
  writeFile(dhcp(), "changed\n");
  // The host-key file lies in the configuration directory but belongs to the file store as well,
  // so two of the restore steps below deal with it.
  writeFile(conf() + "/pckeys", "changed\n");

  ZuvoBackupArchive archive(name, "r");
  EXPECT_TRUE(archive.verify());
  archive.restoreConfiguration();
  archive.restoreFileBackend();
  archive.restoreDHCPBackend();

  EXPECT_EQ(snapshot(conf()), confBefore);
  // The link itself must come back with its old target, not a copy of the file it points to.
  EXPECT_EQ(fs::read_symlink(conf() + "/outside-link"), dhcp());
  // A file store gets the archive's tree: what the archive does not hold is gone.
  EXPECT_FALSE(fs::exists(base() + "/clients/extra.ini"));
  EXPECT_EQ(snapshot(base()), baseBefore);
  EXPECT_EQ(fs::read_symlink(base() + "/client-link"), "clients/client1.example.org.ini");
  EXPECT_EQ(snapshot(at("etc/dhcp")), dhcpBefore);
  struct stat st {};
  ASSERT_EQ(::stat((base() + "/shared").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits besides the permissions. 02755 is
  // setgid plus 0755, so a restore that handled only the lower nine bits would fail here after the
  // change to 0600.
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat((conf() + "/ssl/ca.pem").c_str(), &st), 0);
  // The owner was set to 0 above, so 65534 can only come from the archive. Giving files to another
  // user needs root.
  EXPECT_EQ(st.st_uid, 65534u);
  // No staging is left beside the targets.
  for (const auto& dir : {at("etc"), at("var/lib/zuvo"), at("etc/dhcp")})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find("zuvo-restore"), std::string::npos) << e.path();
}

// A test name may not be empty, so the empty parameter is shown as "plain".
INSTANTIATE_TEST_SUITE_P(Compressions, BackupRoundTrip, ::testing::Values("", "gz", "bz2"),
                         [](const auto& info) { return info.param.empty() ? std::string("plain") : info.param; });

TEST_F(BackupArchive, GnuTarReadsTheArchiveAndSha1sumMatchesTheChecksums) {
  fs::path name = create("bz2");
  test::TempDir out;
  auto tar = test::runProcess({"tar", "-xjf", name.string(), "-C", out.path()});
  ASSERT_EQ(tar.exitCode, 0) << tar.err;
  // tar can warn on standard error and still exit with 0, so silence is checked on its own.
  EXPECT_EQ(tar.err, "");
  int files = 0;
  for (const auto& full : common::pytext::splitlines(readFile(out / "CONTROL/checksums"))) {
    std::string line(common::pytext::withoutLineEnd(full));
    // Only the first blank separates digest and name. For "CONTENT/CONF/äöü name.txt" it is at
    // position 40, behind the hex digits, and the blank inside the name stays in `member`.
    auto blank = line.find(' ');
    std::string member = line.substr(blank + 1);
    // A link's line carries the digest of the file it leads to, and that target may lie outside
    // the unpacked tree.
    if (fs::is_symlink(out / member)) continue;
    auto sum = test::runProcess({"sha1sum", out / member});
    EXPECT_EQ(sum.out.substr(0, 40), line.substr(0, blank)) << member << sum.err;
    ++files;
  }
  // Guards against a loop that passes because it compared nothing, for example with an empty
  // checksums file.
  EXPECT_GE(files, 8);
  EXPECT_TRUE(fs::exists(out / "CONTENT/CONF/äöü name.txt"));
  // The link to a file has a line with the digest of its file.
  EXPECT_NE(readFile(out / "CONTROL/checksums").find(sha1Hex(readFile(conf() + "/zuvo.conf")) + " CONTENT/CONF/conf-link"),
            std::string::npos);
  auto list = test::runProcess({"tar", "-tvjf", name.string()});
  EXPECT_NE(list.out.find("-rw-r--r-- 0/0"), std::string::npos) << list.out;  // the control members
  EXPECT_NE(list.out.find("CONTENT/BACKENDS/FILE_HOSTKEYS/file/pckeys"), std::string::npos);
  EXPECT_NE(list.out.find("CONTENT/BACKENDS/DHCP/dhcpd/dhcpd.conf"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The archive holds host keys and configuration, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupArchive, BzipStreamsOfSeveralThreadsAndOfOneBzipRunBothRead) {
  // Three megabytes that do not compress: several bzip2 streams.
  std::string noise;
  // The state of this generator must not start at zero: shifts and exclusive-ors of zero stay
  // zero, and the noise would compress to almost nothing.
  std::uint64_t x = 88172645463325252ull;
  // Each round appends the eight bytes of x, so the loop ends after 393216 rounds with exactly
  // 3145728 bytes.
  while (noise.size() < (3u << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  writeFile(base() + "/noise.bin", noise);
  fs::path name = create("bz2");
  ZuvoBackupArchive ours(name, "r");
  EXPECT_TRUE(ours.verify());
  // With the file gone, its content below can only come from the archive, which was opened before
  // the removal.
  fs::remove(base() + "/noise.bin");
  ours.restoreFileBackend();
  EXPECT_EQ(readFile(base() + "/noise.bin"), noise);
  // Several streams behind one another still have to count as one valid file for the bzip2
  // program.
  auto check = test::runProcess({"bzip2", "-t", name.string()});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  test::TempDir out;
  ASSERT_EQ(test::runProcess({"tar", "-xjf", name.string(), "-C", out.path()}).exitCode, 0);
  // One bzip2 run: a single stream, read through the library's own filter.
  auto repack = test::runProcess({"tar", "-cjf", at("repacked.tar.bz2"), "-C", out.path(), "CONTENT", "CONTROL"});
  ASSERT_EQ(repack.exitCode, 0) << repack.err;
  // The repacked archive was written by GNU tar but holds the same control members, so its
  // checksum lines must still fit the contents.
  ZuvoBackupArchive archive(at("repacked.tar.bz2"), "r");
  EXPECT_TRUE(archive.verify());
  EXPECT_TRUE(archive.hasFileBackend("file"));
}

TEST_F(BackupArchive, ControlMembersAreRootOwnedWithTimeZeroAndSysinfoHasSevenKeysInOrder) {
  fs::path name = create();
  test::TempDir out;
  auto list = test::runProcess({"tar", "--numeric-owner", "--full-time", "-tvf", name.string(), "CONTROL/sysinfo"});
  // The sixteen characters cover mode, numeric owner and group, and the padding after them, and
  // stop before the size, which may vary.
  EXPECT_EQ(list.out.substr(0, 16), "-rw-r--r-- 0/0  ") << list.out;
  EXPECT_NE(list.out.find("1970-01-01"), std::string::npos) << list.out;
  ZuvoBackupArchive archive(name, "r");
  SysInfoLines expected = {{"hostname", "backup"},     {"fqdn", "backup.example.org"}, {"domainname", "example.org"},
                           {"distribution", "Debian GNU/Linux"}, {"sysVersion", "(12,)"},
                           {"distributionId", "bookworm"}, {"zuvoVersion", "4.3.11.0"}};
  // The comparison covers order as well as values. "(12,)" is the text of a Python tuple with one
  // element, which is the form the version must keep.
  EXPECT_EQ(archive.sysinfo(), expected);
  writeFile(at("etc/os-release"), "NAME=Ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n");
  // Distribution data is cached in the process; without the reset the new os-release would not be
  // read.
  resetDistributionCachesForTests();
  // getSysInfo() describes the running system, not an archive. Index 4 is sysVersion, and "22.04"
  // becomes the numbers 22 and 4, so the leading zero is lost.
  EXPECT_EQ(ZuvoBackupArchive::getSysInfo()[4].second, "(22, 4)");
}

// The clock stands still, so the time in the name is known. Whole seconds must give no fraction at
// all, while any microseconds are written with six digits.
TEST_F(BackupArchive, GeneratedNameLeavesOutZeroMicroseconds) {
  auto clock = std::make_shared<common::FixedClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  common::setClockForTests(clock);
  std::string plain = create("gz").filename().string();
  // 1700000001000042 microseconds are 1700000001 seconds and 42 microseconds, hence ".000042" in
  // the name.
  clock->set(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000001000042)));
  std::string fraction = create().filename().string();
  // The clock belongs to the whole process; left in place it would also rule later tests.
  common::setClockForTests(nullptr);
  // Only the shape of date and time is matched, which keeps the test independent of the time zone.
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(backup_4\.3\.11\.0_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.tar\.gz)"))) << plain;
  EXPECT_TRUE(std::regex_match(fraction, std::regex(R"(backup_4\.3\.11\.0_[-_\d]+\.000042\.tar)"))) << fraction;
}

// "fil" and "dhcp" are beginnings of stored names. A plain comparison of text beginnings would
// find them, so the whole component up to the next slash has to be compared.
TEST_F(BackupArchive, HasAnswersByWholeNameComponents) {
  ZuvoBackupArchive archive(create(), "r");
  EXPECT_TRUE(archive.hasConfiguration());
  EXPECT_TRUE(archive.hasFileBackend());
  EXPECT_TRUE(archive.hasFileBackend("file"));
  EXPECT_FALSE(archive.hasFileBackend("fil"));
  EXPECT_TRUE(archive.hasDHCPBackend("dhcpd"));
  EXPECT_FALSE(archive.hasDHCPBackend("dhcp"));
  EXPECT_FALSE(archive.hasMySQLBackend());
  // The host-key file inside the configuration directory, outside the base.
  bool key = false;
  for (const auto& m : archive.members()) key |= m.name == "CONTENT/BACKENDS/FILE_HOSTKEYS/file/pckeys";
  EXPECT_TRUE(key);
}

// The key file lies in the base directory and is stored with the tree. A second member for it
// under FILE_HOSTKEYS would hold it twice.
TEST_F(BackupArchive, HostKeyFileInsideTheBaseGetsNoMemberOfItsOwn) {
  backendFile("file.conf",
              "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/var/lib/zuvo/config/keys'}\n");
  writeFile(base() + "/keys", "k\n");
  ZuvoBackupArchive archive(create(), "r");
  for (const auto& m : archive.members()) EXPECT_EQ(m.name.find("FILE_HOSTKEYS"), std::string::npos) << m.name;
}

TEST_F(BackupArchive, OpeningErrors) {
  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          ZuvoBackupArchive(at("missing.tar"), "r");
        } catch (const ZuvoBackupFileNotFound& e) {
          EXPECT_EQ(e.what(), "Zuvo backup file not found: Cannot read from nonexisting file '" + at("missing.tar") + "'.");
          throw;
        }
      },
      ZuvoBackupFileNotFound);
  // Even an empty file under the name blocks writing; it also serves below as a file that is no
  // archive.
  writeFile(at("exists.tar"), "");
  try {
    ZuvoBackupArchive(at("exists.tar"), "w");
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_STREQ(e.what(), "Zuvo backup file error: Backup files are immutable.");
  }
  // An unknown compression is a wrong argument and so a ValueError, not an error of the backup
  // file.
  EXPECT_THROW(ZuvoBackupArchive(at("new.tar"), "w:xz"), ValueError);
  // An empty file is no archive of any kind.
  EXPECT_THROW(ZuvoBackupArchive(at("exists.tar"), "r"), ZuvoBackupFileError);
  writeArchive(at("nocontrol.tar"), {{"CONTENT/CONF", common::package::MemberType::directory}});
  // (writeArchive always adds both control members; drop one with GNU tar)
  ASSERT_EQ(test::runProcess({"tar", "--delete", "-f", at("nocontrol.tar"), "CONTROL/checksums"}).exitCode, 0);
  try {
    ZuvoBackupArchive(at("nocontrol.tar"), "r");
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_NE(std::string(e.what()).find("CONTROL/checksums is missing"), std::string::npos) << e.what();
  }
  // The first line is well formed, the second has a colon too many in its value. The message must
  // quote the line that was refused.
  writeArchive(at("badsysinfo.tar"), {}, "hostname: backup\nfqdn: a:b\n");
  try {
    ZuvoBackupArchive(at("badsysinfo.tar"), "r");
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_NE(std::string(e.what()).find("'fqdn: a:b'"), std::string::npos) << e.what();
  }
}

// The exception destroys the archive without close(). The final name may appear only for a
// finished archive.
TEST_F(BackupArchive, AnArchiveThatFailsBeforeCloseNeverAppearsUnderItsName) {
  fs::path name = at("backups/failed.tar");
  try {
    ZuvoBackupArchive archive(name, "w");
    archive.backupConfiguration();
    throw RuntimeError("interrupted");
  } catch (const RuntimeError&) {
  }
  EXPECT_FALSE(fs::exists(name));
  // Looking at the whole directory also catches a temporary file left under a different name.
  EXPECT_TRUE(fs::is_empty(backups()));
}

// close() has not run, so verify() must refuse instead of judging an incomplete file.
TEST_F(BackupArchive, VerifyOfAnArchiveStillBeingWrittenFails) {
  ZuvoBackupArchive archive(std::nullopt, "w", backups());
  try {
    archive.verify();
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_STREQ(e.what(), "Zuvo backup file error: Backup archive is not finalized.");
  }
}

// "FILE.old.conf" collides with file.conf: what counts is the part before the first dot, without
// regard to case. The archive is created first, because writing fails from then on.
TEST_F(BackupArchive, DuplicateBackendNamesFailWritingAndTheFirstStepOfAReadArchive) {
  fs::path name = create();
  backendFile("FILE.old.conf", "module = 'File'\nconfig = {}\n");
  const std::string message = "Zuvo backup file error: Multiple backends with the same name are not supported.";
  try {
    ZuvoBackupArchive(std::nullopt, "w", backups());
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_EQ(e.what(), message);
  }
  auto before = snapshot(base());
  // Opening for reading lies outside the try block and must succeed; the clash is reported by the
  // first restore step, before the store changes.
  ZuvoBackupArchive archive(name, "r");
  try {
    archive.restoreFileBackend();
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_EQ(snapshot(base()), before);
}

// Auto::yes limits a backup to the backends in use according to the dispatch configuration.
// Without that file none counts as in use, so nothing is taken; the plain calls still take the
// backends but warn.
TEST_F(BackupArchive, WithoutDispatchConfigurationAutoTakesNothingAndEachBackupWarns) {
  fs::remove(at("etc/zuvo/backendManager/dispatch.conf"));
  // A backend file that cannot be read costs a warning with its name, not the whole backup.
  backendFile("broken.conf", "module = 'File'\nimport os\n");
  LogCapture log;
  ZuvoBackupArchive archive(std::nullopt, "w", backups());
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Failed to read backend config \"broken.conf\": ")) << log.joined();
  archive.backupFileBackend(Auto::yes);
  archive.backupDHCPBackend(Auto::yes);
  // The has methods also answer for an archive that is still being written.
  EXPECT_FALSE(archive.hasFileBackend());
  EXPECT_FALSE(archive.hasDHCPBackend());
  archive.backupFileBackend();
  archive.backupDHCPBackend();
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Backing up backend file although it's currently not in use."));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Backing up backend dhcpd although it's currently not in use."));
  EXPECT_TRUE(archive.hasFileBackend("file"));
}

// Writing needs the backend configuration from the start. Reading and verifying use the archive
// alone, so an archive stays usable on a system that has lost the directory.
TEST_F(BackupArchive, MissingBackendDirectoryFailsWritingButNotReading) {
  fs::path name = create();
  fs::remove_all(at("etc/zuvo/backends"));
  try {
    ZuvoBackupArchive(std::nullopt, "w", backups());
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Zuvo backup file error: Could not read backend configuration: Missing directory \"" +
                                         at("etc/zuvo/backends") + "\"");
  }
  ZuvoBackupArchive archive(name, "r");
  EXPECT_TRUE(archive.verify());
}

TEST_F(BackupArchive, ALinkedDirectoryIsStoredAsADirectoryButNoneOnItsOwnPath) {
  fs::create_symlink("ssl", conf() + "/ssl-link");
  // From "ssl" this link leads to the configuration directory, which is being walked already.
  // Following it would never end, so it is left out with a warning.
  fs::create_symlink("..", conf() + "/ssl/up");
  LogCapture log;
  fs::path name = create();
  EXPECT_TRUE(log.contains(common::logging::WARNING, "leads back to a directory on its own path")) << log.joined();
  // The links go before the restore, so that what stands there afterwards comes from the archive.
  fs::remove(conf() + "/ssl-link");
  fs::remove(conf() + "/ssl/up");
  ZuvoBackupArchive archive(name, "r");
  archive.restoreConfiguration();
  // symlink_status() does not follow links, so this holds only for a real directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(conf() + "/ssl-link")));
  EXPECT_EQ(readFile(conf() + "/ssl-link/ca.pem"), "certificate\n");
}

// dhcp2 is configured after the archive was written, so the archive has no members for it. A
// restore must warn and leave its file alone instead of emptying or removing it.
TEST_F(BackupArchive, ADhcpBackendWithoutMembersKeepsItsFile) {
  fs::path name = create();
  backendFile("dhcp2.conf", "module = 'DHCPD'\nconfig = {'dhcpdConfigFile': '/etc/dhcp/other.conf'}\n");
  dispatch("backend_.* : file, dhcpd, dhcp2\n");
  writeFile(at("etc/dhcp/other.conf"), "kept\n");
  LogCapture log;
  ZuvoBackupArchive archive(name, "r");
  archive.restoreDHCPBackend(Auto::yes);
  EXPECT_EQ(readFile(at("etc/dhcp/other.conf")), "kept\n");
  EXPECT_TRUE(log.contains(common::logging::WARNING, "dhcp2")) << log.joined();
}

}  // namespace

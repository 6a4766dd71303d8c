// Restores of hostile and damaged archives change nothing, and a restore
// killed at any moment leaves each target wholly old or wholly new.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/backend/backup_root.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/logger.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::testing;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;
using Type = common::package::MemberType;

namespace {

// Tries to make a restore do damage or stop halfway, and checks that each target ends up as it was
// or as archived. A table of hostile member lists drives one test; others damage archives, prepare
// links and mount points as targets, or kill a child process in the middle of a restore. Snapshots
// taken before are compared with the tree afterwards, and scans for staging names show what was
// not cleaned up. Bodies that mount run in a private mount namespace and report by number, where
// 77 means the mount was not possible.
enum class Step { configuration, fileStore, dhcp };

// One row of the table: the members are written in the given order, which matters for links, and
// `message` has to occur somewhere in the error text. The label becomes part of the test name, so
// it must be unique and free of blanks and punctuation.
struct HostileCase {
  const char* label;
  Step step;
  std::vector<Member> members;
  const char* message;
};

class HostileBackup : public BackupRoot, public ::testing::WithParamInterface<HostileCase> {};

// The root of the configuration tree, put ahead of the members below it, so that a case fails for
// its hostile member and not for a missing root.
const Member confDir{"CONTENT/CONF", Type::directory};
const Member storeDir{"CONTENT/BACKENDS/FILE/file", Type::directory};

TEST_P(HostileBackup, FailsWithAClearMessageAndChangesNothing) {
  const HostileCase& c = GetParam();
  writeArchive(at("hostile.tar"), c.members);
  auto conf0 = snapshot(conf()), base0 = snapshot(base()), dhcp0 = snapshot(at("etc/dhcp"));
  // Opening lies outside the try block: these archives open without complaint, and the refusal has
  // to come from the restore step.
  ZuvoBackupArchive archive(at("hostile.tar"), "r");
  try {
    switch (c.step) {
      case Step::configuration: archive.restoreConfiguration(); break;
      case Step::fileStore: archive.restoreFileBackend(); break;
      case Step::dhcp: archive.restoreDHCPBackend(); break;
    }
    // This failure does not end the test, so the comparisons below still run and show what the
    // restore changed.
    ADD_FAILURE() << "restore succeeded";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  EXPECT_EQ(snapshot(conf()), conf0);
  EXPECT_EQ(snapshot(base()), base0);
  EXPECT_EQ(snapshot(at("etc/dhcp")), dhcp0);
  // The place the first case aims at: "../../evil" seen from etc/zuvo is "evil" in the temporary
  // root.
  EXPECT_FALSE(fs::exists(at("evil")));
  // Stagings are made beside their targets, so the parent directories are searched for them.
  for (const auto& dir : {at("etc"), at("var/lib/zuvo"), at("etc/dhcp")})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find("zuvo-restore"), std::string::npos) << e.path();
}

// The cases cover names, links, file types and checksums. A trailing false leaves out the member's
// checksum line, and a missing line must count as a mismatch. A hard link may name only an earlier
// file of its own tree; hardLinkForward has the right tree but the wrong order. The expected texts
// have to match the thrown ones letter by letter, spelling included.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBackup,
    ::testing::Values(
        HostileCase{"dotdot", Step::configuration, {confDir, {"CONTENT/CONF/../../evil", Type::file, "x"}}, "'..' in name"},
        HostileCase{"dot", Step::configuration, {confDir, {"CONTENT/CONF/./x", Type::file, "x"}}, "'.' in name"},
        HostileCase{"emptyPart", Step::configuration, {confDir, {"CONTENT/CONF//x", Type::file, "x"}}, "empty part in name"},
        HostileCase{"absolute", Step::configuration, {confDir, {"/CONTENT/CONF/x", Type::file, "x"}}, "absolute name"},
        HostileCase{"fileBelowLink",
                    Step::configuration,
                    {confDir, {"CONTENT/CONF/l", Type::symlink, "/tmp"}, {"CONTENT/CONF/l/evil", Type::file, "x"}},
                    "lies below the symbolic link 'l'"},
        HostileCase{"hardLinkOutside",
                    Step::configuration,
                    {confDir, {"CONTENT/CONF/h", Type::hardlink, "CONTENT/BACKENDS/FILE/file/x"}},
                    "hard link target lies outside"},
        HostileCase{"hardLinkAbsolute", Step::configuration, {confDir, {"CONTENT/CONF/h", Type::hardlink, "/etc/passwd"}},
                    "absolute hard link target"},
        HostileCase{"hardLinkForward",
                    Step::configuration,
                    {confDir, {"CONTENT/CONF/h", Type::hardlink, "CONTENT/CONF/later"}, {"CONTENT/CONF/later", Type::file, "x"}},
                    "no earlier file of the same tree"},
        HostileCase{"device", Step::configuration, {confDir, {"CONTENT/CONF/dev", Type::device}}, "device file"},
        HostileCase{"fifo", Step::configuration, {confDir, {"CONTENT/CONF/fifo", Type::fifo}}, "not a file, directory or link"},
        HostileCase{"missingChecksum", Step::configuration,
                    {confDir, {"CONTENT/CONF/zuvo.conf", Type::file, "x", false}},
                    "Error restoring file CONTENT/CONF/zuvo.conf: checksum missmatch."},
        HostileCase{"storeFileBelowLink",
                    Step::fileStore,
                    {storeDir, {"CONTENT/BACKENDS/FILE/file/clients", Type::symlink, "/"},
                     {"CONTENT/BACKENDS/FILE/file/clients/evil", Type::file, "x"}},
                    "lies below the symbolic link 'clients'"},
        HostileCase{"hostKeyDirectory",
                    Step::fileStore,
                    {storeDir, {"CONTENT/BACKENDS/FILE_HOSTKEYS/file/pckeys", Type::directory}},
                    "No directory expected."},
        HostileCase{"dhcpBelowName", Step::dhcp, {{"CONTENT/BACKENDS/DHCP/dhcpd/sub/dhcpd.conf", Type::file, "x"}},
                    "not a DHCP configuration file"},
        HostileCase{"dhcpLink", Step::dhcp, {{"CONTENT/BACKENDS/DHCP/dhcpd/dhcpd.conf", Type::symlink, "/etc/shadow"}},
                    "not a DHCP configuration file"},
        HostileCase{"dhcpMissingChecksum", Step::dhcp,
                    {{"CONTENT/BACKENDS/DHCP/dhcpd/dhcpd.conf", Type::file, "x", false}}, "checksum missmatch."}),
    [](const auto& info) { return std::string(info.param.label); });

class RestoreSafety : public BackupRoot {};

// Verifying and restoring check the digests separately: the restore runs although verify() has
// just failed, and must find the damage by itself.
TEST_F(RestoreSafety, AFlippedContentByteFailsVerifyAndRestore) {
  fs::path name = create();
  std::string bytes = readFile(name);
  // This works because the archive is not compressed, so the content stands in the file as plain
  // text. The variable hides the fixture's at() for the rest of the test.
  auto at = bytes.find("certificate\n");
  ASSERT_NE(at, std::string::npos);
  // Flipping this bit turns 'c' (0x63) into 'C' (0x43). The length and the tar headers stay as
  // they were, so only the digest can tell.
  bytes[at] ^= 0x20;
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
  auto conf0 = snapshot(conf());
  ZuvoBackupArchive archive(name, "r");
  try {
    archive.verify();
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_STREQ(e.what(), "Zuvo backup file error: Backup Archive is not valid: File CONTENT/CONF/ssl/ca.pem is corrupted");
  }
  try {
    archive.restoreConfiguration();
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_STREQ(e.what(), "Zuvo backup file error: Error restoring file CONTENT/CONF/ssl/ca.pem: checksum missmatch.");
  }
  EXPECT_EQ(snapshot(conf()), conf0);
}

// A file without a checksum line is reported as corrupted. Skipping it would let added files pass
// the check.
TEST_F(RestoreSafety, VerifyFailsForAContentFileWithoutChecksumLine) {
  writeArchive(at("nosum.tar"), {confDir, {"CONTENT/CONF/a", Type::file, "a"}, {"CONTENT/CONF/b", Type::file, "b", false}});
  ZuvoBackupArchive archive(at("nosum.tar"), "r");
  EXPECT_THROW(
      {
        try {
          archive.verify();
        } catch (const ZuvoBackupFileError& e) {
          EXPECT_STREQ(e.what(), "Zuvo backup file error: Backup Archive is not valid: File CONTENT/CONF/b is corrupted");
          throw;
        }
      },
      ZuvoBackupFileError);
}

TEST_F(RestoreSafety, AStoreTakesOnlyMembersOfItsOwnName) {
  // "file2" begins with the text "file", so a comparison without the following slash would put its
  // members into the store of "file".
  writeArchive(at("two.tar"), {storeDir,
                               {"CONTENT/BACKENDS/FILE/file/ok", Type::file, "ok"},
                               {"CONTENT/BACKENDS/FILE/file2", Type::directory},
                               {"CONTENT/BACKENDS/FILE/file2/evil", Type::file, "x"},
                               {"CONTENT/BACKENDS/FILE/file/h", Type::hardlink, "CONTENT/BACKENDS/FILE/file/ok"}});
  ZuvoBackupArchive archive(at("two.tar"), "r");
  archive.restoreFileBackend();
  EXPECT_EQ(readFile(base() + "/ok"), "ok");
  EXPECT_FALSE(fs::exists(base() + "/evil"));
  // The hard link is restored as a link to the restored file.
  struct stat a {}, b {};
  ASSERT_EQ(::stat((base() + "/ok").c_str(), &a), 0);
  ASSERT_EQ(::stat((base() + "/h").c_str(), &b), 0);
  // Equal inode numbers mean one file under two names, not two copies.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The store holds the archive's members alone.
  EXPECT_FALSE(fs::exists(base() + "/clients"));
}

// A restore gives the store as it was backed up: files and directories made
// since (a new client, a depot renamed) are gone, the removed ones back,
// with the archived modes and times.
TEST_F(RestoreSafety, AFileStoreRestoreGivesExactlyTheArchivedTree) {
  // Set up before the backup, so that the mode 0640 set next is part of what has to come back.
  writeFile(base() + "/depots/depot1.example.org.ini", "[depotserver]\nmasterdepotid = config.example.org\n");
  ::chmod((base() + "/depots/depot1.example.org.ini").c_str(), 0640);
  fs::path name = create();
  auto archived = snapshot(base());
  // A rename gives two differences at once: one archived file is missing and one unknown file is
  // there.
  fs::rename(base() + "/depots/depot1.example.org.ini", base() + "/depots/depot2.example.org.ini");
  writeFile(base() + "/clients/new.example.org.ini", "[info]\n");
  fs::create_directories(base() + "/audit/extra");
  ::chmod((base() + "/depots/depot.example.org.ini").c_str(), 0600);
  // Makes sure that the snapshot notices the changes; otherwise the comparison after the restore
  // would prove nothing.
  ASSERT_NE(snapshot(base()), archived);
  ZuvoBackupArchive archive(name, "r");
  archive.restoreFileBackend();
  EXPECT_EQ(snapshot(base()), archived);
  EXPECT_FALSE(fs::exists(base() + "/depots/depot2.example.org.ini"));
  EXPECT_FALSE(fs::exists(base() + "/clients/new.example.org.ini"));
}

// Opening the target for writing would follow the link and overwrite the file outside. The restore
// has to replace the entry itself.
TEST_F(RestoreSafety, ALinkInTheStoreIsReplacedNotWrittenThrough) {
  fs::path name = create();
  // A link where the archive has a file, pointing at a file outside.
  writeFile(at("outside"), "outside\n");
  fs::remove(base() + "/depots/depot.example.org.ini");
  fs::create_symlink(at("outside"), base() + "/depots/depot.example.org.ini");
  ZuvoBackupArchive archive(name, "r");
  archive.restoreFileBackend();
  EXPECT_EQ(readFile(at("outside")), "outside\n");
  EXPECT_FALSE(fs::is_symlink(base() + "/depots/depot.example.org.ini"));
  EXPECT_EQ(readFile(base() + "/depots/depot.example.org.ini"), "[depotserver]\n");
}

// ---- killed restores ----


class KilledRestore : public BackupRoot {
 protected:
  // Rebuilds both trees with 2000 files each, whose contents begin with `tag`, so that "old" and
  // "new" differ in every one of them and a mixture shows in the snapshot.
  void fill(const std::string& tag) {
    for (const std::string& dir : {conf(), base()}) {
      fs::remove_all(dir);
      for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 100; ++f)
          writeFile(dir + "/d" + std::to_string(d) + "/f" + std::to_string(f), tag + std::string(1500, 'a' + d % 26));
    }
    // The backend and dispatch files lie in the configuration directory, which was just removed,
    // and a restore needs them to find the store.
    backendFile("file.conf", "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/var/lib/zuvo/config/keys'}\n");
    dispatch("backend_.* : file\n");
    for (const std::string& dir : {conf(), base()}) {
      // Fixed times make two fills with the same tag give the same snapshot, although they were
      // written at different moments.
      timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
      for (const auto& e : fs::recursive_directory_iterator(dir)) ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
      for (const auto& e : fs::directory_iterator(dir)) ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
    // A killed round may leave its staging behind; it is removed here so that each round starts
    // from the same state.
    for (const auto& parent : {at("etc"), at("var/lib/zuvo")})
      for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().find("zuvo-restore") != std::string::npos) fs::remove_all(e.path());
  }
};

TEST_F(KilledRestore, LeavesEachTargetWhollyOldOrWhollyNew) {
  fill("new");
  auto confNew = snapshot(conf()), baseNew = snapshot(base());
  fs::path name = create();
  fill("old");
  auto confOld = snapshot(conf()), baseOld = snapshot(base());
  ASSERT_NE(confOld, confNew);
  int sawNew = 0, sawOld = 0;
  // The delays are milliseconds until the kill, spread from before the first change to well into
  // the work; -1 lets the restore finish.
  for (int delayMs : {0, 1, 3, 8, 15, 30, 50, 80, 120, 200, 300, 500, -1}) {
    fill("old");
    // If the refill did not give the same tree again, each later comparison with confOld would be
    // worthless.
    ASSERT_EQ(snapshot(conf()), confOld);
    const int status = runKilledAfter(delayMs, [&] {
      ZuvoBackupArchive archive(name, "r");
      archive.restoreConfiguration();
      archive.restoreFileBackend();
    });
    auto confNow = snapshot(conf()), baseNow = snapshot(base());
    // The two targets are judged separately: a kill between the steps may leave a new
    // configuration beside an old file store.
    EXPECT_TRUE(confNow == confOld || confNow == confNew) << "configuration mixed after " << delayMs << " ms";
    EXPECT_TRUE(baseNow == baseOld || baseNow == baseNew) << "file store mixed after " << delayMs << " ms";
    sawNew += confNow == confNew;
    sawOld += confNow == confOld;
    // The child may finish before the kill arrives; then it must have ended without an error.
    if (WIFEXITED(status)) { EXPECT_EQ(WEXITSTATUS(status), 0); }
  }
  // The last restore runs to its end.
  EXPECT_GE(sawNew, 1);
  // At least one kill has to come before the configuration changed, or the loop has shown nothing
  // about interruptions.
  EXPECT_GE(sawOld, 1);
}

}  // namespace

namespace {

// A base directory that is a mount point (a tmpfs in a private mount
// namespace of a child process) gets its entries exchanged one by one.
TEST_F(RestoreSafety, ABaseDirectoryThatIsAMountPointIsRestoredEntryByEntry) {
  fs::path name = create();
  auto before = snapshot(base());
  // Failures inside are returned as numbers, a different one for each check, because the body runs
  // in a child process and the parent sees only its result.
  const int rc = inPrivateMounts([&] {
    fs::rename(base(), at("saved"));
    fs::create_directories(base());
    // The new tmpfs is empty, so all that the snapshot expects beyond the client file must come
    // out of the archive.
    if (::mount("tmpfs", base().c_str(), "tmpfs", 0, "mode=0755") != 0) return 77;
    writeFile(base() + "/clients/client1.example.org.ini", "changed\n");
    writeFile(base() + "/clients/extra.ini", "new\n");
    writeFile(base() + "/extra-top.ini", "new\n");
    ZuvoBackupArchive archive(name, "r");
    archive.restoreFileBackend();
    // Surplus entries are checked below a directory and at the top, since the top level is handled
    // entry by entry.
    if (fs::exists(base() + "/clients/extra.ini") || fs::exists(base() + "/extra-top.ini")) return 5;  // not archived
    if (snapshot(base()) != before) return 2;
    for (const auto& e : fs::directory_iterator(base()))
      if (e.path().filename().string().find("zuvo-restore") != std::string::npos) return 3;
    return 0;
  });
  ZUVO_REQUIRE(rc != 77, "no private mount namespace here");
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// `dir` becomes a tmpfs holding what it held.
bool mountTmpfsKeeping(const std::string& dir, const std::string& saved) {
  fs::rename(dir, saved);
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  // Links are copied as links. Owners and times are not carried over, so a test that needs them
  // must use mountExactCopy().
  fs::copy(saved, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return true;
}

// Collects staging files, staged trees and markers by the ".zuvo-" in names such as
// ".pckeys.zuvo-restore-Ab12Cd". Only the direct entries of each directory are looked at, so every
// place in question has to be passed.
std::vector<std::string> leftovers(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& dir : dirs)
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".zuvo-") != std::string::npos) out.push_back(e.path());
  return out;
}

// A configuration directory that cannot be moved is restored into: its
// entries are replaced, the directory stays. Such a directory is a mount
// point, or one an overlay keeps in its lower layer (refused with EXDEV).
TEST_F(RestoreSafety, AConfigurationDirectoryThatCannotBeMovedIsRestoredIntoIt) {
  fs::path name = create();
  auto before = snapshot(conf());
  for (const bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "overlay" : "tmpfs");
    const int rc = inPrivateMounts([&] {
      if (overlay) {
        // The whole old "etc" becomes the lower layer, which puts the configuration directory in
        // the lower layer as well.
        fs::rename(at("etc"), at("etc-lower"));
        for (const char* dir : {"etc", "etc-upper", "etc-work"}) fs::create_directories(at(dir));
        // With redirect_dir=off the overlay refuses to rename a directory from its lower layer,
        // which is the refusal this case needs.
        const std::string options = "lowerdir=" + at("etc-lower") + ",upperdir=" + at("etc-upper") +
                                    ",workdir=" + at("etc-work") + ",redirect_dir=off";
        if (::mount("overlay", at("etc").c_str(), "overlay", 0, options.c_str()) != 0) return 77;
      } else if (!mountTmpfsKeeping(conf(), at("saved"))) {
        return 77;
      }
      writeFile(conf() + "/zuvo.conf", "changed\n");
      writeFile(conf() + "/extra.conf", "new\n");
      ZuvoBackupArchive archive(name, "r");
      archive.restoreConfiguration();
      // The restore must have worked inside the mounted directory; replacing it would have lost
      // the mount. With the overlay the mount point is "etc", so the check does not apply.
      if (!overlay && !isMountPoint(conf())) return 2;
      if (snapshot(conf()) != before) return 3;
      if (!leftovers({at("etc"), conf()}).empty()) return 5;
      return 0;
    });
    ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs and overlay here");
    EXPECT_EQ(rc, 0);
  }
}

// Times keep their fractions of a second; a base directory that is a mount
// point gets its archived time after the staging inside it is gone.
TEST_F(RestoreSafety, TimesKeepTheirNanosecondsAndAMountedBaseItsOwnTime) {
  const std::string file = base() + "/clients/client1.example.org.ini";
  // The pair is access time and modification time; nanoseconds that are not a round number show
  // whether the fraction gets lost on the way.
  const timespec fine[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fine, 0), 0);
  const timespec baseTime[2] = {{1600000000, 5000}, {1600000000, 5000}};
  // Set after the last change to the entries of the base, because adding or removing one would
  // give the directory a new time.
  ASSERT_EQ(::utimensat(AT_FDCWD, base().c_str(), baseTime, 0), 0);
  fs::path name = create();
  // lstat() reads the entry itself, so a link in place of the file would not lend it the time of
  // its target.
  auto mtimeOf = [](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return std::pair<long, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  writeFile(file, "changed\n");
  {
    ZuvoBackupArchive archive(name, "r");
    archive.restoreFileBackend();
  }
  EXPECT_EQ(mtimeOf(file), (std::pair<long, long>(1700000000, 123456789)));
  EXPECT_EQ(mtimeOf(base()), (std::pair<long, long>(1600000000, 5000)));

  const int rc = inPrivateMounts([&] {
    if (!mountTmpfsKeeping(base(), at("saved"))) return 77;
    writeFile(file, "changed\n");
    // A new entry changes the time of the base, and so does its removal by the restore; the
    // archived time therefore has to be set at the very end.
    writeFile(base() + "/extra.ini", "new\n");
    ZuvoBackupArchive archive(name, "r");
    archive.restoreFileBackend();
    if (mtimeOf(file) != std::pair<long, long>(1700000000, 123456789)) return 2;
    if (mtimeOf(base()) != std::pair<long, long>(1600000000, 5000)) return 3;
    return 0;
  });
  ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs here");
  EXPECT_EQ(rc, 0);
}

// ---- what a killed restore of a file store leaves ----

class InterruptedStoreRestore : public BackupRoot {
 protected:
  // The key file lies outside the store's base directory, so no single rename can change both.
  // This gap is what the tests of this class look into.
  std::string keys() const { return conf() + "/pckeys"; }
  // A scratch backup of the file store: a run that meets what is left.
  void backupStore() {
    const std::string scratch = at("backups/scratch.tar");
    // An existing file under the name would be refused, since backup files are immutable.
    fs::remove(scratch);
    ZuvoBackupArchive archive(scratch, "w");
    archive.backupFileBackend();
    archive.close();
  }
};

// A tree restored before its host-key file was: the next run puts the staged
// host-key file in place; staged trees and files go, the tree keeps its time.
TEST_F(InterruptedStoreRestore, TheNextRunCompletesTheHostKeysAndRemovesStagings) {
  struct Case {
    const char* label;
    bool marker;       // the tree names the staged host-key file
    const char* keys;  // what the host-key file holds after the next run
  } cases[] = {{"treeRestored", true, "new:1\n"}, {"neitherRestored", false, "backup.example.org:0123456789abcdef\n"}};
  // With the marker, the tree was already exchanged and the staged key file has to take its place:
  // the keys become "new:1". Without it, the old tree is still there, so the staged keys are
  // thrown away and the old ones stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(keys(), "backup.example.org:0123456789abcdef\n");
    writeFile(conf() + "/.pckeys.zuvo-restore-Ab12Cd", "new:1\n");
    // A staged tree and one ending in "-old"; both names start with a dot and the name of the base
    // directory, "config".
    writeFile(at("var/lib/zuvo/.config.zuvo-restore-Xy34Zw/clients/x.ini"), "[info]\n");
    writeFile(at("var/lib/zuvo/.config.zuvo-restore-Xy34Zw-old/clients/y.ini"), "[info]\n");
    // It has the same prefix, but "keep" has four characters where "Ab12Cd" and "Xy34Zw" have six.
    // A cleanup that went by the prefix alone would delete a foreign file.
    writeFile(at("var/lib/zuvo/.config.zuvo-restore-keep"), "not ours\n");
    // The marker holds the bare name of the staged key file. As it lies inside the tree, it comes
    // into place together with the restored tree.
    if (c.marker) writeFile(base() + "/.zuvo-restore-hostkeys", ".pckeys.zuvo-restore-Ab12Cd\n");
    // Writing the marker changed the time of the base, so the time is set after it. Removing the
    // marker changes it again, and the next run has to put it back.
    const timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, base().c_str(), t, 0), 0);
    backupStore();
    EXPECT_EQ(readFile(keys()), c.keys);
    EXPECT_FALSE(fs::exists(base() + "/.zuvo-restore-hostkeys"));
    EXPECT_EQ(leftovers({conf(), at("var/lib/zuvo")}), std::vector<std::string>{at("var/lib/zuvo/.config.zuvo-restore-keep")});
    struct stat st {};
    ASSERT_EQ(::stat(base().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    // The cleanup has to happen before the store is read, or the backup itself would contain the
    // marker.
    ZuvoBackupArchive scratch(at("backups/scratch.tar"), "r");
    for (const auto& m : scratch.members()) EXPECT_EQ(m.name.find("zuvo-restore"), std::string::npos) << m.name;
  }
}

// Killed at any moment, a restore leaves the tree and its host-key file
// either both old or, once the next run has been, both new.
TEST_F(InterruptedStoreRestore, TreeAndHostKeysChangeTogether) {
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 60; ++f) writeFile(base() + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::string(2000, 'n'));
  writeFile(keys(), "new:1\n");
  fs::path name = create();
  auto newTree = snapshot(base());
  int sawOld = 0, sawNew = 0;
  // As above, the values are milliseconds until the kill and -1 is a run to the end.
  for (int delayMs : {0, 2, 5, 10, 20, 40, 70, 100, 150, 250, -1}) {
    // Each round starts from a store with a single file that the archive does not have, so old and
    // new trees cannot be confused.
    fs::remove_all(base());
    writeFile(base() + "/old.ini", "old\n");
    writeFile(keys(), "old:1\n");
    auto oldTree = snapshot(base());
    runKilledAfter(delayMs, [&] {
      ZuvoBackupArchive archive(name, "r");
      archive.restoreFileBackend();
    });
    // A kill between tree and keys leaves a new tree with old keys for the moment. Only after a
    // run that finishes the exchange may the pair be judged.
    backupStore();  // the next run
    const auto tree = snapshot(base());
    const std::string key = readFile(keys());
    // Tree and keys must belong together: a new tree with "old:1" counts as neither and fails.
    const bool isOld = tree == oldTree && key == "old:1\n", isNew = tree == newTree && key == "new:1\n";
    EXPECT_TRUE(isOld || isNew) << "after " << delayMs << " ms: keys " << key << (tree == newTree ? " new tree" : " tree");
    sawOld += isOld;
    sawNew += isNew;
    EXPECT_EQ(leftovers({conf(), at("var/lib/zuvo"), base()}), std::vector<std::string>{}) << delayMs;
  }
  // The round with -1 completes, so at least one new pair must have been seen.
  EXPECT_GE(sawNew, 1);
}

}  // namespace

namespace {

// In a private mount namespace: `dir` becomes a tmpfs holding exactly what
// it held (owners, modes, times); the tree waits in `saved` until
// giveBack() after the namespace is gone.
bool mountExactCopy(const std::string& dir, const std::string& saved) {
  // The rename happens in the real file system and outlasts the namespace, while the mount over
  // the new, empty directory ends with it. That is why the caller has to call giveBack() later.
  fs::rename(dir, saved);
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  copyKeepingAttributes(saved, dir);
  return true;
}

// Undoes the rename of mountExactCopy() in the parent process; `dir` is then only the empty
// directory that carried the mount.
void giveBack(const std::string& dir, const std::string& saved) {
  // Without a saved tree nothing was moved, and `dir` is still the only copy; removing it would
  // destroy the test's data.
  if (!fs::exists(saved)) return;
  fs::remove_all(dir);
  fs::rename(saved, dir);
}

// A mounted "/etc/zuvo" whose restore fails at any change of the exchange
// keeps its old entries byte for byte and its own times, with no staging,
// journal or host-key marker left; a killed one is finished or undone by
// the next run.
TEST_F(RestoreSafety, AMountedConfigurationDirectoryIsRestoredWhollyOrNotAtAll) {
  // The archive gets a directory that is removed again below. Together with a changed file, an
  // additional file and a changed mode, the exchange has to create, replace, remove and correct
  // entries.
  writeFile(conf() + "/backendManager/extend.d/10.conf", "archived\n");
  fs::path name = create();
  const auto archived = snapshot(conf());
  writeFile(conf() + "/zuvo.conf", "changed\n");
  writeFile(conf() + "/extra.conf", "new\n");
  fs::remove_all(conf() + "/backendManager/extend.d");
  ::chmod((conf() + "/ssl").c_str(), 0700);
  // Set after all other changes to the directory, since those renew its time; the 77 nanoseconds
  // show a time restored only to the second.
  const timespec t[2] = {{1600000000, 77}, {1600000000, 77}};
  ::utimensat(AT_FDCWD, conf().c_str(), t, 0);
  const auto before = snapshot(conf());
  struct stat root {};
  ::lstat(conf().c_str(), &root);
  // Compares the mode and the modification time of the directory itself, down to the nanosecond.
  // Entries come and go in it during the exchange, so a failed restore has to put both back on
  // purpose.
  auto sameRoot = [&] {
    struct stat now {};
    ::lstat(conf().c_str(), &now);
    return now.st_mtim.tv_sec == root.st_mtim.tv_sec && now.st_mtim.tv_nsec == root.st_mtim.tv_nsec &&
           now.st_mode == root.st_mode;
  };
  for (int failAt : {1, 2, 3, 5, 8, 11}) {  // 11: the commit
    SCOPED_TRACE(failAt);
    const int rc = inPrivateMounts([&] {
      if (!mountExactCopy(conf(), at("saved"))) return 77;
      int n = 0;
      // The hook runs before and after a change, and only the calls before one are counted. With
      // failAt = 3 the first two pass, the third fails with EIO, and the later ones pass again, so
      // that undoing the exchange is not disturbed.
      detail::setSwapHook([&](bool after) { return !after && ++n == failAt ? EIO : 0; });
      try {
        ZuvoBackupArchive archive(name, "r");
        archive.restoreConfiguration();
        // Getting here means the injected error was swallowed or the exchange had fewer changes
        // than failAt.
        return 2;
      } catch (const OSError&) {
      }
      // The hook is shared by the whole process; it has to be gone before the child is forked,
      // which inherits it.
      detail::setSwapHook({});
      if (snapshot(conf()) != before) return 3;
      if (!sameRoot()) return 4;
      if (!leftovers({at("etc"), conf()}).empty()) return 5;
      // The next run after a kill at the same change.
      const pid_t child = ::fork();
      if (child == 0) {
        int k = 0;
        detail::setSwapHook([&](bool after) {
          // SIGKILL runs no destructor and no handler, so unlike the EIO case nothing can be
          // undone by the run itself.
          if (!after && ++k == failAt) ::raise(SIGKILL);
          return 0;
        });
        ZuvoBackupArchive archive(name, "r");
        archive.restoreConfiguration();
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      // A child that ended by itself never reached the change in question, and the checks below
      // would test nothing.
      if (!WIFSIGNALED(status)) return 6;
      // Does the part of the next run that deals with leftovers, without a restore, so that its
      // result can be judged alone.
      removeStale(conf(), "restore");
      const auto now = snapshot(conf());
      // Either state is right, depending on whether the kill came before or after the commit; a
      // mixture is not.
      if (now != before && now != archived) return 7;
      // After the cleanup a complete restore must work again and leave no journal or staging of
      // the killed one.
      ZuvoBackupArchive archive(name, "r");
      archive.restoreConfiguration();
      if (snapshot(conf()) != archived) return 8;
      return leftovers({at("etc"), conf()}).empty() ? 0 : 9;
    });
    // Done in the parent and before the result is judged, so that the next round finds the real
    // tree in its place however this one ended.
    giveBack(conf(), at("saved"));
    ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs here");
    EXPECT_EQ(rc, 0);
  }
}

// A file system mounted inside a store is never moved or emptied: the
// restore refuses before changing anything and names the mount point.
// The DHCP file is restored under the lock of its store, as every run that
// changes or reads a store takes it: while another run holds it, the
// restore says what it waits for and neither changes the file nor takes
// that run's staged file for one a killed run left.
TEST_F(RestoreSafety, ADhcpRestoreWaitsForTheStoreLockSayingWhatFor) {
  const fs::path name = create();
  const std::string restored = readFile(dhcp());
  writeFile(dhcp(), "subnet 10.1.0.0 netmask 255.255.0.0 {}\n");
  // The other run and its staged file beside the target.
  const std::string staged = at("etc/dhcp/.dhcpd.conf.zuvo-restore-Ab12Cd");
  // Its name looks just like a staging left by a killed run; only the lock tells that its owner is
  // still at work.
  writeFile(staged, "another run's staging\n");
  // The lock is taken on the directory that holds the DHCP file.
  const int held = ::open(at("etc/dhcp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description. The restore in the child opens the directory
  // anew, gets a description of its own, and therefore has to wait although it is a forked
  // process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    ::close(held);  // the lock stays with the parent's descriptor
    std::FILE* out = ::fdopen(said[1], "w");
    // Without a buffer the message leaves at once. A buffered one would stay in the child while
    // that waits for the lock, and the parent would wait for the message forever.
    std::setvbuf(out, nullptr, _IONBF, 0);
    const auto& logger = common::logging::get_logger("zuvo.general");
    logger.setLevel(common::logging::NOTICE);
    logger.addHandler(std::make_shared<common::logging::ConsoleHandler>(out));
    // Each way out of the child ends in _exit(), so it does not return into the test framework and
    // does not run the fixture's cleanup on the parent's files.
    try {
      ZuvoBackupArchive archive(name, "r");
      archive.restoreDHCPBackend();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(said[1]);
  const std::string expected = "Waiting for another run that changes or reads '" + dhcp() + "' to end";
  std::string text;
  // Reads byte by byte until the text is complete. The parent has closed its own write end, so a
  // child that ends early gives an end of file and the loop stops instead of hanging.
  for (char b; text.find(expected) == std::string::npos && ::read(said[0], &b, 1) == 1;) text += b;
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The child has just said that it waits, and the lock is still held, so neither the file nor the
  // other run's staging may have changed.
  EXPECT_EQ(readFile(dhcp()), "subnet 10.1.0.0 netmask 255.255.0.0 {}\n");
  EXPECT_EQ(readFile(staged), "another run's staging\n");
  ::close(held);  // the other run ends
  int status = 0;
  // Closing the last descriptor of the description released the lock, so the child can now finish
  // and the parent collects its result.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(dhcp()), restored);
  ::close(said[0]);
}

TEST_F(RestoreSafety, AMountInsideAStoreIsRefusedNamingIt) {
  fs::path name = create();
  writeFile(base() + "/clients/late.ini", "late\n");
  // A plain base could be exchanged as a whole and a mounted one goes entry by entry; the inner
  // mount has to be found in both cases.
  for (const bool mountedBase : {false, true}) {
    SCOPED_TRACE(mountedBase ? "mounted base" : "plain base");
    const int rc = inPrivateMounts([&] {
      if (mountedBase && !mountExactCopy(base(), at("saved"))) return 77;
      // The new tmpfs hides the archived clients. Moving the directory would fail or carry the
      // mount along, and emptying it would delete files of another file system.
      if (::mount("tmpfs", (base() + "/clients").c_str(), "tmpfs", 0, "mode=0755") != 0) return 77;
      writeFile(base() + "/clients/inner.ini", "on the inner file system\n");
      // Taken with the inner mount in place, so it contains inner.ini, and a restore that emptied
      // the mount would show.
      const auto before = snapshot(base());
      try {
        ZuvoBackupArchive archive(name, "r");
        archive.restoreFileBackend();
        return 2;
      } catch (const ZuvoBackupFileError& e) {
        if (std::string(e.what()).find("'" + base() + "/clients' is a mount point inside it") == std::string::npos) {
          // Only a number gets back to the parent, so the unexpected text is printed here.
          std::fprintf(stderr, "%s\n", e.what());
          return 3;
        }
      }
      if (snapshot(base()) != before) return 4;
      if (!leftovers({at("var/lib/zuvo"), base()}).empty()) return 5;
      return 0;
    });
    // With the plain base nothing was saved, and this returns at once.
    giveBack(base(), at("saved"));
    ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs here");
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace

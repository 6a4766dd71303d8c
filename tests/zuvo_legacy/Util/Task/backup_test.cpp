/*
 * Drives ZuvoBackup and ZuvoBackupArchive on a test system root supplied by BackupRoot, and judges
 * them by the files left behind, the errors raised and the messages captured from the zuvo.backup
 * log. The first tests create, list and verify archives, also when a run is killed part-way or the
 * file system refuses the preferred placement calls. The later ones archive data, overwrite it,
 * restore it and compare it with the remembered originals. Process-wide state, such as the working
 * directory, TMPDIR, the placement calls and the server id change, is replaced by some tests and
 * has to be put back before the next one runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sstream>

#include "zuvo_legacy/System/distribution.hpp"

#include "support/backend/backup_root.hpp"
#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Util/File/Zuvo/file_placement.hpp"
#include "zuvo_legacy/Util/Task/backup.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::testing;
using zuvo::legacy::backend::testing::LogCapture;
namespace fs = std::filesystem;
namespace lg = zuvo::common::logging;

namespace {

class BackupTask : public BackupRoot {};

// Returns full paths, so results compare directly with paths built from the same directory. The
// iteration order is unspecified: sort before comparing more than one entry. Subdirectories are
// listed but not entered, and a missing directory throws.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST_F(BackupTask, CreateAtNewPathKeepsExactNameAndListsWhatAutoSelects) {
  fs::remove(at("etc/zuvo/backends/mysql.conf"));  // no database server here
  const fs::path dest = fs::path(backups()) / "my.backup";  // no suffix added
  ZuvoBackup().create(dest, "raw", {"all", "auto"}, false, "gz");
  ASSERT_TRUE(fs::is_regular_file(dest));
  EXPECT_EQ(filesIn(backups()).size(), 1u);
  // The capture starts after create has finished, so the line checked below comes from list
  // reading the archive back.
  LogCapture log("zuvo.backup");
  ZuvoBackup().list({dest});
  EXPECT_TRUE(log.contains(lg::NOTICE, dest.string() + " contains: configuration, dhcp, file"));
  EXPECT_EQ(ZuvoBackup().verify({dest}), 0);
}

TEST_F(BackupTask, UnknownWordBacksUpOnlyTheConfigurationIntoAnExistingDirectory) {
  // The destination is a directory, so create picks the file name itself and the test has to look
  // it up. The word "foo" raises no error here, whereas a restore without force rejects it.
  ZuvoBackup().create(fs::path(backups()), "raw", {"foo"}, false, "none");
  auto files = filesIn(backups());
  ASSERT_EQ(files.size(), 1u);
  LogCapture log("zuvo.backup");
  ZuvoBackup().list({files[0]});
  EXPECT_TRUE(log.contains(lg::NOTICE, "contains: configuration"));
  EXPECT_FALSE(log.contains(lg::NOTICE, "file"));
}

TEST_F(BackupTask, WithoutDestinationTheArchiveLandsInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(backups());
  LogCapture log("zuvo.backup");
  // The working directory belongs to the whole process, so it is put back on the failing path too;
  // otherwise later tests would run inside a directory that this fixture owns.
  try {
    ZuvoBackup().create(std::nullopt, "raw", {"file"}, true);
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  auto files = filesIn(backups());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(log.contains(lg::NOTICE, "Creating backup archive " + files[0].filename().string()));
  // A slash straight after the text would mean that an absolute path was logged; without a
  // destination the message shows the bare file name.
  EXPECT_FALSE(log.contains(lg::NOTICE, "Creating backup archive /"));
  EXPECT_TRUE(log.contains(lg::NOTICE, "Backup complete"));
}

TEST_F(BackupTask, VerifyReportsTheDamagedOneOfTwoAndRefusesAMissingFile) {
  const fs::path good = fs::path(backups()) / "good.tar";
  const fs::path bad = fs::path(backups()) / "bad.tar";
  writeArchive(good, {{"CONTENT/x", common::package::MemberType::file, "x\n"}});
  // Same member and content as in the good archive; the trailing false alone makes this one fail
  // verification.
  writeArchive(bad, {{"CONTENT/x", common::package::MemberType::file, "x\n", false}});
  LogCapture log("zuvo.backup");
  // Damage is reported through the return value and the log, and the good archive still gets its
  // OK line. A file that does not exist is different: it raises an exception.
  EXPECT_EQ(ZuvoBackup().verify({good, bad}), 1);
  EXPECT_TRUE(log.contains(lg::NOTICE, "Archive " + good.string() + " is OK."));
  // An empty text matches any message, so this asks only for some record at error level.
  EXPECT_TRUE(log.contains(lg::ERROR, ""));
  EXPECT_THROW(ZuvoBackup().verify({fs::path(backups()) / "missing"}), ZuvoBackupFileNotFound);
}

TEST_F(BackupTask, FailedCreateLeavesNothing) {
  // The parent directory is missing, so this run fails before an archive can be placed, while the
  // second case below fails in a backup step.
  const fs::path dest = fs::path(backups()) / "no-such-dir" / "x.tar";
  EXPECT_ANY_THROW(ZuvoBackup().create(dest, "raw", {"auto"}));
  EXPECT_TRUE(filesIn(backups()).empty());
  // A step failing after the archive was opened at the new path.
  backendFile("mysql.conf", "module = 'MySQL'\nconfig = {'address': '-bad', 'username': 'u', 'password': 'p', "
                            "'database': 'd'}\n");
  // The address '-bad' makes the mysql step raise ValueError, although "file" is a kind that can
  // be backed up here. The whole archive has to go, not just the failed part.
  EXPECT_THROW(ZuvoBackup().create(fs::path(backups()) / "x.tar", "raw", {"file", "mysql"}), ValueError);
  EXPECT_TRUE(filesIn(backups()).empty());
}

// A create killed at any moment leaves no archive, copy or dump anywhere,
// and the archive it was to replace either as it was or wholly new; what a
// killed run of another kind left beside the destination goes at the next.
TEST_F(BackupTask, AKilledCreateLeavesTheDestinationWhollyOldOrWhollyNewAndNothingElse) {
  // 20 directories of 100 files with 3000 bytes each give 2000 files and 6,000,000 bytes, enough
  // work for the delays below to hit different stages of a run.
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 100; ++f)
      test::writeFile(base() + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::string(3000, 'a' + d % 26));
  test::TempDir tmp;
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. An empty value and an
  // unset variable are treated alike: both end as unset.
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path previous = fs::path(backups()) / "previous.tar";
  test::writeFile(previous, "the previous archive\n");
  const fs::path leftover = fs::path(backups()) / ".zuvo-backup.a1B2c3";
  test::writeFile(leftover, "a partial copy of an earlier run\n");
  int sawOld = 0, sawNew = 0;
  // Delay 0 aims at a kill before anything is replaced, and -1 sets no timed kill, so that run can
  // finish. Together they are meant to supply the old and the new outcome that the counters
  // require at the end.
  for (int delayMs : {0, 5, 20, 50, 100, 150, 200, 300, 400, 600, 900, -1}) {
    runKilledAfter(delayMs, [&] {
      ZuvoBackup().create(previous, "raw", {"file"}, false, "gz");
    });
    auto files = filesIn(backups());
    // The leftover may or may not be gone, depending on how far the killed run came, so it is
    // taken out of the comparison. Its removal is checked once after the loop.
    std::erase(files, leftover);  // until a run gets as far as removing it
    EXPECT_EQ(files, std::vector<fs::path>{previous}) << delayMs;
    EXPECT_TRUE(filesIn(tmp.path()).empty()) << delayMs;
    const std::string now = test::readFile(previous);
    // There are just two acceptable states: the old text byte for byte, or an archive that
    // verifies. A half-written file would land in the else branch and fail there.
    if (now == "the previous archive\n") {
      ++sawOld;
    } else {
      ++sawNew;
      EXPECT_EQ(ZuvoBackup().verify({previous}), 0) << delayMs;
      // Puts the old text back so that the next delay again starts from a recognisable previous
      // archive.
      test::writeFile(previous, "the previous archive\n");
    }
  }
  if (savedTmp.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", savedTmp.c_str(), 1);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_GE(sawOld, 1);
  EXPECT_GE(sawNew, 1);
}

// A file system that offers no unnamed files and refuses renames that
// never replace (FUSE), and maybe hard links too: the archive still lands
// at exactly its path, never over a file that appeared meanwhile, and the
// named file a killed run left there goes at the next run.
struct RefusingCase {
  // Used as the test name suffix by the generator below, so it may hold only letters, digits and
  // underscores and must differ between rows.
  const char* label;
  // Otherwise the errno value that the replaced link call reports.
  int linkError;  // 0: links work
};

// Runs the placement test once per RefusingCase, with the system calls that give an archive its
// name replaced by ones that fail in a chosen way.
class RefusingFileSystem : public BackupRoot, public ::testing::WithParamInterface<RefusingCase> {
 protected:
  // Opening an unnamed file fails with EOPNOTSUPP and a rename with any flag fails with EINVAL,
  // while a plain rename goes through. Code that wants to avoid replacing a file therefore cannot
  // rely on the rename flag and has to find another way, with or without hard links.
  void refuse() {
    detail::PlacementCalls calls;
    calls.openUnnamed = [](const char*, int, mode_t) {
      errno = EOPNOTSUPP;
      return -1;
    };
    calls.rename2 = [](const char* from, const char* to, unsigned flags) {
      if (flags != 0) {
        errno = EINVAL;
        return -1;
      }
      return ::rename(from, to);
    };
    // Read here and captured by value, so the stored function does not depend on the fixture when
    // it is called later.
    const int linkError = GetParam().linkError;
    calls.link = [linkError](const char* from, const char* to) {
      if (linkError == 0) return ::link(from, to);
      errno = linkError;
      return -1;
    };
    detail::setPlacementCallsForTests(std::move(calls));
  }
  // The replaced calls are shared by the whole process. Resetting them here, and not at the end of
  // the test body, also covers a test that stops early at a failed ASSERT.
  void TearDown() override {
    detail::setPlacementCallsForTests({});
    BackupRoot::TearDown();
  }
};

TEST_P(RefusingFileSystem, CreatePlacesTheArchiveAndTheNextRunRemovesAKilledOnesFile) {
  refuse();
  const fs::path dest = fs::path(backups()) / "new.tar";
  ZuvoBackup().create(dest, "raw", {"file"}, false, "none");
  EXPECT_EQ(filesIn(backups()), std::vector<fs::path>{dest});
  EXPECT_EQ(ZuvoBackup().verify({dest}), 0);

  // Killed just before the archive gets its name: its named file stays.
  const fs::path second = fs::path(backups()) / "second.tar";
  // The body runs in a child process whose end the status describes, so the calls set inside it
  // leave the parent's refusing set in place for the next run.
  const int status = runKilledAfter(-1, [&] {
    detail::PlacementCalls calls;
    calls.openUnnamed = [](const char*, int, mode_t) {
      errno = EOPNOTSUPP;
      return -1;
    };
    // The first rename kills the process. By then the archive sits under its temporary name and
    // has not received its final one, which is the state a killed run leaves behind.
    calls.rename2 = [](const char*, const char*, unsigned) {
      ::raise(SIGKILL);
      return -1;
    };
    detail::setPlacementCallsForTests(std::move(calls));
    ZuvoBackup().create(second, "raw", {"file"}, false, "none");
  });
  // Proves that the child died by a signal; a child that merely failed could have tidied up and
  // would make the following checks meaningless.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<fs::path> left;
  for (const auto& file : filesIn(backups()))
    if (file.filename().string().starts_with(".zuvo-backup.")) left.push_back(file);
  ASSERT_EQ(left.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(left[0].c_str(), &st), 0);
  // The temporary file holds backup data, so only its owner may read or write it even while it is
  // unfinished.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ZuvoBackup().create(second, "raw", {"file"}, false, "none");  // the next run
  auto files = filesIn(backups());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{dest, second}));

  // A file that appears at the destination is never replaced.
  EXPECT_THROW(
      {
        try {
          ZuvoBackupArchive archive(fs::path(backups()) / "direct.tar", "w", backups());
          archive.backupConfiguration();
          test::writeFile(fs::path(backups()) / "direct.tar", "appeared meanwhile\n");
          // The name was free when the archive was opened and is taken now, so the conflict can
          // only be noticed at close. The inner catch checks the text and rethrows, which lets
          // EXPECT_THROW check the type as well.
          archive.close();
        } catch (const ZuvoBackupFileError& e) {
          EXPECT_STREQ(e.what(), "Zuvo backup file error: Backup files are immutable.");
          throw;
        }
      },
      ZuvoBackupFileError);
  EXPECT_EQ(test::readFile(fs::path(backups()) / "direct.tar"), "appeared meanwhile\n");
  // Neither the refused archive nor the earlier killed run may leave a hidden temporary file.
  for (const auto& file : filesIn(backups())) EXPECT_FALSE(file.filename().string().starts_with(".")) << file;
}

INSTANTIATE_TEST_SUITE_P(Links, RefusingFileSystem,
                         ::testing::Values(RefusingCase{"linksWork", 0}, RefusingCase{"linksRefused", EPERM}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// Restores of a fresh archive after the configuration, the file store and the
// DHCP file were changed; each row tells what comes back.
class BackupRestore : public BackupRoot {
 protected:
  const std::string confFile() const { return conf() + "/zuvo.conf"; }
  const std::string storeFile() const { return base() + "/clients/client1.example.org.ini"; }

  // Changes the three kinds of data (first remembering the originals).
  void change() {
    // Only the first call remembers the files. A later call would otherwise store "changed\n" as
    // the original, and every comparison after it would be wrong.
    if (original_.empty()) original_ = {test::readFile(confFile()), test::readFile(storeFile()), test::readFile(dhcp())};
    test::writeFile(confFile(), "changed\n");
    test::writeFile(storeFile(), "changed\n");
    test::writeFile(dhcp(), "changed\n");
  }
  // Puts the original data back.
  void reset() {
    // Nothing has been remembered before the first change, so the data is still original then.
    if (original_.empty()) return;
    test::writeFile(confFile(), original_[0]);
    test::writeFile(storeFile(), original_[1]);
    test::writeFile(dhcp(), original_[2]);
  }
  // This and the two checks below read original_, so change must have run at least once before
  // they are called.
  bool confBack() const { return test::readFile(confFile()) == original_[0]; }
  bool storeBack() const { return test::readFile(storeFile()) == original_[1]; }
  bool dhcpBack() const { return test::readFile(dhcp()) == original_[2]; }

  // An archive of the configuration and the file store only.
  fs::path createWithoutDHCP() {
    // Without a destination the archive chooses its own name inside backups(), which the caller
    // learns from name().
    ZuvoBackupArchive archive(std::nullopt, "w", backups());
    archive.backupConfiguration();
    archive.backupFileBackend();
    archive.close();
    return archive.name();
  }

  // Runs restore with `answers` on its input; the error's text, "" when none.
  std::string restore(const fs::path& archive, std::vector<std::string> words, bool configuration, bool force = false,
                      const std::string& answers = "", const std::optional<std::string>& newId = std::nullopt) {
    // The answers replace the terminal, and the questions collect in asked. That stream keeps
    // growing over several calls, so a test that compares its text clears it first.
    std::istringstream in(answers);
    try {
      ZuvoBackup(in, asked).restore({archive}, "raw", std::move(words), configuration, force, newId);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::ostringstream asked;
  std::vector<std::string> original_;
};

TEST_F(BackupRestore, WordRulesMissingDataAndWarnings) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool configuration;
    bool force;
    bool withDHCP;
    std::string error;  // "" when the restore succeeds
    // Which of the three files hold their original content afterwards. For {"file", "all"} all
    // three are false: the missing mysql data is noticed before even the file store is written.
    bool conf, store, dhcp;
    bool warnsDHCPNotInUse;
  } cases[] = {
      {"upper-case word", {"FILE"}, false, false, true, "", false, true, false, false},
      {"all takes over", {"file", "all"}, false, false, true, "Backup file does not contain mysql backend data.", false,
       false, false, false},
      {"only the named kind", {"file"}, false, false, true, "", false, true, false, false},
      {"auto skips what is missing", {"auto"}, true, false, false, "", true, true, false, false},
      {"named kind missing", {"dhcp"}, false, false, false, "Backup file does not contain dhcp backend data.", false,
       false, false, false},
      // Under force the MySQL step fails for lack of data and ends the steps.
      {"force with auto", {"auto"}, false, true, true, "", false, true, false, false},
      {"configuration and dhcp", {"dhcp"}, true, false, true, "", true, false, true, false},
      {"dhcp alone is not in use", {"dhcp"}, false, false, true, "", false, false, true, true},
      {"unknown word", {"foo"}, false, false, true, "'foo' is not a valid backend.", false, false, false, false},
      {"unknown word under force", {"foo"}, true, true, true, "", true, false, false, false},
      {"auto in capitals is no auto", {"AUTO"}, false, false, false, "Backup file does not contain mysql backend data.",
       false, false, false, false},
      {"nothing", {}, false, false, true, "Neither possible backend given nor configuration selected for restore.",
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the originals go back first so that the new archive contains them, and
    // only then are the files overwritten. A file that equals its original afterwards was really
    // restored.
    reset();
    const fs::path archive = c.withDHCP ? create() : createWithoutDHCP();
    change();
    LogCapture log("zuvo.backup");
    const std::string error = restore(archive, c.words, c.configuration, c.force);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(log.contains(lg::NOTICE, "Restoration complete")) << log.joined();
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(confBack(), c.conf);
    EXPECT_EQ(storeBack(), c.store);
    EXPECT_EQ(dhcpBack(), c.dhcp);
    EXPECT_EQ(log.contains(lg::WARNING, "Backend dhcp is currently not in use!"), c.warnsDHCPNotInUse) << log.joined();
    EXPECT_EQ(asked.str(), "");  // same system: no question
    // "all" replaces the other words: no kind is taken twice.
    int fileSteps = 0;
    // Each equal message adds 1, so a kind that was queued twice would give 2.
    for (const auto& [level, message] : log.records()) fileSteps += message == "Adding restore of file backend.";
    EXPECT_LE(fileSteps, 1);
    fs::remove(archive);
  }
}

TEST_F(BackupRestore, AnotherSystemAsksAndOnlyYGoesOn) {
  const fs::path archive = create();
  test::writeFile(at("etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"13\"\nVERSION_CODENAME=trixie\n");
  // The distribution data is cached. Without this reset the old values would still match the
  // archive and no question would be asked.
  resetDistributionCachesForTests();
  const std::string question =
      "WARNING: Your system config is different from the one recorded with this backup.\n"
      "This means the backup was probably taken for another machine and restoring it might leave this zuvo "
      "installation unusable.\nDo you wish to continue? [y/N] ";
  struct Case {
    // Only the first line counts, and it must be exactly y or Y; a final newline is not needed.
    // "\ny\n" therefore means no, because its first line is empty, and no input at all is logged
    // as an error and also means no.
    std::string answers;
    bool restores;
  } cases[] = {{"y\n", true}, {"Y", true}, {"yes\n", false}, {"\ny\n", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    change();
    asked.str("");
    LogCapture log("zuvo.backup");
    // Declining is not an error: restore returns normally and simply leaves the data as it was.
    EXPECT_EQ(restore(archive, {"file"}, false, false, c.answers), "");
    EXPECT_EQ(asked.str(), question);
    EXPECT_EQ(storeBack(), c.restores);
    EXPECT_TRUE(log.contains(lg::DEBUG, "Found difference (System != Archive) at distribution"));
    EXPECT_EQ(log.contains(lg::ERROR, "Error while reading user input: "), c.answers.empty());
  }
  // Under force nothing is asked.
  change();
  asked.str("");
  EXPECT_EQ(restore(archive, {"file"}, false, true), "");
  EXPECT_EQ(asked.str(), "");
  EXPECT_TRUE(storeBack());
}

TEST(BackupSysConfig, DifferencesKeepTheArchiveOrderAndValues) {
  const SysInfoLines archive = {{"hostname", " a "}, {"fqdn", "a.example.org"}, {"distribution", "x"}, {"gone", "1"}};
  const SysInfoLines system = {{"distribution", "y"}, {"fqdn", "a.example.org "}, {"hostname", "a"}, {"extra", "2"}};
  // Values are compared without surrounding blanks, so " a " equals "a" and fqdn matches too.
  // "distribution" differs and is reported with the archive's x, "gone" is absent from the system
  // and counts as different, and "extra" is ignored because only archive keys are looked at.
  EXPECT_EQ(ZuvoBackup::getDifferencesInSysConfig(archive, system),
            (SysInfoLines{{"distribution", "x"}, {"gone", "1"}}));
  EXPECT_TRUE(ZuvoBackup::getDifferencesInSysConfig({}, system).empty());
}

TEST_F(BackupRestore, DamagedArchiveIsRefusedUnlessForced) {
  const fs::path archive = create();  // plain tar: the content is readable in place
  std::string bytes = test::readFile(archive);
  const auto at = bytes.find("description = one");
  ASSERT_NE(at, std::string::npos);
  // "description = " is 14 characters long, so this turns "one" into "Xne". The length stays the
  // same and the tar layout remains readable; only the content no longer matches what was
  // recorded.
  bytes[at + 14] = 'X';
  test::writeFile(archive, bytes);
  change();
  // Taken after the change, so the comparison below shows that a refused restore writes nothing at
  // all below the root.
  const auto before = snapshot(root.path());
  LogCapture log("zuvo.backup");
  EXPECT_NE(restore(archive, {"auto"}, true), "");
  EXPECT_EQ(snapshot(root.path()), before);
  EXPECT_FALSE(log.contains(lg::NOTICE, "Restoring data"));

  // Forced: the damage is logged as an error and the steps run; the file
  // store's step meets the damaged member and leaves its target unchanged.
  const std::string error = restore(archive, {"auto"}, true, true);
  EXPECT_NE(error.find("client1.example.org.ini"), std::string::npos) << error;
  EXPECT_TRUE(log.contains(lg::ERROR, "client1.example.org.ini")) << log.joined();
  EXPECT_TRUE(log.contains(lg::ERROR, "Failed to restore data from archive " + archive.string())) << log.joined();
  // The configuration was restored before the file store step failed. That failure ends the run,
  // so the DHCP file keeps its changed text.
  EXPECT_TRUE(confBack());
  EXPECT_EQ(test::readFile(storeFile()), "changed\n");
  EXPECT_EQ(test::readFile(dhcp()), "changed\n");
}

TEST_F(BackupRestore, NewServerIdRunsTheInstalledChangeAfterTheSteps) {
  const fs::path archive = create();
  change();
  EXPECT_NE(restore(archive, {"file"}, false, false, "", "not a host id"), "");
  // With no change installed, asking for a new id must fail up front; the check of the store below
  // shows that no step ran.
  ZuvoBackup::setServerIdChange(std::nullopt);
  EXPECT_NE(restore(archive, {"file"}, false, false, "", "new.example.org").find("--new-server-id"), std::string::npos);
  EXPECT_FALSE(storeBack());

  std::vector<std::string> calls;
  // The callback looks at the store at the moment it is called, so the recorded word tells whether
  // the clean-up came after the restore.
  ZuvoBackup::setServerIdChange(ServerIdChange{[&] { calls.push_back(storeBack() ? "cleanup after restore" : "early"); },
                                               [&](const std::string& id, const std::string& from) {
                                                 calls.push_back("rename " + id + " from " + from);
                                               }});
  EXPECT_EQ(restore(archive, {"file"}, false, false, "", "New.Example.org"), "");
  // The installed functions refer to local variables of this test, so they are removed before
  // those go out of scope.
  ZuvoBackup::setServerIdChange(std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"cleanup after restore", "rename new.example.org from backup.example.org"}));
}

TEST_F(BackupRestore, ConfiguredBackendsAreReadAsData) {
  struct Case {
    const char* name;
    // Rules of the dispatch file; the names after each colon are the backends to collect. The
    // result is a set, so "file" named by two rules appears once.
    std::string dispatch;
    std::string extraFile;  // name=text of one more backend file
    // No value means that the configuration could not be read, which is logged at debug level and
    // not thrown.
    std::optional<std::set<std::string>> names;
  } cases[] = {
      {"used backends", "backend_.* : file, dhcpd\n.* : file\n", "", std::set<std::string>{"dhcpd", "file"}},
      {"names lower-cased", ".* : Big\n", "Big.conf=module = 'File'\nconfig = {}\n", std::set<std::string>{"big"}},
      {"store not reached", ".* : mysql\n", "", std::set<std::string>{"mysql"}},
      {"missing file", ".* : file, nothere\n", "", std::nullopt},
      {"no module", ".* : bare\n", "bare.conf=config = {}\n", std::nullopt},
      {"config no map", ".* : odd\n", "odd.conf=module = 'File'\nconfig = 'x'\n", std::nullopt},
      {"no rules", "# nothing\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch(c.dispatch);
    if (!c.extraFile.empty()) {
      // Splits at the first equals sign only; the text after it contains more of them.
      const auto eq = c.extraFile.find('=');
      backendFile(c.extraFile.substr(0, eq), c.extraFile.substr(eq + 1));
    }
    LogCapture log("zuvo.backup");
    EXPECT_EQ(getConfiguredBackends(), c.names);
    EXPECT_EQ(log.contains(lg::DEBUG, "Unable to read backends: "), !c.names.has_value()) << log.joined();
  }
  fs::remove(at("etc/zuvo/backendManager/dispatch.conf"));
  EXPECT_EQ(getConfiguredBackends(), std::nullopt);
}

}  // namespace

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/backend/backup_root.hpp"
#include "support/backend/log_capture.hpp"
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
  LogCapture log("zuvo.backup");
  ZuvoBackup().list({dest});
  EXPECT_TRUE(log.contains(lg::NOTICE, dest.string() + " contains: configuration, dhcp, file"));
  EXPECT_EQ(ZuvoBackup().verify({dest}), 0);
}

TEST_F(BackupTask, UnknownWordBacksUpOnlyTheConfigurationIntoAnExistingDirectory) {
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
  EXPECT_FALSE(log.contains(lg::NOTICE, "Creating backup archive /"));
  EXPECT_TRUE(log.contains(lg::NOTICE, "Backup complete"));
}

TEST_F(BackupTask, VerifyReportsTheDamagedOneOfTwoAndRefusesAMissingFile) {
  const fs::path good = fs::path(backups()) / "good.tar";
  const fs::path bad = fs::path(backups()) / "bad.tar";
  writeArchive(good, {{"CONTENT/x", common::package::MemberType::file, "x\n"}});
  writeArchive(bad, {{"CONTENT/x", common::package::MemberType::file, "x\n", false}});
  LogCapture log("zuvo.backup");
  EXPECT_EQ(ZuvoBackup().verify({good, bad}), 1);
  EXPECT_TRUE(log.contains(lg::NOTICE, "Archive " + good.string() + " is OK."));
  EXPECT_TRUE(log.contains(lg::ERROR, ""));
  EXPECT_THROW(ZuvoBackup().verify({fs::path(backups()) / "missing"}), ZuvoBackupFileNotFound);
}

TEST_F(BackupTask, FailedCreateLeavesNothing) {
  const fs::path dest = fs::path(backups()) / "no-such-dir" / "x.tar";
  EXPECT_ANY_THROW(ZuvoBackup().create(dest, "raw", {"auto"}));
  EXPECT_TRUE(filesIn(backups()).empty());
}

}  // namespace

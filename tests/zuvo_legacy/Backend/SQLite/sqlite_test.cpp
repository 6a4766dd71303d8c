// The SQLite dialect on real files.
#include "zuvo_legacy/Backend/SQLite/sqlite.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to let callers compare lists or
// index into them. Subdirectories appear by name only and are not entered.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SQLiteTest, DefaultIsOneDatabaseInMemoryPerThread) {
  LogCapture log("zuvo.general", 30);
  SQLite db;
  EXPECT_EQ(db.repr(), "<SQLite(database=:memory:)>");
  EXPECT_TRUE(log.any("Connecting to sqlite:///:memory:")) << log.joined();
  EXPECT_TRUE(log.any("SQLite connected: <SQLite(database=:memory:)>")) << log.joined();
  db.session([&](Session& s) { db.execute(s, "CREATE TABLE `T` (`x` INTEGER)"); });
  EXPECT_EQ(db.session([&](Session& s) { return db.getTables(&s); }).count("T"), 1u);
  // A second thread sees none of the first one's tables, as it gets its own in-memory database.
  // The join inside the statement keeps `db`, captured by reference, alive while the thread runs.
  std::thread([&] {
    EXPECT_EQ(db.session([&](Session& s) { return db.getTables(&s); }).count("T"), 0u);
  }).join();
}

TEST(SQLiteTest, ConnectionSettings) {
  test::TempDir dir;
  // The key is capitalised here and lower-case in the other tests; both spellings have to select
  // the file.
  SQLite db(Map{{"Database", Value(dir / "x.db")}});
  auto row = db.session([&](Session& s) { return db.getRow(s, "PRAGMA busy_timeout"); });
  EXPECT_EQ(row.at(0), Value(5000));
  row = db.session([&](Session& s) { return db.getRow(s, "PRAGMA foreign_keys"); });
  EXPECT_EQ(row.at(0), Value(0));
  db.delete_db();
  EXPECT_FALSE(fs::exists(dir / "x.db"));
}

TEST(SQLiteTest, DefectiveFileIsMovedAsideAndReplacedByAnEmptyDatabase) {
  test::TempDir dir;
  const std::string file = dir / "store.sqlite";
  const std::string text = "this is no database, just text\n";
  test::writeFile(file, text);
  // The write-ahead log has to move along with its database, since SQLite would pair a log left
  // under this name with the new file.
  test::writeFile(file + "-wal", "old log");
  LogCapture log("zuvo.general", 70);
  SQLite db(Map{{"database", Value(file)}});
  auto names = entries(dir.path());
  // The sorted order is fixed: the bare name is a prefix of the others and comes first, and '-'
  // sorts before '.', so the log is names[1] and the old database names[2].
  ASSERT_EQ(names.size(), 3u) << Value(List(names.begin(), names.end())).repr();
  EXPECT_EQ(names[0], "store.sqlite");
  ASSERT_TRUE(names[1].starts_with("store.sqlite-wal.defective-")) << names[1];
  ASSERT_TRUE(names[2].starts_with("store.sqlite.defective-")) << names[2];
  EXPECT_EQ(names[2].size(), std::string("store.sqlite.defective-").size() + 14);
  EXPECT_EQ(test::readFile(dir / names[2]), text);
  EXPECT_EQ(test::readFile(dir / names[1]), "old log");
  EXPECT_TRUE(db.session([&](Session& s) { return db.getTables(&s); }).empty());
  db.session([&](Session& s) { db.execute(s, "CREATE TABLE `T` (`x` INTEGER)"); });
  EXPECT_TRUE(log.any("SQLite database '" + file + "' is defective: file is not a database")) << log.joined();
  EXPECT_TRUE(log.any(names[2])) << log.joined();
}

TEST(SQLiteTest, UnopenablePathsFailAndNothingIsTouched) {
  test::TempDir dir;
  fs::create_directory(dir / "in-the-way");
  test::writeFile(dir / "in-the-way/keep", "x");
  // One path is a directory, the other lies under a missing parent. Neither is a defective
  // database, so the constructor must throw without renaming or creating anything.
  for (const std::string& path : {dir / "in-the-way", dir / "missing/store.sqlite"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(SQLite(Map{{"database", Value(path)}}), DatabaseError);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"in-the-way"});
    EXPECT_EQ(entries(dir / "in-the-way"), std::vector<std::string>{"keep"});
  }
}

TEST(SQLiteTest, DialectConstantsAndTypedDates) {
  SQLite db;
  EXPECT_EQ(db.AUTOINCREMENT(), "");
  EXPECT_FALSE(db.ALTER_TABLE_CHANGE_SUPPORTED());
  EXPECT_EQ(db.getTableCreationOptions("HOST"), "");
  db.session([&](Session& s) {
    createSchemaVersionTable(db, s);
    // `updateStarted` is left out on purpose: the row must still come back with a date-time there,
    // one that this insert did not supply.
    db.insert(s, "ZUVO_SCHEMA", Map{{"version", Value(DATABASE_SCHEMA_VERSION)},
                                    {"updateEnded", Value(DateTime{2024, 5, 6, 7, 8, 9, 0})}});
  });
  auto row = db.session([&](Session& s) {
    return db.getRow(s, "SELECT `version`, `updateStarted`, `updateEnded` FROM `ZUVO_SCHEMA`");
  });
  // The insert uses DATABASE_SCHEMA_VERSION but the check uses the literal, so raising the
  // constant means changing this line too.
  EXPECT_EQ(row.at(0), Value(8));
  EXPECT_TRUE(row.at(1).isDateTime());
  EXPECT_EQ(row.at(2), Value(DateTime{2024, 5, 6, 7, 8, 9, 0}));
}

}  // namespace
}  // namespace zuvo::legacy

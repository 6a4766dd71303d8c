#include "zuvocommon/logging/sqlite_log_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "log_fixture.hpp"
#include "support/run_process.hpp"

namespace zuvo::test {
namespace {

using namespace common::logging;

std::vector<LogRecord> readAll(SQLiteLogDatabase& db, const LogQuery& q = {}) {
  std::vector<LogRecord> out;
  db.get_records(q, [&](LogRecord& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

class LogDatabaseTest : public LogTest {
 protected:
  /// Logs through a database handler attached by logging_config, then closes it.
  void logRecords() {
    logging_config({.stderr_level = LOG_WARNING, .log_db = db_path(), .db_level = LOG_SECRET});
    logging_config({.stderr_level = LOG_WARNING});
    const Logger& log = get_logger("zuvo.general");
    log.setLevel(SECRET);
    for (int i = 0; i < 20; ++i) log.debug("debug " + std::to_string(i));
    log.info("info record");
    log.warning("password is s3cr3tvalue");
    {
      LogContext ctx(Map{{"instance", Value("package_install")}});
      log.error("inside context");
    }
    remove_all_handlers(HandlerKind::database);
  }
  std::string db_path() { return dir_ / "log.db"; }
  TempDir dir_;
};

TEST_F(LogDatabaseTest, RecordsAreWrittenAndReadBack) {
  add_secret("s3cr3tvalue");
  logRecords();
  SQLiteLogDatabase db(db_path());
  auto all = readAll(db);
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(all[0].message, "debug 0");
  EXPECT_EQ(all[0].level, DEBUG);
  EXPECT_EQ(all[0].filename, "sqlite_log_database_test.cpp");
  EXPECT_EQ(all[21].message, "password is ***secret***");
  EXPECT_EQ(all[0].created, fixedClock());

  auto newest = readAll(db, {.max_records = 10});
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front().message, "debug 13");
  EXPECT_EQ(newest.back().message, "inside context");

  auto severe = readAll(db, {.max_level = LOG_INFO});
  ASSERT_EQ(severe.size(), 3u);
  EXPECT_EQ(severe[0].message, "info record");

  auto ctx = readAll(db, {.context = Map{{"instance", Value("package_install")}}});
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].message, "inside context");

  EXPECT_EQ(readAll(db, {.search = "debug 1"}).size(), 11u);

  std::vector<std::string> lines;
  db.get_lines({.max_level = LOG_ERROR}, {}, [&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[3] [2024-03-05 14:07:09.042] [package_install] inside context   (sqlite_log_database_test.cpp:", 0),
            0u)
      << lines[0];
}

TEST_F(LogDatabaseTest, DeleteRecords) {
  logRecords();
  SQLiteLogDatabase db(db_path());
  db.delete_records(std::nullopt, 5);
  auto rest = readAll(db);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.back().message, "inside context");
  db.delete_records();
  EXPECT_TRUE(readAll(db).empty());
  db.close();
  EXPECT_THROW(readAll(db), LoggingError);
}

TEST_F(LogDatabaseTest, FileThatIsNoDatabaseIsReplaced) {
  writeFile(db_path(), std::string(4096, 'x'));
  SQLiteLogDatabase db(db_path());
  EXPECT_TRUE(readAll(db).empty());
}

TEST_F(LogDatabaseTest, LockedDatabaseFailsAndKeepsItsRows) {
  logRecords();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_THROW(SQLiteLogDatabase{db_path()}, LoggingError);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  SQLiteLogDatabase db(db_path());
  EXPECT_FALSE(readAll(db).empty());
}

TEST_F(LogDatabaseTest, OldTableWithoutPidIsDropped) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  sqlite3_exec(raw, "CREATE TABLE log_records (id INTEGER PRIMARY KEY, message TEXT); INSERT INTO log_records VALUES (1,'x')",
               nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  SQLiteLogDatabase db(db_path());
  EXPECT_TRUE(readAll(db).empty());
}

TEST_F(LogDatabaseTest, UnopenablePathFails) {
  try {
    SQLiteLogDatabase db(dir_ / "no/such/dir/log.db");
    FAIL();
  } catch (const LoggingError& e) {
    EXPECT_EQ(e.message().rfind("Failed to connect to SQLite database at " + (dir_ / "no/such/dir/log.db") + ": ", 0),
              0u);
  }
}

TEST_F(LogDatabaseTest, FollowDeliversNewRowsUntilTheTimeout) {
  SQLiteHandler handler(db_path());
  SQLiteLogDatabase reader(db_path());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LogRecord r;
    r.level = INFO;
    r.message = "late";
    r.filename = "x.cpp";
    handler.handle(r);
    handler.flush();
  });
  std::vector<std::string> seen;
  reader.get_records({.follow = true, .timeout = 1.5}, [&](LogRecord& r) {
    seen.push_back(r.message);
    return true;
  });
  writer.join();
  EXPECT_EQ(seen, std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace zuvo::test

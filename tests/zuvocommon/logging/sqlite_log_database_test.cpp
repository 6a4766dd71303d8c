#include "zuvocommon/logging/sqlite_log_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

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

/// An INFO record with `message`.
LogRecord infoRecord(const std::string& message) {
  LogRecord r;
  r.level = INFO;
  r.message = message;
  r.filename = "x.cpp";
  return r;
}

/// Joins a thread when the scope ends, on every path out of a test.
class Joining {
 public:
  explicit Joining(std::thread& t) : t_(t) {}
  ~Joining() {
    if (t_.joinable()) t_.join();
  }
  Joining(const Joining&) = delete;
  Joining& operator=(const Joining&) = delete;

 private:
  std::thread& t_;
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

// A database another connection holds locked is waited for, never taken
// for a file that is no database: its rows stay.
TEST_F(LogDatabaseTest, LockedDatabaseIsWaitedForAndKeepsItsRows) {
  logRecords();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock goes once the opening has begun (before or while it waits).
  std::atomic<bool> opening{false};
  std::thread holder([&] {
    while (!opening) std::this_thread::yield();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  Joining joinHolder(holder);
  opening = true;
  std::unique_ptr<SQLiteLogDatabase> db;
  EXPECT_NO_THROW(db = std::make_unique<SQLiteLogDatabase>(db_path()));
  holder.join();
  sqlite3_close(other);
  ASSERT_TRUE(db);
  EXPECT_EQ(readAll(*db).size(), 23u);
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
  LogRecord early = infoRecord("early");
  handler.handle(early);
  handler.flush();
  SQLiteLogDatabase reader(db_path());
  // The row "late" is written once the follow has delivered what was there:
  // only following brings it.
  std::thread writer;
  Joining joinWriter(writer);
  std::vector<std::string> seen;
  reader.get_records({.follow = true, .timeout = 600}, [&](LogRecord& r) {
    seen.push_back(r.message);
    if (r.message == "early") {
      writer = std::thread([&] {
        LogRecord late = infoRecord("late");
        handler.handle(late);
        handler.flush();
      });
    }
    return r.message != "late";
  });
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "late"}));

  // Without new rows the follow ends with its time-out.
  seen.clear();
  reader.get_records({.follow = true, .timeout = 0.5}, [&](LogRecord& r) {
    seen.push_back(r.message);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "late"}));
}

// Another process commits rows one by one in a tight loop while this one
// follows the database and reads it over and over on a second connection:
// readers and writers wait for each other's transaction, no side sees
// "database is locked", and the follow delivers every row once, in order.
TEST_F(LogDatabaseTest, ReadersAndAWriterInAnotherProcessWaitForEachOther) {
  constexpr int kRows = 300;
  SQLiteLogDatabase follower(db_path());
  SQLiteLogDatabase poller(db_path());
  ProcessResult written;
  // After the other process, a last row from this one ends the follow.
  std::thread writer([&] {
    written = runProcess({ZUVO_LOG_DATABASE_WRITER, db_path(), std::to_string(kRows)});
    SQLiteHandler last(db_path());
    LogRecord r = infoRecord("writer ended");
    last.handle(r);
    last.close();
  });
  Joining joinWriter(writer);
  std::atomic<bool> followed{false};
  std::string pollError;
  std::thread poll([&] {
    try {
      while (!followed) readAll(poller, {.max_records = 1});
    } catch (const std::exception& e) {
      pollError = e.what();
    }
  });
  Joining joinPoll(poll);

  std::vector<std::string> seen;
  std::string followError;
  try {
    // The time-out only ends a hung test; the follow ends with the last row.
    follower.get_records({.follow = true, .timeout = 600}, [&](LogRecord& r) {
      seen.push_back(r.message);
      return r.message != "writer ended";
    });
  } catch (const std::exception& e) {
    followError = e.what();
  }
  followed = true;
  poll.join();
  writer.join();

  EXPECT_EQ(followError, "");
  EXPECT_EQ(pollError, "");
  EXPECT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.err, "");
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) expected.push_back("row " + std::to_string(i));
  expected.push_back("writer ended");
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace zuvo::test

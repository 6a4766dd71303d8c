// The MySQL dialect against the real MariaDB test server.
#include "zuvo_legacy/Backend/MySQL/mysql.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/backend/log_capture.hpp"
#include "support/mariadb_server.hpp"
#include "zuvo_legacy/Backend/SQL/connection.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;

class MySQLTest : public ::testing::Test {
 protected:
  Map options(Value address) const {
    return Map{{"address", std::move(address)},
               {"username", Value("root")},
               {"password", Value("")},
               {"database", Value(database.name())}};
  }
  std::unique_ptr<MySQL> connect() { return std::make_unique<MySQL>(options(Value(test::testMariaDB().socket))); }
  std::string root(const std::string& sql) { return test::mariadbRoot(sql, database.name()); }

  /// Creates a user on localhost and 127.0.0.1 with the test database's rights.
  void createUser(const std::string& user, const std::string& password) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
      root("CREATE USER '" + user + "'@'" + host + "' IDENTIFIED BY '" + password + "'");
      root("GRANT ALL ON `" + database.name() + "`.* TO '" + user + "'@'" + host + "'");
    }
  }

  test::TestDatabase database;
};

const DatabaseError deadlockError(int attempt) {
  return DatabaseError(1213, "Deadlock found when trying to get lock; try restarting transaction (" +
                                 std::to_string(attempt) + ")");
}

TEST_F(MySQLTest, ConnectsThroughTheSocketAndOverTcp) {
  LogCapture log("zuvo.general", 40);
  auto bySocket = connect();
  EXPECT_TRUE(log.any("Connecting to mysql://root:***secret***@localhost/" + database.name() +
                           "?charset=utf8mb4&unix_socket=" + [] {
                             std::string s;
                             for (char c : test::testMariaDB().socket) s += c == '/' ? std::string("%2F") : std::string(1, c);
                             return s;
                           }()))
      << log.joined();
  EXPECT_TRUE(log.any("Connected to server version: ")) << log.joined();
  auto byTcp = std::make_unique<MySQL>(options(Value("127.0.0.1:" + std::to_string(test::testMariaDB().port))));
  EXPECT_EQ(byTcp->repr(), "<MySQL(address=127.0.0.1:" + std::to_string(test::testMariaDB().port) + ")>");
  auto version = byTcp->session([&](Session& s) { return byTcp->getRow(s, "SELECT @@VERSION").at(0); });
  EXPECT_NE(version.str().find("MariaDB"), std::string::npos);
}

TEST_F(MySQLTest, LocalhostFailingIsRetriedOnceAt127001) {
  LogCapture log("zuvo.general", 40);
  // The test server points the library's default socket at a missing path
  // and its default port at the server.
  MySQL db(options(Value("localhost")));
  EXPECT_EQ(db.address(), "127.0.0.1");
  EXPECT_TRUE(log.any("Failed to connect to socket (")) << log.joined();
  EXPECT_TRUE(log.any("), retrying with tcp/ip")) << log.joined();
  EXPECT_TRUE(log.any("Connecting to mysql://root:***secret***@127.0.0.1/" + database.name() +
                           "?charset=utf8mb4"))
      << log.joined();
}

TEST_F(MySQLTest, AddressFormsAndCharset) {
  LogCapture log("zuvo.general", 40);
  auto o = options(Value("::1"));
  o.set("databaseCharset", Value("latin1"));
  o.set("password", Value("x"));
  // The server listens on 127.0.0.1 only: the connection fails, after the
  // address line.
  EXPECT_THROW(MySQL{o}, DatabaseError);
  EXPECT_TRUE(log.any("Connecting to mysql://root:***secret***@[::1]/" + database.name())) << log.joined();
  EXPECT_FALSE(log.any("charset")) << log.joined();
  EXPECT_FALSE(log.any("retrying")) << log.joined();
}

TEST_F(MySQLTest, PasswordsNeverReachTheLog) {
  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{"zt_special", "p@ss:w/rd%"}, Case{"zt_short", "Qz9x"}}) {
    SCOPED_TRACE(c.user);
    createUser(c.user, c.password);
    LogCapture log("", 10);
    for (const std::string& address : {test::testMariaDB().socket, std::string("localhost")}) {
      auto o = options(Value(address));
      o.set("username", Value(c.user));
      o.set("password", Value(c.password));
      MySQL db(o);
      db.session([&](Session& s) { EXPECT_EQ(db.getRow(s, "SELECT 1").at(0), Value(1)); });
    }
    EXPECT_TRUE(log.any("***secret***")) << log.joined();
    for (const std::string& leak : {std::string(c.password), common::logging::percent_encode(c.password)})
      EXPECT_FALSE(log.any(leak)) << leak << "\n" << log.joined();
  }
  // A wrong password fails at construction, naming no password either.
  LogCapture log("", 10);
  auto o = options(Value(test::testMariaDB().socket));
  o.set("username", Value("zt_short"));
  o.set("password", Value("Wr0n"));
  try {
    MySQL db(o);
    FAIL() << "connected";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), 1045);
    EXPECT_EQ(std::string(e.what()).find("Wr0n"), std::string::npos);
  }
  EXPECT_FALSE(log.any("Wr0n")) << log.joined();
}

TEST_F(MySQLTest, LowerCaseForeignTableDoesNotStopConnecting) {
  root("CREATE TABLE `lower_tab` (`Col1` INT, `col2` TEXT)");
  auto db = connect();
  auto tables = db->getTables(nullptr, true);
  ASSERT_EQ(tables.count("LOWER_TAB"), 1u);
  EXPECT_EQ(tables["LOWER_TAB"], (std::vector<std::string>{"Col1", "col2"}));
  EXPECT_EQ(db->realTableName("LOWER_TAB"), "lower_tab");
}

TEST_F(MySQLTest, TableOptionsByTable) {
  auto db = connect();
  for (const char* table : {"SOFTWARE_CONFIG", "HOST", "HARDWARE_DEVICE_PCI_DEVICE", "ZUVO_SCHEMA"}) {
    db->session([&](Session& s) {
      db->execute(s, std::string("CREATE TABLE ") + quoteName(table) + " (`id` INTEGER) " +
                         db->getTableCreationOptions(table));
    });
  }
  auto engines = root("SELECT table_name, engine FROM information_schema.tables WHERE table_schema = '" +
                      database.name() + "' ORDER BY table_name");
  EXPECT_EQ(engines, "HARDWARE_DEVICE_PCI_DEVICE\tMyISAM\nHOST\tInnoDB\nSOFTWARE_CONFIG\tMyISAM\nZUVO_SCHEMA\tInnoDB\n");
  EXPECT_EQ(db->getTableCreationOptions("SOFTWARE"), "ENGINE=MyISAM DEFAULT CHARSET utf8 COLLATE utf8_general_ci");
  EXPECT_EQ(db->getTableCreationOptions("OBJECT_MODIFICATION_TRACKER"),
            "ENGINE=InnoDB DEFAULT CHARSET utf8 COLLATE utf8_general_ci");
}

TEST_F(MySQLTest, EveryConnectionTakenIsSetUp) {
  auto db = connect();
  for (int i = 0; i < 2; ++i) {
    auto row = db->session([&](Session& s) {
      return db->getRow(s, "SELECT @@SESSION.group_concat_max_len, @@SESSION.lock_wait_timeout, @@SESSION.sql_mode");
    });
    EXPECT_EQ(row.at(0), Value(1000000));
    EXPECT_EQ(row.at(1), Value(60));
    for (auto mode : {"ONLY_FULL_GROUP_BY", "NO_ZERO_IN_DATE", "NO_ZERO_DATE"})
      EXPECT_EQ(row.at(2).str().find(mode), std::string::npos) << row.at(2).str();
    // A session that changed a setting hands its connection back; the next
    // one is set up again.
    db->session([&](Session& s) { db->execute(s, "SET SESSION group_concat_max_len = 5"); });
  }
}

TEST_F(MySQLTest, KeptReadsSeeColumnsAddedSinceTheyWerePrepared) {
  auto db = connect();
  root("CREATE TABLE `KEPT` (`a` integer)");
  root("INSERT INTO `KEPT` VALUES (1)");
  auto columns = [&] {
    return db->session([&](Session& s) { return db->getSet(s, "select * from `KEPT`").at(0).asMap().keys(); });
  };
  EXPECT_EQ(columns(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(columns(), (std::vector<std::string>{"a"}));
  root("ALTER TABLE `KEPT` ADD COLUMN `b` integer");  // by another connection
  EXPECT_EQ(columns(), (std::vector<std::string>{"a", "b"}));
  db->session([&](Session& s) { db->execute(s, "ALTER TABLE `KEPT` ADD COLUMN `c` integer"); });
  EXPECT_EQ(columns(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MySQLTest, ZeroDateTimeAndNullReadAsAbsent) {
  auto db = connect();
  db->session([&](Session& s) {
    db->execute(s, "CREATE TABLE `T` (`a` DATETIME NULL, `b` TIMESTAMP NULL, `c` DATE NULL)");
    db->execute(s, "INSERT INTO `T` VALUES ('0000-00-00 00:00:00', NULL, '2024-02-29')");
    db->insert(s, "T", Map{{"a", Value(DateTime{2025, 1, 2, 3, 4, 5, 0})}});
  });
  auto rows = db->session([&](Session& s) { return db->getRows(s, "SELECT `a`, `b`, `c` FROM `T`"); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].asList()[0].isNone());
  EXPECT_TRUE(rows[0].asList()[1].isNone());
  EXPECT_EQ(rows[0].asList()[2], Value(Date{2024, 2, 29}));
  EXPECT_EQ(rows[1].asList()[0], Value(DateTime{2025, 1, 2, 3, 4, 5, 0}));
}

TEST_F(MySQLTest, NineDeadlocksThenSuccessRunTheBodyTenTimes) {
  auto db = connect();
  db->session([&](Session& s) { db->execute(s, "CREATE TABLE `T` (`n` INTEGER) ENGINE=InnoDB"); });
  test::FakeClock clock;
  int runs = 0;
  db->session([&](Session& s) {
    ++runs;
    db->insert(s, "T", Map{{"n", Value(runs)}});
    if (runs < 10) throw deadlockError(runs);
  });
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(clock.sleeps(), std::vector<double>(9, 0.1));
  auto rows = db->session([&](Session& s) { return db->getRows(s, "SELECT `n` FROM `T`"); });
  EXPECT_EQ(Value(rows), Value::list({Value::list({10})}));
}

TEST_F(MySQLTest, TenDeadlocksRaiseTheTenth) {
  auto db = connect();
  test::FakeClock clock;
  int runs = 0;
  try {
    db->session([&](Session&) { throw deadlockError(++runs); });
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("(10)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(clock.sleeps().size(), 9u);
}

TEST_F(MySQLTest, InnerScopeIsNotRunAgainAlone) {
  auto db = connect();
  test::FakeClock clock;
  int outer = 0, inner = 0;
  db->session([&](Session&) {
    ++outer;
    db->session([&](Session&) {
      ++inner;
      if (inner == 1) throw deadlockError(1);
    });
  });
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 2);
}

TEST_F(MySQLTest, RealDeadlockRunsTheLoserAgainWhole) {
  auto db = connect();
  db->session([&](Session& s) {
    db->execute(s, "CREATE TABLE `A` (`id` INTEGER PRIMARY KEY, `v` INTEGER) ENGINE=InnoDB");
    db->execute(s, "CREATE TABLE `B` (`id` INTEGER PRIMARY KEY, `v` INTEGER) ENGINE=InnoDB");
    db->execute(s, "CREATE TABLE `LOG` (`who` VARCHAR(10)) ENGINE=InnoDB");
    db->execute(s, "INSERT INTO `A` VALUES (1, 0)");
    db->execute(s, "INSERT INTO `B` VALUES (1, 0)");
  });
  std::mutex m;
  std::condition_variable cv;
  int locked = 0;
  std::atomic<int> attempts{0};
  auto work = [&](const char* who, const char* first, const char* second) {
    bool firstRun = true;
    db->session([&](Session& s) {
      ++attempts;
      db->insert(s, "LOG", Map{{"who", Value(who)}});
      db->execute(s, std::string("UPDATE ") + quoteName(first) + " SET `v` = `v` + 1 WHERE `id` = 1");
      if (firstRun) {
        firstRun = false;
        std::unique_lock lock(m);
        ++locked;
        cv.notify_all();
        cv.wait(lock, [&] { return locked == 2; });
      }
      db->execute(s, std::string("UPDATE ") + quoteName(second) + " SET `v` = `v` + 1 WHERE `id` = 1");
    });
  };
  auto one = std::async(std::launch::async, work, "one", "A", "B");
  auto two = std::async(std::launch::async, work, "two", "B", "A");
  one.get();
  two.get();
  EXPECT_EQ(attempts.load(), 3);
  auto rows = db->session([&](Session& s) {
    return db->getRows(s, "SELECT (SELECT `v` FROM `A`), (SELECT `v` FROM `B`), "
                          "(SELECT COUNT(*) FROM `LOG` WHERE `who` = 'one'), (SELECT COUNT(*) FROM `LOG` WHERE `who` = 'two')");
  });
  EXPECT_EQ(Value(rows), Value::list({Value::list({2, 2, 1, 1})}));
}

TEST_F(MySQLTest, LockWaitTimeoutIsRaisedAtOnce) {
  auto db = connect();
  db->session([&](Session& s) {
    db->execute(s, "CREATE TABLE `A` (`id` INTEGER PRIMARY KEY, `v` INTEGER) ENGINE=InnoDB");
    db->execute(s, "INSERT INTO `A` VALUES (1, 0)");
  });
  std::promise<void> holding, release;
  auto holder = std::async(std::launch::async, [&] {
    db->session([&](Session& s) {
      db->execute(s, "UPDATE `A` SET `v` = 1 WHERE `id` = 1");
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  test::FakeClock clock;
  int runs = 0;
  try {
    db->session([&](Session& s) {
      ++runs;
      db->execute(s, "SET SESSION innodb_lock_wait_timeout = 1");
      db->execute(s, "UPDATE `A` SET `v` = 2 WHERE `id` = 1");
    });
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), 1205) << e.what();
  }
  release.set_value();
  holder.get();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A pool of one connection and no overflow: a second session waits 30
// seconds on the clock for the connection, then fails with the pool's error;
// once the connection is back, a session gets it at once.
TEST_F(MySQLTest, FullPoolWaitsThirtySecondsOnTheClock) {
  Map small = options(Value(test::testMariaDB().socket));
  small.set("connectionPoolSize", 1);
  small.set("connectionPoolMaxOverflow", 0);
  MySQL db(small);
  test::FakeClock clock;
  db.session([&](Session& s) {
    db.getRow(s, "SELECT 1");  // holds the only connection
    auto waiting = std::async(std::launch::async, [&] {
      try {
        db.session([&](Session& other) { db.getRow(other, "SELECT 2"); });
        return std::string("no error");
      } catch (const DatabaseError& e) {
        return std::string(e.what());
      }
    });
    EXPECT_NE(waiting.get().find("QueuePool limit of size 1 overflow 0 reached, connection timed out, timeout 30.00"),
              std::string::npos);
  });
  double waited = 0;
  for (double step : clock.sleeps()) waited += step;
  EXPECT_NEAR(waited, 30.0, 1e-6);
  const std::size_t sleeps = clock.sleeps().size();
  EXPECT_EQ(db.session([&](Session& s) { return db.getRow(s, "SELECT 3").at(0); }), Value(3));
  EXPECT_EQ(clock.sleeps().size(), sleeps) << "a free connection is handed out without waiting";
}

// Caller queries take their connection from the pool: with a pool of one
// they use its connection, wait for it while a session holds it, and leave
// nothing of their own session behind on it.
TEST_F(MySQLTest, ReadOnlyQueriesTakeThePoolsConnection) {
  Map small = options(Value(test::testMariaDB().socket));
  small.set("connectionPoolSize", 1);
  small.set("connectionPoolMaxOverflow", 0);
  MySQL db(small);
  const Value id = db.session([&](Session& s) { return db.getRow(s, "SELECT CONNECTION_ID()").at(0); });
  std::vector<std::future<Value>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return db.runReadOnly("SELECT CONNECTION_ID()").rows.at(0).at(0); }));
  for (auto& call : calls) EXPECT_EQ(call.get(), id);

  // What a query sets or takes in its session does not stay.
  EXPECT_EQ(db.runReadOnly("SELECT @kept := 5, GET_LOCK('zuvo_read_only_test', 0)").rows.at(0).at(1), Value(1));
  EXPECT_EQ(root("SELECT IS_FREE_LOCK('zuvo_read_only_test')"), "1\n");
  auto after = db.session([&](Session& s) {
    return db.getRow(s, "SELECT @kept, @@SESSION.group_concat_max_len, CONNECTION_ID()");
  });
  EXPECT_TRUE(after.at(0).isNone()) << after.at(0).repr();
  EXPECT_EQ(after.at(1), Value(1000000));
  EXPECT_EQ(after.at(2), id);
  // A query's session is set up as every session's.
  EXPECT_EQ(db.runReadOnly("SELECT @@SESSION.lock_wait_timeout").rows.at(0).at(0), Value(60));

  test::FakeClock clock;
  db.session([&](Session& s) {
    db.getRow(s, "SELECT 1");  // holds the only connection
    auto waiting = std::async(std::launch::async, [&] {
      try {
        db.runReadOnly("SELECT 2");
        return std::string("no error");
      } catch (const DatabaseError& e) {
        return std::string(e.what());
      }
    });
    EXPECT_NE(waiting.get().find("QueuePool limit of size 1 overflow 0 reached"), std::string::npos);
  });
  EXPECT_EQ(db.runReadOnly("SELECT 3").rows.at(0).at(0), Value(3));
}

TEST_F(MySQLTest, MissingDatabaseSaysToCreateIt) {
  Map missing = options(Value(test::testMariaDB().socket));
  missing.set("database", "zuvo_not_created");
  try {
    MySQL db(missing);
    ADD_FAILURE() << "connected to a database that does not exist";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), 1049);
    EXPECT_NE(std::string(e.what()).find("Unknown database 'zuvo_not_created': the database 'zuvo_not_created' must "
                                         "be created first (CREATE DATABASE `zuvo_not_created`), with rights for the "
                                         "user 'root'"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zuvo::legacy

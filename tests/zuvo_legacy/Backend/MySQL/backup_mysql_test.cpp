// MySQL dumps in the backup archive against the MariaDB test server: the
// client programs run for real; stand-ins first on PATH only record what
// they were given (then run the real program) or repeat one error line.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/backend/backup_root.hpp"
#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/Task/backup.hpp"
#include "zuvo_legacy/exceptions.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/pytext.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::testing;
using zuvo::legacy::backend::testing::LogCapture;
using test::readFile;
using test::writeFile;
namespace pkg = zuvo::common::package;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "p\\ # ' @ : x y\\";

// The error's text follows its kind's name.
bool holds(std::string_view what, std::string_view part) { return what.find(part) != std::string_view::npos; }

// Quoting written independently of the code under test.
std::string quoteIdent(const std::string& name) { return "`" + std::regex_replace(name, std::regex("`"), "``") + "`"; }
std::string quoteLiteral(const std::string& text) {
  return "'" + std::regex_replace(text, std::regex(R"((['\\]))"), "$1$1") + "'";
}

// A Python-style string literal for a backend file.
std::string pyLiteral(const std::string& text) {
  return "\"" + std::regex_replace(text, std::regex(R"((["\\]))"), "\\$1") + "\"";
}

class MySQLBackup : public BackupRoot {
 protected:
  void SetUp() override {
    BackupRoot::SetUp();
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    oldTmp_ = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("MYSQL_TCP_PORT", std::to_string(test::testMariaDB().port).c_str(), 1);
    clearWhichCacheForTests();
    user_ = "zuvo_bk_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
    for (const char* host : {"localhost", "%"})
      test::mariadbRoot(fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY {}; GRANT ALL PRIVILEGES ON *.* TO '{}'@'{}';",
                                    user_, host, quoteLiteral(kPassword), user_, host));
    database = db.name();
    useStore(test::testMariaDB().socket);
    dispatch("backend_.* : file, mysql\n.* : file\n");
  }
  void TearDown() override {
    for (const char* host : {"localhost", "%"})
      test::mariadbRoot(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user_, host));
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (oldTmp_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    ::unsetenv("MYSQL_TCP_PORT");
    clearWhichCacheForTests();
    BackupRoot::TearDown();
  }

  void useStore(const std::string& address, const std::string& password = kPassword) {
    backendFile("mysql.conf", fmt::format("module = 'MySQL'\nconfig = {{'address': {}, 'username': {}, 'password': {}, "
                                          "'database': {}}}\n",
                                          pyLiteral(address), pyLiteral(user_), pyLiteral(password), pyLiteral(database)));
  }

  /// Puts recording wrappers of both client programs first on PATH.
  void recordPrograms() {
    for (const char* name : {"mysqldump", "mysql"}) {
      const std::string script = bin / name;
      writeFile(script, fmt::format("#!/bin/sh\n"
                                    "{{ printf 'ARGV'; printf ' [%s]' \"$@\"; echo; env | sed 's/^/ENV /';\n"
                                    "  stat -L -c 'MODE %a' \"${{1#--defaults-file=}}\"; }} >> '{}'\n"
                                    "exec /usr/bin/{} \"$@\"\n",
                                    bin / "record", name));
      ::chmod(script.c_str(), 0755);
    }
    ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
    clearWhichCacheForTests();
  }
  std::string recorded() {
    std::ifstream in(bin / "record");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string sql(const std::string& text) { return test::mariadbRoot(text, database); }
  std::string state(const std::vector<std::string>& tables) {
    std::string out;
    for (const auto& t : tables)
      out += sql("CHECKSUM TABLE " + quoteIdent(t) + " EXTENDED; SELECT COUNT(*) FROM " + quoteIdent(t));
    return out;
  }
  void seed() {
    sql("CREATE TABLE hosts (id INT PRIMARY KEY, name VARCHAR(200), note TEXT) CHARACTER SET utf8mb4;"
        "CREATE TABLE software (host INT, package VARCHAR(100), version VARCHAR(40), KEY(host));"
        "INSERT INTO hosts VALUES (1, 'client1.example.org', 'quote '' and \" and \\\\ back'),"
        "(2, 'clïent2 äöü 端末', 'line one\\nline two\\n\\nafter an empty line'),"
        "(3, '-starts-with-dash', ''),(4, 'null note', NULL);"
        "INSERT INTO software VALUES (1, 'zuvo-client', '4.3'),(2, 'firefox', '120'),(2, 'gimp', '2.10');");
  }
  // Views (one on another) and triggers (one with statements in a block).
  void seedViewsAndTriggers() {
  sql("CREATE VIEW named AS SELECT id, name FROM hosts WHERE note IS NOT NULL;"
      "CREATE VIEW `first named` AS SELECT name FROM named WHERE id = 1;"
      "CREATE TABLE audit (host INT, what VARCHAR(20));\n"
      "DELIMITER ;;\nCREATE TRIGGER hosts_ai AFTER INSERT ON hosts FOR EACH ROW BEGIN "
      "INSERT INTO audit VALUES (NEW.id, 'insert'); INSERT INTO audit VALUES (NEW.id, 'again'); END;;\nDELIMITER ;\n");
  }
  // Another view and trigger, one view fewer and a changed row.
  void changeViewsAndTriggers() {
  sql("DROP VIEW `first named`; UPDATE hosts SET note = 'changed' WHERE id = 1; CREATE VIEW other AS SELECT 1 AS one;"
      "CREATE TRIGGER software_bi BEFORE INSERT ON software FOR EACH ROW SET NEW.version = 'x'");
  }
  std::filesystem::path backup(bool flush = false) {
    fs::path name = fs::path(backups()) / "mysql.tar.bz2";
    ZuvoBackupArchive archive(name, "w:bz2", work.path());
    archive.backupMySQLBackend(flush);
    archive.close();
    return name;
  }
  /// The staging databases of restores of this test's store.
  std::string stagingDatabases() {
    return test::restoreStagingDatabases(database);
  }
  static std::size_t entries(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  /// Runs `step` in a child process; true when a stand-in program killed it.
  static bool killedInChild(const std::function<void()>& step) {
    const int status = runKilledAfter(-1, step);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  test::TestDatabase db;
  std::string database;
  test::TempDir tmp, bin, work;
  std::string user_, oldPath_, oldTmp_;
  static inline int counter_ = 0;
};

struct RoundTripCase {
  std::string suffix;  // appended to the test database's name
  bool socket;
  bool flush;
};

class MySQLRoundTrip : public MySQLBackup, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(MySQLRoundTrip, RestoreGivesBackTheSeededTablesAndTheSecretsStayInTheOptionsFile) {
  const auto& param = GetParam();
  std::optional<test::TestDatabase> keep;
  if (!param.suffix.empty()) {
    database = db.name() + param.suffix;
    test::mariadbRoot("CREATE DATABASE " + quoteIdent(database) + " CHARACTER SET utf8mb4");
  }
  useStore(param.socket ? test::testMariaDB().socket : "127.0.0.1");
  recordPrograms();
  seed();
  const std::vector<std::string> tables{"hosts", "software"};
  const std::string before = state(tables);

  LogCapture log("zuvo", common::logging::SECRET);
  fs::path name = backup(param.flush);
  sql("UPDATE hosts SET note = 'changed' WHERE id = 1; DELETE FROM software WHERE host = 2; DROP TABLE hosts;"
      "CREATE TABLE extra (x INT)");
  {
    ZuvoBackupArchive archive(name, "r", work.path());
    EXPECT_TRUE(archive.verify());
    EXPECT_TRUE(archive.hasMySQLBackend("mysql"));
    archive.restoreMySQLBackend();
  }
  EXPECT_EQ(state(tables), before);
  EXPECT_EQ(sql("SHOW TABLES"), "hosts\nsoftware\n");

  const std::string rec = recorded();
  const std::string address = param.socket ? "[--socket=" + test::testMariaDB().socket + "]" : "[--host=127.0.0.1]";
  EXPECT_NE(rec.find("ARGV [--defaults-file="), std::string::npos) << rec;
  EXPECT_NE(rec.find("] " + address + " [--lock-tables] [--add-drop-table] " +
                     (param.flush ? "[--flush-log] " : "") + "[" + database + "]"),
            std::string::npos)
      << rec;
  EXPECT_EQ(rec.find("--flush-log"), param.flush ? rec.find("--flush-log") : std::string::npos);
  EXPECT_EQ(rec.find("--port"), std::string::npos);
  EXPECT_EQ(rec.find(kPassword), std::string::npos) << rec;
  EXPECT_EQ(rec.find("p\\ # '"), std::string::npos) << rec;
  ASSERT_NE(rec.find("ENV PATH="), std::string::npos) << rec;
  EXPECT_EQ(rec.find(user_), std::string::npos) << rec;  // neither argument nor environment
  EXPECT_EQ(rec.find("ARGV [--defaults-file=/dev/fd/"), rec.find("ARGV ")) << rec;
  for (std::size_t at = rec.find("MODE "); at != std::string::npos; at = rec.find("MODE ", at + 1))
    EXPECT_EQ(rec.substr(at, 8), "MODE 600") << rec;
  for (const auto& [level, message] : log.records()) EXPECT_EQ(message.find("x y"), std::string::npos) << message;
  EXPECT_TRUE(log.any("Prepared mysqldump command: '[")) << log.joined();
  EXPECT_TRUE(log.any("Running command: '[")) << log.joined();
  EXPECT_EQ(entries(tmp.path()), 0u);  // no options file left
  EXPECT_EQ(entries(work.path()), 0u);  // no dump file left
  if (!param.suffix.empty()) test::mariadbRoot("DROP DATABASE IF EXISTS " + quoteIdent(database));
}

INSTANTIATE_TEST_SUITE_P(Stores, MySQLRoundTrip,
                         ::testing::Values(RoundTripCase{"", true, false}, RoundTripCase{"_back`quote", false, true}),
                         [](const auto& info) { return info.param.socket ? std::string("Socket") : std::string("HostBackquoteFlush"); });

TEST_F(MySQLBackup, AQuoteOrLineBreakInTheCredentialsIsRefusedBeforeAnyFileOrProgram) {
  struct Case {
    std::string user, password, message;
  };
  const std::vector<Case> cases{
      {"user", "pass\"word", "Double quotation marks not allowed in password"},
      {"us\"er", "password", "Double quotation marks not allowed in username"},
      {"user", "pass\nhost = elsewhere", "Line breaks and NUL characters not allowed in password"},
      {"user\r", "password", "Line breaks and NUL characters not allowed in username"},
      {"user", std::string("pass\0word", 9), "Line breaks and NUL characters not allowed in password"},
  };
  for (const auto& c : cases) {
    try {
      ZuvoBackupArchive::createMySQLDefaultsFile("mysql", c.user, c.password);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  recordPrograms();
  useStore(test::testMariaDB().socket, "with \" quote");
  EXPECT_THROW(backup(), ValueError);
  EXPECT_EQ(entries(tmp.path()), 0u);
  EXPECT_EQ(recorded(), "");
}

// The options file exists only in memory: nothing holding the password is
// ever on disk, so nothing can be left behind.
TEST_F(MySQLBackup, TheOptionsFileIsPrivateInMemoryAndEscapesBackslashes) {
  std::string path;
  {
    const auto file = ZuvoBackupArchive::createMySQLDefaultsFile("mysqldump", "zuvo", "a\\b # 'c'");
    path = file.path();
    EXPECT_EQ(path, "/dev/fd/" + std::to_string(file.fd));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(readFile(path), "[mysqldump]\nuser = \"zuvo\"\npassword = \"a\\\\b # 'c'\"\n");
    EXPECT_EQ(::fcntl(file.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST_F(MySQLBackup, ADatabaseNameBeginningWithADashIsRefused) {
  recordPrograms();
  database = "--execute=x";
  useStore(test::testMariaDB().socket);
  EXPECT_THROW(backup(), ValueError);
  EXPECT_EQ(recorded(), "");
}

TEST_F(MySQLBackup, TenEqualErrorLinesAbortTheDumpAndAddNoMember) {
  writeFile(bin / "mysqldump", "#!/bin/sh\nwhile :; do echo 'mysqldump: Got error: 2013: Lost connection' >&2; done\n");
  ::chmod((bin / "mysqldump").c_str(), 0755);
  ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
  clearWhichCacheForTests();
  LogCapture log;
  fs::path name = fs::path(backups()) / "aborted.tar";
  {
    ZuvoBackupArchive archive(name, "w", work.path());
    try {
      archive.backupMySQLBackend();
      ADD_FAILURE() << "no error";
    } catch (const ZuvoBackupFileError& e) {
      EXPECT_TRUE(holds(e.what(), 
          "MySQL dump failed for backend mysql: mysqldump: Got error: 2013: Lost connection"))
          << e.what();
    }
    archive.close();
  }
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Aborting: Only one message in stderr: 'mysqldump: Got error"))
      << log.joined();
  ZuvoBackupArchive archive(name, "r");
  EXPECT_FALSE(archive.hasMySQLBackend());
  EXPECT_EQ(entries(work.path()), 0u);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

// The dump holds the store's data: a backup killed while dumping leaves
// no file of it (nor of the archive) behind.
TEST_F(MySQLBackup, AKilledBackupLeavesNoDumpFile) {
  writeFile(bin / "mysqldump", "#!/bin/sh\necho '-- secret rows'\nkill -9 $PPID\nsleep 1\n");
  ::chmod((bin / "mysqldump").c_str(), 0755);
  ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
  clearWhichCacheForTests();
  EXPECT_TRUE(killedInChild([&] { backup(); }));
  EXPECT_EQ(entries(work.path()), 0u);
  EXPECT_EQ(entries(tmp.path()), 0u);
  EXPECT_EQ(entries(backups()), 0u);
}

// The same through the backup task, at each kind of destination: the
// archive it was to replace stays as it was, and nothing else is left.
TEST_F(MySQLBackup, AKilledCreateLeavesThePreviousArchiveAndNoCopy) {
  writeFile(bin / "mysqldump", "#!/bin/sh\necho '-- secret rows'\nkill -9 $PPID\nsleep 1\n");
  ::chmod((bin / "mysqldump").c_str(), 0755);
  ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
  clearWhichCacheForTests();
  const fs::path previous = fs::path(backups()) / "previous.tar";
  writeFile(previous, "the previous archive\n");
  for (const std::optional<fs::path>& destination : {std::optional<fs::path>(previous), std::optional<fs::path>(backups()),
                                                      std::optional<fs::path>()}) {
    SCOPED_TRACE(destination ? destination->string() : "no destination");
    EXPECT_TRUE(killedInChild([&] {
      if (!destination) fs::current_path(backups());
      ZuvoBackup().create(destination, "raw", {"mysql"}, false, "none");
    }));
    EXPECT_EQ(entries(backups()), 1u);
    EXPECT_EQ(readFile(previous), "the previous archive\n");
    EXPECT_EQ(entries(tmp.path()), 0u);
  }
}

TEST_F(MySQLBackup, AWrongPasswordFailsWithTheServersText) {
  useStore(test::testMariaDB().socket, "wrong password");
  try {
    backup();
    ADD_FAILURE() << "no error";
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_TRUE(holds(e.what(), "MySQL dump failed for backend mysql: ")) << e.what();
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
  EXPECT_EQ(entries(work.path()), 0u);
}

TEST_F(MySQLBackup, AMissingClientProgramFailsWithWhichsError) {
  ::setenv("PATH", bin.path().c_str(), 1);
  clearWhichCacheForTests();
  EXPECT_THROW(backup(), CommandNotFoundException);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

// Hand-made archives holding a dump the server or the checks reject.
struct RejectedCase {
  std::string label, dump, message;
};

class MySQLRejectedDump : public MySQLBackup, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(MySQLRejectedDump, LeavesTheDatabaseWithItsPreviousContent) {
  seed();
  const std::vector<std::string> tables{"hosts", "software"};
  const std::string before = state(tables);
  const std::string name = at("backups/" + GetParam().label + ".tar");
  writeArchive(name, {{"CONTENT/BACKENDS/MYSQL/mysql/database.sql", pkg::MemberType::file, GetParam().dump}});
  LogCapture log;
  try {
    ZuvoBackupArchive archive(name, "r", work.path());
    archive.restoreMySQLBackend();
    ADD_FAILURE() << "no error";
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  EXPECT_EQ(state(tables), before);
  EXPECT_EQ(sql("SHOW TABLES"), "hosts\nsoftware\n");
  EXPECT_EQ(entries(tmp.path()), 0u);
  EXPECT_EQ(entries(work.path()), 0u);
  EXPECT_EQ(stagingDatabases(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, MySQLRejectedDump,
    ::testing::Values(
        RejectedCase{"server", "DROP TABLE IF EXISTS hosts;\nCREATE TABLE hosts (id INT);\nINSERT INTO nowhere VALUES (1);\n"
                               "-- Dump completed on 2026-12-14 10:00:00\n",
                     "Failed to restore MySQL Backend: "},
        RejectedCase{"truncated", "DROP TABLE IF EXISTS hosts;\nCREATE TABLE hosts (id INT);\n", "is incomplete"}),
    [](const auto& info) { return info.param.label; });

// The restore's error line about a failed step is one line, also when the
// client's output in the error ends with a line feed.
TEST_F(MySQLBackup, AFailedStepIsLoggedOnOneLineBeforeAborting) {
  seed();
  const std::string name = at("backups/bad.tar");
  writeArchive(name, {{"CONTENT/BACKENDS/MYSQL/mysql/database.sql", pkg::MemberType::file,
                       "CREATE TABLE t (x INT);\nINSERT INTO nowhere VALUES (1);\n-- Dump completed on 2026-12-14\n"}});
  LogCapture log("zuvo.backup");
  EXPECT_THROW(ZuvoBackup().restore({name}, "raw", {"mysql"}, false, true), ZuvoBackupFileError);
  bool found = false;
  for (const auto& [level, text] : log.records()) {
    if (text.find(". Aborting.") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(level, common::logging::ERROR);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_TRUE(holds(text, "Failed to restore MySQL Backend: ")) << text;
  }
  EXPECT_TRUE(found) << log.joined();
}

TEST_F(MySQLBackup, AStoreWithoutADumpOfItsOwnKeepsItsDatabase) {
  seed();
  const std::string before = state({"hosts"});
  const std::string name = at("backups/other.tar");
  writeArchive(name, {{"CONTENT/BACKENDS/MYSQL/other/database.sql", pkg::MemberType::file, "-- Dump completed\n"}});
  LogCapture log;
  ZuvoBackupArchive archive(name, "r", work.path());
  archive.restoreMySQLBackend();
  EXPECT_EQ(state({"hosts"}), before);
  EXPECT_TRUE(log.contains(common::logging::WARNING, "holds no MySQL dump of backend mysql")) << log.joined();

  const std::string none = at("backups/none.tar");
  writeArchive(none, {{"CONTENT/BACKENDS/FILE/file/x", pkg::MemberType::file, "x"}});
  ZuvoBackupArchive empty(none, "r", work.path());
  try {
    empty.restoreMySQLBackend();
    ADD_FAILURE() << "no error";
  } catch (const ZuvoBackupBackendNotFound& e) {
    EXPECT_TRUE(holds(e.what(), ": No MySQL Backend found in backup archive")) << e.what();
  }
}

// A store with views (one on another) and triggers (one with statements
// in a block) restores from its own backup: the tables are swapped, the
// dump's views and triggers made again, the store's others gone.
TEST_F(MySQLBackup, ViewsAndTriggersComeBackWithTheTables) {
  seed();
  seedViewsAndTriggers();
  const std::string tables = sql("SHOW FULL TABLES");
  const std::string triggers = sql("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT FROM "
                                   "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1");
  fs::path name = backup();
  changeViewsAndTriggers();
  {
    ZuvoBackupArchive archive(name, "r", work.path());
    archive.restoreMySQLBackend();
  }
  EXPECT_EQ(sql("SHOW FULL TABLES"), tables);
  EXPECT_EQ(sql("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT FROM information_schema.TRIGGERS "
                "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1"),
            triggers);
  EXPECT_EQ(sql("SELECT * FROM `first named`"), "client1.example.org\n");
  sql("INSERT INTO hosts VALUES (9, 'nine', 'x'); INSERT INTO software VALUES (9, 'p', '1')");
  EXPECT_EQ(sql("SELECT * FROM audit WHERE host = 9"), "9\tinsert\n9\tagain\n");
  EXPECT_EQ(sql("SELECT version FROM software WHERE host = 9"), "1\n");
  EXPECT_EQ(stagingDatabases(), "");
}

// The swap cut short by a client that stops (fails or is killed with the
// restoring process) before or after the RENAME of the tables: a failure
// puts back the store's tables, views and triggers; after a kill the next
// run does, even when its own restore then fails; a restore after that
// gives the archive's store.
struct CutCase {
  const char* label;
  bool afterRename;
  bool kill;
  bool thenCreate = false;  // the next run after a kill is a backup
};

class CutSwap : public MySQLBackup, public ::testing::WithParamInterface<CutCase> {
 protected:
  std::string whole() {
    return sql("SHOW FULL TABLES") +
           sql("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT FROM information_schema.TRIGGERS "
               "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1") +
           sql("SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() "
               "ORDER BY 1") +
           state({"hosts", "software"});
  }
  // A mysql stand-in that runs the swap's statements only up to the cut
  // (once), then fails or kills its parent; every other call runs as is
  // (the session that holds the store's lock, whose input stays open, at
  // once).
  void cutSwap(const CutCase& c) {
    const std::string cut = c.afterRename ? "{print} /^RENAME TABLE/{r=1} r && /;$/{exit}" : "/^RENAME TABLE/{exit} {print}";
    writeFile(bin / "mysql",
              fmt::format("#!/bin/sh\n"
                          "case \"$*\" in *--unbuffered*) exec /usr/bin/mysql \"$@\";; esac\n"
                          "d='{0}'; cat > \"$d/in\"\n"
                          "if [ ! -e \"$d/cut\" ] && grep -q '^RENAME TABLE' \"$d/in\"; then\n"
                          "  touch \"$d/cut\"; awk '{1}' \"$d/in\" > \"$d/part\"\n"
                          "  /usr/bin/mysql \"$@\" < \"$d/part\"\n"
                          "  {2}\n"
                          "  exit 1\n"
                          "fi\n"
                          "exec /usr/bin/mysql \"$@\" < \"$d/in\"\n",
                          bin.path(), cut, c.kill ? "kill -9 $PPID" : ":"));
    ::chmod((bin / "mysql").c_str(), 0755);
    ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
    clearWhichCacheForTests();
  }
};

TEST_P(CutSwap, PutsBackTheTablesViewsAndTriggersOrTheNextRunDoes) {
  const CutCase& c = GetParam();
  seed();
  seedViewsAndTriggers();
  const std::string archived = whole();
  const fs::path name = backup();
  changeViewsAndTriggers();
  const std::string before = whole();
  ASSERT_NE(before, archived);
  cutSwap(c);
  auto restore = [&](const std::string& archive) {
    ZuvoBackupArchive a(archive, "r", work.path());
    a.restoreMySQLBackend();
  };
  if (c.kill && c.thenCreate) {
    const int status = runKilledAfter(-1, [&] { restore(name); });
    ASSERT_TRUE(WIFSIGNALED(status));
    // The backup repairs the store before it dumps it: the archive holds
    // the store as it was, its views and triggers included.
    const fs::path next = fs::path(backups()) / "next.tar.bz2";
    {
      ZuvoBackupArchive archive(next, "w:bz2", work.path());
      archive.backupMySQLBackend(false);
      archive.close();
    }
    EXPECT_EQ(whole(), before);
    EXPECT_EQ(stagingDatabases(), "");
    restore(name);
    ASSERT_EQ(whole(), archived);
    restore(next);
    EXPECT_EQ(whole(), before);
    return;
  }
  if (c.kill) {
    const int status = runKilledAfter(-1, [&] { restore(name); });
    ASSERT_TRUE(WIFSIGNALED(status));
    // The next run puts the store back before its own dump fails.
    const std::string bad = at("backups/bad.tar");
    writeArchive(bad, {{"CONTENT/BACKENDS/MYSQL/mysql/database.sql", pkg::MemberType::file,
                        "CREATE TABLE t (x INT);\nINSERT INTO nowhere VALUES (1);\n-- Dump completed on 2026-12-14\n"}});
    EXPECT_THROW(restore(bad), ZuvoBackupFileError);
  } else {
    try {
      restore(name);
      ADD_FAILURE() << "no error";
    } catch (const ZuvoBackupFileError& e) {
      EXPECT_TRUE(holds(e.what(), "Failed to restore MySQL Backend: ")) << e.what();
      EXPECT_TRUE(holds(e.what(), "(the tables, views and triggers of the store are as before the restore)")) << e.what();
    }
  }
  EXPECT_EQ(whole(), before);
  EXPECT_EQ(stagingDatabases(), "");
  EXPECT_EQ(entries(tmp.path()), 0u);
  restore(name);
  EXPECT_EQ(whole(), archived);
  sql("INSERT INTO hosts VALUES (9, 'nine', 'x')");
  EXPECT_EQ(sql("SELECT * FROM audit WHERE host = 9"), "9\tinsert\n9\tagain\n");
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutSwap,
                         ::testing::Values(CutCase{"failsBeforeRename", false, false}, CutCase{"failsAfterRename", true, false},
                                           CutCase{"killedBeforeRename", false, true},
                                           CutCase{"killedAfterRename", true, true},
                                           CutCase{"killedBeforeRenameThenCreate", false, true, true},
                                           CutCase{"killedAfterRenameThenCreate", true, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A view that calls one of the store's own functions by its name alone
// cannot be made in the restore's staging database: the restore refuses it
// naming the view, before anything changes. A call qualified with the
// database's name is restored.
TEST_F(MySQLBackup, AViewCallingTheStoresOwnFunctionIsRefusedNamingItOrRestoredWhenQualified) {
  seed();
  sql("CREATE FUNCTION plus_one(a INT) RETURNS INT DETERMINISTIC RETURN a + 1;"
      "CREATE VIEW qualified AS SELECT " + quoteIdent(database) + ".plus_one(id) AS next FROM hosts;"
      "CREATE VIEW `in a text` AS SELECT 'plus_one(' AS t, '`plus_one`(' AS u;");
  const std::string state0 = sql("SHOW FULL TABLES") + sql("SELECT * FROM qualified ORDER BY 1");
  const fs::path good = backup();
  fs::rename(good, fs::path(backups()) / "qualified.tar.bz2");
  sql("CREATE VIEW `own call` AS SELECT plus_one(id) AS next FROM hosts");
  const fs::path bad = backup();
  sql("DROP VIEW `own call`; UPDATE hosts SET name = 'changed' WHERE id = 1; DROP VIEW qualified");
  const std::string changed = sql("SHOW FULL TABLES") + state({"hosts"});
  try {
    ZuvoBackupArchive archive(bad, "r", work.path());
    archive.restoreMySQLBackend();
    ADD_FAILURE() << "restored";
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_TRUE(holds(e.what(), "Refusing to restore MySQL backend mysql: view `own call` calls `plus_one`() by its "
                                "name alone")) << e.what();
    EXPECT_TRUE(holds(e.what(), "Nothing was changed.")) << e.what();
  }
  EXPECT_EQ(sql("SHOW FULL TABLES") + state({"hosts"}), changed);
  EXPECT_EQ(stagingDatabases(), "");
  {
    ZuvoBackupArchive archive(fs::path(backups()) / "qualified.tar.bz2", "r", work.path());
    archive.restoreMySQLBackend();
  }
  EXPECT_EQ(sql("SHOW FULL TABLES") + sql("SELECT * FROM qualified ORDER BY 1"), state0);
  EXPECT_EQ(stagingDatabases(), "");
}

// A server error quoting a long statement shows only the start of it.
TEST_F(MySQLBackup, AFailedStepShowsNoWholeStatement) {
  std::string dump = "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (1)";
  for (int i = 0; i < 2000; ++i) dump += ",\n(" + std::to_string(i) + ")";
  dump += ",\n(oops;\n-- Dump completed on 2026-12-14 10:00:00\n";
  const std::string name = at("backups/long.tar");
  writeArchive(name, {{"CONTENT/BACKENDS/MYSQL/mysql/database.sql", pkg::MemberType::file, dump}});
  try {
    ZuvoBackupArchive archive(name, "r", work.path());
    archive.restoreMySQLBackend();
    ADD_FAILURE() << "no error";
  } catch (const ZuvoBackupFileError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(holds(what, "Failed to restore MySQL Backend: ")) << what;
    EXPECT_LT(what.size(), 2000u) << what;
  }
}

// A store user with rights on its own database only cannot make the staging
// databases: the restore fails before anything changes and says what it needs.
TEST_F(MySQLBackup, AUserWithoutTheRightToCreateDatabasesIsToldWhatItNeeds) {
  seed();
  const std::string before = state({"hosts", "software"});
  fs::path name = backup();
  sql("UPDATE hosts SET note = 'changed' WHERE id = 1");
  const std::string changed = state({"hosts", "software"});
  const std::string owner = user_;
  user_ = owner + "_own";
  for (const char* host : {"localhost", "%"})
    test::mariadbRoot(fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY {}; GRANT ALL PRIVILEGES ON {}.* TO '{}'@'{}';",
                                  user_, host, quoteLiteral(kPassword), quoteIdent(database), user_, host));
  useStore(test::testMariaDB().socket);
  try {
    ZuvoBackupArchive archive(name, "r", work.path());
    archive.restoreMySQLBackend();
    ADD_FAILURE() << "no error";
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_TRUE(holds(e.what(), "needs the right to create and drop the staging databases 'zuvo-restore-")) << e.what();
    EXPECT_TRUE(holds(e.what(), "Access denied")) << e.what();
  }
  EXPECT_EQ(state({"hosts", "software"}), changed);
  EXPECT_NE(changed, before);
  for (const char* host : {"localhost", "%"})
    test::mariadbRoot(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user_, host));
  user_ = owner;
}

// ---- killed restores ----

// The store on the real schema (foreign keys included): the old state, and
// the new one the archive holds; each has a table the other lacks.
class KilledMySQLRestore : public MySQLBackup {
 protected:
  void SetUp() override {
    MySQLBackup::SetUp();
    backend::testing::cloneMariaDBSchema(database);
    // Three tables joined by foreign keys are enough (fewer tables, faster runs).
    std::string drop = "SET FOREIGN_KEY_CHECKS = 0;";
    for (const std::string& line : common::pytext::splitlines(sql("SHOW TABLES"))) {
      const std::string table = common::pytext::strip(line);
      if (table != "HOST" && table != "PRODUCT" && table != "PRODUCT_ON_DEPOT") drop += "DROP TABLE " + quoteIdent(table) + ";";
    }
    sql(drop);
    fill("new");
    sql("CREATE TABLE only_new (x INT); INSERT INTO only_new VALUES (1)");
    newState_ = state();
    newArchive_ = backup();
    fs::rename(newArchive_, at("backups/new.tar.bz2"));
    newArchive_ = at("backups/new.tar.bz2");
    sql("DROP TABLE only_new");
    fill("old");
    sql("CREATE TABLE only_old (y TEXT); INSERT INTO only_old VALUES ('old')");
    oldState_ = state();
    oldArchive_ = backup();
    ASSERT_NE(oldState_, newState_);
  }

  // Hosts, products and products on depots (which refer to both).
  void fill(const std::string& tag) {
    sql("SET FOREIGN_KEY_CHECKS = 0; DELETE FROM PRODUCT_ON_DEPOT; DELETE FROM PRODUCT; DELETE FROM HOST;"
        "SET FOREIGN_KEY_CHECKS = 1;"
        "INSERT INTO HOST (hostId, type, description, created, lastSeen) VALUES ('depot.example.org', "
        "'ZuvoConfigserver', '" + tag + "', '2026-01-01', '2026-01-01');"
        "INSERT INTO HOST (hostId, type, description, created, lastSeen) SELECT CONCAT('c', seq, '.example.org'), "
        "'ZuvoClient', CONCAT('" + tag + " ', seq), '2026-01-01', '2026-01-01' FROM seq_1_to_1000;"
        "INSERT INTO PRODUCT (productId, productVersion, packageVersion, type, name) SELECT CONCAT('p', seq), '1.0', "
        "'" + tag + "', 'LocalbootProduct', 'P' FROM seq_1_to_300;"
        "INSERT INTO PRODUCT_ON_DEPOT (productId, productVersion, packageVersion, depotId, productType, locked) "
        "SELECT productId, productVersion, packageVersion, 'depot.example.org', 'LocalbootProduct', 0 FROM PRODUCT;");
  }
  // CHECKSUM TABLE of every table of the store (a missing table shows).
  std::string state() {
    std::string statements;
    for (const std::string& table : common::pytext::splitlines(sql("SHOW TABLES")))
      statements += "CHECKSUM TABLE " + quoteIdent(common::pytext::strip(table)) + " EXTENDED;";
    return sql(statements);
  }
  // A mysql stand-in that kills the restoring process (its parent) before
  // or after its call number `call` and then lets the call run to its end.
  void killAt(int call, bool after) {
    writeFile(bin / "calls", "");
    writeFile(bin / "done", "");
    writeFile(bin / "mysql", fmt::format("#!/bin/sh\n"
                                         "echo x >> '{0}/calls'; n=$(wc -l < '{0}/calls')\n"
                                         "[ \"$n\" = {1} ] && [ {2} = 0 ] && kill -9 $PPID\n"
                                         "/usr/bin/mysql \"$@\"; rc=$?\n"
                                         "[ \"$n\" = {1} ] && [ {2} = 1 ] && kill -9 $PPID\n"
                                         "echo x >> '{0}/done'; exit $rc\n",
                                         bin.path(), call, after ? 1 : 0));
    ::chmod((bin / "mysql").c_str(), 0755);
    ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
    clearWhichCacheForTests();
  }
  // Waits until every started call has ended (a call outlives its killed parent).
  void waitForCalls() {
    for (int i = 0; i < 600 && readFile(bin / "calls").size() != readFile(bin / "done").size(); ++i) ::usleep(50000);
    EXPECT_EQ(readFile(bin / "calls").size(), readFile(bin / "done").size());
  }
  void restore(const std::string& name) {
    ZuvoBackupArchive archive(name, "r", work.path());
    archive.restoreMySQLBackend();
  }

  std::string oldState_, newState_;
  std::string oldArchive_, newArchive_;
};

TEST_F(KilledMySQLRestore, LeavesTheDatabaseWhollyOldOrWhollyNewAndTheNextRunCleansUp) {
  // Calls: 1 staging databases left, 2 staging made, 3 import, 4 tables,
  // views and triggers listed, 5 the swap, 6 staging dropped. Each round
  // restores the other archive than the round before, starting from the
  // state that one left.
  const std::vector<std::pair<int, bool>> points{{1, true}, {3, false}, {3, true}, {5, false}, {5, true}, {6, true}};
  killAt(0, false);
  restore(oldArchive_);
  ASSERT_EQ(state(), oldState_);
  bool towardsNew = true;
  int sawFrom = 0, sawTo = 0;
  for (const auto& [call, after] : points) {
    SCOPED_TRACE(fmt::format("killed {} call {} restoring the {} archive", after ? "after" : "before", call,
                             towardsNew ? "new" : "old"));
    const std::string& from = towardsNew ? oldState_ : newState_;
    const std::string& to = towardsNew ? newState_ : oldState_;
    const std::string& archive = towardsNew ? newArchive_ : oldArchive_;
    killAt(call, after);
    EXPECT_TRUE(killedInChild([&] { restore(archive); }));
    waitForCalls();
    const std::string now = state();
    EXPECT_TRUE(now == from || now == to) << now;
    sawFrom += now == from;
    sawTo += now == to;
    // Nothing on disk holds the password or a dump, even now.
    EXPECT_EQ(entries(tmp.path()), 0u);
    EXPECT_EQ(entries(work.path()), 0u);

    // The next run restores and drops what the killed one left.
    killAt(0, false);
    restore(archive);
    EXPECT_EQ(state(), to);
    EXPECT_EQ(stagingDatabases(), "");
    EXPECT_EQ(entries(tmp.path()), 0u);
    EXPECT_EQ(entries(work.path()), 0u);
    towardsNew = !towardsNew;
  }
  EXPECT_GE(sawFrom, 1);
  EXPECT_GE(sawTo, 1);
}

}  // namespace

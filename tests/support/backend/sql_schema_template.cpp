/*
 * Prepares SQL schemas for tests by building one template per run and copying it, for SQLite as a
 * file and for MariaDB by replaying table definitions. Both copying functions first go through
 * ensureTemplate, so callers need no setup call of their own. The option builders serve the
 * template as well as the tests, which keeps the settings of both alike.
 */
#include "support/backend/sql_schema_template.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/mariadb_server.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend::testing {

namespace {

constexpr const char* kTemplateDatabase = "zuvo_schema_template";

std::string templateDir() { return test::testMariaDB().dir + "/schema-template"; }
std::string templateSQLiteFile() { return templateDir() + "/schema.sqlite"; }

/// Holds an exclusive lock on a file for the life of the guard.
class FileLock {
 public:
  // The lock belongs to the open file description, so O_CLOEXEC matters: a program started
  // meanwhile would otherwise inherit the descriptor and could hold the lock after the guard is
  // gone.
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("Cannot lock " + path);
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

/// Builds the template once per run; later calls (in any process) find it.
void ensureTemplate() {
  // The flag covers the threads of this process, the file lock below other processes. If the build
  // throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    std::filesystem::create_directories(templateDir());
    FileLock lock(templateDir() + "/lock");
    const std::string done = templateDir() + "/done";
    // Tested only under the lock, so a process that waited for another's build finds the marker
    // and leaves the finished template alone.
    if (std::filesystem::exists(done)) return;
    // Without the marker, an earlier attempt may have stopped halfway; its SQLite file goes here
    // and its database is dropped below.
    std::filesystem::remove(templateSQLiteFile());
    SQLiteBackend(sqliteStoreOptions(templateSQLiteFile())).backend_createBase();
    test::mariadbRoot(std::string("DROP DATABASE IF EXISTS `") + kTemplateDatabase + "`");
    test::mariadbRoot(std::string("CREATE DATABASE `") + kTemplateDatabase + "` CHARACTER SET utf8mb4");
    MySQLBackend store(mysqlStoreOptions(kTemplateDatabase));
    store.backend_createBase();
    store.backend_exit();
    // Must come last: the marker tells other processes that both templates are complete.
    std::ofstream(done) << "ok\n";
  });
}

}  // namespace

std::string schemaTemplateHardwareConfig() {
  return std::string(ZUVO_TEST_SOURCE_DIR) + "/support/hwaudit/sample_config.json";
}

Map sqliteStoreOptions(const std::string& file) {
  return Map{{"database", Value(file)},
             {"auditHardwareConfigFile", Value(schemaTemplateHardwareConfig())},
             {"depotId", Value("depot.domain.test")}};
}

Map mysqlStoreOptions(const std::string& database) {
  return Map{{"address", Value(test::testMariaDB().socket)},
             {"username", Value("root")},
             {"password", Value("")},
             {"database", Value(database)},
             {"auditHardwareConfigFile", Value(schemaTemplateHardwareConfig())},
             {"depotId", Value("depot.domain.test")}};
}

void copySQLiteSchema(const std::string& file) {
  ensureTemplate();
  std::filesystem::copy_file(templateSQLiteFile(), file, std::filesystem::copy_options::overwrite_existing);
}

void cloneMariaDBSchema(const std::string& database) {
  ensureTemplate();
  MySQL source(Map{{"address", Value(test::testMariaDB().socket)},
                   {"username", Value("root")},
                   {"password", Value("")},
                   {"database", Value(kTemplateDatabase)}});
  std::vector<std::string> creates;
  source.session([&](Session& s) {
    for (const Value& table : source.getRows(s, "SHOW TABLES"))
      creates.push_back(source.getRow(s, "SHOW CREATE TABLE " + quoteName(table.asList().at(0).str())).at(1).str());
  });
  source.disconnect();
  MySQL target(Map{{"address", Value(test::testMariaDB().socket)},
                   {"username", Value("root")},
                   {"password", Value("")},
                   {"database", Value(database)}});
  // Everything runs in one session because FOREIGN_KEY_CHECKS is a session setting; on another
  // connection, a table referring to a later one would be refused.
  target.session([&](Session& s) {
    // The tables come in name order; references are checked once all exist.
    target.execute(s, "SET FOREIGN_KEY_CHECKS=0");
    for (const std::string& create : creates) target.execute(s, create);
    target.execute(s, std::string("INSERT INTO `ZUVO_SCHEMA` SELECT * FROM `") + kTemplateDatabase + "`.`ZUVO_SCHEMA`");
    target.execute(s, "SET FOREIGN_KEY_CHECKS=1");
  });
  target.disconnect();
}

std::string withPlaceholders(const std::string& text) {
  static const common::Regex placeholder(":w[0-9]+");
  std::string out;
  std::size_t at = 0;
  // Match positions count from `at`, not from the start of the text. For "a=:w1 AND b=:w12" the
  // first match is 2 to 5, so `at` becomes 5; the second is 7 to 11, so it becomes 16, and the
  // result is "a=? AND b=?".
  while (auto m = placeholder.search(std::string_view(text).substr(at))) {
    out += text.substr(at, m->start()) + "?";
    at += m->end();
  }
  return out + text.substr(at);
}

}  // namespace zuvo::legacy::backend::testing

// The SQLite dialect of the SQL connection.
//
// Each thread gets one connection of its own (so ":memory:", the default,
// is one database per thread), with a busy time-out of 5 seconds and
// foreign keys off. Transactions on one database file take turns within the
// process (one lock per file, held from BEGIN to COMMIT or ROLLBACK, waited
// for at most 60 seconds) and take the file's write lock when they begin
// (BEGIN IMMEDIATE), so that concurrent sessions wait for one another
// instead of failing with "database is locked".
//
// A database file that SQLite reports as no database or as malformed is
// moved aside, with its journal files, to "<file>.defective-<YYYYmmddHHMMSS>"
// and an empty database is made in its place; any other failure to open (a
// locked file, missing rights, a missing directory, a directory in the
// file's place) only fails.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "zuvo_legacy/Backend/SQL/sql.hpp"

namespace zuvo::legacy {

class SQLite : public SQL {
 public:
  /// Keyword options (names compared lower-cased): database (":memory:"),
  /// databaseCharset ("utf8"), log_queries (false). Throws DatabaseError
  /// when the database cannot be opened.
  explicit SQLite(const Map& options = {});
  ~SQLite() override;

  std::string_view AUTOINCREMENT() const override { return ""; }
  bool ALTER_TABLE_CHANGE_SUPPORTED() const override { return false; }
  std::string_view ESCAPED_ASTERISK() const override { return "**"; }
  /// A text column compared with a number would compare as text here.
  std::string numericOperand(std::string_view column) const override {
    return "CAST(" + std::string(column) + " AS NUMERIC)";
  }

  /// "<SQLite(database=<file>)>"
  std::string repr() const;
  const std::string& database() const { return _database; }

  void init_connection() override;
  SQLTables getTables(Session* session, bool allow_cached = false) override;
  /// Refuses a query that SQLite does not report read-only
  /// (sqlite3_stmt_readonly) and one with a further statement after it.
  sql::StatementResult runReadOnly(std::string_view query) override;

  /// Closes the pool's connections, then deletes the database file when it
  /// exists.
  void delete_db();
  /// Whether `error` says that the database file is defective (no database,
  /// or a malformed image).
  static bool isDefectiveFileError(const std::exception& error);
  /// Logs the defect, closes the connections and moves the file and its
  /// journal files aside; the next connection makes an empty database.
  void setDefectiveFileAside(const std::exception& error);

 private:
  std::string _database = ":memory:";
  std::string _databaseCharset = "utf8";
};

}  // namespace zuvo::legacy

#include "zuvo_legacy/Backend/SQLite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zuvo_legacy/Backend/SQL/connection.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr int kBusyTimeoutMillis = 5000;

[[noreturn]] void raise(sqlite3* db, int rc) {
  throw DatabaseError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

/// How long a transaction waits for the others of the process on its file.
constexpr auto kTransactionLockWait = std::chrono::seconds(60);

/// The transaction lock of a database file, shared by every connection of
/// the process, and the thread holding it.
struct TransactionLock {
  std::timed_mutex mutex;
  std::atomic<std::thread::id> owner{};
};

/// The lock of `path`; none for an in-memory or temporary database, which
/// only its one connection sees.
std::shared_ptr<TransactionLock> transactionLock(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return nullptr;
  static std::mutex registryMutex;
  static std::map<std::string, std::shared_ptr<TransactionLock>> registry;
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || key.empty()) key = path;
  std::lock_guard lock(registryMutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_shared<TransactionLock>();
  return slot;
}

class SQLiteConnection : public sql::Connection {
 public:
  explicit SQLiteConnection(const std::string& path) {
    // A connection serves one thread at a time (the engine keeps one per
    // thread), so SQLite need not lock it on every call.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      DatabaseError error(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      sqlite3_close(db_);
      throw error;
    }
    fileLock_ = transactionLock(path);
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, kBusyTimeoutMillis);
    exec("PRAGMA foreign_keys = OFF");
  }
  ~SQLiteConnection() override {
    release();
    sqlite3_close_v2(db_);
  }

  sql::StatementResult run(const std::string& text, const std::vector<const Value*>& values, long maxRows) override {
    return runPrepared(text, values, maxRows, nullptr);
  }

  sql::StatementResult runEach(const std::string& text, const std::vector<const Value*>& values,
                               const sql::RowSink& sink) override {
    return runPrepared(text, values, -1, &sink);
  }

  /// Runs a caller's query after SQLite's own verdict: refused unless the
  /// statement makes no direct change to the database file and nothing but
  /// blanks and comments follow it.
  sql::StatementResult runReadOnly(const std::string& text) {
    if (sqlite3_get_autocommit(db_)) exec("BEGIN");
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
    if (rc != SQLITE_OK) raise(db_, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (raw && (!sqlite3_stmt_readonly(raw) || sqlite3_bind_parameter_count(raw) != 0))
      throw ValueError(std::string(kOnlySelectMessage));
    while (tail && *tail) {
      sqlite3_stmt* next = nullptr;
      const char* after = nullptr;
      rc = sqlite3_prepare_v2(db_, tail, -1, &next, &after);
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next) throw ValueError(std::string(kOnlySelectMessage));
      if (after == tail) break;
      tail = after;
    }
    if (!raw) return {};
    return collect(raw, -1);
  }

  void commit() override {
    if (!sqlite3_get_autocommit(db_)) exec("COMMIT");
    release();
  }
  void rollback() override {
    struct Release {
      SQLiteConnection& c;
      ~Release() { c.release(); }
    } release{*this};
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  }

 private:
  /// Starts a transaction. Within the process, the transactions of one
  /// database file take turns on its lock, held until commit or rollback.
  /// Without it, two transactions that both read first (as every upsert
  /// does, looking its row up) would each hold a read lock that the other's
  /// write waits for, and SQLite would fail one of them at once with
  /// "database is locked". Across processes, the transaction takes the
  /// file's write lock when it begins (IMMEDIATE), so that a writer of
  /// another process is waited for (busy time-out) instead of failing.
  /// A thread that holds the lock through another connection of the file
  /// starts a plain transaction beside it, as SQLite alone would.
  void begin() {
    if (fileLock_ && !held_) {
      if (fileLock_->owner.load() == std::this_thread::get_id()) {
        exec("BEGIN");
        return;
      }
      if (!fileLock_->mutex.try_lock_for(kTransactionLockWait))
        throw DatabaseError(SQLITE_BUSY, fmt::format("database is locked (waited {} s for the other transactions "
                                                     "of this process)",
                                                     kTransactionLockWait.count()));
      held_ = true;
      fileLock_->owner = std::this_thread::get_id();
    }
    try {
      exec("BEGIN IMMEDIATE");
    } catch (...) {
      release();
      throw;
    }
  }
  void release() {
    if (!held_) return;
    held_ = false;
    fileLock_->owner = std::thread::id();
    fileLock_->mutex.unlock();
  }

  void exec(const char* text) {
    int rc = sqlite3_exec(db_, text, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc);
  }

  void bind(sqlite3_stmt* stmt, int i, const Value& v) {
    int rc;
    auto text = [&](const std::string& t) {
      return sqlite3_bind_text(stmt, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    };
    switch (v.kind()) {
      case Value::Kind::none: rc = sqlite3_bind_null(stmt, i); break;
      case Value::Kind::boolean: rc = sqlite3_bind_int64(stmt, i, v.asBool() ? 1 : 0); break;
      case Value::Kind::integer: rc = sqlite3_bind_int64(stmt, i, v.asInt()); break;
      case Value::Kind::floating: rc = sqlite3_bind_double(stmt, i, v.asDouble()); break;
      case Value::Kind::text: rc = text(v.asText()); break;
      case Value::Kind::bytes:
        rc = sqlite3_bind_blob(stmt, i, v.asBytes().data.data(), static_cast<int>(v.asBytes().data.size()),
                               SQLITE_TRANSIENT);
        break;
      case Value::Kind::date: rc = text(isoFormat(v.asDate())); break;
      case Value::Kind::datetime: {
        std::string t = isoFormat(v.asDateTime());
        if (t.size() > 10) t[10] = ' ';
        rc = text(t);
        break;
      }
      default:
        throw ValueError(
            fmt::format("A value of kind '{}' cannot be bound (value {} of the statement)", v.kindName(), i));
    }
    if (rc != SQLITE_OK) raise(db_, rc);
  }

  sql::StatementResult runPrepared(const std::string& text, const std::vector<const Value*>& values, long maxRows,
                                   const sql::RowSink* sink) {
    if (sqlite3_get_autocommit(db_)) begin();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) != values.size())
      throw ValueError(fmt::format("Statement expects {} values, {} given", sqlite3_bind_parameter_count(raw),
                                   values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) bind(raw, static_cast<int>(i + 1), *values[i]);
    return collect(raw, maxRows, sink);
  }

  /// Steps through the statement, reading at most `maxRows` rows (-1: all),
  /// kept in the result or, with a sink, handed to it one by one.
  sql::StatementResult collect(sqlite3_stmt* raw, long maxRows, const sql::RowSink* sink = nullptr) {
    sql::StatementResult result;
    const int n = sqlite3_column_count(raw);
    // Date and time columns (by declared type) are read as dates; looked up
    // once per statement.
    std::vector<char> dateColumn(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      result.columns.emplace_back(sqlite3_column_name(raw, i));
      if (const char* decl = sqlite3_column_decltype(raw, i)) {
        const std::string d = common::toLower(decl);
        dateColumn[static_cast<std::size_t>(i)] = d.find("date") != std::string::npos || d.find("time") != std::string::npos;
      }
    }
    List row;  // with a sink, one buffer serves every row
    for (;;) {
      if (n > 0 && maxRows >= 0 && static_cast<long>(result.rows.size()) >= maxRows) break;
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) raise(db_, rc);
      row.clear();
      row.reserve(n);
      for (int i = 0; i < n; ++i) row.push_back(column(raw, i, dateColumn[static_cast<std::size_t>(i)]));
      if (sink) (*sink)(result.columns, row);
      else result.rows.push_back(std::move(row));
    }
    result.affectedRows = sqlite3_changes(db_);
    result.lastInsertId = sqlite3_last_insert_rowid(db_);
    return result;
  }

  static Value column(sqlite3_stmt* stmt, int i, bool date) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL: return Value();
      case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
      case SQLITE_BLOB: {
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        return Value(Bytes{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))});
      }
      default: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        return date ? sql::dateTimeFromText(text) : Value(text);
      }
    }
  }

  sqlite3* db_ = nullptr;
  std::shared_ptr<TransactionLock> fileLock_;
  bool held_ = false;
};

/// One connection per thread, kept until dispose().
class SQLiteEngine : public sql::Engine {
 public:
  explicit SQLiteEngine(std::string path) : path_(std::move(path)) {}

  std::shared_ptr<sql::Connection> checkout() override {
    std::lock_guard lock(mutex_);
    auto& slot = connections_[std::this_thread::get_id()];
    if (!slot) slot = std::make_shared<SQLiteConnection>(path_);
    return slot;
  }
  void checkin(std::shared_ptr<sql::Connection>) override {}
  void dispose() override {
    std::map<std::thread::id, std::shared_ptr<sql::Connection>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(connections_);
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::map<std::thread::id, std::shared_ptr<sql::Connection>> connections_;
};

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

/// Whether `path` is a readable non-empty regular file that does not begin
/// with the SQLite header. Such a file is found defective before SQLite
/// opens it, because SQLite would delete journal files beside it that do
/// not match a database.
bool lacksDatabaseHeader(const std::string& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[sizeof kHeader] = {};
  std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n < sizeof head || std::memcmp(head, kHeader, sizeof head) != 0;
}

}  // namespace

SQLite::SQLite(const Map& options) : SQL(options) {
  for (const auto& [key, value] : options) {
    const std::string k = common::toLower(key);
    if (k == "database") _database = common::forceFilename(value);
    else if (k == "databasecharset") _databaseCharset = value.str();
  }
  try {
    if (_database != ":memory:" && lacksDatabaseHeader(_database))
      throw DatabaseError(SQLITE_NOTADB, sqlite3_errstr(SQLITE_NOTADB));
    init_connection();
  } catch (const std::exception& e) {
    if (!isDefectiveFileError(e)) throw;
    setDefectiveFileAside(e);
    init_connection();
  }
}

SQLite::~SQLite() = default;

std::string SQLite::repr() const { return fmt::format("<SQLite(database={})>", _database); }

void SQLite::init_connection() {
  logger().info(fmt::format("Connecting to sqlite:///{}", _database));
  setEngine(std::make_shared<SQLiteEngine>(_database));
  session([&](Session& s) { getTables(&s); });
  logger().debug(fmt::format("SQLite connected: {}", repr()));
}

SQLTables SQLite::getTables(Session* session, bool allow_cached) {
  return listTables(session, allow_cached, "SELECT `name` FROM `sqlite_master` WHERE `type` = 'table'", Map{},
                    "PRAGMA table_info(", ");", "name");
}

sql::StatementResult SQLite::runReadOnly(std::string_view query) {
  return session(
      [&](Session& s) { return dynamic_cast<SQLiteConnection&>(s.connection()).runReadOnly(std::string(query)); },
      /*commit=*/false);
}

void SQLite::delete_db() {
  disconnect();
  if (_database != ":memory:" && pathExists(_database) && ::unlink(_database.c_str()) != 0)
    OSError::raiseFromErrno(errno, _database);
}

bool SQLite::isDefectiveFileError(const std::exception& error) {
  auto* db = dynamic_cast<const DatabaseError*>(&error);
  return db && ((db->code() & 0xff) == SQLITE_NOTADB || (db->code() & 0xff) == SQLITE_CORRUPT);
}

void SQLite::setDefectiveFileAside(const std::exception& error) {
  std::time_t now = static_cast<std::time_t>(common::clock()->wallClock());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string aside = fmt::format("{}.defective-{}", _database, stamp);
  logger().error(
      fmt::format("SQLite database '{}' is defective: {}, recreating (moved to '{}')", _database, error.what(), aside));
  disconnect();
  if (_database == ":memory:") return;
  // The journal files first: a journal left beside a new database would be
  // replayed into it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string journal = _database + suffix;
    if (pathExists(journal) && ::rename(journal.c_str(), fmt::format("{}{}.defective-{}", _database, suffix, stamp).c_str()) != 0)
      OSError::raiseFromErrno(errno, journal);
  }
  if (pathExists(_database) && ::rename(_database.c_str(), aside.c_str()) != 0) OSError::raiseFromErrno(errno, _database);
}

}  // namespace zuvo::legacy

#include "zuvocommon/logging/sqlite_log_database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::logging {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS log_records (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_ms INTEGER NOT NULL, "
    "level INTEGER NOT NULL, message TEXT NOT NULL, filename TEXT NOT NULL, line_number INTEGER NOT NULL, "
    "pid INTEGER NOT NULL, context TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_log_records_timestamp ON log_records (timestamp_ms);"
    "CREATE INDEX IF NOT EXISTS idx_log_records_level ON log_records (level);"
    "CREATE INDEX IF NOT EXISTS idx_log_records_pid ON log_records (pid);";

// How long a reader or a writer waits for another connection's transaction
// (in this process or another) before it gives up with "database is locked":
// long enough for a commit's disk flushes on a loaded machine.
constexpr int kBusyTimeoutMillis = 30000;

std::string errorOf(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

/// The database stayed locked by another connection beyond the wait.
class BusyError : public LoggingError {
 public:
  using LoggingError::LoggingError;
};

[[noreturn]] void fail(sqlite3* db, int rc) {
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw BusyError(errorOf(db));
  throw LoggingError(errorOf(db));
}

/// A prepared statement that finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int i, const Value& v) {
    int rc;
    switch (v.kind()) {
      case Value::Kind::integer: rc = sqlite3_bind_int64(stmt_, i, v.asInt()); break;
      case Value::Kind::floating: rc = sqlite3_bind_double(stmt_, i, v.asDouble()); break;
      case Value::Kind::none: rc = sqlite3_bind_null(stmt_, i); break;
      default: {
        std::string t = v.kind() == Value::Kind::text ? v.asText() : v.str();
        rc = sqlite3_bind_text(stmt_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      }
    }
    if (rc != SQLITE_OK) throw LoggingError(errorOf(db_));
  }
  /// SQLITE_ROW or SQLITE_DONE; throws on errors.
  int step() {
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db_, rc);
    return rc;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : errorOf(db);
    sqlite3_free(err);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw BusyError(msg);
    throw LoggingError(msg);
  }
}

std::int64_t toMillis(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0); }

std::int64_t mtimeNs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

struct SQLiteLogDatabase::Db {
  sqlite3* conn = nullptr;
  std::recursive_mutex lock;
};

SQLiteLogDatabase::SQLiteLogDatabase(std::string db_path) : path_(std::move(db_path)), db_(std::make_unique<Db>()) {
  auto open = [this] {
    int rc = sqlite3_open_v2(path_.c_str(), &db_->conn,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) throw LoggingError(errorOf(db_->conn));
    // Readers and writers in other connections wait for each other's
    // transaction instead of failing at once.
    sqlite3_busy_timeout(db_->conn, kBusyTimeoutMillis);
    exec(db_->conn, "PRAGMA synchronous = EXTRA");
  };
  try {
    try {
      open();
      // A file that is no database fails on the first real read.
      exec(db_->conn, "SELECT count(*) FROM sqlite_master");
    } catch (const LoggingError&) {
      // Only a file that is no database is replaced: a locked or unreadable
      // database is someone's data.
      int code = db_->conn ? sqlite3_errcode(db_->conn) : SQLITE_NOMEM;
      if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT) throw;
      sqlite3_close(db_->conn);
      db_->conn = nullptr;
      ::unlink(path_.c_str());
      open();
    }
    bool hasTable = false, hasPid = false;
    {
      Stmt s(db_->conn, "SELECT name FROM pragma_table_info('log_records')");
      while (s.step() == SQLITE_ROW) {
        hasTable = true;
        if (std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))) == "pid") hasPid = true;
      }
    }
    if (hasTable && !hasPid) exec(db_->conn, "DROP TABLE log_records");
    exec(db_->conn, "BEGIN IMMEDIATE");
    exec(db_->conn, kSchema);
    exec(db_->conn, "COMMIT");
  } catch (const std::exception& e) {
    if (db_->conn) sqlite3_close(db_->conn);
    db_->conn = nullptr;
    throw LoggingError("Failed to connect to SQLite database at " + path_ + ": " + e.what());
  }
}

SQLiteLogDatabase::~SQLiteLogDatabase() { SQLiteLogDatabase::close(); }

void SQLiteLogDatabase::close() {
  std::lock_guard lock(db_->lock);
  if (db_->conn) sqlite3_close(db_->conn);
  db_->conn = nullptr;
}

void SQLiteLogDatabase::get_records(const LogQuery& q, const std::function<bool(LogRecord&)>& sink) {
  if (!db_->conn) throw LoggingError("SQLite database connection is not initialized");
  const auto start = std::chrono::steady_clock::now();
  std::string where;
  std::vector<Value> params;
  auto add = [&](const std::string& cond, Value v) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    params.push_back(std::move(v));
  };
  if (q.since) add("timestamp_ms >= ?", Value(toMillis(*q.since)));
  if (q.until) add("timestamp_ms <= ?", Value(toMillis(*q.until)));
  if (q.max_level) add("level >= ?", Value(toInternalLevel(*q.max_level)));
  if (q.pid) add("pid = ?", Value(*q.pid));
  for (const auto& [key, value] : q.context) {
    add("json_extract(context, ?) = ?", Value("$." + key));
    params.push_back(value);
  }
  if (q.search) add("message LIKE ?", Value("%" + *q.search + "%"));

  flush();
  std::int64_t lastId = 0;
  // Returns false when the sink asked to stop.
  auto run = [&](bool limited) {
    std::string sql = "SELECT id, timestamp_ms, level, message, filename, line_number, context FROM log_records" +
                      where;
    std::vector<Value> p = params;
    if (lastId > 0) {
      sql += where.empty() ? " WHERE id > ?" : " AND id > ?";
      p.emplace_back(lastId);
    }
    if (limited && q.max_records) {
      sql = "SELECT * FROM (" + sql + " ORDER BY id DESC LIMIT ?) ORDER BY id ASC";
      p.emplace_back(static_cast<std::int64_t>(*q.max_records));
    } else {
      sql += " ORDER BY id ASC";
    }
    Stmt s(db_->conn, sql);
    for (std::size_t i = 0; i < p.size(); ++i) s.bind(static_cast<int>(i + 1), p[i]);
    while (s.step() == SQLITE_ROW) {
      sqlite3_stmt* st = s.get();
      lastId = sqlite3_column_int64(st, 0);
      try {
        LogRecord r;
        std::int64_t ms = sqlite3_column_int64(st, 1);
        r.created = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
        r.level = sqlite3_column_int(st, 2);
        r.levelname = levelName(r.level);
        r.zuvolevel = toZuvoLevel(r.level);
        auto text = [&](int col) {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
          return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
        };
        r.message = text(3);
        r.pathname = r.filename = text(4);
        r.lineno = sqlite3_column_int(st, 5);
        if (sqlite3_column_type(st, 6) != SQLITE_NULL) {
          Value ctx = json_decode(text(6));
          if (ctx.kind() == Value::Kind::map) r.context = ctx.asMap();
        }
        if (!sink(r)) return false;
      } catch (const Exception&) {
        // A row that cannot be turned into a record is skipped.
      }
    }
    return true;
  };
  std::int64_t mtime = mtimeNs(path_);
  bool first = true;
  bool due = false;  // a query failed and is asked again whatever the file's time
  while (true) {
    if (!first) {
      if (q.timeout && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= *q.timeout)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::int64_t now = mtimeNs(path_);
      if (now == mtime && !due) continue;
      // Taken before the query: a commit during it shows at the next look.
      mtime = now;
    }
    try {
      // Only the first query is limited to the newest rows; after a row has
      // been delivered the rest is everything above it.
      if (!run(first && lastId == 0)) return;
      due = false;
    } catch (const BusyError&) {
      // Another connection held the database beyond the wait: a follow goes
      // on and asks again at its next look.
      if (!q.follow) throw;
      due = true;
    }
    if (!q.follow) return;
    first = false;
  }
}

void SQLiteLogDatabase::get_lines(const LogQuery& query, const LogLineOptions& options,
                                  const std::function<bool(const std::string&)>& sink) {
  std::string tmpl = options.format.value_or(std::string(options.colored ? DEFAULT_COLORED_FORMAT : DEFAULT_FORMAT));
  std::shared_ptr<Formatter> inner =
      options.colored ? std::make_shared<TemplateFormatter>(tmpl, options.datefmt, LOG_COLORS())
                      : std::make_shared<TemplateFormatter>(tmpl, options.datefmt);
  ContextSecretFormatter formatter(inner);
  get_records(query, [&](LogRecord& r) { return sink(formatter.format(r)); });
}

void SQLiteLogDatabase::delete_records(std::optional<double> until, std::optional<std::int64_t> keep_number) {
  std::lock_guard lock(db_->lock);
  if (!db_->conn) throw LoggingError("SQLite database connection is not initialized");
  std::string sql = "DELETE FROM log_records";
  std::vector<Value> p;
  std::string where;
  if (until) {
    where += "timestamp_ms <= ?";
    p.push_back(Value(toMillis(*until)));
  }
  if (keep_number) {
    if (!where.empty()) where += " AND ";
    where += "id NOT IN (SELECT id FROM log_records ORDER BY id DESC LIMIT ?)";
    p.push_back(Value(*keep_number));
  }
  if (!where.empty()) sql += " WHERE " + where;
  Stmt s(db_->conn, sql);
  for (std::size_t i = 0; i < p.size(); ++i) s.bind(static_cast<int>(i + 1), p[i]);
  s.step();
}

// ---- The handler ----

struct SQLiteHandler::Writer {
  struct Row {
    std::int64_t ms;
    int level;
    std::string message, filename;
    int line;
    std::optional<std::string> context;
  };
  std::mutex queueMutex;
  std::deque<Row> queue;
  std::atomic<bool> stopping{false};
  std::mutex wakeMutex;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
  std::int64_t pid = ::getpid();
  int maxRecords;
  double flushInterval, truncateInterval;
};

SQLiteHandler::SQLiteHandler(std::string db_path, int max_records, double flush_interval, double truncate_interval)
    : SQLiteLogDatabase(std::move(db_path)), writer_(std::make_unique<Writer>()) {
  writer_->maxRecords = max_records;
  writer_->flushInterval = flush_interval;
  writer_->truncateInterval = truncate_interval;
  writer_->thread = std::thread([this] {
    Writer& w = *writer_;
    auto lastTrim = std::chrono::steady_clock::now();
    try {
      while (!w.stopping) {
        {
          std::unique_lock lock(w.wakeMutex);
          w.wake.wait_for(lock, std::chrono::duration<double>(w.flushInterval), [&] { return w.stopping.load(); });
        }
        if (w.stopping) break;
        try {
          flush();
          auto now = std::chrono::steady_clock::now();
          if (w.maxRecords > 0 && std::chrono::duration<double>(now - lastTrim).count() >= w.truncateInterval) {
            lastTrim = now;
            delete_records(std::nullopt, w.maxRecords);
          }
        } catch (const BusyError&) {
          // Another connection held the database beyond the wait; queued
          // rows go with the next batch, the trimming comes at its next time.
        }
      }
    } catch (const std::exception& e) {
      // A failed batch ends the writer; the rows it held are lost. Report it.
      handle_log_exception(e);
    }
    std::lock_guard lock(w.wakeMutex);
    w.done = true;
    w.wake.notify_all();
  });
}

SQLiteHandler::~SQLiteHandler() { SQLiteHandler::close(); }

void SQLiteHandler::emit(LogRecord& record) {
  Writer& w = *writer_;
  if (w.stopping) return;
  Writer::Row row;
  row.ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.created.time_since_epoch()).count();
  row.level = record.level;
  row.message = mask_secrets(record.message);
  row.filename = record.filename;
  row.line = record.lineno;
  if (!record.context.empty()) row.context = mask_secrets(json_encode(Value(record.context)));
  std::lock_guard lock(w.queueMutex);
  w.queue.push_back(std::move(row));
}

void SQLiteHandler::flush() {
  std::lock_guard lock(db_->lock);
  if (!db_->conn) return;
  std::deque<Writer::Row> rows;
  {
    std::lock_guard q(writer_->queueMutex);
    rows.swap(writer_->queue);
  }
  if (rows.empty()) return;
  try {
    // The write lock is taken at the start, waiting for readers and writers
    // of other connections, so the batch never fails half-way on a lock.
    exec(db_->conn, "BEGIN IMMEDIATE");
    try {
      Stmt s(db_->conn,
             "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid, context) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)");
      for (const auto& r : rows) {
        sqlite3_reset(s.get());
        s.bind(1, Value(r.ms));
        s.bind(2, Value(r.level));
        s.bind(3, Value(r.message));
        s.bind(4, Value(r.filename));
        s.bind(5, Value(r.line));
        s.bind(6, Value(writer_->pid));
        s.bind(7, r.context ? Value(*r.context) : Value());
        s.step();
      }
      exec(db_->conn, "COMMIT");
    } catch (...) {
      sqlite3_exec(db_->conn, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const BusyError&) {
    if (writer_->stopping) return;
    // The rows wait for the next batch, before those queued since.
    std::lock_guard q(writer_->queueMutex);
    rows.insert(rows.end(), std::make_move_iterator(writer_->queue.begin()),
                std::make_move_iterator(writer_->queue.end()));
    writer_->queue.swap(rows);
    throw;
  } catch (const std::exception&) {
    if (writer_->stopping) return;
    throw;
  }
}

void SQLiteHandler::close() {
  Writer& w = *writer_;
  if (w.thread.joinable()) {
    w.stopping = true;
    {
      std::unique_lock lock(w.wakeMutex);
      w.wake.notify_all();
      w.wake.wait_for(lock, std::chrono::seconds(2), [&] { return w.done; });
    }
    // Always joined: a detached writer would go on using the connection that
    // is closed below. A batch in progress ends on its own (no busy wait).
    w.thread.join();
    flush();
  }
  SQLiteLogDatabase::close();
}

}  // namespace zuvo::common::logging

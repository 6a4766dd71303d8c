// The SQLite log database: an optional log sink that stores every record as
// a row of the table "log_records", written in batches by a background
// writer thread and trimmed to a maximum number of rows; the same database
// is read back as records or as formatted lines, filtered, and followed
// while it grows.
//
//   log_records(id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_ms INTEGER NOT NULL,
//               level INTEGER NOT NULL, message TEXT NOT NULL, filename TEXT NOT NULL,
//               line_number INTEGER NOT NULL, pid INTEGER NOT NULL, context TEXT)
//   indexes idx_log_records_timestamp, idx_log_records_level, idx_log_records_pid
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zuvocommon/logging/handler.hpp"

namespace zuvo::common::logging {

struct LogQuery {
  std::optional<double> since{};      // seconds since the epoch
  std::optional<double> until{};      // seconds since the epoch
  std::optional<int> max_level{};     // this level and more severe (below 10: legacy)
  std::optional<std::int64_t> pid{};
  Map context{};                      // key -> value the stored context must hold
  std::optional<std::string> search{};
  std::optional<std::int64_t> max_records{};  // the newest n, still oldest first
  bool follow = false;
  std::optional<double> timeout{};    // seconds; follow ends only by this
};

struct LogLineOptions {
  std::optional<std::string> format;  // default: DEFAULT_COLORED_FORMAT when colored, else DEFAULT_FORMAT
  std::string datefmt = std::string(DATETIME_FORMAT);
  bool colored = false;
};

/// One connection shared by all threads; writers hold a reentrant lock.
class SQLiteLogDatabase {
 public:
  /// Opens or creates the database; a file that is no database is replaced.
  /// Throws LoggingError "Failed to connect to SQLite database at <path>: <error>".
  explicit SQLiteLogDatabase(std::string db_path);
  virtual ~SQLiteLogDatabase();
  SQLiteLogDatabase(const SQLiteLogDatabase&) = delete;
  SQLiteLogDatabase& operator=(const SQLiteLogDatabase&) = delete;

  const std::string& db_path() const { return path_; }

  /// Feeds the matching records, oldest first, to `sink` until it returns
  /// false or the rows (with `follow`: the time-out) run out.
  /// Throws LoggingError when the connection is closed.
  void get_records(const LogQuery& query, const std::function<bool(LogRecord&)>& sink);
  /// The same records as formatted, masked lines.
  void get_lines(const LogQuery& query, const LogLineOptions& options,
                 const std::function<bool(const std::string&)>& sink);
  /// Deletes rows up to `until` and/or all but the `keep_number` newest.
  void delete_records(std::optional<double> until = std::nullopt,
                      std::optional<std::int64_t> keep_number = std::nullopt);
  virtual void flush() {}
  /// Closes the connection; errors are ignored.
  virtual void close();

 protected:
  struct Db;
  std::string path_;
  std::unique_ptr<Db> db_;
};

/// A handler that queues each record as a row; the writer thread
/// "SQLiteHandlerWriter" inserts the queue every flush_interval seconds and
/// trims to max_records (0: no limit) every truncate_interval seconds.
class SQLiteHandler : public Handler, public SQLiteLogDatabase {
 public:
  explicit SQLiteHandler(std::string db_path, int max_records = 0, double flush_interval = 0.01,
                         double truncate_interval = 60.0);
  ~SQLiteHandler() override;
  HandlerKind kind() const override { return HandlerKind::database; }
  void flush() override;
  void close() override;

 protected:
  void emit(LogRecord& record) override;

 private:
  struct Writer;
  std::unique_ptr<Writer> writer_;
};

}  // namespace zuvo::common::logging

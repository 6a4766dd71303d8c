// What the SQL layer needs of a database driver: one open connection that
// runs a statement with positional values, and an engine (the pool) that
// hands connections out and takes them back. The MySQL and SQLite dialects
// implement both in their own .cpp files; no driver type appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::sql {

/// What a statement gave back.
struct StatementResult {
  std::vector<std::string> columns;  // result columns (empty for a statement without rows)
  std::vector<List> rows;            // typed values; NULL and a zero date-time are absent
  std::int64_t affectedRows = 0;     // for an UPDATE: the rows matched
  std::int64_t lastInsertId = 0;
};

/// Receives the rows of a result one at a time: the result's column names
/// (the same for every row) and the row, whose values it may take. It must
/// not run statements on the connection that reads the rows.
using RowSink = std::function<void(const std::vector<std::string>& columns, List& row)>;

/// One open database connection; used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Runs `text`, whose placeholders are "?", with `values` bound in order.
  /// Reads at most `maxRows` rows (-1: all). Throws DatabaseError.
  virtual StatementResult run(const std::string& text, const std::vector<const Value*>& values,
                              long maxRows = -1) = 0;
  /// The same for a statement that gives rows, each handed to `sink` as
  /// it is read instead of being kept (the result's rows stay empty). The
  /// default reads them all with run() first.
  virtual StatementResult runEach(const std::string& text, const std::vector<const Value*>& values,
                                  const RowSink& sink) {
    StatementResult result = run(text, values, -1);
    for (List& row : result.rows) sink(result.columns, row);
    result.rows.clear();
    return result;
  }
  /// Ends the current transaction (nothing when none is open).
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

/// The connection pool of a dialect.
class Engine {
 public:
  virtual ~Engine() = default;
  /// A connection for the calling thread's session. Throws DatabaseError.
  virtual std::shared_ptr<Connection> checkout() = 0;
  /// Returns a connection taken by checkout(); its transaction has ended.
  virtual void checkin(std::shared_ptr<Connection> connection) = 0;
  /// Closes every idle connection; connections out now are closed when they
  /// come back, and later checkouts open new ones.
  virtual void dispose() = 0;
};

}  // namespace zuvo::legacy::sql

namespace zuvo::legacy::sql {

/// A date or date-time column read as text ("YYYY-MM-DD[ HH:MM:SS[.f]]"):
/// a Date or DateTime value; a zero date ("0000-00-00...") is absent; text
/// of any other form stays text.
Value dateTimeFromText(std::string_view text);

/// Statement text with ":name" placeholders turned into "?" (outside quotes
/// and backquotes), and the bound values in placeholder order. Throws
/// ValueError for a placeholder without a value and for a bare "?".
struct PositionalStatement {
  std::string text;
  std::vector<const Value*> values;
};
PositionalStatement toPositional(std::string_view text, const Map& params);

}  // namespace zuvo::legacy::sql

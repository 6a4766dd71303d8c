// The database-neutral SQL connection of the SQL data store.
//
// `SQL` owns the connection pool (an Engine of its dialect) and the
// per-thread session registry; it runs statements, reads typed rows and
// writes rows. Values never enter statement text: every value is bound to a
// named placeholder (":name") and travels in a map beside the text, and is
// never logged. Table and column names enter the text only through
// quoteName(), which accepts nothing but letters, digits and "_".
//
// Threads: each thread works in its own session (and so on its own
// connection); sessions are never shared. The table cache is shared by all
// threads and swapped whole under a mutex (the last listing wins).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

namespace sql {
class Connection;
class Engine;
struct StatementResult;
}  // namespace sql

/// The version of the SQL schema, written once into `ZUVO_SCHEMA`.
inline constexpr int DATABASE_SCHEMA_VERSION = 8;

/// Any failure of the database or of the pool: the driver's error code (0
/// for the pool's own errors) and message.
class DatabaseError : public Exception {
 public:
  DatabaseError(int code, std::string message) : Exception(std::move(message)), code_(code) {}
  std::string_view kindName() const override { return "DatabaseError"; }
  int code() const { return code_; }

 private:
  int code_;
};

/// `name` in backquotes; throws ValueError "Invalid SQL name '<name>'" unless
/// it matches ^[A-Za-z0-9_]+$.
std::string quoteName(std::string_view name);

/// A WHERE condition: text with named placeholders plus the values bound to
/// them. Conditions combine by joining their texts with " and " / " or " and
/// merging their maps; a placeholder name bound to two different values
/// throws ValueError.
class SQLCondition {
 public:
  SQLCondition() = default;
  explicit SQLCondition(std::string text, Map params = {});

  const std::string& text() const { return text_; }
  const Map& params() const { return params_; }
  bool empty() const { return text_.empty(); }

  /// A condition from `pattern`, each "?" of which becomes a new placeholder
  /// (":w<n>") bound to the next of `values`. The names are unique in the
  /// process and never equal the placeholders of insert() and update(),
  /// which are named after their columns. Throws ValueError when the counts
  /// differ.
  static SQLCondition of(std::string_view pattern, std::vector<Value> values);

  /// `this and other` / `this or other`; an empty side gives the other one.
  SQLCondition operator&&(const SQLCondition& other) const { return combine(other, " and "); }
  SQLCondition operator||(const SQLCondition& other) const { return combine(other, " or "); }
  SQLCondition combine(const SQLCondition& other, std::string_view op) const;

 private:
  std::string text_;
  Map params_;
};

/// A thread's database session: takes a connection from the pool on first
/// use and keeps one transaction open until commit, rollback or close.
/// Sessions never commit by themselves.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The session's connection (taken from the pool on first use).
  sql::Connection& connection();
  void commit();
  void rollback();
  /// Rolls back what is not committed and returns the connection.
  void close();

 private:
  friend class SQL;
  explicit Session(class SQL& owner) : owner_(owner) {}
  class SQL& owner_;
  std::shared_ptr<sql::Connection> connection_;
  std::shared_ptr<sql::Engine> engine_;
};

/// Upper-cased table name to its column names in table order.
using SQLTables = std::map<std::string, std::vector<std::string>>;

class SQL {
 public:
  /// Keyword options, names compared lower-cased: "log_queries" (forceBool).
  explicit SQL(const Map& options = {});
  virtual ~SQL();
  SQL(const SQL&) = delete;
  SQL& operator=(const SQL&) = delete;

  // Dialect constants.
  virtual std::string_view AUTOINCREMENT() const { return "AUTO_INCREMENT"; }
  virtual bool ALTER_TABLE_CHANGE_SUPPORTED() const { return true; }
  virtual std::string_view ESCAPED_ASTERISK() const { return "\\*"; }
  virtual std::string_view ESCAPED_PERCENT() const { return "\\%"; }
  virtual std::string_view ESCAPED_UNDERSCORE() const { return "\\_"; }
  /// The column as an operand of a comparison with a number, so that whole
  /// and decimal numbers stored as text compare numerically on every dialect.
  virtual std::string numericOperand(std::string_view column) const { return std::string(column); }

  /// The session scope: runs `body` with the calling thread's session; when
  /// it ends normally and `commit` is true, commits; on any error rolls back
  /// and rethrows; in every case removes the thread's session from the
  /// registry (closing it). A scope opened inside another on the same thread
  /// works on the same session, commits at its end and releases it; the
  /// outer scope goes on in a new transaction. A dialect whose database
  /// rolls back a whole transaction on a deadlock runs the outermost body
  /// again (see retriesOnDeadlock). Returns what `body` returns.
  template <class F>
  auto session(F&& body, bool commit = true) -> std::invoke_result_t<F&, Session&> {
    using R = std::invoke_result_t<F&, Session&>;
    if constexpr (std::is_void_v<R>) {
      runSession([&](Session& s) { body(s); }, commit);
    } else {
      std::optional<R> result;
      runSession([&](Session& s) { result = body(s); }, commit);
      return std::move(*result);
    }
  }

  void execute(Session& session, std::string_view statement, const Map& params = {});
  /// Select-only. Rows as maps (column name to value, in column order).
  List getSet(Session& session, std::string_view query, const Map& params = {});
  /// Select-only. Hands each row to `each` as getSet makes it, as the row
  /// is read, without holding the whole result; `each` must not run
  /// statements in the session.
  void eachRowMap(Session& session, std::string_view query, const Map& params, const std::function<void(Map&)>& each);
  /// Select-only. Rows as lists of values.
  List getRows(Session& session, std::string_view query, const Map& params = {});
  /// Select-only. The first row's values, or an empty list.
  List getRow(Session& session, std::string_view query, const Map& params = {});
  /// Inserts one row (absent values as NULL); returns the new row's id.
  /// Throws BackendBadValueError "No values given" for an empty map.
  std::int64_t insert(Session& session, std::string_view table, const Map& values);
  /// Updates the matching rows; returns the number of rows matched (also
  /// those left unchanged). Absent values are left out unless
  /// `updateWhereNone`, which sets them to NULL. Throws
  /// BackendBadValueError "No values given" when nothing is left to set.
  std::int64_t update(Session& session, std::string_view table, const SQLCondition& where, const Map& values,
                      bool updateWhereNone = false);
  /// Deletes the matching rows; returns their number.
  std::int64_t delete_(Session& session, std::string_view table, const SQLCondition& where);
  /// Runs a caller's query (no placeholders) that may only read and returns
  /// its rows; nothing it might change stays. Refuses, with ValueError
  /// kOnlySelectMessage and before it runs, a query the dialect finds able
  /// to write. The base runs it in the thread's session and rolls back.
  virtual sql::StatementResult runReadOnly(std::string_view query);

  /// The base empties the cache and returns an empty listing.
  virtual SQLTables getTables(Session* session, bool allow_cached = false);
  /// Text after the closing parenthesis of a CREATE TABLE.
  virtual std::string getTableCreationOptions(std::string_view table) const;
  /// The last table listing.
  SQLTables cachedTables() const;
  /// The real name of a listed table by its upper-cased name (the name
  /// itself when not listed).
  std::string realTableName(std::string_view upperName) const;

  virtual void init_connection() {}
  /// Called each time a connection is taken from the pool for use.
  virtual void on_engine_connect(sql::Connection& connection, bool branch);
  /// Closes every pooled connection (the next use opens new ones).
  void disconnect();
  [[deprecated]] void connect();
  [[deprecated]] void close();

  std::string escapeAsterisk(std::string_view text) const;
  std::string escapePercent(std::string_view text) const;
  std::string escapeUnderscore(std::string_view text) const;

  /// Whether the database rolls back the whole transaction on a deadlock,
  /// so that the outermost session scope must run its body again.
  virtual bool retriesOnDeadlock() const { return false; }

  bool log_queries = false;

 protected:
  void runSession(const std::function<void(Session&)>& body, bool commit);
  /// Installs the pool (replacing and disposing of a previous one).
  void setEngine(std::shared_ptr<sql::Engine> engine);
  /// The listing shared by the dialects' getTables: the cache when allowed
  /// and filled; else (a session required) the table names that
  /// `tablesQuery` gives, upper-cased, each with the `fieldKey` values of
  /// the rows of `columnsPrefix` + quoted real name + `columnsSuffix`; the
  /// cache is replaced by the result.
  SQLTables listTables(Session* session, bool allow_cached, std::string_view tablesQuery, const Map& params,
                       std::string_view columnsPrefix, std::string_view columnsSuffix, std::string_view fieldKey);
  /// Replaces the table cache whole.
  void setTables(SQLTables tables, std::map<std::string, std::string> realNames);
  /// Runs a statement with named placeholders, logging it when log_queries.
  sql::StatementResult runStatement(Session& session, std::string_view text, const Map& params,
                                    long maxRows = -1);
  std::shared_ptr<sql::Engine> engine() const;

 private:
  friend class Session;
  std::shared_ptr<Session> threadSession();
  void removeThreadSession();

  mutable std::mutex mutex_;
  std::shared_ptr<sql::Engine> engine_;
  std::unordered_map<std::thread::id, std::shared_ptr<Session>> sessions_;
  SQLTables tables_;
  std::map<std::string, std::string> realNames_;
};

/// The refusal of a caller query that might write.
inline constexpr std::string_view kOnlySelectMessage = "Only queries to SELECT/SHOW/PRAGMA data are allowed.";

/// Throws ValueError "Only queries to SELECT/SHOW/PRAGMA data are allowed."
/// unless the query, trimmed and lower-cased, starts with select, show or
/// pragma.
void onlyAllowSelect(std::string_view query);

/// Scope that logs "start query %s" at its start and "ended query
/// (duration: %s) %s" at its end (also on an error), both at debug level.
class timeQuery {
 public:
  explicit timeQuery(std::string query);
  ~timeQuery();
  timeQuery(const timeQuery&) = delete;
  timeQuery& operator=(const timeQuery&) = delete;

 private:
  std::string query_;
  double start_;
};

/// The elapsed time as the duration form "H:MM:SS[.ffffff]".
std::string durationText(double seconds);

/// Creates the schema-version table `ZUVO_SCHEMA` when missing.
void createSchemaVersionTable(SQL& database, Session& session);

}  // namespace zuvo::legacy

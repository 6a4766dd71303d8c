/*
 * Builds SQL text with named placeholders and runs it over pooled connections, with one session
 * per thread. Work enters through `runSession`, which hands its body a session; the statement
 * helpers quote names, collect values by name and pass the text through `toPositional`, so the
 * driver sees only "?" and ordered values. A session checks out a connection at its first
 * statement and gives it back on commit, rollback or close. The engine, the session map and the
 * table cache are shared between threads under one mutex, while the nesting depth is kept per
 * thread.
 */
#include "zuvo_legacy/Backend/SQL/sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>

#include "zuvo_legacy/Backend/SQL/connection.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Inserted text is not scanned again, so `with` may itself contain `what`, as an escape sequence
// can.
std::string replaceAll(std::string_view text, char what, std::string_view with) {
  std::string out;
  for (char c : text) {
    if (c == what) out += with;
    else out += c;
  }
  return out;
}

// Decides both which names `quoteName` accepts and where a placeholder ends in `toPositional`; the
// two must agree. The cast is needed because `isalnum` is undefined for negative char values.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

/// Merges `from` into `into`; the same name bound to different values fails.
void mergeParams(Map& into, const Map& from) {
  for (const auto& [name, value] : from) {
    if (const Value* have = into.find(name)) {
      // Kinds are compared as well, so two values that count as equal but differ in kind are still
      // refused.
      if (!(*have == value) || have->kind() != value.kind())
        throw ValueError(fmt::format("Placeholder ':{}' bound to two different values", name));
      continue;
    }
    into.set(name, value);
  }
}

// Shared by all threads, so the placeholder names made by `SQLCondition::of` do not repeat within
// the process and conditions built apart can be combined.
std::atomic<std::uint64_t> gPlaceholderCounter{0};
// Node-based, so a reference to one entry survives scopes of other objects.
thread_local std::map<const SQL*, int> tScopeDepth;

// The error is recognised by its message text, in any letter case.
bool mentionsDeadlock(const std::exception& e) { return common::toLower(e.what()).find("deadlock") != std::string::npos; }

}  // namespace

// ---- names and conditions ----

std::string quoteName(std::string_view name) {
  // An identifier cannot be bound as a value, so it is limited to letters, digits and underscores;
  // a backquote can therefore never end the quoting early. An empty name is refused too.
  bool ok = !name.empty();
  for (char c : name) ok = ok && isNameChar(c);
  if (!ok) throw ValueError(fmt::format("Invalid SQL name '{}'", name));
  return fmt::format("`{}`", name);
}

SQLCondition::SQLCondition(std::string text, Map params) : text_(std::move(text)), params_(std::move(params)) {}

// Turns each "?" into a fresh named placeholder. With the counter at 0, "a = ? AND b = ?" becomes
// "a = :w1 AND b = :w2", with the values stored under w1 and w2. Every "?" counts as a marker,
// even one inside quotes.
SQLCondition SQLCondition::of(std::string_view pattern, std::vector<Value> values) {
  const auto markers = static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '?'));
  if (markers != values.size())
    throw ValueError(fmt::format("Condition '{}' has {} markers for {} values", pattern, markers, values.size()));
  SQLCondition out;
  std::size_t next = 0;
  for (char c : pattern) {
    if (c != '?') {
      out.text_ += c;
      continue;
    }
    std::string name = fmt::format("w{}", ++gPlaceholderCounter);
    out.text_ += ':' + name;
    out.params_.set(name, std::move(values[next++]));
  }
  return out;
}

// An empty side adds nothing, so a condition can be built up in a loop from an empty start. `op`
// is inserted as given and must bring its own spaces.
SQLCondition SQLCondition::combine(const SQLCondition& other, std::string_view op) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  SQLCondition out(fmt::format("{}{}{}", text_, op, other.text_), params_);
  mergeParams(out.params_, other.params_);
  return out;
}

namespace sql {

namespace {

/// The number written by the `count` digits at `at`, or -1 when one is no digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // The caller must have checked that the text reaches `at + count`. Counts here are at most six,
  // so the int cannot overflow.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Value dateTimeFromText(std::string_view text) {
  // Read for every date cell of a result: digits by position, no scanf.
  const auto isDate = [&] { return text[4] == '-' && text[7] == '-'; };
  // The length test has to come first, since `isDate` reads positions 4 and 7.
  if (text.size() < 10 || !isDate()) return Value(text);
  const int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
  if (y < 0 || mo < 0 || d < 0) return Value(text);
  // Only the date part decides: "0000-00-00 12:00:00" is absent as well, though a malformed time
  // after it still leaves the value as text.
  const bool zero = y == 0 && mo == 0 && d == 0;
  if (text.size() == 10) return zero ? Value() : Value(Date{y, mo, d});
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
    return Value(text);
  const int h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), sec = digitsAt(text, 17, 2);
  if (h < 0 || mi < 0 || sec < 0) return Value(text);
  int micro = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() > 26) return Value(text);
    const std::size_t digits = text.size() - 20;
    // At most six digits get here. They are scaled to microseconds: ".25" reads as 25 with two
    // digits, and four multiplications by 10 give 250000.
    if (digits > 0 && digitsAt(text, 20, digits) < 0) return Value(text);
    micro = digits > 0 ? digitsAt(text, 20, digits) : 0;
    for (std::size_t i = digits; i < 6; ++i) micro *= 10;
  }
  return zero ? Value() : Value(DateTime{y, mo, d, h, mi, sec, micro});
}

// `values` points into `params`, so the map must outlive the result. For "a = :x AND b = ':y'" the
// text becomes "a = ? AND b = ':y'" and only x is bound; a name used twice is bound twice.
PositionalStatement toPositional(std::string_view text, const Map& params) {
  PositionalStatement out;
  out.text.reserve(text.size());
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      out.text += c;
      // Inside ' or " a backslash takes the next character with it, so an escaped quote does not
      // end the string. A doubled quote needs no case of its own: it closes the string and opens
      // it again at once.
      if (c == '\\' && quote != '`' && i + 1 < text.size()) {
        out.text += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.text += c;
    } else if (c == '?') {
      // A "?" let through here would be counted by the driver as a placeholder and shift every
      // value after it.
      throw ValueError("Statement text holds a bare '?': values must be bound by name");
    } else if (c == ':' && i + 1 < text.size() && isNameChar(text[i + 1]) && (i == 0 || text[i - 1] != ':')) {
      std::size_t end = i + 1;
      while (end < text.size() && isNameChar(text[end])) ++end;
      std::string name(text.substr(i + 1, end - i - 1));
      const Value* value = params.find(name);
      if (!value) throw ValueError(fmt::format("A value is required for bind parameter '{}'", name));
      out.values.push_back(value);
      out.text += '?';
      i = end - 1;
    } else {
      out.text += c;
    }
  }
  return out;
}

}  // namespace sql

// ---- sessions ----

Session::~Session() {
  // A destructor must not throw, and returning the connection to the engine may.
  try {
    close();
  } catch (...) {
  }
}

sql::Connection& Session::connection() {
  // The checkout waits for the first statement, so a session that runs none takes no connection.
  if (!connection_) {
    auto engine = owner_.engine();
    if (!engine) throw DatabaseError(0, "Not connected: the database connection has not been initialised");
    auto conn = engine->checkout();
    try {
      // The members are set only after this hook succeeds, so a failed setup leaves the session
      // without a connection and a later call starts afresh.
      owner_.on_engine_connect(*conn, false);
    } catch (...) {
      try {
        conn->rollback();
      } catch (...) {
      }
      engine->checkin(std::move(conn));
      throw;
    }
    connection_ = std::move(conn);
    // The engine is kept with its connection so that the connection goes back to the pool it came
    // from, even if `setEngine` has installed another meanwhile.
    engine_ = std::move(engine);
  }
  return *connection_;
}

void Session::commit() {
  if (!connection_) return;
  try {
    connection_->commit();
  } catch (...) {
    // Rolls back and lets go of the connection before the error goes on, so the session holds no
    // half-finished transaction.
    close();
    throw;
  }
  engine_->checkin(std::move(connection_));
  connection_.reset();
  engine_.reset();
}

void Session::rollback() {
  if (!connection_) return;
  // Both members are emptied before any call that can throw; whatever happens next, the session is
  // left without a connection and can be used again.
  auto conn = std::move(connection_);
  auto engine = std::move(engine_);
  connection_.reset();
  engine_.reset();
  try {
    conn->rollback();
  } catch (...) {
    // A connection that cannot roll back is not returned to the pool.
    return;
  }
  engine->checkin(std::move(conn));
}

void Session::close() { rollback(); }

// ---- SQL ----

SQL::SQL(const Map& options) {
  for (const auto& [key, value] : options) {
    if (common::toLower(key) == "log_queries") log_queries = common::forceBool(value);
  }
}

SQL::~SQL() {
  std::lock_guard lock(mutex_);
  // Sessions go first, so the connections they hold are back in the pool when `dispose` closes the
  // idle ones. Closing them under the lock works because a session uses its own engine pointer and
  // does not call `engine()`.
  sessions_.clear();
  if (engine_) engine_->dispose();
}

std::shared_ptr<sql::Engine> SQL::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

void SQL::setEngine(std::shared_ptr<sql::Engine> engine) {
  std::shared_ptr<sql::Engine> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(engine_, std::move(engine));
  }
  // The old engine is disposed of after the lock is released, so other threads do not wait while
  // its connections close.
  if (old) old->dispose();
}

std::shared_ptr<Session> SQL::threadSession() {
  std::lock_guard lock(mutex_);
  // A thread id may be reused once its thread has ended, so an entry must be removed when the work
  // is done, or a later thread could inherit the session.
  auto& slot = sessions_[std::this_thread::get_id()];
  if (!slot) slot.reset(new Session(*this));
  return slot;
}

void SQL::removeThreadSession() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::this_thread::get_id());
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Closing may roll back on the server, so it happens outside the lock.
  session->close();
}

// Runs `body` with the thread's session, commits if asked, and then drops the session; without
// `commit`, closing rolls the work back. After a deadlock the whole body runs again, so it must be
// repeatable, side effects outside the database included.
void SQL::runSession(const std::function<void(Session&)>& body, bool commit) {
  constexpr int kDeadlockAttempts = 10;
  constexpr double kDeadlockWait = 0.1;
  int& depth = tScopeDepth[this];
  const bool outermost = depth == 0;
  for (int attempt = 1;; ++attempt) {
    auto session = threadSession();
    ++depth;
    try {
      body(*session);
      if (commit) session->commit();
    } catch (const std::exception& e) {
      --depth;
      session->rollback();
      removeThreadSession();
      // Only the outermost call retries: the rollback also undid what the enclosing bodies had
      // done, so repeating an inner body alone would lose their work. The tenth failure is thrown.
      if (outermost && retriesOnDeadlock() && attempt < kDeadlockAttempts && mentionsDeadlock(e)) {
        logger().info(fmt::format("Deadlock in session (attempt {} of {}), running it again: {}", attempt,
                                     kDeadlockAttempts, e.what()));
        common::clock()->sleep(kDeadlockWait);
        continue;
      }
      throw;
    } catch (...) {
      --depth;
      session->rollback();
      removeThreadSession();
      throw;
    }
    --depth;
    removeThreadSession();
    // Needed when a nested call has already removed the map entry: `removeThreadSession` then
    // finds nothing, and this close gives back a connection the outer body took afterwards.
    session->close();
    return;
  }
}

sql::StatementResult SQL::runStatement(Session& session, std::string_view text, const Map& params, long maxRows) {
  // Converted before `connection()` is called, so a missing value fails without a checkout. The
  // log shows the text with names, not the bound values.
  auto positional = sql::toPositional(text, params);
  if (log_queries) logger().info(std::string(text));
  return session.connection().run(positional.text, positional.values, maxRows);
}

void SQL::execute(Session& session, std::string_view statement, const Map& params) {
  runStatement(session, statement, params);
}

List SQL::getSet(Session& session, std::string_view query, const Map& params) {
  logger().trace(fmt::format("getSet: {}", query));
  List out;
  // Moving the map out means the next row starts from a new copy of the shape.
  eachRowMap(session, query, params, [&](Map& row) { out.emplace_back(std::move(row)); });
  return out;
}

void SQL::eachRowMap(Session& session, std::string_view query, const Map& params,
                     const std::function<void(Map&)>& each) {
  onlyAllowSelect(query);
  auto positional = sql::toPositional(query, params);
  if (log_queries) logger().info(std::string(query));
  // The map of every row starts as a copy of one made at the first row: the
  // column names as keys (a repeated name: the later column wins), each
  // column's place in it looked up once. The map handed to `each` serves
  // the next row again while `each` leaves its keys as they were.
  Map shape;
  std::vector<std::size_t> slotOf;
  bool shaped = false;
  Map m;
  // Tests whether `each` left the keys alone; a map that was moved away, or that lost a key to a
  // short row, fails and is copied afresh from `shape`.
  const auto keepsShape = [&] {
    if (m.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (!m.begin()[i].first.sameText(shape.begin()[i].first)) return false;
    return true;
  };
  session.connection().runEach(positional.text, positional.values,
                               [&](const std::vector<std::string>& columns, List& row) {
                                 if (!shaped) {
                                   for (const std::string& column : columns) shape.append(Key(column), Value());
                                   slotOf.resize(columns.size());
                                   for (std::size_t i = 0; i < columns.size(); ++i)
                                     for (std::size_t slot = 0; slot < shape.size(); ++slot)
                                       if (shape.begin()[slot].first == std::string_view(columns[i])) slotOf[i] = slot;
                                   shaped = true;
                                 }
                                 if (!keepsShape()) m = shape;
                                 Map::Entry* entries = m.begin();
                                 // Each value is overwritten in its slot, so nothing of the
                                 // previous row remains in a reused map.
                                 for (std::size_t i = 0; i < row.size() && i < slotOf.size(); ++i)
                                   entries[slotOf[i]].second = std::move(row[i]);
                                 // A short row has no value for the columns it lacks.
                                 for (std::size_t i = row.size(); i < slotOf.size(); ++i) m.erase(columns[i]);
                                 each(m);
                               });
}

List SQL::getRows(Session& session, std::string_view query, const Map& params) {
  logger().trace(fmt::format("getRows: {}", query));
  onlyAllowSelect(query);
  auto result = runStatement(session, query, params);
  List out;
  out.reserve(result.rows.size());
  for (auto& row : result.rows) out.emplace_back(std::move(row));
  return out;
}

List SQL::getRow(Session& session, std::string_view query, const Map& params) {
  logger().trace(fmt::format("getRow: {}", query));
  onlyAllowSelect(query);
  // Asks the driver for a single row; a query without a match gives an empty list.
  auto result = runStatement(session, query, params, 1);
  if (result.rows.empty()) return List();
  return std::move(result.rows.front());
}

std::int64_t SQL::insert(Session& session, std::string_view table, const Map& values) {
  if (values.empty()) throw BackendBadValueError("No values given");
  std::string columns, placeholders;
  for (const auto& [column, value] : values) {
    if (!columns.empty()) {
      columns += ',';
      placeholders += ',';
    }
    columns += quoteName(column);
    // The column name doubles as the placeholder name, which works because `quoteName` has just
    // limited it to placeholder characters. For columns a and b the text ends in "(`a`,`b`) VALUES
    // (:a,:b)".
    placeholders += std::string(":") + column;
  }
  std::string statement = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteName(table), columns, placeholders);
  logger().trace("insert: " + statement);
  return runStatement(session, statement, values).lastInsertId;
}

std::int64_t SQL::update(Session& session, std::string_view table, const SQLCondition& where, const Map& values,
                         bool updateWhereNone) {
  if (values.empty()) throw BackendBadValueError("No values given");
  // An empty condition is refused, so that a forgotten filter cannot change every row.
  if (where.empty()) throw ValueError("An update needs a condition");
  std::string set;
  Map params;
  for (const auto& [column, value] : values) {
    // Absent values are skipped unless `updateWhereNone` is set; if that leaves no column, the
    // check after the loop throws.
    if (value.isNone() && !updateWhereNone) continue;
    if (!set.empty()) set += ',';
    set += fmt::format("{} = :{}", quoteName(column), column);
    params.set(column, value);
  }
  if (set.empty()) throw BackendBadValueError("No values given");
  for (const auto& [name, value] : where.params()) {
    // Column values and condition values share one map, so an equal name would replace the new
    // column value with the one being searched for.
    if (params.contains(name))
      throw ValueError(fmt::format("Placeholder ':{}' of the condition is also a column of the update", name));
    params.set(name, value);
  }
  std::string statement = fmt::format("UPDATE {} SET {} WHERE {}", quoteName(table), set, where.text());
  logger().trace("update: " + statement);
  return runStatement(session, statement, params).affectedRows;
}

std::int64_t SQL::delete_(Session& session, std::string_view table, const SQLCondition& where) {
  // As in `update`, an empty condition is an error and does not mean all rows.
  if (where.empty()) throw ValueError("A delete needs a condition");
  std::string statement = fmt::format("DELETE FROM {} WHERE {}", quoteName(table), where.text());
  logger().trace("delete: " + statement);
  return runStatement(session, statement, where.params()).affectedRows;
}

sql::StatementResult SQL::runReadOnly(std::string_view query) {
  // Nothing is committed, so closing the session ends the transaction with a rollback.
  return session([&](Session& s) { return runStatement(s, query, {}); }, /*commit=*/false);
}

SQLTables SQL::getTables(Session*, bool) {
  // With no dialect query to run, this form just empties the cache and reports no tables.
  setTables({}, {});
  return {};
}

std::string SQL::getTableCreationOptions(std::string_view) const { return {}; }

SQLTables SQL::listTables(Session* session, bool allow_cached, std::string_view tablesQuery, const Map& params,
                          std::string_view columnsPrefix, std::string_view columnsSuffix, std::string_view fieldKey) {
  if (allow_cached) {
    // An empty cache counts as not loaded, so a database without tables is queried on each call.
    auto cached = cachedTables();
    if (!cached.empty()) return cached;
  }
  if (!session) throw RuntimeError("Session required to get tables, if allow_cached is False");
  // Cleared before the queries run: if one fails, the cache stays empty and the next call reads
  // again instead of using old columns.
  setTables({}, {});
  logger().trace("Current tables:");
  SQLTables tables;
  std::map<std::string, std::string> realNames;
  for (const auto& row : getRows(*session, tablesQuery, params)) {
    // Columns are read by the table's real name: names are case-sensitive
    // on most servers, and the cache is keyed upper-cased.
    const std::string realName = row.asList().at(0).str();
    std::string upper = common::toUpper(realName);
    logger().trace(fmt::format(" [ {} ]", upper));
    std::vector<std::string> fields;
    for (const auto& column :
         getSet(*session, fmt::format("{}{}{}", columnsPrefix, quoteName(realName), columnsSuffix)))
      fields.push_back(column.asMap().get(fieldKey, Value()).str());
    logger().trace(fmt::format("Fields in {}: {}", upper, Value(List(fields.begin(), fields.end())).repr()));
    tables[upper] = std::move(fields);
    realNames[upper] = realName;
  }
  setTables(tables, std::move(realNames));
  return tables;
}

SQLTables SQL::cachedTables() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

// Expects the name already upper-cased, as the cache keys are; an unknown name comes back
// unchanged.
std::string SQL::realTableName(std::string_view upperName) const {
  std::lock_guard lock(mutex_);
  auto it = realNames_.find(std::string(upperName));
  return it == realNames_.end() ? std::string(upperName) : it->second;
}

void SQL::setTables(SQLTables tables, std::map<std::string, std::string> realNames) {
  std::lock_guard lock(mutex_);
  // Both maps change under one lock, so a reader never finds one updated without the other.
  tables_.swap(tables);
  realNames_.swap(realNames);
}

void SQL::on_engine_connect(sql::Connection&, bool) {}

void SQL::disconnect() {
  // The engine stays set, so later sessions can still check out connections, which it opens anew.
  if (auto engine = this->engine()) engine->dispose();
}

void SQL::connect() { logger().warning("Method 'connect' is deprecated"); }
void SQL::close() { logger().warning("Method 'close' is deprecated"); }

std::string SQL::escapeAsterisk(std::string_view text) const { return replaceAll(text, '*', ESCAPED_ASTERISK()); }
std::string SQL::escapePercent(std::string_view text) const { return replaceAll(text, '%', ESCAPED_PERCENT()); }
std::string SQL::escapeUnderscore(std::string_view text) const {
  return replaceAll(text, '_', ESCAPED_UNDERSCORE());
}

// ---- module-level operations ----

void onlyAllowSelect(std::string_view query) {
  std::size_t b = 0, e = query.size();
  while (b < e && std::isspace(static_cast<unsigned char>(query[b]))) ++b;
  std::string head = common::toLower(std::string(query.substr(b, 6)));
  if (head.rfind("select", 0) != 0 && head.rfind("show", 0) != 0 && head.rfind("pragma", 0) != 0)
    throw ValueError(std::string(kOnlySelectMessage));
}

std::string durationText(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounds to whole microseconds before splitting, so a carry reaches the minutes: 59.9999999
  // gives "0:01:00", and 3661.5 gives "1:01:01.500000".
  auto micros = static_cast<std::int64_t>(seconds * 1e6 + 0.5);
  std::int64_t whole = micros / 1000000, frac = micros % 1000000;
  std::string out = fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  if (frac) out += fmt::format(".{:06}", frac);
  return out;
}

// Logs the start here and the duration when the object goes out of scope, so it must be a named
// local that lives as long as the query.
timeQuery::timeQuery(std::string query) : query_(std::move(query)), start_(common::clock()->monotonic()) {
  logger().debug(fmt::format("start query {}", query_));
}

timeQuery::~timeQuery() {
  try {
    logger().debug(
        fmt::format("ended query (duration: {}) {}", durationText(common::clock()->monotonic() - start_), query_));
  } catch (...) {
  }
}

void createSchemaVersionTable(SQL& database, Session& session) {
  logger().debug("Creating 'ZUVO_SCHEMA' table.");
  // An existing table is left as it is, so the call can be repeated. The dialect's table options
  // follow the closing parenthesis and may be empty. `updateStarted` is filled by the database on
  // insert, while `updateEnded` stays NULL until it is written.
  database.execute(session, fmt::format("CREATE TABLE IF NOT EXISTS `ZUVO_SCHEMA` (\n"
                                        "\t`version` integer NOT NULL,\n"
                                        "\t`updateStarted` TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
                                        "\t`updateEnded` TIMESTAMP NULL DEFAULT NULL,\n"
                                        "\tPRIMARY KEY (`version`)\n"
                                        ") {};",
                                        database.getTableCreationOptions("ZUVO_SCHEMA")));
}

}  // namespace zuvo::legacy

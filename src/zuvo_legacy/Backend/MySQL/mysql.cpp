#include "zuvo_legacy/Backend/MySQL/mysql.hpp"

#include <fmt/format.h>
#include <errmsg.h>
#include <mysql.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "zuvo_legacy/Backend/SQL/connection.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

using common::logging::percent_encode;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

/// Where to connect: a socket path, or a host with an optional port.
struct Endpoint {
  std::string host;
  unsigned port = 0;
  std::string socket;
};

/// "/path" (socket, host localhost), "[v6]" or "[v6]:port", "name:port",
/// "a.b.c.d:port", or a bare host.
Endpoint parseAddress(const std::string& address) {
  Endpoint ep;
  if (!address.empty() && address[0] == '/') {
    ep.host = "localhost";
    ep.socket = address;
    return ep;
  }
  auto portOf = [&](std::string_view text) {
    if (text.empty() || text.size() > 5) throw ValueError(fmt::format("Bad port in address '{}'", address));
    unsigned port = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) throw ValueError(fmt::format("Bad port in address '{}'", address));
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) throw ValueError(fmt::format("Bad port in address '{}'", address));
    return port;
  };
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) throw ValueError(fmt::format("Bad address '{}'", address));
    ep.host = address.substr(1, close - 1);
    std::string_view rest = std::string_view(address).substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw ValueError(fmt::format("Bad address '{}'", address));
      ep.port = portOf(rest.substr(1));
    }
    return ep;
  }
  auto colon = address.find(':');
  if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    ep.host = address.substr(0, colon);
    ep.port = portOf(std::string_view(address).substr(colon + 1));
    return ep;
  }
  ep.host = address;
  return ep;
}

/// Form encoding of a property value (a "/" becomes %2F).
std::string formEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

[[noreturn]] void raise(MYSQL* db) { throw DatabaseError(static_cast<int>(mysql_errno(db)), mysql_error(db)); }
[[noreturn]] void raise(MYSQL_STMT* stmt) {
  throw DatabaseError(static_cast<int>(mysql_stmt_errno(stmt)), mysql_stmt_error(stmt));
}

struct ConnectSettings {
  Endpoint endpoint;
  std::string user, password, database;
  bool utf8mb4 = false;
};

/// A result column read as text, then typed by the column's kind.
Value typedValue(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  std::string_view text(data, length);
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      if (field.flags & UNSIGNED_FLAG) return Value(static_cast<std::int64_t>(std::stoull(std::string(text))));
      return Value(static_cast<std::int64_t>(std::stoll(std::string(text))));
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Value(std::stod(std::string(text)));
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return sql::dateTimeFromText(text);
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_BIT:
      if (field.charsetnr == 63) return Value(Bytes{std::string(text)});
      return Value(std::string(text));
    default:
      return Value(std::string(text));
  }
}

/// The server's error for a connection to a database it does not hold.
constexpr unsigned kUnknownDatabase = 1049;

class MariaDBConnection : public sql::Connection {
 public:
  explicit MariaDBConnection(const ConnectSettings& s) : opened_(common::clock()->monotonic()) {
    libraryInit();
    db_ = mysql_init(nullptr);
    if (!db_) throw DatabaseError(2008, "MySQL client ran out of memory");
    if (s.utf8mb4) mysql_options(db_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const char* socket = s.endpoint.socket.empty() ? nullptr : s.endpoint.socket.c_str();
    if (!mysql_real_connect(db_, s.endpoint.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                            s.endpoint.port, socket, CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS)) {
      const unsigned code = mysql_errno(db_);
      std::string message = mysql_error(db_);
      if (code == kUnknownDatabase)
        message += fmt::format(": the database '{}' must be created first (CREATE DATABASE `{}`), with rights for "
                               "the user '{}'",
                               s.database, s.database, s.user);
      mysql_close(db_);
      throw DatabaseError(static_cast<int>(code), message);
    }
    if (mysql_autocommit(db_, 0)) {
      DatabaseError error(static_cast<int>(mysql_errno(db_)), mysql_error(db_));
      mysql_close(db_);
      throw error;
    }
  }
  ~MariaDBConnection() override {
    statements_.clear();
    mysql_close(db_);
  }

  double opened() const { return opened_; }
  bool ping() { return mysql_ping(db_) == 0; }

  sql::StatementResult run(const std::string& text, const std::vector<const Value*>& values, long maxRows) override {
    // Reads and row changes keep their prepared statement for the next run
    // of the same text (one round trip instead of two, no new parse); any
    // other statement (a table definition, a session setting) runs alone
    // and drops the kept ones, whose tables it may have changed.
    const bool keep = reusable(text);
    if (!keep) statements_.clear();
    std::shared_ptr<Statement> stmt;
    if (keep) {
      auto it = statements_.find(text);
      if (it != statements_.end()) stmt = it->second;
    }
    const bool reused = stmt != nullptr;
    if (!stmt) {
      stmt = std::make_shared<Statement>(db_);
      if (mysql_stmt_prepare(stmt->get(), text.data(), text.size())) raise(stmt->get());
      if (keep) {
        if (statements_.size() >= kKeptStatements) statements_.clear();
        statements_.emplace(text, stmt);
      }
    }
    try {
      return execute(stmt->get(), values, maxRows, sink_);
    } catch (const DatabaseError& e) {
      // A statement that failed is prepared afresh next time; one whose
      // result columns changed since (its table was altered) at once, as
      // it failed before giving any row.
      if (keep) statements_.erase(text);
      if (!reused || e.code() != CR_NEW_STMT_METADATA) throw;
    } catch (...) {
      if (keep) statements_.erase(text);
      throw;
    }
    // Closed first: the connection takes no new statement before the failed
    // one is gone.
    stmt.reset();
    return run(text, values, maxRows);
  }

  sql::StatementResult runEach(const std::string& text, const std::vector<const Value*>& values,
                               const sql::RowSink& sink) override {
    sink_ = &sink;
    struct Reset {
      const sql::RowSink*& sink;
      ~Reset() { sink = nullptr; }
    } reset{sink_};
    return run(text, values, -1);
  }

  /// Runs a statement that takes no values and gives no rows, unprepared
  /// (transaction control cannot be prepared).
  void exec(std::string_view text) {
    if (mysql_real_query(db_, text.data(), text.size())) raise(db_);
  }

  /// Runs statements that take no values and give no rows, sent to the
  /// server as one text (one round trip). Texts of several statements go
  /// only through here and exec(), both with fixed texts; every statement
  /// with values is prepared, which never takes more than one.
  void execMany(std::string_view text) {
    if (mysql_real_query(db_, text.data(), text.size())) raise(db_);
    int status = 0;
    do {
      if (MYSQL_RES* rows = mysql_store_result(db_)) mysql_free_result(rows);
    } while ((status = mysql_next_result(db_)) == 0);
    if (status > 0) raise(db_);
  }

  void commit() override {
    if (mysql_commit(db_)) raise(db_);
  }
  /// Ends what the server keeps for this connection's session beyond its
  /// transaction (user variables, named locks, temporary tables, settings,
  /// prepared statements) and turns autocommit off again.
  void resetSession() {
    statements_.clear();
    if (mysql_reset_connection(db_)) raise(db_);
    if (mysql_autocommit(db_, 0)) raise(db_);
  }
  void rollback() override {
    if (mysql_rollback(db_)) raise(db_);
  }

 private:
  class Statement {
   public:
    explicit Statement(MYSQL* db) : stmt_(mysql_stmt_init(db)) {
      if (!stmt_) raise(db);
    }
    ~Statement() { mysql_stmt_close(stmt_); }
    MYSQL_STMT* get() const { return stmt_; }

   private:
    MYSQL_STMT* stmt_;
  };

  static constexpr std::size_t kKeptStatements = 64;

  /// Whether a statement text may keep its prepared statement: reads and
  /// row changes only.
  static bool reusable(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    std::string head;
    for (std::size_t i = b; i < text.size() && i < b + 6; ++i)
      head += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return head == "select" || head == "insert" || head == "update" || head == "delete";
  }

  sql::StatementResult execute(MYSQL_STMT* stmt, const std::vector<const Value*>& values, long maxRows,
                               const sql::RowSink* sink) {
    bindParams(stmt, values);
    if (mysql_stmt_execute(stmt)) raise(stmt);
    sql::StatementResult result;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta) {
      struct FreeMeta {
        MYSQL_RES* meta;
        ~FreeMeta() { mysql_free_result(meta); }
      } freeMeta{meta};
      readRows(stmt, meta, result, maxRows, sink);
    } else {
      result.affectedRows = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
      result.lastInsertId = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt));
    }
    return result;
  }

  /// Values of one execution; they must outlive mysql_stmt_execute.
  struct ParamStore {
    std::vector<MYSQL_BIND> binds;
    std::deque<long long> ints;
    std::deque<double> doubles;
    std::deque<std::string> texts;
  };

  void bindParams(MYSQL_STMT* stmt, const std::vector<const Value*>& values) {
    if (values.size() != mysql_stmt_param_count(stmt))
      throw ValueError(fmt::format("Statement expects {} values, {} given", mysql_stmt_param_count(stmt), values.size()));
    if (values.empty()) return;
    params_ = ParamStore{};
    params_.binds.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = params_.binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = *values[i];
      auto text = [&](std::string t, enum_field_types type) {
        params_.texts.push_back(std::move(t));
        b.buffer_type = type;
        b.buffer = params_.texts.back().data();
        b.buffer_length = params_.texts.back().size();
      };
      switch (v.kind()) {
        case Value::Kind::none: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Value::Kind::boolean:
        case Value::Kind::integer:
          params_.ints.push_back(v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &params_.ints.back();
          break;
        case Value::Kind::floating:
          params_.doubles.push_back(v.asDouble());
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &params_.doubles.back();
          break;
        case Value::Kind::text: text(v.asText(), MYSQL_TYPE_STRING); break;
        case Value::Kind::bytes: text(v.asBytes().data, MYSQL_TYPE_BLOB); break;
        case Value::Kind::date: text(isoFormat(v.asDate()), MYSQL_TYPE_STRING); break;
        case Value::Kind::datetime: {
          std::string t = isoFormat(v.asDateTime());
          if (t.size() > 10) t[10] = ' ';
          text(std::move(t), MYSQL_TYPE_STRING);
          break;
        }
        default:
          throw ValueError(fmt::format("A value of kind '{}' cannot be bound (value {} of the statement)",
                                       v.kindName(), i + 1));
      }
    }
    if (mysql_stmt_bind_param(stmt, params_.binds.data())) raise(stmt);
  }

  void readRows(MYSQL_STMT* stmt, MYSQL_RES* meta, sql::StatementResult& result, long maxRows,
                const sql::RowSink* sink) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> buffers(n, std::string(64, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    auto bindColumn = [&](unsigned i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    };
    for (unsigned i = 0; i < n; ++i) bindColumn(i);
    if (mysql_stmt_bind_result(stmt, binds.data())) raise(stmt);
    // Rows handed to a sink are read on to the end even when it fails, so
    // that the connection is ready for the next statement.
    struct Drain {
      MYSQL_STMT* stmt;
      ~Drain() { mysql_stmt_free_result(stmt); }
    } drain{stmt};
    List row;  // with a sink, one buffer serves every row
    for (;;) {
      if (maxRows >= 0 && static_cast<long>(result.rows.size()) >= maxRows) break;
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) raise(stmt);
      row.clear();
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row.emplace_back();
          continue;
        }
        if (lengths[i] > buffers[i].size()) {
          // Truncated: read the column again into a buffer of its length.
          std::string big(lengths[i], '\0');
          MYSQL_BIND b{};
          unsigned long len = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = big.size();
          b.length = &len;
          if (mysql_stmt_fetch_column(stmt, &b, i, 0)) raise(stmt);
          row.push_back(typedValue(fields[i], big.data(), len));
        } else {
          row.push_back(typedValue(fields[i], buffers[i].data(), lengths[i]));
        }
      }
      if (sink) (*sink)(result.columns, row);
      else result.rows.push_back(std::move(row));
    }
  }

  MYSQL* db_ = nullptr;
  double opened_;
  ParamStore params_;
  const sql::RowSink* sink_ = nullptr;  // set while runEach reads
  // Declared last: closed before the connection is.
  std::unordered_map<std::string, std::shared_ptr<Statement>> statements_;
};

/// The connection pool: `size` kept connections plus `overflow` more on
/// demand, a 30-second wait for a free one (on the clock seam), a ping before each hand-out and
/// replacement of connections older than the recycling age.
class MariaDBPool : public sql::Engine {
 public:
  static constexpr double kWaitSeconds = 30.0;
  /// How often a waiting session looks for a free connection.
  static constexpr double kWaitStep = 0.05;

  MariaDBPool(ConnectSettings settings, int size, int overflow, int recycleSeconds)
      : settings_(std::move(settings)), size_(size), overflow_(overflow), recycle_(recycleSeconds) {}
  ~MariaDBPool() override { dispose(); }

  std::shared_ptr<sql::Connection> checkout() override {
    std::unique_lock lock(mutex_);
    const int limit = size_ + std::max(overflow_, 0);
    // The wait runs on the clock seam: short sleeps until a connection is
    // free or the time is up.
    const auto clock = common::clock();
    const double deadline = clock->monotonic() + kWaitSeconds;
    while (idle_.empty() && out_ >= limit) {
      const double left = deadline - clock->monotonic();
      if (left <= 0)
        throw DatabaseError(0, fmt::format("QueuePool limit of size {} overflow {} reached, connection timed out, "
                                           "timeout {:.2f}",
                                           size_, overflow_, kWaitSeconds));
      lock.unlock();
      clock->sleep(std::min(left, kWaitStep));
      lock.lock();
    }
    ++out_;
    std::shared_ptr<MariaDBConnection> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.pop_front();
    }
    lock.unlock();
    try {
      if (conn && recycle_ >= 0 && common::clock()->monotonic() - conn->opened() > recycle_) conn.reset();
      if (conn && !conn->ping()) conn.reset();
      if (!conn) conn = std::make_shared<MariaDBConnection>(settings_);
    } catch (...) {
      lock.lock();
      --out_;
      throw;
    }
    std::lock_guard g(mutex_);
    generations_[conn.get()] = generation_;
    return conn;
  }

  void checkin(std::shared_ptr<sql::Connection> connection) override {
    auto conn = std::static_pointer_cast<MariaDBConnection>(std::move(connection));
    std::lock_guard lock(mutex_);
    --out_;
    auto it = generations_.find(conn.get());
    bool current = it != generations_.end() && it->second == generation_;
    if (it != generations_.end()) generations_.erase(it);
    if (current && static_cast<int>(idle_.size()) < size_) idle_.push_back(std::move(conn));
  }

  void dispose() override {
    std::deque<std::shared_ptr<MariaDBConnection>> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(idle_);
      ++generation_;
    }
  }

 private:
  ConnectSettings settings_;
  int size_, overflow_, recycle_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<MariaDBConnection>> idle_;
  std::map<const void*, std::uint64_t> generations_;
  std::uint64_t generation_ = 0;
  int out_ = 0;
};

constexpr std::string_view kMyISAMOptions = "ENGINE=MyISAM DEFAULT CHARSET utf8 COLLATE utf8_general_ci";
constexpr std::string_view kInnoDBOptions = "ENGINE=InnoDB DEFAULT CHARSET utf8 COLLATE utf8_general_ci";

}  // namespace

MySQL::MySQL(const Map& options) : SQL(options), _password(Config::DEFAULT_MYSQL_PASSWORD()) {
  for (const auto& [key, value] : options) {
    const std::string k = common::toLower(key);
    if (k == "address") {
      _address = common::forceUnicode(value);
      if (_address == "::1") _address = "[::1]";
    } else if (k == "username") {
      _username = common::forceUnicode(value);
    } else if (k == "password") {
      _password = common::forceUnicode(value);
    } else if (k == "database") {
      _database = common::forceUnicode(value);
    } else if (k == "databasecharset") {
      _databaseCharset = value.str();
    } else if (k == "connectionpoolsize") {
      _connectionPoolSize = static_cast<int>(common::forceInt(value));
    } else if (k == "connectionpoolmaxoverflow") {
      _connectionPoolMaxOverflow = static_cast<int>(common::forceInt(value));
    } else if (k == "connectionpoolrecycling") {
      _connectionPoolRecyclingSeconds = static_cast<int>(common::forceInt(value));
    }
  }
  common::logging::add_secret(_password);
  try {
    init_connection();
  } catch (const std::exception& e) {
    if (_address != "localhost") throw;
    logger().info(fmt::format("Failed to connect to socket ({}), retrying with tcp/ip", e.what()));
    _address = "127.0.0.1";
    init_connection();
  }
}

MySQL::~MySQL() = default;

std::string MySQL::repr() const { return fmt::format("<MySQL(address={})>", _address); }

std::string MySQL::connectionAddressForLog() const {
  // The password is masked here whatever its length: the secret filter
  // leaves texts shorter than its minimum length alone.
  Endpoint ep = parseAddress(_address);
  std::vector<std::pair<std::string, std::string>> properties;
  if (_databaseCharset == "utf8") properties.emplace_back("charset", "utf8mb4");
  std::string host = _address;
  if (!ep.socket.empty()) {
    properties.emplace_back("unix_socket", ep.socket);
    host = "localhost";
  }
  std::string out = fmt::format("mysql://{}:{}@{}/{}", percent_encode(_username),
                                common::logging::SECRET_REPLACEMENT_STRING, host, _database);
  for (std::size_t i = 0; i < properties.size(); ++i)
    out += fmt::format("{}{}={}", i ? "&" : "?", formEncode(properties[i].first), formEncode(properties[i].second));
  return out;
}

void MySQL::init_connection() {
  common::logging::add_secret(percent_encode(_password));
  ConnectSettings settings;
  settings.endpoint = parseAddress(_address);
  settings.user = _username;
  settings.password = _password;
  settings.database = _database;
  settings.utf8mb4 = _databaseCharset == "utf8";
  logger().info(fmt::format("Connecting to {}", connectionAddressForLog()));
  setEngine(std::make_shared<MariaDBPool>(std::move(settings), _connectionPoolSize, _connectionPoolMaxOverflow,
                                          _connectionPoolRecyclingSeconds));
  session([&](Session& s) {
    auto row = getRow(s, "SELECT @@VERSION");
    logger().info(fmt::format("Connected to server version: {}", row.empty() ? std::string() : row[0].str()));
    getTables(&s);
  });
}

void MySQL::on_engine_connect(sql::Connection& connection, bool) {
  static constexpr std::string_view kSettings[] = {
      "SET SESSION sql_mode = REPLACE(REPLACE(REPLACE(@@sql_mode, 'ONLY_FULL_GROUP_BY', ''), "
      "'NO_ZERO_IN_DATE', ''), 'NO_ZERO_DATE', '')",
      "SET SESSION group_concat_max_len = 1000000",
      "SET SESSION lock_wait_timeout = 60",
  };
  if (auto* mariadb = dynamic_cast<MariaDBConnection*>(&connection)) {
    // The three go to the server as one text: one round trip.
    std::string text;
    for (std::string_view setting : kSettings) text.append(setting).append(";");
    mariadb->execMany(text);
    return;
  }
  for (std::string_view setting : kSettings) connection.run(std::string(setting), {});
}

namespace {

/// Whether the query writes a file on the server: "into outfile" or "into
/// dumpfile" once letter case, comments (also executable ones) and every
/// character that is no letter are set aside.
bool writesServerFile(std::string_view query) {
  std::string words;
  for (char c : query) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'z') {
      words += lower;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  return words.find("into outfile") != std::string::npos || words.find("into dumpfile") != std::string::npos;
}

}  // namespace

sql::StatementResult MySQL::runReadOnly(std::string_view query) {
  if (writesServerFile(query)) throw ValueError(std::string(kOnlySelectMessage));
  auto pool = std::dynamic_pointer_cast<MariaDBPool>(engine());
  if (!pool) throw DatabaseError(0, "Not connected: the database connection has not been initialised");
  // A connection of the pool (waiting for one like any session), set up as
  // every session's; the query runs in a read-only transaction, and the
  // connection goes back only once its session is reset, so nothing the
  // query set or took stays with it. A connection that cannot be reset is
  // dropped, with the idle ones.
  std::shared_ptr<sql::Connection> taken = pool->checkout();
  auto& connection = static_cast<MariaDBConnection&>(*taken);
  auto giveBack = [&] {
    try {
      connection.rollback();
      connection.resetSession();
    } catch (...) {
      pool->dispose();
    }
    pool->checkin(std::move(taken));
  };
  sql::StatementResult result;
  try {
    on_engine_connect(connection, false);
    connection.exec("START TRANSACTION READ ONLY");
    if (log_queries) logger().info(std::string(query));
    const sql::PositionalStatement statement = sql::toPositional(query, {});
    result = connection.run(statement.text, statement.values, -1);
  } catch (...) {
    giveBack();
    throw;
  }
  giveBack();
  return result;
}

SQLTables MySQL::getTables(Session* session, bool allow_cached) {
  return listTables(session, allow_cached,
                    "SELECT `table_name` FROM `information_schema`.`tables` WHERE `table_type` != 'VIEW' "
                    "AND `table_schema` = :database",
                    Map{{"database", Value(_database)}}, "SHOW COLUMNS FROM ", "", "Field");
}

std::string MySQL::getTableCreationOptions(std::string_view table) const {
  if (table == "SOFTWARE" || table == "SOFTWARE_CONFIG" || table.starts_with("HARDWARE_DEVICE_") ||
      table.starts_with("HARDWARE_CONFIG_"))
    return std::string(kMyISAMOptions);
  return std::string(kInnoDBOptions);
}

}  // namespace zuvo::legacy

// The MySQL dialect of the SQL connection (MariaDB Connector/C).
//
// Construction reads the settings, registers the password with the secret
// filter and connects; when the address is exactly "localhost" and that
// fails, it retries once over TCP at 127.0.0.1. The pool holds
// connectionPoolSize connections plus connectionPoolMaxOverflow more on
// demand; a session that finds all of them in use waits up to 30 seconds,
// then fails with DatabaseError. Every connection is pinged before it is
// handed out (a dead one is replaced) and set up by on_engine_connect each
// time it is taken.
//
// InnoDB rolls back a whole transaction when it chooses it as a deadlock
// victim, so repeating the one failed statement would commit only the tail
// of the work: instead the outermost session scope runs its whole body again
// (see SQL::session), at most 10 attempts, 0.1 seconds apart.
#pragma once

#include <string>
#include <string_view>

#include "zuvo_legacy/Backend/SQL/sql.hpp"

namespace zuvo::legacy {

class MySQL : public SQL {
 public:
  /// Keyword options (names compared lower-cased): address ("localhost";
  /// "::1" is kept as "[::1]"), username ("zuvo"), password (the
  /// installation's default MySQL password), database ("zuvo"),
  /// databaseCharset ("utf8"), connectionPoolSize (20),
  /// connectionPoolMaxOverflow (10), connectionPoolRecycling (-1: never),
  /// log_queries (false). Throws DatabaseError when it cannot connect.
  explicit MySQL(const Map& options = {});
  ~MySQL() override;

  /// "<MySQL(address=<address>)>"
  std::string repr() const;

  void init_connection() override;
  void on_engine_connect(sql::Connection& connection, bool branch) override;
  SQLTables getTables(Session* session, bool allow_cached = false) override;
  std::string getTableCreationOptions(std::string_view table) const override;
  bool retriesOnDeadlock() const override { return true; }
  /// Refuses a query that writes a file on the server; runs the others on a
  /// connection of the pool (waiting for one as sessions do), in a
  /// transaction started READ ONLY (the server refuses every change to a
  /// table) and rolled back; the connection's session is reset before the
  /// pool gets it back (user variables, named locks, temporary tables go).
  sql::StatementResult runReadOnly(std::string_view query) override;

  const std::string& address() const { return _address; }
  const std::string& database() const { return _database; }
  /// The connection address as it is logged (the password masked).
  std::string connectionAddressForLog() const;

 private:
  std::string _address = "localhost";
  std::string _username = "zuvo";
  std::string _password;
  std::string _database = "zuvo";
  std::string _databaseCharset = "utf8";
  int _connectionPoolSize = 20;
  int _connectionPoolMaxOverflow = 10;
  int _connectionPoolRecyclingSeconds = -1;
};

}  // namespace zuvo::legacy

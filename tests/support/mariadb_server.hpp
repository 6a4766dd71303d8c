// The one MariaDB test server.
//
// A private, unprivileged-style instance: mariadb-install-db and mariadbd
// --no-defaults on a data directory in a new temporary directory, its own
// socket there, TCP on 127.0.0.1 at a free port, pid file and error log in
// the same directory; it is stopped by its own PID. The machine's own
// MariaDB service is never used or touched.
//
// One server per test run: the CTest fixture "mariadb" starts it through
// the program zuvo_mariadb_test_server, which writes a state file that
// ZUVO_TEST_MARIADB_STATE names for the tests; a test binary run alone (no
// such variable) starts its own through the same code on first use and
// stops it at exit. Each test works in a database of its own
// (TestDatabase), so tests may run in parallel.
#pragma once

#include <string>

namespace zuvo::test {

struct MariaDBServerInfo {
  std::string dir;     // temporary directory holding everything
  std::string socket;  // unix socket path
  int port = 0;        // TCP port on 127.0.0.1
  int pid = 0;
};

/// Starts a server; throws std::runtime_error (naming scripts/bootstrap when
/// the server programs are missing, else holding the error log's tail).
MariaDBServerInfo startMariaDBServer();
/// Stops the server by its PID (TERM, then KILL after 30 s) and removes its
/// directory.
void stopMariaDBServer(const MariaDBServerInfo& server);
void writeMariaDBState(const std::string& path, const MariaDBServerInfo& server);
/// Throws std::runtime_error when the file is missing or incomplete.
MariaDBServerInfo readMariaDBState(const std::string& path);

/// The server of this test process (see above). Also points the client
/// library's default socket at a path that does not exist and its default
/// TCP port at the server, so that a connection to "localhost" can never
/// reach the machine's own server.
const MariaDBServerInfo& testMariaDB();

/// Runs SQL as the server's root user through the mariadb client program;
/// returns its standard output (tab-separated, no column names). Throws
/// std::runtime_error with the client's error text on failure.
std::string mariadbRoot(const std::string& sql, const std::string& database = {});

/// The staging databases that restores of the store database `database`
/// have now ("zuvo-restore-<first 12 hex digits of its SHA-1>-..."), one
/// name a line. Only that store's: the tests of a run share one server.
std::string restoreStagingDatabases(const std::string& database);
/// The connection id of the session that holds the lock of restores and
/// backups of `database` ("0" when none does), with its line break.
std::string restoreLockHolder(const std::string& database);

/// A new empty database for one test, dropped at destruction.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace zuvo::test

/*
 * Provides tests with a private MariaDB server, root access to it and databases that last as long
 * as an object. The first request for the server either reads a state file named by the
 * environment or installs and starts a server in a new directory under /tmp; later requests in the
 * process return the same record. SQL runs through the command line client over the server's
 * socket, and that call obtains the server first, so callers need no set-up. Only a server started
 * by this process is stopped at its exit; one from a state file is left running.
 */
#include "support/mariadb_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::test {

namespace sp = zuvo::common::subprocess;

namespace {

const char* kBootstrapHint = "install the MariaDB server and client programs with scripts/bootstrap";

std::string program(const std::string& name) {
  // The fixed search path includes the sbin directories, where mariadbd is usually installed and
  // which an ordinary user's PATH often lacks.
  auto found = sp::findProgram(name, std::string("/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin"));
  if (!found) throw std::runtime_error("MariaDB program '" + name + "' not found: " + kBootstrapHint);
  return *found;
}

// The address is zeroed, so bind() asks for port 0 and the kernel picks a free one, which
// getsockname() reads back. The port is free again once the socket closes, so another process can
// take it before the server binds it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free TCP port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A missing or empty file gives an empty string, so the log can be searched before the server has
// created it.
std::string tail(const std::string& path, std::size_t bytes = 2000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Signal 0 only checks that the process exists, and EPERM means it exists under another user. The
// test for a positive PID matters because kill() takes 0 and negative numbers as process groups.
bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

/// Whether `pid` is still the server started in `dir` (a PID from an old
/// state file may belong to another process by now).
bool isServer(int pid, const std::string& dir) {
  // The arguments in cmdline are separated by NUL bytes; the stream and std::string keep them, so
  // the search reaches the options after the first one.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream ss;
  ss << in.rdbuf();
  return !dir.empty() && ss.str().find("--datadir=" + dir + "/data") != std::string::npos;
}

// Returns 0 when the file is missing or holds no number yet, which callers take as no server.
int readPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

// A timeout or a missing program counts as not answering, just like a failing exit code, so the
// start loop can simply ask again.
bool ping(const MariaDBServerInfo& s) {
  try {
    sp::RunOptions opts(sp::Timeout::seconds(10));
    opts.input = "";
    auto r = sp::run({program("mariadb-admin"), "--no-defaults", "--socket=" + s.socket, "-uroot", "ping"}, opts);
    return r.exitCode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

MariaDBServerInfo startMariaDBServer() {
  const std::string installDb = program("mariadb-install-db");
  const std::string server = program("mariadbd");
  // Looked up only for the exception: a missing client program is reported before any directory
  // has been created.
  program("mariadb");
  program("mariadb-admin");
  // mkdtemp() writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/zuvo-mariadb-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  MariaDBServerInfo s;
  s.dir = tmpl;
  s.socket = s.dir + "/mariadb.sock";
  const std::string datadir = s.dir + "/data";
  const bool root = ::geteuid() == 0;

  // Its own tmpdir too: install runs started at the same time would clash
  // over temporary tables in /tmp.
  std::filesystem::create_directory(s.dir + "/tmp");
  // The "normal" method gives root a login without a password, which ping() and mariadbRoot() rely
  // on.
  sp::Argv install = {installDb, "--no-defaults", "--datadir=" + datadir, "--tmpdir=" + s.dir + "/tmp",
                      "--auth-root-authentication-method=normal", "--skip-test-db"};
  // mariadbd refuses to run as root unless the user is named explicitly.
  if (root) install.push_back("--user=root");
  sp::RunOptions opts(sp::Timeout::seconds(180));
  opts.input = "";
  // Error output joins r.out, which the exception below quotes.
  opts.err = sp::Stdio::merge;
  auto r = sp::run(install, opts);
  if (r.exitCode != 0) {
    std::filesystem::remove_all(s.dir);
    throw std::runtime_error("mariadb-install-db failed (" + std::to_string(r.exitCode) + "): " + r.out);
  }

  // Attempts share the installed data directory; only the port is chosen anew.
  for (int attempt = 1;; ++attempt) {
    s.port = freePort();
    sp::Argv start = {server,
                      "--no-defaults",
                      "--datadir=" + datadir,
                      "--socket=" + s.socket,
                      "--port=" + std::to_string(s.port),
                      "--bind-address=127.0.0.1",
                      "--pid-file=" + s.dir + "/mariadb.pid",
                      "--log-error=" + s.dir + "/mariadb.err",
                      "--tmpdir=" + s.dir + "/tmp",
                      "--innodb-buffer-pool-size=64M",
                      "--innodb-flush-log-at-trx-commit=2",
                      "--skip-log-bin"};
    if (root) start.push_back("--user=root");
    sp::startDetached(start);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s.pid = readPid(s.dir + "/mariadb.pid");
      // A PID alone is not enough: the file can exist before the server answers, so readiness also
      // needs a successful ping.
      if (s.pid > 0 && ping(s)) {
        up = true;
        break;
      }
      // Ends the wait early when the server has given up, instead of using the whole 60 seconds.
      if (tail(s.dir + "/mariadb.err").find("[ERROR] Aborting") != std::string::npos) break;
    }
    if (up) return s;
    // Read before the directory is removed, as the exception quotes it.
    std::string log = tail(s.dir + "/mariadb.err");
    if (s.pid > 0) {
      ::kill(s.pid, SIGKILL);
      s.pid = 0;
    }
    if (attempt < 3 && log.find("Address already in use") != std::string::npos) continue;
    std::filesystem::remove_all(s.dir);
    throw std::runtime_error("The MariaDB test server did not start; its error log ends:\n" + log);
  }
}

void stopMariaDBServer(const MariaDBServerInfo& s) {
  // The PID may have come from a state file, so the process must also carry this data directory on
  // its command line before it is signalled. It gets 30 seconds to shut down, then SIGKILL.
  if (alive(s.pid) && isServer(s.pid, s.dir)) {
    ::kill(s.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (alive(s.pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (alive(s.pid)) ::kill(s.pid, SIGKILL);
  }
  // The prefix check keeps a wrong or empty directory in the record from deleting anything else.
  if (!s.dir.empty() && s.dir.rfind("/tmp/zuvo-mariadb-", 0) == 0) std::filesystem::remove_all(s.dir);
}

void writeMariaDBState(const std::string& path, const MariaDBServerInfo& s) {
  std::ofstream out(path, std::ios::trunc);
  out << "dir=" << s.dir << "\nsocket=" << s.socket << "\nport=" << s.port << "\npid=" << s.pid << "\n";
  if (!out) throw std::runtime_error("cannot write " + path);
}

MariaDBServerInfo readMariaDBState(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("MariaDB test server state file '" + path + "' missing");
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Splits at the first equals sign, so a value may contain more of them; lines without one are
    // skipped.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  MariaDBServerInfo s;
  s.dir = kv["dir"];
  s.socket = kv["socket"];
  s.port = std::atoi(kv["port"].c_str());
  s.pid = std::atoi(kv["pid"].c_str());
  // A missing key reads as an empty string, and atoi() turns that or a word into 0, so both are
  // caught here. The directory is not part of this check.
  if (s.socket.empty() || s.port <= 0 || s.pid <= 0)
    throw std::runtime_error("MariaDB test server state file '" + path + "' incomplete");
  return s;
}

namespace {

struct OwnServer {
  MariaDBServerInfo info;
  bool own = false;
  ~OwnServer() {
    // Runs at program exit, as the object is a function static. The flag is set only after a start
    // has succeeded; a failed start removes its own directory.
    if (own) stopMariaDBServer(info);
  }
};

}  // namespace

const MariaDBServerInfo& testMariaDB() {
  static OwnServer server;
  static std::once_flag once;
  // If the set-up throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    const char* state = std::getenv("ZUVO_TEST_MARIADB_STATE");
    if (state && *state) {
      server.info = readMariaDBState(state);
    } else {
      server.info = startMariaDBServer();
      server.own = true;
    }
    // The client library reads these once, at its first use.
    ::setenv("MYSQL_UNIX_PORT", (server.info.dir + "/no-default-socket.sock").c_str(), 1);
    ::setenv("MYSQL_TCP_PORT", std::to_string(server.info.port).c_str(), 1);
  });
  return server.info;
}

// Returns rows as lines with tabs between columns and no header, final newline included: "SELECT
// 1" gives "1\n".
std::string mariadbRoot(const std::string& sql, const std::string& database) {
  const auto& s = testMariaDB();
  sp::Argv argv = {program("mariadb"), "--no-defaults", "--socket=" + s.socket, "-uroot", "--batch",
                   "--skip-column-names"};
  if (!database.empty()) argv.push_back("--database=" + database);
  argv.push_back("--execute=" + sql);
  sp::RunOptions opts(sp::Timeout::seconds(60));
  opts.input = "";
  auto r = sp::run(argv, opts);
  if (r.exitCode != 0) throw std::runtime_error("mariadb client failed: " + r.err);
  return r.out;
}

namespace {

// The first part of the names of the restore's staging databases and lock.
std::string restoreStem(const std::string& database) {
  // Six digest bytes become 12 hex digits, so the stem is 25 characters for a database name of any
  // length. It has to match the names the restore itself forms, or the two queries below find
  // nothing.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(database.data()), database.size(), digest);
  std::string stem = "zuvo-restore-";
  char hex[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    stem += hex;
  }
  return stem;
}

}  // namespace

std::string restoreStagingDatabases(const std::string& database) {
  // The stem holds only letters, digits and dashes, so the final percent sign is the pattern's one
  // wildcard.
  return mariadbRoot("SHOW DATABASES LIKE '" + restoreStem(database) + "-%'");
}

std::string restoreLockHolder(const std::string& database) {
  // IS_USED_LOCK gives the holder's connection id, or NULL for a free lock, which becomes 0 here.
  return mariadbRoot("SELECT IFNULL(IS_USED_LOCK('" + restoreStem(database) + "-lock'), 0)");
}

TestDatabase::TestDatabase() {
  static std::atomic<int> counter{0};
  // The PID separates test programs that share one server and the counter separates objects within
  // one: process 4242 creates zuvo_test_4242_1, then zuvo_test_4242_2.
  name_ = "zuvo_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  mariadbRoot("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
}

TestDatabase::~TestDatabase() {
  // An exception leaving a destructor would end the test program, so a failed drop is ignored and
  // the database stays behind.
  try {
    mariadbRoot("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception&) {
  }
}

}  // namespace zuvo::test

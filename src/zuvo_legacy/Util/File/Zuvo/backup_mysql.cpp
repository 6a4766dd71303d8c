// The MySQL dumps of the backup archive. The database server is reached
// only through its client programs "mysqldump" and "mysql", started from
// argument vectors. The user name and password reach them only through a
// client options file that lives in memory ("--defaults-file=/dev/fd/<n>",
// always the first argument): never an argument, the environment, a log
// line or a file on disk.
//
// Backup: the dump streams from mysqldump's output into a private file
// (bytes as they come, so an empty line never ends it) while its error
// output is read beside it; ten equal error lines in a row abort the dump.
//
// Restore: the dump member is extracted into a private file and checked
// (checksum, mysqldump's completion line), then imported into a staging
// database of the same server. Only a complete import is swapped in: one
// RENAME TABLE statement, atomic on the server, moves every table of the
// store into a second staging database and every imported table into the
// store. A kill before that statement leaves the store untouched, a kill
// after it the store restored; the staging databases a killed run leaves
// are dropped by the next restore of the same store.
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "blockmend/checksums.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_stream.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
namespace pkg = common::package;
namespace sp = common::subprocess;

namespace {

constexpr std::size_t kAbortAfterEqualErrors = 10;
constexpr std::string_view kCompletionLine = "-- Dump completed";

/// A new private (0600) file in `dir`; the descriptor is the caller's.
std::pair<int, std::string> privateFile(const fs::path& dir, const std::string& stem) {
  std::string templ = (dir / (stem + "-XXXXXX")).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, templ);
  return {fd, templ};
}

void checkOptionValue(const std::string& value, std::string_view what) {
  if (value.find('"') != std::string::npos)
    throw ValueError(fmt::format("Double quotation marks not allowed in {}", what));
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    throw ValueError(fmt::format("Line breaks and NUL characters not allowed in {}", what));
}

/// `text` between `quote` characters, each of `doubled` inside doubled:
/// an identifier between backquotes, a string literal between single quotes.
std::string quoted(const std::string& text, char quote, std::string_view doubled) {
  std::string out(1, quote);
  for (char c : text) {
    if (doubled.find(c) != std::string_view::npos) out += c;
    out += c;
  }
  return out + quote;
}

std::string quoteIdentifier(const std::string& name) { return quoted(name, '`', "`"); }
std::string quoteLiteral(const std::string& text) { return quoted(text, '\'', "'\\"); }
/// A value of an options file, which reads "\" as the start of an escape.
std::string optionValue(const std::string& value) { return quoted(value, '"', "\\"); }

std::string addressArgument(const std::string& address) {
  return address.starts_with("/") ? "--socket=" + address : "--host=" + address;
}

void writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

/// The settings of one MySQL store, checked.
struct MySQLStore {
  std::string name, address, username, password, database;
};

MySQLStore storeOf(const BackupBackend& backend) {
  MySQLStore s;
  s.name = backend.name;
  s.address = *backendSetting(backend, "address", true);
  s.username = *backendSetting(backend, "username", true);
  s.password = *backendSetting(backend, "password", true);
  s.database = *backendSetting(backend, "database", true);
  common::logging::add_secret(s.password);
  if (s.database.empty() || s.database.starts_with("-"))
    throw ValueError(fmt::format("Invalid database name '{}' of MySQL backend {}", s.database, s.name));
  if (s.address.empty() || s.address.starts_with("-"))
    throw ValueError(fmt::format("Invalid address '{}' of MySQL backend {}", s.address, s.name));
  return s;
}

/// Runs mysqldump (`argv`) writing the dump to `fd`; throws
/// ZuvoBackupFileError "MySQL dump failed for backend ..." on failure.
void runDump(const sp::Argv& argv, int optionsFd, int fd, const std::string& path, const std::string& backend) {
  sp::StartOptions options;
  options.env = common::get_subprocess_environment();
  options.in = sp::Stdio::null;
  options.keepFds = {optionsFd};
  sp::Process child = sp::start(argv, options);
  std::string collected, partial;
  std::deque<std::string> window;
  bool aborted = false;
  auto takeErrorLine = [&](std::string line) {
    line = common::pytext::strip(line);
    if (line.empty()) return;
    collected += line;
    window.push_back(line);
    if (window.size() > kAbortAfterEqualErrors) window.pop_front();
    if (window.size() == kAbortAfterEqualErrors &&
        std::all_of(window.begin(), window.end(), [&](const std::string& l) { return l == window.front(); })) {
      backupLogger().debug(fmt::format("Aborting: Only one message in stderr: '{}'", line));
      aborted = true;
    }
  };
  std::vector<char> buffer(1 << 18);
  bool outOpen = true, errOpen = true;
  const int wakeFd = sp::interruptWakeFd();
  try {
    while ((outOpen || errOpen) && !aborted) {
      // An interrupt ends the dump (and mysqldump) here.
      sp::interruptionPoint({&child});
      std::array<pollfd, 3> fds{pollfd{outOpen ? child.stdoutFd() : -1, POLLIN, 0},
                                pollfd{errOpen ? child.stderrFd() : -1, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, "poll");
      }
      if (outOpen && fds[0].revents) {
        ssize_t n = ::read(child.stdoutFd(), buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR) OSError::raiseFromErrno(errno, argv[0]);
        if (n == 0) outOpen = false;
        if (n > 0) writeAll(fd, buffer.data(), static_cast<std::size_t>(n), path);
      }
      if (errOpen && fds[1].revents) {
        ssize_t n = ::read(child.stderrFd(), buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR) OSError::raiseFromErrno(errno, argv[0]);
        if (n == 0) {
          errOpen = false;
          if (!partial.empty()) takeErrorLine(std::exchange(partial, {}));
        }
        if (n > 0) {
          partial.append(buffer.data(), static_cast<std::size_t>(n));
          std::size_t nl;
          while (!aborted && (nl = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            takeErrorLine(std::move(line));
          }
        }
      }
    }
  } catch (...) {
    child.killGroup();
    throw;
  }
  if (aborted) child.killGroup();
  const int code = child.waitInterruptibly();
  if (aborted || code != 0)
    throw ZuvoBackupFileError(fmt::format("MySQL dump failed for backend {}: {}", backend, collected));
}

/// Runs mysql (`argv`) with `inFd` (or the text `input` through a pipe) as
/// its standard input and its output merged; returns exit code and output.
std::pair<int, std::string> runClient(const sp::Argv& argv, int optionsFd, int inFd, const std::string& input) {
  backupLogger().trace(fmt::format("Running command: '{}'", sp::argvRepr(argv)));
  sp::StartOptions options;
  options.env = common::get_subprocess_environment();
  options.keepFds = {optionsFd};
  options.in = inFd >= 0 ? sp::Stdio::fd : sp::Stdio::pipe;
  options.inFd = inFd;
  options.err = sp::Stdio::merge;
  sp::Process child = sp::start(argv, options);
  std::string output;
  try {
    if (inFd < 0) {
      writeAll(child.stdinFd(), input.data(), input.size(), argv[0]);
      child.closeStdin();
    }
    std::vector<char> buffer(1 << 16);
    const int wakeFd = sp::interruptWakeFd();
    for (;;) {
      // An interrupt ends the client here: an import cut short is never
      // followed by the steps that need it whole.
      sp::interruptionPoint({&child});
      std::array<pollfd, 2> fds{pollfd{child.stdoutFd(), POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, "poll");
      }
      if (!fds[0].revents) continue;
      ssize_t n = ::read(child.stdoutFd(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, argv[0]);
      }
      if (n == 0) break;
      output.append(buffer.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    child.killGroup();
    throw;
  }
  return {child.waitInterruptibly(), output};
}

/// The client's messages for an error text. The client shows the failed
/// statement (of thousands of lines, maybe) between two lines of dashes:
/// that is left out, and each line left is cut short.
std::string shortened(const std::string& output) {
  constexpr std::size_t kLineLength = 240, kLines = 8;
  std::string out;
  std::size_t lines = 0;
  bool statement = false;
  for (const std::string& line : common::pytext::splitlines(output)) {
    if (line.starts_with("--------------")) {
      statement = !statement;
      continue;
    }
    if (statement || common::pytext::strip(line).empty()) continue;
    if (++lines > kLines) {
      out += "...\n";
      break;
    }
    out += line.size() > kLineLength ? line.substr(0, kLineLength) + "...\n" : line + "\n";
  }
  return out;
}

/// Runs mysql and throws "Failed to restore MySQL Backend: <output>" when
/// it fails.
std::string runRestoreStep(const sp::Argv& argv, int optionsFd, int inFd, const std::string& input) {
  auto [code, output] = runClient(argv, optionsFd, inFd, input);
  if (code != 0) throw ZuvoBackupFileError("Failed to restore MySQL Backend: " + shortened(output));
  return output;
}

/// Whether the last non-empty line of the file `fd` is mysqldump's
/// completion comment.
bool endsWithCompletionLine(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raiseFromErrno(errno, path);
  const off_t size = st.st_size;
  const off_t from = size > 4096 ? size - 4096 : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  if (n < 0) OSError::raiseFromErrno(errno, path);
  tail.resize(static_cast<std::size_t>(n));
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const std::size_t nl = tail.rfind('\n');
  const std::string_view last = nl == std::string::npos ? std::string_view(tail) : std::string_view(tail).substr(nl + 1);
  return last.starts_with(kCompletionLine);
}

/// The views of the dump `fd` that call a stored function by its name
/// alone ("`f`(" in mysqldump's "/*!50001 VIEW `v` AS ... */;"), with
/// that name: imported into a staging database, such a call finds no
/// function, as the database's own functions stay in the store. A call
/// qualified with a database's name ("`db`.`f`(") finds its function.
std::vector<std::pair<std::string, std::string>> viewsCallingFunctions(int fd, const std::string& path) {
  std::vector<std::pair<std::string, std::string>> found;
  auto scan = [&](const std::string& statement) {
    // The view's name, then every backquoted name right before "(",
    // outside quoted texts, that no "." qualifies.
    std::string view, name;
    char quote = 0;
    bool qualified = false;
    for (std::size_t i = std::string_view("/*!50001 VIEW ").size(); i < statement.size(); ++i) {
      const char c = statement[i];
      if (quote == '`') {
        if (c == '`' && i + 1 < statement.size() && statement[i + 1] == '`') {
          name += '`';
          ++i;
        } else if (c == '`') {
          quote = 0;
          if (view.empty()) view = name;
          else if (!qualified && i + 1 < statement.size() && statement[i + 1] == '(') found.emplace_back(view, name);
          qualified = false;
        } else {
          name += c;
        }
      } else if (quote) {
        if (c == '\\') ++i;
        else if (c == quote) quote = 0;
      } else if (c == '`' || c == '\'' || c == '"') {
        quote = c;
        if (c == '`') {
          qualified = i > 0 && statement[i - 1] == '.';
          name.clear();
        }
      }
    }
  };
  std::string pending, line;
  bool inView = false;
  char buffer[65536];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, at)) != 0; at += n) {
    if (n < 0) OSError::raiseFromErrno(errno, path);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      if (!inView && line.starts_with("/*!50001 VIEW `")) inView = true;
      if (inView) {
        pending += line + "\n";
        if (line.ends_with("*/;")) {
          scan(pending);
          pending.clear();
          inView = false;
        }
      }
      line.clear();
    }
  }
  return found;
}

}  // namespace

ZuvoBackupArchive::MySQLDefaultsFile::~MySQLDefaultsFile() {
  if (fd >= 0) ::close(fd);
}

ZuvoBackupArchive::MySQLDefaultsFile ZuvoBackupArchive::createMySQLDefaultsFile(const std::string& program,
                                                                                const std::string& username,
                                                                                const std::string& password) {
  checkOptionValue(username, "username");
  checkOptionValue(password, "password");
  common::logging::add_secret(password);
  MySQLDefaultsFile file;
  file.fd = ::memfd_create(("zuvo-" + program + "-options").c_str(), MFD_CLOEXEC);
  if (file.fd < 0) OSError::raiseFromErrno(errno, "memfd_create");
  // A program reads the file by its path, and the client programs ignore
  // an options file that others may write.
  if (file.fd <= 2) {
    const int moved = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) OSError::raiseFromErrno(errno, "fcntl");
    ::close(std::exchange(file.fd, moved));
  }
  if (::fchmod(file.fd, 0600) != 0) OSError::raiseFromErrno(errno, file.path());
  const std::string text =
      fmt::format("[{}]\nuser = {}\npassword = {}\n", program, optionValue(username), optionValue(password));
  writeAll(file.fd, text.data(), text.size(), file.path());
  return file;
}

namespace {

constexpr std::string_view kStagingPrefix = "zuvo-restore-";

/// The first part of the names of a store's staging databases.
std::string stagingStem(const std::string& database) {
  blockmend::Sha1 sha;
  sha.update(database.data(), database.size());
  return std::string(kStagingPrefix) + blockmend::to_hex(sha.digest()).substr(0, 12);
}

/// The lock of a MySQL store for one run that changes or reads it (a
/// restore, a backup, the look for an unfinished restore): the server's
/// named lock "<staging stem>-lock", held by a client of its own for as
/// long as this lives, so that it binds every host that reaches the
/// server and goes with the client when a run is killed. A run that finds
/// it held says what it waits for, then waits. Throws ZuvoBackupFileError
/// when the lock cannot be asked for.
///
/// The client's session is idle while it holds the lock, and a server
/// ends idle sessions after its wait_timeout: the session asks for the
/// longest one the server allows, and held() asks the server, before each
/// step that relies on the lock, whether this session still holds it.
class MySQLStoreLock {
 public:
  MySQLStoreLock(const MySQLStore& store, const std::string& mysql)
      : options_(ZuvoBackupArchive::createMySQLDefaultsFile("mysql", store.username, store.password)),
        name_(stagingStem(store.database) + "-lock"),
        store_(store.name) {
    const std::string& name = name_;
    const sp::Argv argv{mysql, "--defaults-file=" + options_.path(), addressArgument(store.address), "--batch",
                        "--skip-column-names", "--unbuffered"};
    backupLogger().trace(fmt::format("Running command: '{}'", sp::argvRepr(argv)));
    sp::StartOptions options;
    options.env = common::get_subprocess_environment();
    options.keepFds = {options_.fd};
    options.in = sp::Stdio::pipe;
    options.err = sp::Stdio::merge;
    child_.emplace(sp::start(argv, options));
    try {
      // Kept alive for the run (a year is the most the server takes).
      if (ask("SET SESSION wait_timeout = 31536000;\nSELECT GET_LOCK(" + quoteLiteral(name) + ", 0);\n") == "1") return;
      backupLogger().warning(fmt::format(
          "Waiting for another run that changes or reads MySQL backend {} (database '{}' on '{}') to end: it holds "
          "the lock '{}' on the server",
          store.name, store.database, store.address, name));
      // A day at a time, until the other run ends.
      while (ask("SELECT GET_LOCK(" + quoteLiteral(name) + ", 86400);\n") != "1") {
      }
    } catch (...) {
      child_->killGroup();
      child_->wait();
      throw;
    }
  }
  MySQLStoreLock(const MySQLStoreLock&) = delete;
  MySQLStoreLock& operator=(const MySQLStoreLock&) = delete;

  /// Throws ZuvoBackupFileError unless this run's session still holds the
  /// lock on the server (a server that ended the session freed it, and
  /// another run may hold it now).
  void held() {
    std::string reason;
    try {
      if (ask("SELECT IFNULL(IS_USED_LOCK(" + quoteLiteral(name_) + ") = CONNECTION_ID(), 0);\n") == "1") return;
      reason = "the server freed it";
    } catch (const ZuvoBackupFileError& e) {
      reason = common::pytext::rstrip(e.message());
    } catch (const std::exception& e) {
      reason = e.what();
    }
    throw ZuvoBackupFileError(fmt::format("This run lost the lock '{}' of MySQL backend {} on the server ({}): it "
                                          "ends before the next step",
                                          name_, store_, reason));
  }

  /// The client ends at the end of its input, and the server frees its lock.
  ~MySQLStoreLock() {
    child_->closeStdin();
    try {
      child_->wait(sp::Timeout::seconds(30));
    } catch (const std::exception&) {
      child_->killGroup();
      child_->wait();
    }
  }

 private:
  /// Sends `query` and returns the answer's line ("1", "0"); an interrupt
  /// ends the wait (and the client).
  std::string ask(const std::string& query) {
    writeAll(child_->stdinFd(), query.data(), query.size(), "mysql");
    const int wakeFd = sp::interruptWakeFd();
    for (;;) {
      if (const auto nl = answer_.find('\n'); nl != std::string::npos) {
        std::string line = common::pytext::strip(answer_.substr(0, nl));
        answer_.erase(0, nl + 1);
        if (line == "0" || line == "1") return line;
        if (line == "NULL" || !line.empty())
          throw ZuvoBackupFileError("Failed to lock the MySQL backend: " + shortened(line + "\n" + answer_));
        continue;
      }
      sp::interruptionPoint({&*child_});
      std::array<pollfd, 2> fds{pollfd{child_->stdoutFd(), POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, "poll");
      }
      if (!fds[0].revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(child_->stdoutFd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) OSError::raiseFromErrno(errno, "mysql");
      if (n == 0) throw ZuvoBackupFileError("Failed to lock the MySQL backend: " + shortened(answer_));
      answer_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  ZuvoBackupArchive::MySQLDefaultsFile options_;
  std::string name_;
  std::string store_;
  std::optional<sp::Process> child_;
  std::string answer_;
};

void swapIn(const MySQLStore& store, const std::string& mysql, int dumpFd, const std::string& dumpPath,
            MySQLStoreLock& lock);

/// Puts back or finishes what restores of `store` that a killed run left
/// half done changed, and drops their staging databases.
void repairInterruptedRestores(const MySQLStore& store, const std::string& mysql, MySQLStoreLock& lock) {
  swapIn(store, mysql, -1, {}, lock);
}
}  // namespace

void ZuvoBackupArchive::backupMySQLBackend(bool flushLogs, Auto selection) {
  if (!writing_ || closed_) throw ZuvoBackupFileError("Backup archive is not open for writing.");
  for (const BackupBackend* backend : selected("mysql", selection, true)) {
    const MySQLStore store = storeOf(*backend);
    // Never the tables of a restore a killed run left half swapped (that
    // restore is put back or finished first, as the next restore does),
    // nor those of one running.
    const std::string mysql = which("mysql");
    std::optional<MySQLStoreLock> lock;
    try {
      lock.emplace(store, mysql);
    } catch (const ZuvoBackupFileError& e) {
      throw ZuvoBackupFileError(fmt::format("MySQL dump failed for backend {}: {}", store.name,
                                            common::pytext::rstrip(e.message())));
    }
    try {
      repairInterruptedRestores(store, mysql, *lock);
    } catch (const ZuvoBackupFileError& e) {
      std::string reason = common::pytext::rstrip(e.message());
      if (constexpr std::string_view step = "Failed to restore MySQL Backend: "; reason.starts_with(step))
        reason.erase(0, step.size());
      throw ZuvoBackupFileError(fmt::format(
          "MySQL dump failed for backend {}: a restore an earlier run left unfinished could not be looked for or "
          "put back: {}",
          store.name, reason));
    }
    const std::string program = which("mysqldump");
    const MySQLDefaultsFile options = createMySQLDefaultsFile("mysqldump", store.username, store.password);
    sp::Argv argv{program, "--defaults-file=" + options.path(), addressArgument(store.address), "--lock-tables",
                  "--add-drop-table"};
    if (flushLogs) {
      backupLogger().debug("Flushing mysql table logs.");
      argv.push_back("--flush-log");
    }
    argv.push_back(store.database);
    backupLogger().trace(fmt::format("Prepared mysqldump command: '{}'", sp::argvRepr(argv)));
    // The dump holds the store's secrets: it has no name while it is made,
    // so a killed backup leaves nothing of it behind.
    auto [fd, path] = privateFile(tempdir_, "zuvo-mysqldump");
    const zuvo::common::UniqueFd closer(fd);
    if (::unlink(path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
    lock->held();
    runDump(argv, options.fd, fd, path, store.name);
    if (::lseek(fd, 0, SEEK_SET) != 0) OSError::raiseFromErrno(errno, path);
    addFile(fd, path, "CONTENT/BACKENDS/MYSQL/" + store.name + "/database.sql");
  }
}

namespace {

// The delimiter mysqldump itself ends trigger statements with.
constexpr std::string_view kRemakeDelimiter = ";;";

/// The text of lower-case hexadecimal digits `hex` as bytes.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

/// The journal of a swap in its "-old" staging database: "<prefix>before"
/// until the tables are swapped, "<prefix>after" until the dump's views
/// and triggers exist, then "<prefix>done".
constexpr std::string_view kJournalPrefix = "zuvo-journal-";

/// A view or trigger (or the SQL mode a trigger is made under) to make.
struct JournalRow {
  std::string kind;  // "V", "R" or "S"
  std::string name;
  std::string statement;
};

/// Imports the dump `dumpFd` into a staging database and swaps its tables
/// in for the store's with one RENAME TABLE statement. What a killed
/// run left is repaired first; without a dump (`dumpFd` < 0) only that.
/// The caller holds the store's lock `lock`, which is checked before each
/// step that changes the store or its staging databases.
void swapIn(const MySQLStore& store, const std::string& mysql, int dumpFd, const std::string& dumpPath,
            MySQLStoreLock& lock) {
  if (store.database.starts_with(kStagingPrefix))
    throw ValueError(fmt::format("Invalid database name '{}' of MySQL backend {}: names beginning with '{}' are "
                                 "the staging databases of restores",
                                 store.database, store.name, kStagingPrefix));
  const auto options = ZuvoBackupArchive::createMySQLDefaultsFile("mysql", store.username, store.password);
  const sp::Argv base{mysql, "--defaults-file=" + options.path(), addressArgument(store.address)};
  auto execute = [&](const std::string& statements) { runRestoreStep(base, options.fd, -1, statements); };
  // Names come back hexadecimal, so that no character of theirs is lost.
  auto names = [&](const std::string& query) {
    sp::Argv argv = base;
    argv.insert(argv.end(), {"--batch", "--skip-column-names"});
    std::vector<std::string> out;
    for (const std::string& line : common::pytext::splitlines(runRestoreStep(argv, options.fd, -1, query + ";\n")))
      if (!line.empty()) out.push_back(unhex(common::pytext::strip(line)));
    return out;
  };
  // The tables (sequences too), views and triggers of two databases, in
  // one run of the client: lines of kind ("T", "V" or "R"), database and
  // name. Tables move between databases; views and triggers cannot, and
  // are made anew after the swap (triggers in their order of firing).
  struct Objects {
    std::vector<std::string> tables, views, triggers;
  };
  auto objectsOf = [&](const std::string& a, const std::string& b) {
    const std::string in = " IN (" + quoteLiteral(a) + ", " + quoteLiteral(b) + ")";
    sp::Argv argv = base;
    argv.insert(argv.end(), {"--batch", "--skip-column-names"});
    const std::string out = runRestoreStep(
        argv, options.fd, -1,
        "SELECT 'T', HEX(TABLE_SCHEMA), HEX(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA" + in +
            " AND TABLE_TYPE <> 'VIEW';\n"
            "SELECT 'V', HEX(TABLE_SCHEMA), HEX(TABLE_NAME) FROM information_schema.VIEWS WHERE TABLE_SCHEMA" + in + ";\n"
            "SELECT 'R', HEX(TRIGGER_SCHEMA), HEX(TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA" +
            in + " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER;\n");
    std::map<std::string, Objects> found;
    for (const std::string& line : common::pytext::splitlines(out)) {
      const auto fields = common::text_parts::split(common::pytext::strip(line), '\t');
      if (fields.size() != 3) continue;
      Objects& objects = found[unhex(fields[1])];
      (fields[0] == "T" ? objects.tables : fields[0] == "V" ? objects.views : objects.triggers).push_back(unhex(fields[2]));
    }
    return std::pair<Objects, Objects>{found[a], found[b]};
  };
  // The statement that makes a view or trigger of `database` again, as the
  // server shows it from inside that database (names unqualified). Read in
  // hexadecimal, like the names.
  auto definitionOf = [&](const std::string& database, const std::string& kind, const std::string& name) {
    sp::Argv argv = base;
    argv.insert(argv.end(), {"--batch", "--skip-column-names", database});
    const std::string column = kind == "VIEW" ? "2" : "3";
    // SHOW output cannot be hexed by the server; the client's batch form
    // escapes tabs, line feeds and backslashes, which are undone here.
    const std::string out = runRestoreStep(argv, options.fd, -1, "SHOW CREATE " + kind + " " + quoteIdentifier(name) + ";\n");
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const char c = out[i];
      if (c == '\t' || c == '\n') {
        fields.push_back(std::exchange(field, {}));
        if (c == '\n') break;
      } else if (c == '\\' && i + 1 < out.size()) {
        const char e = out[++i];
        field += e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e;
      } else {
        field += c;
      }
    }
    const std::size_t index = static_cast<std::size_t>(std::stoi(column)) - 1;
    if (index >= fields.size() || fields[index].empty())
      throw ZuvoBackupFileError(fmt::format("Cannot read the definition of {} {} of MySQL backend {}",
                                            common::text_parts::lowerAscii(kind), name, store.name));
    std::vector<std::string> statements;
    // A trigger is made under the SQL mode it was made with.
    if (kind == "TRIGGER" && fields.size() > 1) statements.push_back("SET SESSION sql_mode = " + quoteLiteral(fields[1]));
    statements.push_back(fields[index]);
    return statements;
  };
  auto drop = [&](const std::vector<std::string>& databases) {
    std::string statements;
    for (const auto& database : databases) statements += "DROP DATABASE IF EXISTS " + quoteIdentifier(database) + ";\n";
    if (!statements.empty()) execute(statements);
  };

  // The statements that make the views (one on another after it) and the
  // triggers (in their order of firing) of `database` again.
  auto remakeOf = [&](const std::string& database, const Objects& objects) {
    std::vector<JournalRow> rows;
    std::vector<std::pair<std::string, std::string>> views;
    for (const auto& view : objects.views) views.emplace_back(view, definitionOf(database, "VIEW", view).back());
    while (!views.empty()) {
      auto next = std::find_if(views.begin(), views.end(), [&](const auto& candidate) {
        return std::none_of(views.begin(), views.end(), [&](const auto& other) {
          return &other != &candidate && candidate.second.find(quoteIdentifier(other.first)) != std::string::npos;
        });
      });
      if (next == views.end()) next = views.begin();
      rows.push_back({"V", next->first, std::move(next->second)});
      views.erase(next);
    }
    for (const auto& trigger : objects.triggers)
      for (auto& statement : definitionOf(database, "TRIGGER", trigger))
        rows.push_back({statement.starts_with("SET ") ? "S" : "R", trigger, std::move(statement)});
    return rows;
  };
  const std::string db = quoteIdentifier(store.database);
  // Makes the rows' views and triggers in the store; with `replace`, those
  // of their names that exist go first.
  auto remakeScript = [&](const std::vector<JournalRow>& rows, bool replace) {
    std::string script;
    if (replace)
      for (const auto& row : rows) {
        if (row.kind == "V") script += "DROP VIEW IF EXISTS " + db + "." + quoteIdentifier(row.name) + ";\n";
        if (row.kind == "R") script += "DROP TRIGGER IF EXISTS " + db + "." + quoteIdentifier(row.name) + ";\n";
      }
    if (rows.empty()) return script;
    // Trigger bodies hold ";": the client ends these statements at a
    // delimiter of their own.
    script += "USE " + db + ";\nDELIMITER " + std::string(kRemakeDelimiter) + "\n";
    for (const auto& row : rows) script += row.statement + std::string(kRemakeDelimiter) + "\n";
    return script + "DELIMITER ;\n";
  };

  // Puts the store back as it was before the run of `run` began, or (its
  // views and triggers made) finishes it, and drops its staging databases.
  // The journal table's name in "<run>-old" tells how far the run got: it
  // is renamed in the one RENAME TABLE statement that swaps the tables.
  auto repair = [&](const std::string& run) {
    const std::string fresh = run + "-new", old = run + "-old";
    const auto [current, saved] = objectsOf(store.database, old);
    std::string state;
    std::vector<std::string> oldTables;
    for (const auto& table : saved.tables) {
      if (table.starts_with(kJournalPrefix)) state = table.substr(kJournalPrefix.size());
      else oldTables.push_back(table);
    }
    std::string script;
    if (state == "before" || state == "after") {
      std::vector<JournalRow> rows;
      {
        sp::Argv argv = base;
        argv.insert(argv.end(), {"--batch", "--skip-column-names"});
        const std::string out = runRestoreStep(
            argv, options.fd, -1,
            "SELECT kind, HEX(name), HEX(statement) FROM " + quoteIdentifier(old) + "." +
                quoteIdentifier(std::string(kJournalPrefix) + state) + " ORDER BY seq;\n");
        for (const std::string& line : common::pytext::splitlines(out)) {
          const auto fields = common::text_parts::split(common::pytext::strip(line), '\t');
          if (fields.size() == 3) rows.push_back({fields[0], unhex(fields[1]), unhex(fields[2])});
        }
      }
      if (state == "after") {
        // The tables go back: the dump's to the staging, the store's home.
        script += "CREATE DATABASE IF NOT EXISTS " + quoteIdentifier(fresh) + ";\n";
        for (const auto& trigger : current.triggers) script += "DROP TRIGGER " + db + "." + quoteIdentifier(trigger) + ";\n";
        for (const auto& view : current.views) script += "DROP VIEW " + db + "." + quoteIdentifier(view) + ";\n";
        std::vector<std::string> moves;
        for (const auto& table : current.tables)
          moves.push_back(db + "." + quoteIdentifier(table) + " TO " + quoteIdentifier(fresh) + "." + quoteIdentifier(table));
        for (const auto& table : oldTables)
          moves.push_back(quoteIdentifier(old) + "." + quoteIdentifier(table) + " TO " + db + "." + quoteIdentifier(table));
        moves.push_back(quoteIdentifier(old) + "." + quoteIdentifier(std::string(kJournalPrefix) + "after") + " TO " +
                        quoteIdentifier(old) + "." + quoteIdentifier(std::string(kJournalPrefix) + "before"));
        script += "RENAME TABLE " + common::text_parts::join(moves, ",\n  ") + ";\n";
      }
      script += remakeScript(rows, true);
      backupLogger().notice(fmt::format("Putting back the tables, views and triggers of MySQL backend {} as they were "
                                        "before an unfinished restore",
                                        store.name));
    }
    script += "DROP DATABASE IF EXISTS " + quoteIdentifier(fresh) + ";\nDROP DATABASE IF EXISTS " + quoteIdentifier(old) + ";\n";
    lock.held();
    execute(script);
  };

  const std::string stem = stagingStem(store.database);
  const std::vector<std::string> stale = names("SELECT HEX(SCHEMA_NAME) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE " +
                                               quoteLiteral(stem + "-%"));
  if (!stale.empty()) {
    backupLogger().notice(fmt::format("Repairing and dropping staging databases of an earlier restore of MySQL backend {}: {}",
                                      store.name, common::text_parts::join(stale, ", ")));
    std::set<std::string> runs;
    for (const auto& name : stale)
      if (name.ends_with("-new") || name.ends_with("-old")) runs.insert(name.substr(0, name.size() - 4));
    for (const auto& run : runs) repair(run);
    std::vector<std::string> others;
    for (const auto& name : stale)
      if (!runs.count(name.substr(0, name.size() >= 4 ? name.size() - 4 : 0))) others.push_back(name);
    lock.held();
    drop(others);
  }
  if (dumpFd < 0) return;
  // A view the import could not make: refused before anything changes.
  if (const auto views = viewsCallingFunctions(dumpFd, dumpPath); !views.empty()) {
    std::vector<std::string> named;
    for (const auto& [view, function] : views) named.push_back(fmt::format("view `{}` calls `{}`()", view, function));
    throw ZuvoBackupFileError(fmt::format(
        "Refusing to restore MySQL backend {}: {} by its name alone, which a restore cannot make in its staging "
        "database (the database's own functions are not in the backup). Nothing was changed. Qualify the call "
        "with the database's name (`{}`.`function`()) or drop the view, and take a new backup",
        store.name, common::text_parts::join(named, ", "), store.database));
  }
  const std::string run = stem + "-" + common::generate_zuvo_host_key().substr(0, 12);
  const std::string fresh = run + "-new", old = run + "-old";
  lock.held();
  try {
    execute("CREATE DATABASE " + quoteIdentifier(fresh) + ";\nCREATE DATABASE " + quoteIdentifier(old) + ";\n");
  } catch (...) {
    // Whatever ended the statements (an interrupt included), what they
    // made goes.
    {
      InterruptShield shield;
      try {
        drop({fresh, old});
      } catch (const std::exception&) {
        // nothing was made that could be dropped
      }
    }
    try {
      throw;
    } catch (const ZuvoBackupFileError& e) {
      throw ZuvoBackupFileError(fmt::format("{} (the user of MySQL backend {} needs the right to create and drop the "
                                            "staging databases '{}-...')",
                                            e.message(), store.name, stem));
    }
  }
  bool swapping = false;
  try {
    sp::Argv importArgv = base;
    importArgv.push_back(fresh);
    if (::lseek(dumpFd, 0, SEEK_SET) < 0) OSError::raiseFromErrno(errno, dumpPath);
    lock.held();
    runRestoreStep(importArgv, options.fd, dumpFd, {});

    // The views and triggers of the dump and of the store, read before
    // anything changes.
    const auto [current, imported] = objectsOf(store.database, fresh);
    const std::vector<JournalRow> remake = remakeOf(fresh, imported);
    const std::vector<JournalRow> undo = remakeOf(store.database, current);

    std::vector<std::string> moves;
    for (const auto& table : current.tables)
      moves.push_back(db + "." + quoteIdentifier(table) + " TO " + quoteIdentifier(old) + "." + quoteIdentifier(table));
    for (const auto& table : imported.tables)
      moves.push_back(quoteIdentifier(fresh) + "." + quoteIdentifier(table) + " TO " + db + "." + quoteIdentifier(table));
    const std::string journal = quoteIdentifier(old) + "." + quoteIdentifier(std::string(kJournalPrefix) + "before");
    const std::string journalAfter = quoteIdentifier(old) + "." + quoteIdentifier(std::string(kJournalPrefix) + "after");
    const std::string journalDone = quoteIdentifier(old) + "." + quoteIdentifier(std::string(kJournalPrefix) + "done");
    moves.push_back(journal + " TO " + journalAfter);
    // One run of the client. The store's views and triggers go into the
    // journal first, so that the next run can make them again. The tables
    // are swapped together with the journal's name; the store's old tables
    // stay in the staging until the dump's views and triggers exist.
    std::string swap = "CREATE DATABASE IF NOT EXISTS " + db + ";\n";
    swap += "CREATE TABLE " + journal + " (seq INT PRIMARY KEY, kind CHAR(1), name LONGBLOB, statement LONGBLOB);\n";
    for (std::size_t i = 0; i < undo.size(); ++i)
      swap += fmt::format("INSERT INTO {} VALUES ({}, '{}', UNHEX('{}'), UNHEX('{}'));\n", journal, i, undo[i].kind,
                          blockmend::to_hex(undo[i].name), blockmend::to_hex(undo[i].statement));
    for (const auto& trigger : imported.triggers)
      swap += "DROP TRIGGER " + quoteIdentifier(fresh) + "." + quoteIdentifier(trigger) + ";\n";
    for (const auto& trigger : current.triggers) swap += "DROP TRIGGER " + db + "." + quoteIdentifier(trigger) + ";\n";
    for (const auto& view : current.views) swap += "DROP VIEW " + db + "." + quoteIdentifier(view) + ";\n";
    swap += "RENAME TABLE " + common::text_parts::join(moves, ",\n  ") + ";\n";
    swap += remakeScript(remake, false);
    swap += "RENAME TABLE " + journalAfter + " TO " + journalDone + ";\n";
    lock.held();
    swapping = true;
    execute(swap);
  } catch (...) {
    // The clean-up runs to its end, also after an interrupt that cut the
    // import or the swap.
    InterruptShield shield;
    if (!swapping) {
      try {
        drop({fresh, old});
      } catch (const std::exception& e) {
        backupLogger().warning(fmt::format("Failed to drop the staging databases {} and {}: {}", fresh, old, e.what()));
      }
      throw;
    }
    // Cut short: the store gets its tables, views and triggers back.
    try {
      repair(run);
    } catch (const std::exception& e) {
      backupLogger().error(fmt::format("Failed to put back the tables, views and triggers of MySQL backend {}: {}; the "
                                       "next restore of it puts them back",
                                       store.name, e.what()));
      throw;
    }
    try {
      throw;
    } catch (const ZuvoBackupFileError& e) {
      throw ZuvoBackupFileError(
          fmt::format("{} (the tables, views and triggers of the store are as before the restore)",
                      common::pytext::rstrip(e.message())));
    }
  }
  try {
    InterruptShield shield;
    drop({fresh, old});
  } catch (const std::exception& e) {
    backupLogger().warning(fmt::format("Failed to drop the staging databases {} and {} (the next restore drops them): {}",
                                       fresh, old, e.what()));
  }
}

}  // namespace

void ZuvoBackupArchive::restoreMySQLBackend(Auto selection) {
  if (!hasMySQLBackend()) throw ZuvoBackupBackendNotFound("No MySQL Backend found in backup archive");
  for (const BackupBackend* backend : selected("mysql", selection, false)) {
    const std::string member = "CONTENT/BACKENDS/MYSQL/" + backend->name + "/database.sql";
    const bool present = std::any_of(members_.begin(), members_.end(), [&](const Member& m) {
      return m.name == member && m.type == pkg::MemberType::file;
    });
    if (!present) {
      backupLogger().warning(fmt::format(
          "Backup archive holds no MySQL dump of backend {}: its database is kept.", backend->name));
      continue;
    }
    const MySQLStore store = storeOf(*backend);
    const std::string mysql = which("mysql");

    // The dump, extracted and checked before anything changes.
    // Unnamed at once: the dump is read through its descriptor, and even a
    // killed run leaves no copy behind.
    auto [fd, path] = privateFile(tempdir_, "zuvo-mysql-restore");
    const zuvo::common::UniqueFd closer(fd);
    if (::unlink(path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
    bool found = false;
    try {
      auto pass = openPass();
      pkg::TarStreamReader& reader = *pass;
      pkg::TarEntry e;
      while (!found && reader.next(e)) {
        if (e.name != member || e.type != pkg::MemberType::file) continue;
        const std::string digest = hashMember(reader, nullptr, fd, path);
        if (digest != checksumOf(member))
          throw ZuvoBackupFileError(fmt::format("Error restoring file {}: checksum missmatch.", member));
        found = true;
      }
    } catch (const RuntimeError& error) {
      throw ZuvoBackupFileError(fmt::format("Cannot read backup archive '{}': {}", name_.string(), error.what()));
    }
    if (!found) throw ZuvoBackupFileError(fmt::format("Cannot read member {} of the backup archive", member));
    if (!endsWithCompletionLine(fd, path))
      throw ZuvoBackupFileError(fmt::format("The MySQL dump {} is incomplete: it lacks the dump's completion line", member));

    // Never another run's restore taken for one a killed run left.
    MySQLStoreLock lock(store, mysql);
    swapIn(store, mysql, fd, path, lock);
    restored_.push_back("mysql backend " + backend->name);
  }
}

}  // namespace zuvo::legacy

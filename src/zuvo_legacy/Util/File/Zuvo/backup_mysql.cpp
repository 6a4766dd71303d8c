// The MySQL dumps of the backup archive. The database server is reached
// only through its client programs "mysqldump" and "mysql", started from
// argument vectors. The user name and password reach them only through a
// private client options file ("--defaults-file=", always the first
// argument): never an argument, the environment or a log line.
//
// Backup: the dump streams from mysqldump's output into a private file
// (bytes as they come, so an empty line never ends it) while its error
// output is read beside it; ten equal error lines in a row abort the dump.
//
// Restore: the dump member is extracted into a private file and checked
// (checksum, mysqldump's completion line) before anything is dropped. An
// existing database is first dumped into a private file; when the import
// fails, that dump is imported back and kept, and the error is raised.
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <vector>

#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_stream.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
namespace pkg = common::package;
namespace sp = common::subprocess;

namespace {

constexpr std::size_t kAbortAfterEqualErrors = 10;
constexpr std::string_view kCompletionLine = "-- Dump completed";

/// Removes a file when the step ends, whichever way.
struct FileGuard {
  std::string path;
  FileGuard() = default;
  explicit FileGuard(std::string p) : path(std::move(p)) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  /// Keeps the file.
  void release() { path.clear(); }
};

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
void runDump(const sp::Argv& argv, int fd, const std::string& path, const std::string& backend) {
  sp::StartOptions options;
  options.env = common::get_subprocess_environment();
  options.in = sp::Stdio::null;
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
  try {
    while ((outOpen || errOpen) && !aborted) {
      std::array<pollfd, 2> fds{pollfd{outOpen ? child.stdoutFd() : -1, POLLIN, 0},
                                pollfd{errOpen ? child.stderrFd() : -1, POLLIN, 0}};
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
  const int code = child.wait();
  if (aborted || code != 0)
    throw ZuvoBackupFileError(fmt::format("MySQL dump failed for backend {}: {}", backend, collected));
}

/// Runs mysql (`argv`) with `inFd` (or the text `input` through a pipe) as
/// its standard input and its output merged; returns exit code and output.
std::pair<int, std::string> runClient(const sp::Argv& argv, int inFd, const std::string& input) {
  backupLogger().trace(fmt::format("Running command: '{}'", sp::argvRepr(argv)));
  sp::StartOptions options;
  options.env = common::get_subprocess_environment();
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
    for (;;) {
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
  return {child.wait(), output};
}

/// Runs mysql and throws "Failed to restore MySQL Backend: <output>" when
/// it fails.
std::string runRestoreStep(const sp::Argv& argv, int inFd, const std::string& input) {
  auto [code, output] = runClient(argv, inFd, input);
  if (code != 0) throw ZuvoBackupFileError("Failed to restore MySQL Backend: " + output);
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

}  // namespace

std::string ZuvoBackupArchive::createMySQLDefaultsFile(const std::string& program, const std::string& username,
                                                       const std::string& password) {
  checkOptionValue(username, "username");
  checkOptionValue(password, "password");
  common::logging::add_secret(password);
  auto [fd, path] = privateFile(fs::temp_directory_path(), "zuvo-" + program + "-options");
  FileGuard guard(path);
  try {
    const std::string text = fmt::format("[{}]\nuser = {}\npassword = {}\n", program, optionValue(username),
                                         optionValue(password));
    writeAll(fd, text.data(), text.size(), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) OSError::raiseFromErrno(errno, path);
  guard.release();
  return path;
}

void ZuvoBackupArchive::backupMySQLBackend(bool flushLogs, Auto selection) {
  if (!writing_ || closed_) throw ZuvoBackupFileError("Backup archive is not open for writing.");
  for (const BackupBackend* backend : selected("mysql", selection, true)) {
    const MySQLStore store = storeOf(*backend);
    const std::string program = which("mysqldump");
    FileGuard options(createMySQLDefaultsFile("mysqldump", store.username, store.password));
    sp::Argv argv{program, "--defaults-file=" + options.path, addressArgument(store.address), "--lock-tables",
                  "--add-drop-table"};
    if (flushLogs) {
      backupLogger().debug("Flushing mysql table logs.");
      argv.push_back("--flush-log");
    }
    argv.push_back(store.database);
    backupLogger().trace(fmt::format("Prepared mysqldump command: '{}'", sp::argvRepr(argv)));
    auto [fd, path] = privateFile(tempdir_, "zuvo-mysqldump");
    FileGuard dump(path);
    try {
      runDump(argv, fd, path, store.name);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) OSError::raiseFromErrno(errno, path);
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    addEntry(path, "CONTENT/BACKENDS/MYSQL/" + store.name + "/database.sql", ancestors);
  }
}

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
    const std::string mysqldump = which("mysqldump");

    // The dump, extracted and checked before anything changes.
    auto [fd, path] = privateFile(tempdir_, "zuvo-mysql-restore");
    FileGuard dump(path);
    const zuvo::common::UniqueFd closer(fd);
    bool found = false;
    try {
      pkg::TarStreamReader reader(name_);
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

    FileGuard options(createMySQLDefaultsFile("mysql", store.username, store.password));
    const sp::Argv base{mysql, "--defaults-file=" + options.path, addressArgument(store.address)};

    // The database as it is now, kept until the restore succeeded.
    sp::Argv probe = base;
    probe.push_back("--skip-column-names");
    const std::string existing = runRestoreStep(
        probe, -1,
        "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + quoteLiteral(store.database) + ";\n");
    FileGuard saved;
    if (!existing.empty()) {
      FileGuard dumpOptions(createMySQLDefaultsFile("mysqldump", store.username, store.password));
      sp::Argv argv{mysqldump, "--defaults-file=" + dumpOptions.path, addressArgument(store.address), "--lock-tables",
                    "--add-drop-table", store.database};
      backupLogger().trace(fmt::format("Prepared mysqldump command: '{}'", sp::argvRepr(argv)));
      auto [savedFd, savedPath] = privateFile(tempdir_, "zuvo-mysql-previous");
      saved.path = savedPath;
      try {
        runDump(argv, savedFd, savedPath, store.name);
      } catch (...) {
        ::close(savedFd);
        throw;
      }
      ::close(savedFd);
      backupLogger().notice(fmt::format("Saved the current database of MySQL backend {} to '{}'", store.name, savedPath));
    }

    const std::string recreate = "DROP DATABASE IF EXISTS " + quoteIdentifier(store.database) + ";\nCREATE DATABASE " +
                                 quoteIdentifier(store.database) + ";\n";
    sp::Argv importArgv = base;
    importArgv.push_back(store.database);
    auto load = [&](int from, const std::string& fromPath) {
      runRestoreStep(base, -1, recreate);
      if (::lseek(from, 0, SEEK_SET) < 0) OSError::raiseFromErrno(errno, fromPath);
      runRestoreStep(importArgv, from, {});
    };
    try {
      load(fd, path);
    } catch (const std::exception& failure) {
      if (!saved.path.empty()) {
        const std::string keep = std::exchange(saved.path, {});
        try {
          const auto from = zuvo::common::UniqueFd::open(keep, O_RDONLY);
          load(from.get(), keep);
          backupLogger().notice(fmt::format("Restored the previous database of MySQL backend {}; its dump is kept in '{}'",
                                            store.name, keep));
        } catch (const std::exception& again) {
          backupLogger().error(fmt::format("Failed to restore the previous database of MySQL backend {} from '{}': {}",
                                           store.name, keep, again.what()));
        }
      }
      throw;
    }
  }
}

}  // namespace zuvo::legacy

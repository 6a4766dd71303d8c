/*
 * Runs the zuvo-backup command line on top of the legacy backup task. Control goes from a first
 * logging setup through option parsing to a second setup built from the options, and then to the
 * chosen command. The parsed options travel in one struct that is not changed after parsing.
 * Results leave as exceptions: an ExitRequest carries an exit code through untouched, while other
 * standard exceptions become one error message and exit code 1. The log file is probed before
 * logging is pointed at it, so an unusable path costs a warning and not the run.
 */
#include "zuvoutils/backup/backup_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Util/Task/backup.hpp"
#include "zuvo_legacy/Util/Task/cleanup_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/raw_tty.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils {

namespace logging = common::logging;
namespace fs = std::filesystem;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvo.backup"); }

// The text is a fmt format string: its two single brace pairs take the program name and the
// version. Literal braces have to be doubled, so {{gz|bz2|none}} prints as {gz|bz2|none}.
std::string helpText(const std::string& program) {
  return fmt::format(R"(
Usage: {} [common-options] <command> [command-options]

Creates and restores zuvo backups.
Version {}.

Common options:
   -h, --help                    Show this help message and exit
   -v, --verbose                 Log to standard error
   -V, --version                 Show version information and exit
   -l, --log-level <level>       Set log level for the log file and standard error
                                 0=nothing, 1=essential, 2=critical, 3=error, 4=warning
                                 5=notice, 6=info, 7=debug, 8=debug2, 9=confidential
   --log-file <path>             Path to the log file (default: /var/log/zuvo/zuvo-backup.log)

Commands:
   verify <backup-file> [backup-file ...]
                                 Verify the integrity of backup archives
   list <backup-file> [backup-file ...]
                                 List the contents of backup archives
   create [destination]          Create a new backup; without destination the
                                 archive is created in the current directory, in an
                                 existing directory it is created there, a path that
                                 does not exist or is a file is the archive's file
      --flush-logs               Make MySQL flush its table logs to disk before the
                                 backup (recommended)
      --backends <backend>       Select a backend to back up ("auto" for the used
                                 backends, "all" for all); may be repeated
      -c, --compression {{gz|bz2|none}}
                                 Compression of the archive (default: bz2)
   restore <backup-file>         Restore data from a backup archive
      --backends <backend>       Select a backend to restore ("auto" for the used
                                 backends, "all" for all); may be repeated
      --configuration            Restore the zuvo configuration
      -f, --force                Ignore the checks (use with caution)
      --new-server-id <id>       Rename the config server to this id after the restore

)",
                     program, ZUVO_UTILS_VERSION);
}

// One struct serves all commands. Options of the commands not chosen keep the defaults given here,
// so run must read only the fields that belong to its command.
struct Args {
  bool verbose = false;
  std::optional<int> logLevel;
  // Logging to a file is on by default; an absent or empty path makes backupEntry run without one.
  std::optional<std::string> logFile = std::string("/var/log/zuvo/zuvo-backup.log");
  std::string command;
  // Shared by verify and list, which both take several archives.
  std::vector<std::string> paths;
  std::optional<std::string> destination;
  // Set whenever the command is restore: parseArgs rejects that command without it, and run relies
  // on this when it dereferences the value.
  std::optional<std::string> restorePath;
  std::vector<std::string> backends;
  bool configuration = false;
  bool noConfiguration = false;
  bool force = false;
  bool flushLogs = false;
  std::optional<std::string> newServerId;
  std::optional<std::string> compression = std::string("bz2");
};

// The parser gets pointers to the fields of args and fills them while parsing, so args has to
// exist before the options are declared and outlive the parse call.
Args parseArgs(const std::vector<std::string>& argv) {
  // Only the last path part is shown in the help: "/usr/bin/zuvo-backup" gives "zuvo-backup".
  const std::string program = argv.empty() ? "zuvo-backup" : fs::path(argv.front()).filename().string();
  Args args;
  OptionParser parser("zuvo-backup");
  parser.fixedHelp(helpText(program));
  parser.flag("-v,--verbose", &args.verbose, "Log to standard error");
  parser.version("-V,--version", fmt::format("{} [zuvo-legacy={}]", ZUVO_UTILS_VERSION, ZUVO_LEGACY_VERSION),
                 "Show version information and exit");
  parser.option("-l,--log-level", &args.logLevel, "Log level", 0, 9);
  parser.option("--log-file", &args.logFile, "Log file");

  OptionParser& verify = parser.command("verify", "Verify backup archives");
  verify.words("paths", &args.paths, "Backup archives", 1, -1);
  OptionParser& list = parser.command("list", "List backup archives");
  list.words("paths", &args.paths, "Backup archives", 1, -1);
  OptionParser& restore = parser.command("restore", "Restore a backup archive");
  restore.positional("path", &args.restorePath, "Backup archive");
  restore.repeated("--backends", &args.backends, "Backend to restore");
  restore.flag("--configuration", &args.configuration, "Restore the configuration");
  restore.option("--new-server-id", &args.newServerId, "New config server id");
  restore.flag("-f,--force", &args.force, "Ignore the checks");
  OptionParser& create = parser.command("create", "Create a backup archive");
  create.positional("destination", &args.destination, "Destination");
  create.flag("--flush-logs", &args.flushLogs, "Flush MySQL table logs");
  create.repeated("--backends", &args.backends, "Backend to back up");
  create.flag("--no-configuration", &args.noConfiguration, "Leave out the configuration");
  create.optionalValue("-c,--compression", &args.compression, "Compression", "none");
  create.choices("--compression", {"gz", "bz2", "none"});

  // The first argument is the program name and is skipped. With an empty list the offset is 0,
  // since stepping past the end would be undefined.
  parser.parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  args.command = parser.chosenCommand();
  if (args.command == "restore" && !args.restorePath) {
    // The parser saw no archive: reject like any other bad command line.
    std::fputs("usage: zuvo-backup restore <backup-file>\nzuvo-backup: error: restore needs one backup file\n", stderr);
    // backupMain passes this on unchanged, so the process ends with code 2 and not with the
    // general error code 1.
    throw ExitRequest{2};
  }
  return args;
}

// Asks, one key at a time, whether configuration files of an older release
// may be restored: only "y" goes on and only "n" (or the end of input)
// refuses; every other key, the interrupt key too, is read and ignored.
void confirmOldConfiguration() {
  // Checked before the question is printed, because a pipe or file on standard input could
  // otherwise supply the answer.
  if (!::isatty(STDIN_FILENO))
    throw RuntimeError("restore --configuration asks a question and needs a terminal on standard input");
  std::cout << "Do you really want to restore pre zuvo 4.3 configuration files? (y/n) " << std::flush;
  bool yes = false;
  {
    // The inner block ends the life of tty before the closing line break is printed and before a
    // refusal is thrown.
    common::raw_tty tty;
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // A read error other than EINTR counts as a refusal, just like the end of input, so only a
      // real "y" lets the restore go on.
      if (n <= 0 || c == 'n') break;
      if (c == 'y') {
        yes = true;
        break;
      }
    }
  }
  std::cout << std::endl;
  if (!yes) throw RuntimeError("Aborted `zuvo-backup restore` to avoid restoring pre zuvo 4.3 configuration files.");
}

// Each branch belongs to one command and leaves the function itself; a command that matches no
// branch does nothing. Errors are not handled here but travel up to backupMain.
void run(const Args& args) {
  legacy::ZuvoBackup task;
  if (args.command == "verify") {
    const int result = task.verify(std::vector<fs::path>(args.paths.begin(), args.paths.end()));
    std::cout << (result == 0 ? "Verified" : "Verification failed") << std::endl;
    // Thrown for success too: result 0 ends the run with code 0, and any other result becomes the
    // exit code as it is.
    throw ExitRequest{result};
  }
  if (args.command == "list") {
    // Without --verbose, backupEntry chose no level for standard error, so list sets 5 (notice)
    // itself. With --verbose the level chosen there stays in force.
    if (!args.verbose) {
      logging::LoggingConfig config;
      config.stderr_level = 5;
      logging::logging_config(config);
    }
    task.list(std::vector<fs::path>(args.paths.begin(), args.paths.end()));
    return;
  }
  if (args.command == "create") {
    logger().warning("zuvo-backup is deprecated, please use `zuvoconfd backup`");
    // The effective user id counts, so a run through sudo passes. The check stands before the task
    // is started, and a refusal ends in exit code 1.
    if (::geteuid() != 0) {
      logger().error("Only users with root access can create a backup.");
      throw PermissionError("Permission denied");
    }
    std::vector<std::string> backends = args.backends;
    // The options are const, so the default goes into a copy. Naming one backend replaces "auto"
    // and does not add to it.
    if (backends.empty()) {
      logger().debug("No backends given, assuming 'auto'");
      backends = {"auto"};
    }
    std::optional<fs::path> destination;
    // Without an argument the path stays absent, which differs from an empty path.
    if (args.destination) destination = *args.destination;
    task.create(destination, "raw", backends, args.noConfiguration, args.compression, args.flushLogs);
    return;
  }
  if (args.command == "restore") {
    std::vector<std::string> backends = args.backends;
    if (backends.empty()) {
      logger().debug("No backend given, assuming 'auto'");
      backends = {"auto"};
    }
    logger().warning("zuvo-backup is deprecated, please use `zuvoconfd backup` and `zuvoconfd restore`");
    // Asked before the restore starts: a refusal throws, so nothing has been restored by then.
    if (args.configuration) confirmOldConfiguration();
    // Has to come before the restore call, which receives the new server id as its last argument.
    legacy::ZuvoBackup::setServerIdChange(legacy::serverIdChangeSteps());
    task.restore({fs::path(*args.restorePath)}, "raw", backends, args.configuration, args.force, args.newServerId);
  }
}

// The log file's folder is made where this user may; a log file that
// still cannot be opened for appending leaves the run without one, said
// in one warning line.
bool logFileUsable(const std::string& path) {
  // A bare file name such as "backup.log" has an empty parent, and then no folder is made.
  const fs::path dir = fs::path(path).parent_path();
  std::error_code made;
  // The error is kept and not thrown, because opening the file decides whether it matters. If the
  // open then fails with ENOENT, the kept reason, for example a denied permission, replaces the
  // less helpful "no such file".
  if (!dir.empty()) fs::create_directories(dir, made);
  try {
    // Two levels are needed: an exception thrown inside the inner handler is not caught by its own
    // try, so the outer one turns both the replaced and the rethrown error into the warning.
    try {
      // The folder is shared with a group: a link or a FIFO standing at
      // the name is refused, never written through or waited on.
      common::openForAppending(path, {.mode = 0644, .anyOwner = true});
      return true;
    } catch (const OSError& e) {
      // No folder: the reason it could not be made.
      if (e.errnum() == ENOENT && made) OSError::raiseFromErrno(made.value(), dir.string());
      throw;
    }
  } catch (const OSError& e) {
    logger().warning(fmt::format("Writing no log file: {}", e.text()));
  }
  return false;
}

// The order matters. The first logging setup lets warnings from parsing and from logFileUsable
// reach standard error at level 4; the second can only be built once the options are known and the
// log file has been probed.
void backupEntry() {
  {
    logging::LoggingConfig config;
    config.stderr_level = 4;
    config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
    logging::logging_config(config);
  }
  const Args args = parseArgs(processArguments());
  logging::LoggingConfig config;
  // The same level serves standard error and the log file; 5 (notice) applies when -l is not
  // given.
  const int level = args.logLevel.value_or(5);
  if (args.verbose) config.stderr_level = level;
  if (args.logFile && !args.logFile->empty() && logFileUsable(*args.logFile)) {
    config.log_file = *args.logFile;
    config.file_level = level;
  }
  logging::logging_config(config);
  run(args);
}

}  // namespace

// Turns failures into the tool's own short message. Since it ends them as an ExitRequest, runEntry
// prints no trace for them.
void backupMain() {
  try {
    backupEntry();
  } catch (const ExitRequest&) {
    // Keeps codes chosen on purpose, such as 2 for a bad command line, from being turned into 1
    // below.
    throw;
  } catch (const std::exception& e) {
    // Info is level 6, so the default level 5 leaves this record out and -l 6 brings it in. The
    // user gets the message below either way.
    logger().info(e.what(), e);
    const auto* own = dynamic_cast<const Exception*>(&e);
    const std::string message = own ? own->text() : e.what();
    // Pending normal output goes out first, so the error appears after it when both streams share
    // a terminal.
    std::cout.flush();
    std::fputs(("\nERROR: " + message + "\n\n").c_str(), stderr);
    std::fflush(stderr);
    throw ExitRequest{1};
  }
}

}  // namespace zuvo::utils

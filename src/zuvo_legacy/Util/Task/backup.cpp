/*
 * Makes, checks, lists and restores backup archives. A create writes into an ArchiveFile through
 * its descriptor, closes the archive, reads it back to verify it and only then gives the file its
 * final name. A restore first settles what could stop it (the words, the archive's state, the
 * recorded system facts, the kinds present), collects its steps in a list and then runs them in
 * order. The step that renames the configuration server is process-wide state; it has to be
 * installed before a restore that is given a new server id.
 */
#include "zuvo_legacy/Util/Task/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvo_legacy/Util/File/Zuvo/file_placement.hpp"
#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/control_file_toml.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/i18n.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.backup"); }

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The file of a new archive, made in the directory where it stays: a file
// without a name (O_TMPFILE) until place() links it in, so a killed run
// leaves nothing. Where the file system has no such files: a private
// ".zuvo-backup.XXXXXX" beside the target, which a later run removes
// (removeLeftovers). The run holds a lock on the file while it works.
class ArchiveFile {
 public:
  explicit ArchiveFile(const fs::path& dir) : dir_(dir) {
    fd_ = openUnnamedFile(dir, O_RDWR | O_CLOEXEC);
    // errno is read straight after the failed open. Just the errors that noUnnamedFiles accepts
    // lead to the named fallback; others, such as a directory without write permission, are
    // raised.
    if (fd_ < 0) {
      if (!noUnnamedFiles(errno)) OSError::raiseFromErrno(errno, dir.string());
      std::string templ = (dir / ".zuvo-backup.XXXXXX").string();
      // mkostemp writes the chosen letters into templ itself, so named_ is taken from it after the
      // call.
      fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
      if (fd_ < 0) OSError::raiseFromErrno(errno, templ);
      named_ = templ;
    }
    ::flock(fd_, LOCK_EX);
  }
  // The object owns one descriptor and perhaps one name; a copy would close and unlink them twice.
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  // A name still set here means the file was never placed, so it is removed. place() empties
  // named_ once the target exists, and a file without a name vanishes with its last descriptor.
  ~ArchiveFile() {
    if (!named_.empty()) ::unlink(named_.c_str());
    ::close(fd_);
  }

  // The descriptor stays owned by this object: it is closed in the destructor, so users must not
  // keep it longer.
  int fd() const { return fd_; }
  /// A path that opens the file anew.
  std::string path() const { return named_.empty() ? "/proc/self/fd/" + std::to_string(fd_) : named_; }

  /// Gives the file the name `target`, replacing a file there (or, without
  /// `replace`, failing "Backup files are immutable." when one appeared).
  void place(const fs::path& target, bool replace) {
    // The bytes are flushed before the file gets its name, so that a crash cannot leave the target
    // name on an archive whose content never reached the disk.
    if (::fsync(fd_) != 0) OSError::raiseFromErrno(errno, target.string());
    if (named_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      // Reports success as a bool and leaves errno from the last linkat for the caller, which
      // tells EEXIST from other failures. AT_SYMLINK_FOLLOW is needed because the /proc entry is a
      // link: the open file is to be linked, not that entry.
      auto link = [&](const std::string& to) {
        int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
        // ENOENT also arises when the target's directory is gone; the access check limits the
        // second way to a system without /proc.
        if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)  // no /proc mounted
          rc = ::linkat(fd_, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
        return rc == 0;
      };
      // linkat itself fails when the name exists, so a file that appeared during the run is
      // noticed without a separate check. named_ stays empty here and the destructor has nothing
      // to unlink.
      if (!replace) {
        if (link(target.string())) return;
        if (errno == EEXIST) throw ZuvoBackupFileError("Backup files are immutable.");
        OSError::raiseFromErrno(errno, target.string());
      }
      // linkat never replaces: a private name first, then one rename.
      for (int attempt = 0; named_.empty(); ++attempt) {
        // Six characters after the prefix give the same length as the mkostemp names, which is
        // what removeLeftovers looks for if the run dies before the rename.
        const std::string name = (dir_ / (".zuvo-backup." + common::generate_zuvo_host_key().substr(0, 6))).string();
        // A name already taken is tried again with a new one. Attempts 0 to 100 may collide; a
        // collision at attempt 101 is raised, as is any other error at once.
        if (link(name)) named_ = name;
        else if (errno != EEXIST || attempt > 100) OSError::raiseFromErrno(errno, name);
      }
    }
    if (replace) {
      // rename swaps the name in one step, so a reader of the target sees either the old archive
      // or the new one.
      if (::rename(named_.c_str(), target.c_str()) != 0) OSError::raiseFromErrno(errno, target.string());
    } else {
      try {
        // Reached by the named fallback. The FileExistsError is turned into the same message that
        // the linkat way gives.
        placeWithoutReplacing(named_, target);
      } catch (const FileExistsError&) {
        throw ZuvoBackupFileError("Backup files are immutable.");
      }
    }
    // From here the file belongs to the target name. Had a step above thrown, named_ would still
    // be set and the destructor would remove the private file.
    named_.clear();
  }

  /// Removes the private files in `dir` that killed runs left (those no
  /// running create holds).
  static void removeLeftovers(const fs::path& dir) {
    // Errors of reading the directory just end the loop: a leftover that cannot be removed does
    // not stop the new backup.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Both length and prefix must fit: ".zuvo-backup." has 13 characters and the random part 6,
      // so names of 19 characters pass and a longer ".zuvo-backup.notes.txt" is kept.
      if (name.size() != std::string_view(".zuvo-backup.XXXXXX").size() || !name.starts_with(".zuvo-backup.")) continue;
      // O_NOFOLLOW refuses a symbolic link of that name, and O_NONBLOCK keeps the open from
      // waiting on a FIFO.
      int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st {};
      // A running create holds the lock on its file, so the non-blocking flock fails and the file
      // stays. The lock of a killed run went with its process.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        logger().notice(fmt::format("Removing '{}' left by an earlier run", it->path().string()));
        ::unlink(it->path().c_str());
      }
      ::close(fd);
    }
  }

 private:
  fs::path dir_;
  int fd_ = -1;
  // The private name to unlink; empty while the file has no name and again after place().
  std::string named_;
};

// Verifies an opened archive; a damaged one is logged at error level and its
// ZuvoBackupFileError passed on.
void checkArchive(ZuvoBackupArchive& archive, const fs::path& path) {
  logger().info(fmt::format("Verifying archive {}", path.string()));
  try {
    archive.verify();
  } catch (const ZuvoBackupFileError& e) {
    logger().error(e.text());
    throw;
  }
  logger().notice(fmt::format("Archive {} is OK.", path.string()));
}

// The words a restore accepts unless forced, compared after lower-casing.
constexpr std::string_view kWords[] = {"auto", "all", "file", "mysql", "dhcp"};
// Also the order in which "all" and "auto" add their restore steps.
constexpr std::string_view kKinds[] = {"file", "mysql", "dhcp"};

// A static inside the function exists from the first call on, whatever the order in which source
// files are initialised. It is empty until setServerIdChange fills it.
std::optional<ServerIdChange>& serverIdChange() {
  static std::optional<ServerIdChange> change;
  return change;
}

// The two questions of the restore, looked up once in the older library's
// catalog (the English text when there is none).
struct Questions {
  std::string differences;
  // Contains "%s", which sysconfigAllowsRestore replaces with the error's text.
  std::string failedComparison;
};

const Questions& questions() {
  // The lambda runs at the first call alone, so a later change of language has no effect on the
  // questions.
  static const Questions q = [] {
    namespace i18n = common::i18n;
    const std::string dir = i18n::catalogDirectory(i18n::LEGACY_DOMAIN);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
      logger().debug(fmt::format("Failed to load locale from {}: No such file or directory", dir));
    // Head and tail are joined before the lookup, so the key in the catalog is the whole text:
    // changing a word in either part changes the key.
    const std::string tail =
        "\nThis means the backup was probably taken for another machine and restoring it might leave this zuvo "
        "installation unusable.\nDo you wish to continue? [y/N] ";
    return Questions{
        i18n::translate(i18n::LEGACY_DOMAIN,
                        "WARNING: Your system config is different from the one recorded with this backup." + tail),
        i18n::translate(i18n::LEGACY_DOMAIN, "WARNING: A problem occurred while reading the sysconfig: %s" + tail)};
  }();
  return q;
}

// One collected restore step.
struct Step {
  std::string what;
  // Gets the open archive and whether "auto" was chosen; the configuration step ignores the
  // latter.
  std::function<void(ZuvoBackupArchive&, Auto)> run;
};

// Callers pass a kind from kKinds; whatever is neither "file" nor "mysql" is taken as "dhcp". A
// new kind needs its own branch here and in archiveHas.
std::function<void(ZuvoBackupArchive&, Auto)> restoreOperation(std::string_view kind) {
  if (kind == "file") return [](ZuvoBackupArchive& a, Auto s) { a.restoreFileBackend(s); };
  if (kind == "mysql") return [](ZuvoBackupArchive& a, Auto s) { a.restoreMySQLBackend(s); };
  return [](ZuvoBackupArchive& a, Auto s) { a.restoreDHCPBackend(s); };
}

bool archiveHas(const ZuvoBackupArchive& archive, std::string_view kind) {
  if (kind == "file") return archive.hasFileBackend();
  if (kind == "mysql") return archive.hasMySQLBackend();
  return archive.hasDHCPBackend();
}

}  // namespace

// The streams are kept as references and must outlive the object.
ZuvoBackup::ZuvoBackup(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
ZuvoBackup::ZuvoBackup() : ZuvoBackup(std::cin, std::cout) {}

void ZuvoBackup::setServerIdChange(std::optional<ServerIdChange> change) { serverIdChange() = std::move(change); }

void ZuvoBackup::create(const std::optional<fs::path>& destination, const std::string& mode,
                        std::vector<std::string> backends, bool noConfiguration,
                        const std::optional<std::string>& compression, bool flushLogs, bool force) {
  // The order decides between the two words: {"file", "auto", "all"} becomes {"all"}, after which
  // "auto" is no longer found. Reducing the list to one word also keeps "file" from being backed
  // up a second time beside "all".
  if (has(backends, "all")) backends = {"all"};
  if (has(backends, "auto")) backends = {"auto"};
  std::string archiveMode = "w";
  // "bz2" gives "w:bz2"; "none", an empty text and an absent value all leave plain "w".
  if (compression && *compression != "none" && !compression->empty()) archiveMode += ":" + *compression;

  // The archive is made where it stays: in the destination directory, or
  // beside the destination file.
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link at the destination counts as
  // existing. The answer is taken before any work and later decides whether place() may replace.
  const bool destinationExists = destination && fs::exists(fs::symlink_status(*destination, ec));
  fs::path dir = destination ? *destination : fs::current_path();
  std::optional<fs::path> fixed;
  // fixed is set when the destination is a file path. A bare "backup.tar" has no parent path, so
  // its directory becomes ".".
  if (destination && !fs::is_directory(*destination)) {
    fixed = *destination;
    dir = destination->parent_path().empty() ? fs::path(".") : destination->parent_path();
  }
  try {
    ArchiveFile::removeLeftovers(dir);
    ArchiveFile file(dir);
    fs::path target;
    {
      // Destroyed while a failure unwinds, an unclosed archive is discarded.
      // Its name only names it (in errors too): the bytes go to the file above.
      ZuvoBackupArchive archive(destinationExists ? std::nullopt : fixed, archiveMode, dir,
                                BackupArchiveOptions{file.fd(), {}});
      // A fixed destination is the target whatever name the archive carries; otherwise the file
      // part of the archive's own name is put into dir.
      target = fixed ? *fixed : dir / archive.name().filename();
      logger().notice(fmt::format("Creating backup archive {}", destination ? target.string() : target.filename().string()));
      if (mode == "raw") {
        // Only the single word "auto" turns the tolerant selection on; the reduction above has
        // already removed words given beside it.
        const Auto selection = backends == std::vector<std::string>{"auto"} ? Auto::yes : Auto::no;
        for (const std::string& word : backends) {
          const bool every = word == "all" || word == "auto";
          if (word == "file" || every) {
            logger().debug("Backing up file backend.");
            archive.backupFileBackend(selection);
          }
          if (word == "mysql" || every) {
            logger().debug("Backing up mysql backend.");
            archive.backupMySQLBackend(flushLogs, selection);
          }
          if (word == "dhcp" || every) {
            logger().debug("Backing up dhcp configuration.");
            archive.backupDHCPBackend(selection);
          }
        }
      }
      if (!noConfiguration) {
        logger().debug("Backing up zuvo configuration.");
        archive.backupConfiguration();
      }
      // Has to come before the check below, which reads the finished bytes, and before the block
      // ends, since an unclosed archive is discarded.
      archive.close();
    }
    // A damaged archive is not reported as a backup.
    try {
      // Reads through a newly opened path, not the writing descriptor. The reader is gone again
      // before the file is placed.
      ZuvoBackupArchive check(file.path(), "r");
      checkArchive(check, target);
    } catch (const ZuvoBackupFileError&) {
      // With force the damaged archive is still placed; for a failed verification checkArchive has
      // logged the error by then.
      if (!force) throw;
    }
    // A generated name in a directory may replace a file, and so may a path that existed at the
    // start. A path that was free at the start must still be free now.
    file.place(target, !fixed || destinationExists);
    logger().notice("Backup complete");
  } catch (const std::exception& e) {
    logger().debug(e.what(), e);
    throw;
  }
}

void ZuvoBackup::list(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    ZuvoBackupArchive archive(path, "r");
    // Not caught here, so the first damaged archive ends the listing and later paths are not
    // looked at.
    archive.verify();
    std::vector<std::string> kinds;
    if (archive.hasConfiguration()) kinds.emplace_back("configuration");
    if (archive.hasDHCPBackend()) kinds.emplace_back("dhcp");
    if (archive.hasFileBackend()) kinds.emplace_back("file");
    if (archive.hasMySQLBackend()) kinds.emplace_back("mysql");
    logger().notice(fmt::format("{} contains: {}", fs::absolute(path).string(), fmt::join(kinds, ", ")));
  }
}

int ZuvoBackup::verify(const std::vector<fs::path>& paths) {
  int result = 0;
  for (const fs::path& path : paths) {
    ZuvoBackupArchive archive(path, "r");
    try {
      checkArchive(archive, path);
    } catch (const ZuvoBackupFileError&) {
      // The loop goes on after a damaged archive, so one call reports on the later paths too.
      result = 1;
    }
  }
  return result;
}

SysInfoLines ZuvoBackup::getDifferencesInSysConfig(const SysInfoLines& archive,
                                                  const std::optional<SysInfoLines>& system) {
  // Declared outside the if so that the reference below stays valid when the facts are read here.
  SysInfoLines own;
  if (!system) {
    logger().debug("Reading system information...");
    own = ZuvoBackupArchive::getSysInfo();
  }
  const SysInfoLines& current = system ? *system : own;
  SysInfoLines differences;
  for (const auto& [key, value] : archive) {
    // The first line with the key counts; the lists keep their order and are not indexed.
    auto it = std::find_if(current.begin(), current.end(), [&](const auto& line) { return line.first == key; });
    if (it == current.end()) {
      logger().debug(fmt::format("Missing value for {} in system", key));
      differences.emplace_back(key, value);
      continue;
    }
    // Both sides are trimmed for the comparison alone: "x64 " equals "x64", but a reported
    // difference carries the archive's value untrimmed.
    const std::string mine = common::pytext::strip(it->second);
    const std::string theirs = common::pytext::strip(value);
    if (mine != theirs) {
      logger().debug(fmt::format("Found difference (System != Archive) at {}: {} vs. {}", key, mine, theirs));
      differences.emplace_back(key, value);
    }
  }
  return differences;
}

bool ZuvoBackup::confirm(const std::string& question) {
  // The question ends without a line feed, so it is flushed to be visible before the read waits.
  out_ << question << std::flush;
  std::string answer;
  if (!std::getline(in_, answer)) {
    logger().error("Error while reading user input: EOF when reading a line");
    return false;
  }
  // Just the single letter agrees: "yes", " y" and an empty line all decline, as does the end of
  // input above.
  return answer == "y" || answer == "Y";
}

bool ZuvoBackup::sysconfigAllowsRestore(const SysInfoLines& archiveInfo) {
  std::string question;
  // Failing to read the system's facts does not forbid the restore; the user is asked with the
  // other question. Exceptions that are not a ZuvoError pass through.
  try {
    if (getDifferencesInSysConfig(archiveInfo).empty()) return true;
    question = questions().differences;
  } catch (const ZuvoError& e) {
    question = questions().failedComparison;
    if (auto at = question.find("%s"); at != std::string::npos) question.replace(at, 2, e.text());
  }
  return confirm(question);
}

void ZuvoBackup::restore(const std::vector<fs::path>& paths, const std::string& mode, std::vector<std::string> backends,
                         bool configuration, bool force, const std::optional<std::string>& newServerId) {
  std::optional<std::string> serverId;
  // A bad host id fails here, before an archive is opened or anything is changed.
  if (newServerId) serverId = common::forceHostId(Value(*newServerId));
  if (serverId && !serverIdChange())
    throw RuntimeError("Renaming the config server after a restore (--new-server-id) is not available: "
                       "no backend clean-up is installed");
  if (paths.empty()) throw ValueError("No backup archive given");

  if (has(backends, "all")) backends = {"all"};
  const Auto selection = has(backends, "auto") ? Auto::yes : Auto::no;
  for (std::string& word : backends) word = common::text_parts::lowerAscii(word);
  // With force an unknown word is let through; it matches no kind below and so adds no step.
  if (!force) {
    for (const std::string& word : backends)
      if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords))
        throw ValueError("'" + word + "' is not a valid backend.");
  }
  // Read before the steps run, because restoring the configuration can replace these files.
  // Without a value no warning about unused backends is given.
  const std::optional<std::set<std::string>> configured = getConfiguredBackends();

  ZuvoBackupArchive archive(paths.front(), "r");
  // A damaged archive is restored only when the user insists.
  try {
    checkArchive(archive, paths.front());
  } catch (const ZuvoBackupFileError&) {
    if (!force) throw;
  }
  // Declining the question is a normal end: the function returns without an error and nothing is
  // restored.
  if (!force && !sysconfigAllowsRestore(archive.sysinfo())) return;

  const std::string where = fs::absolute(paths.front()).string();
  logger().notice(fmt::format("Restoring data from backup archive {}.", where));

  // Steps are collected first and run later, so a kind the archive lacks is refused before the
  // first one has changed anything.
  std::vector<Step> steps;
  if (configuration) {
    if (!archive.hasConfiguration() && !force)
      throw ZuvoBackupFileError("Backup file does not contain configuration data.");
    logger().debug("Adding restore of zuvo configuration.");
    steps.push_back({"configuration", [](ZuvoBackupArchive& a, Auto) { a.restoreConfiguration(); }});
  }
  if (mode == "raw") {
    for (const std::string& word : backends) {
      for (std::string_view kind : kKinds) {
        if (word != kind && word != "all" && word != "auto") continue;
        // With "auto" a missing kind is skipped, with a named word or "all" it is an error, and
        // with force the step is added although the archive reports no such data.
        if (!archiveHas(archive, kind) && !force) {
          if (selection == Auto::yes) {
            logger().debug(fmt::format("No backend data for {} - skipping.", kind));
            continue;
          }
          throw ZuvoBackupFileError(fmt::format("Backup file does not contain {} backend data.", kind));
        }
        logger().debug(fmt::format("Adding restore of {} backend.", kind));
        steps.push_back({std::string(kind), restoreOperation(kind)});
        if (configured && !configured->empty() && !configuration && !configured->contains(word) && word != "auto")
          logger().warning(fmt::format("Backend {} is currently not in use!", word));
      }
    }
  }
  // Reached, for example, when the configuration is not wanted and "auto" found none of the kinds
  // in the archive.
  if (steps.empty()) throw RuntimeError("Neither possible backend given nor configuration selected for restore.");

  // An interrupt ends the run at a safe point of a step, which leaves its
  // part as it was; the user learns what was restored before it.
  auto sayRestored = [&] {
    // Asks the archive at the time of the call, so an interrupted run names just what was finished
    // by then.
    const std::vector<std::string>& done = archive.restored();
    return done.empty() ? std::string("nothing") : common::text_parts::join(done, ", ");
  };
  // The handlers are tried from top to bottom, so the interrupt and the missing backend have to
  // stand before the general one, which would report them as a failed restore.
  for (const Step& step : steps) {
    try {
      step.run(archive, selection);
    } catch (const Interrupted&) {
      logger().warning(fmt::format("Restore interrupted: restored before the interrupt: {}; everything else is as it "
                                   "was before the restore",
                                   sayRestored()));
      throw;
    } catch (const ZuvoBackupBackendNotFound& e) {
      logger().debug(e.what(), e);
      if (selection == Auto::yes) break;
      throw;
    } catch (const std::exception& e) {
      // One line: a client's output in the error ends with a line feed.
      logger().error(fmt::format("Failed to restore data from archive {}: {}. Aborting.", where,
                                 common::pytext::rstrip(e.what())));
      throw;
    }
  }
  logger().notice("Restoration complete");
  // An interrupt that came after the last safe point ends the run as
  // interrupted: the restore itself is whole.
  if (interruptRequested())
    logger().warning(fmt::format("Interrupted after the restore completed: restored {}", sayRestored()));

  if (serverId) {
    logger().info("Cleanup backend...");
    // The clean-up goes first, so that the rename works on a store without dangling entries. That
    // a change is installed was checked at the top.
    serverIdChange()->cleanupBackend();
    logger().notice(fmt::format("Renaming config server to '{}'", *serverId));
    // Stays empty when the archive's facts hold no "fqdn" line.
    std::string archivedServerId;
    for (const auto& [key, value] : archive.sysinfo())
      if (key == "fqdn") archivedServerId = value;
    serverIdChange()->renameConfigServer(*serverId, archivedServerId);
  }
}

std::optional<std::set<std::string>> getConfiguredBackends() {
  // Read here as data: building the backends would connect to their data
  // stores, and the backend manager's reading caches must not keep the
  // files that a restore is about to replace.
  const std::string dispatchFile = common::systemPath("/etc/zuvo/backendManager/dispatch.conf");
  const std::string backendDir = common::systemPath("/etc/zuvo/backends/");
  // The checks throw to leave early; the handler below turns them into one debug line and an empty
  // result, so callers see no exception from them.
  try {
    std::error_code ec;
    if (!fs::exists(dispatchFile, ec))
      throw BackendConfigurationError(fmt::format("Dispatch config file '{}' not found", dispatchFile));
    const DispatchRules rules = BackendDispatchConfigFile(dispatchFile).parse();
    if (rules.empty()) throw BackendConfigurationError("Dispatcher not configured");
    if (!fs::is_directory(backendDir, ec))
      throw BackendConfigurationError(fmt::format("Backend config dir '{}' not found", backendDir));
    std::set<std::string> names;
    for (const auto& [pattern, used] : rules) {
      for (const std::string& name : used) {
        if (name.empty()) throw BackendConfigurationError(fmt::format("Bad dispatcher config: {} has empty target backend", pattern));
        const std::string file = (fs::path(backendDir) / (name + ".conf")).string();
        if (!fs::exists(file, ec)) throw BackendConfigurationError(fmt::format("Backend config file '{}' not found", file));
        const Map assignments = common::config::parseScriptAssignments(common::package::read_text_file(file));
        const Value* module = assignments.find("module");
        if (!module || !module->isText() || module->asText().str().empty())
          throw BackendConfigurationError(fmt::format("No module defined in backend config file '{}'", file));
        const Value* config = assignments.find("config");
        // "config" may be missing or None; any other type than a map is refused.
        if (config && !config->isNone() && !config->isMap())
          throw BackendConfigurationError(
              fmt::format("Bad type for config var in backend config file '{}', has to be dict", file));
        // The file is looked up with the name as written, while the result holds it in lower case
        // to match restore's lower-cased words: "File" needs "File.conf" and yields "file".
        names.insert(common::text_parts::lowerAscii(name));
      }
    }
    return names;
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Unable to read backends: {}", e.what()));
    return std::nullopt;
  }
}

}  // namespace zuvo::legacy

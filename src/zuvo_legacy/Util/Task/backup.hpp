// The backup task behind the backup tool: creates, lists, verifies and
// restores the server's backup archives. Everything runs in the caller's
// thread; the restore's question goes to the task's output stream and the
// answer comes from its input stream.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"

namespace zuvo::legacy {

/// What a restore given a new server id does after every step succeeded:
/// clean up the restored backends, then rename the configuration server
/// (`archivedServerId`: the host the archive was taken on, "" when it does
/// not say). Installed by the backend clean-up code; while none is
/// installed a restore given a new server id is refused before anything is
/// restored.
struct ServerIdChange {
  std::function<void()> cleanupBackend;
  std::function<void(const std::string& newServerId, const std::string& archivedServerId)> renameConfigServer;
};

class ZuvoBackup {
 public:
  /// `in` and `out` carry the restore's question and its answer.
  explicit ZuvoBackup(std::istream& in, std::ostream& out);
  ZuvoBackup();

  /// Backs up the configuration and the backend data selected by `backends`
  /// ("file", "mysql", "dhcp", "all", "auto"; "all" then "auto" wins, other
  /// words do nothing) into a new archive and moves it to `destination`
  /// (none: the current directory; an existing directory: into it; else that
  /// very path). `compression`: "gz", "bz2", "none" or absent (uncompressed).
  /// Unless `force`, an archive that fails its own verification is removed
  /// and the failure passed on. The archive is made in the directory where
  /// it stays, without a name until it is complete and verified: nothing
  /// is left behind on failure, a killed run leaves at most a private
  /// ".zuvo-backup.XXXXXX" there that the next run removes, and an archive
  /// it replaces stays whole until the new one takes its name.
  void create(const std::optional<std::filesystem::path>& destination = std::nullopt,
              const std::string& mode = "raw", std::vector<std::string> backends = {"auto"},
              bool noConfiguration = false, const std::optional<std::string>& compression = "bz2",
              bool flushLogs = false, bool force = false);
  /// Logs "<absolute path> contains: <kinds>" for each archive (after
  /// verifying it; a failure ends the listing).
  void list(const std::vector<std::filesystem::path>& paths);
  /// 0 when every archive verifies, 1 otherwise (failures logged at error).
  int verify(const std::vector<std::filesystem::path>& paths);

  /// Restores the first of `paths`: the configuration when `configuration`,
  /// and in mode "raw" the kinds the words name (lower-cased; "all", "auto"
  /// as for create, "auto" also skipping kinds the archive lacks). Unless
  /// `force`: unknown words fail with ValueError, a damaged archive fails
  /// before any step runs, and an archive taken on another system asks
  /// whether to go on (declining ends without an error). A failing step
  /// leaves the steps before it done. With `newServerId` (coerced first) the
  /// installed ServerIdChange runs after every step succeeded.
  void restore(const std::vector<std::filesystem::path>& paths, const std::string& mode = "raw",
               std::vector<std::string> backends = {}, bool configuration = true, bool force = false,
               const std::optional<std::string>& newServerId = std::nullopt);

  /// The keys of `archive` whose values differ from the system's (`system`
  /// absent: read now), mapped to the archive's values, in the archive's
  /// order. Values are compared trimmed; keys only the system has are not
  /// compared. Errors of reading the system's facts are passed on.
  static SysInfoLines getDifferencesInSysConfig(const SysInfoLines& archive,
                                              const std::optional<SysInfoLines>& system = std::nullopt);

  /// Installs (or, with nullopt, removes) the step run after a restore that
  /// was given a new server id. Process-wide; not thread-safe.
  static void setServerIdChange(std::optional<ServerIdChange> change);

 private:
  bool confirm(const std::string& question);
  bool sysconfigAllowsRestore(const SysInfoLines& archiveInfo);

  std::istream& in_;
  std::ostream& out_;
};

/// The names (lower case) of the backends the host's dispatch rules use,
/// read as data: every used backend must have a backend file with a module
/// and a config map. Nothing when the rules or a file would be refused
/// (logged at debug as "Unable to read backends: ...").
std::optional<std::set<std::string>> getConfiguredBackends();

}  // namespace zuvo::legacy

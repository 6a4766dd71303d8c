// The backup task behind the backup tool: creates, lists and verifies the
// server's backup archives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::legacy {

class ZuvoBackup {
 public:
  /// Backs up the configuration and the backend data selected by `backends`
  /// ("file", "mysql", "dhcp", "all", "auto"; "all" then "auto" wins, other
  /// words do nothing) into a new archive and moves it to `destination`
  /// (none: the current directory; an existing directory: into it; else that
  /// very path). `compression`: "gz", "bz2", "none" or absent (uncompressed).
  /// Unless `force`, an archive that fails its own verification is removed
  /// and the failure passed on. Nothing is left behind on failure.
  void create(const std::optional<std::filesystem::path>& destination = std::nullopt,
              const std::string& mode = "raw", std::vector<std::string> backends = {"auto"},
              bool noConfiguration = false, const std::optional<std::string>& compression = "bz2",
              bool flushLogs = false, bool force = false);
  /// Logs "<absolute path> contains: <kinds>" for each archive (after
  /// verifying it; a failure ends the listing).
  void list(const std::vector<std::filesystem::path>& paths);
  /// 0 when every archive verifies, 1 otherwise (failures logged at error).
  int verify(const std::vector<std::filesystem::path>& paths);
};

}  // namespace zuvo::legacy

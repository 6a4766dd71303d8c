#include "zuvo_legacy/Util/Task/backup.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.backup"); }

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Moves `from` to `to` (replacing a file there). Across file systems the
// content is copied to a private name in the target's directory first, so
// the target only ever appears complete.
void moveInto(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw OSError(fmt::format("Cannot move {} to {}", from.string(), to.string()), errno);
  std::string tmpl = (to.parent_path().empty() ? fs::path(".") : to.parent_path()) / ".zuvo-backup.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw OSError(fmt::format("Cannot create a file next to {}", to.string()), errno);
  ::close(fd);
  try {
    fs::copy_file(from, tmpl, fs::copy_options::overwrite_existing);
    fs::permissions(tmpl, fs::perms::owner_read | fs::perms::owner_write);
    if (::rename(tmpl.c_str(), to.c_str()) != 0)
      throw OSError(fmt::format("Cannot move {} to {}", from.string(), to.string()), errno);
  } catch (...) {
    ::unlink(tmpl.c_str());
    throw;
  }
  ::unlink(from.c_str());
}

}  // namespace

void ZuvoBackup::create(const std::optional<fs::path>& destination, const std::string& mode,
                        std::vector<std::string> backends, bool noConfiguration,
                        const std::optional<std::string>& compression, bool flushLogs, bool force) {
  if (has(backends, "all")) backends = {"all"};
  if (has(backends, "auto")) backends = {"auto"};
  std::string archiveMode = "w";
  if (compression && *compression != "none" && !compression->empty()) archiveMode += ":" + *compression;

  std::optional<fs::path> name;
  std::error_code ec;
  if (destination && !fs::exists(fs::symlink_status(*destination, ec))) name = *destination;
  auto archive = std::make_unique<ZuvoBackupArchive>(name, archiveMode);
  const fs::path written = archive->name();
  bool closed = false;
  try {
    logger().notice(fmt::format("Creating backup archive {}",
                                destination ? written.string() : written.filename().string()));
    if (mode == "raw") {
      const Auto selection = backends == std::vector<std::string>{"auto"} ? Auto::yes : Auto::no;
      for (const std::string& word : backends) {
        const bool every = word == "all" || word == "auto";
        if (word == "file" || every) {
          logger().debug("Backing up file backend.");
          archive->backupFileBackend(selection);
        }
        if (word == "mysql" || every) {
          logger().debug("Backing up mysql backend.");
          archive->backupMySQLBackend(flushLogs, selection);
        }
        if (word == "dhcp" || every) {
          logger().debug("Backing up dhcp configuration.");
          archive->backupDHCPBackend(selection);
        }
      }
    }
    if (!noConfiguration) {
      logger().debug("Backing up zuvo configuration.");
      archive->backupConfiguration();
    }
    archive->close();
    archive.reset();
    closed = true;
    // A damaged archive is not reported as a backup.
    try {
      ZuvoBackupArchive check(written, "r");
      check.verify();
    } catch (const ZuvoBackupFileError& e) {
      logger().error(e.text());
      if (!force) throw;
    }
    fs::path target = destination ? *destination : fs::current_path();
    if (fs::is_directory(target)) target /= written.filename();
    if (fs::absolute(target).lexically_normal() != fs::absolute(written).lexically_normal()) moveInto(written, target);
    logger().notice("Backup complete");
  } catch (const std::exception& e) {
    archive.reset();
    if (closed) ::unlink(written.c_str());
    logger().debug(e.what(), e);
    throw;
  }
}

void ZuvoBackup::list(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    ZuvoBackupArchive archive(path, "r");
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
    logger().info(fmt::format("Verifying archive {}", path.string()));
    try {
      archive.verify();
      logger().notice(fmt::format("Archive {} is OK.", path.string()));
    } catch (const ZuvoBackupFileError& e) {
      logger().error(e.text());
      result = 1;
    }
  }
  return result;
}

}  // namespace zuvo::legacy

// zuvo-makepackage: builds a product package file from a product source
// directory into the current working directory, with its ".md5" and
// ".zsync" side files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/raw_tty.hpp"

namespace zuvo::common::package {
class ZuvoPackage;
}

namespace zuvo::utils::makepackage {

/// The terminal scope of the single-key question (shared with other tools).
using raw_tty = common::raw_tty;

/// The command line of one run, the compression already resolved.
struct MakepackageArgs {
  bool quiet = false;
  bool verbose = false;
  int log_level = 4;
  bool no_compression = false;
  std::string compression = "zstd";  // "zstd", "bz2" or "gz"
  bool no_pigz = false;
  bool no_set_rights = false;
  bool follow_symlinks = false;
  std::optional<std::string> custom_name;  // from --custom-only or --custom-name
  bool custom_only = false;
  std::optional<std::string> temp_directory;
  bool control_to_toml = false;
  bool md5 = true;
  bool zsync = true;
  bool keep_versions = false;
  std::string package_version;
  std::string product_version;
  std::filesystem::path source_dir;
};

/// Parses the arguments after the program name (absent: the process's own).
/// Throws ExitRequest 2 for a rejected command line, 1 after --help and 0
/// after --version.
MakepackageArgs parse_args(const std::optional<std::vector<std::string>>& args = std::nullopt);

/// The information block: package, product and script sections.
void print_info(const common::ObjectHandle& product, const std::optional<std::string>& custom_name,
                const common::package::ZuvoPackage& package);

/// Takes the build lock of the package's product in `directory` (the
/// builder passes this user's own lock folder, common::ownLockDirectory(),
/// so that no other account takes or holds it): the file
/// ".zuvo-makepackage.lock.<product id>", held by flock until
/// unlockPackage. Throws RuntimeError "Product '<id>' is currently locked
/// by process <name> (<pid>)." while another build holds it, and OSError
/// when the lock path is a symbolic link. The lock file holds the process
/// id on its first line, then the temporary files and directories the
/// build made (recordInLock); a file whose lock is free was left by a
/// build that ended without unlocking, whatever process now has its
/// process id: returns what it recorded, for the new build to remove.
std::vector<std::filesystem::path> lockPackage(const std::filesystem::path& directory,
                                               const common::package::ZuvoPackage& package);
/// Adds `made` to the lock file of the build holding the lock, before
/// anything is written into it. Throws OSError.
void recordInLock(const std::filesystem::path& directory, const common::package::ZuvoPackage& package,
                  const std::filesystem::path& made);
/// Removes the lock file this process holds and lets the lock go.
void unlockPackage(const std::filesystem::path& directory, const common::package::ZuvoPackage& package);

/// The whole build; throws on failure.
void makepackage_main(const std::optional<std::vector<std::string>>& args = std::nullopt);

/// The tool's entry: the exit code of makepackage_main's outcome.
int main(const std::optional<std::vector<std::string>>& args = std::nullopt);

/// The dispatcher's entry: main, its exit code passed on as ExitRequest.
void dispatchEntry();

}  // namespace zuvo::utils::makepackage

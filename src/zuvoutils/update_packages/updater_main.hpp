// zuvo-package-updater's entry: the command line, the run settings it
// gives the engine, the command-line variant of the engine with its list
// views, and the exit code.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"
#include "zuvoutils/update_packages/updater.hpp"

namespace zuvo::utils::update_packages {

/// The command line as read.
struct UpdaterArgs {
  std::string mode;  // "install", "update", "download", "list" or "" (none given)
  std::string configFile;
  int verbose = 0;
  std::optional<int> logLevel;
  bool forceChecksumCalculation = false;
  bool noPatchRepoFiles = false;
  std::optional<std::string> repo;
  bool useInactiveRepository = false;
  bool ignoreErrors = false;
  bool noZsync = false;
  bool forceDownload = false;  // mode "download"
  std::vector<std::string> productIds;
  /// The list view chosen in mode "list" by its option's first long name
  /// ("--repos", "--packages", ...), "" for none.
  std::string listView;
  std::optional<std::string> searchText;

  /// The console log level: -l, else 4 raised once per -v; at least 4 in
  /// mode "list".
  int consoleLevel() const;
};

/// Reads the arguments after the program name. A rejected command line
/// prints the usage and the error and throws ExitRequest{2}; help and
/// version print their text and throw ExitRequest{0}.
UpdaterArgs parse_args(const std::vector<std::string>& args);

/// DEFAULT_CONFIG with the command line's values. Throws ValueError
/// "No repository given." for --use-inactive-repository without --repo.
Map run_settings(const UpdaterArgs& args);

/// The engine as the command line uses it, with its list views (written to
/// `out`).
class ZuvoPackageUpdaterClient : public ZuvoPackageUpdater {
 public:
  using ZuvoPackageUpdater::ZuvoPackageUpdater;

  void listActiveRepos(std::ostream& out);
  void listRepos(std::ostream& out);
  void listPackagesUniqueInRepositories(std::ostream& out);
  /// The active repositories' packages; with `productId` only those whose id
  /// contains it (normalised as a product id).
  void listProductsInRepositories(std::ostream& out, bool withLocalInstallationStatus = false,
                                  const std::optional<std::string>& productId = std::nullopt);
  void listProductsWithVersionDifference(std::ostream& out);
  void listUpdatableProducts(std::ostream& out);
};

/// One run with the process's arguments; returns the exit code of a
/// completed run (0, or 2 when errors were collected while reading
/// repository listings). Errors propagate.
int updater_main();
/// The same with the arguments after the program name.
int updater_main(const std::vector<std::string>& args);
/// The tool's entry: the exit code of every outcome.
int main();
/// The dispatcher's entry (throws ExitRequest with main()'s code).
void dispatchEntry();

}  // namespace zuvo::utils::update_packages

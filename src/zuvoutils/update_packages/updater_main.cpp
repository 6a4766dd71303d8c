/*
 * Turns the command line into run settings, starts the updater engine with them and maps the
 * outcome to an exit code. Parsing fills the arguments; these become the settings map that the
 * engine's constructor needs, and the mode or list view then picks the one action to run. The list
 * views write their rows to the given stream and send headings and notices to the log, apart from
 * the version difference view, which prints its headings with the rows. Errors and exit requests
 * travel as exceptions up to the entry point, which turns them into a status.
 */
#include "zuvoutils/update_packages/updater_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/single_instance.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/environment.hpp"
#include "zuvocommon/utils/versions.hpp"
#include "zuvoutils/dispatcher.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/update_packages/repo_file_patch.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::update_packages {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

constexpr const char* kProgram = "zuvo-package-updater";
constexpr const char* kDefaultConfigFile = "/etc/zuvo/zuvo-package-updater.conf";
constexpr const char* kDefaultRepositoryDir = "/etc/zuvo/package-updater.repos.d";
// The starting point for -v, which adds one level each time it is given.
constexpr int kDefaultConsoleLevel = 4;

/// The list options: first long name (the view's key), all names, help text.
struct ListOption {
  // Stored as the chosen list view and compared as text in updater_main, so it must match the
  // literal used there.
  const char* key;
  const char* names;
  const char* help;
};
// Declaring the flags, excluding them from each other and finding the chosen one all walk this
// table. A new row also needs a branch in updater_main, or its option is accepted and prints
// nothing.
constexpr ListOption kListOptions[] = {
    {"--repos", "--repos", "Lists all repositories"},
    {"--active-repos", "--active-repos", "Lists all active repositories"},
    {"--packages", "--packages,--products", "Lists the repositories and the packages they provide."},
    {"--packages-unique", "--packages-unique", "Lists the repositories and the packages they provide."},
    {"--packages-and-installationstatus", "--packages-and-installationstatus,--products-and-installationstatus",
     "Lists the repositories with their provided packages and information about the local installation status."},
    {"--package-differences", "--package-differences,--product-differences",
     "Lists packages where local and remote version are different."},
    {"--updatable-packages", "--updatable-packages,--updatable-products",
     "Lists packages that have updates in the remote repositories."},
};
// Kept apart from the table because this option takes a text, while the rows there are plain
// flags.
constexpr const char* kSearchOption = "--search-package";

/// Targets of the options that UpdaterArgs does not hold as read.
struct ExtraTargets {
  std::optional<std::string> configFile;
  // Runs parallel to kListOptions: flag i belongs to row i.
  bool listFlags[std::size(kListOptions)] = {};
};

/// Declares the whole command line on `parser`.
void declare(OptionParser& parser, UpdaterArgs& args, ExtraTargets& extra) {
  // The parser gets the addresses of fields in args and extra, so both must stay alive until
  // parsing is done.
  parser.version("-V,--version", fmt::format("{} [zuvo-legacy={}]", ZUVO_UTILS_VERSION, ZUVO_LEGACY_VERSION), "");
  parser.option("-c,--config", &extra.configFile, "Location of config file", "CONFIGFILE");
  parser.count("-v,--verbose", &args.verbose, "Increase verbosity on console (can be used multiple times)");
  parser.option("-l,--log-level", &args.logLevel, "Set the desired loglevel for the console.", 0, 9);
  // consoleLevel() would let --log-level win over -v; refusing the pair keeps either from being
  // dropped silently.
  parser.exclusive({"--verbose", "--log-level"});
  parser.flag("--force-checksum-calculation", &args.forceChecksumCalculation,
              "Force calculation of a checksum (MD5) for every package. Default is to use existing checksums from "
              "the .md5-file of a package if possible.");
  parser.flag("--no-patch-repo-files", &args.noPatchRepoFiles, "Do not update repo files");
  parser.option("--repo", &args.repo, "Limit the actions the given repository.", "repository_name");
  parser.flag("--use-inactive-repository", &args.useInactiveRepository,
              "Force the activation of an otherwise disabled repository. The repository must be given through "
              "--repo.");
  parser.flag("--ignore-errors", &args.ignoreErrors,
              "Continue working even after download or installation of a package failed.");
  parser.flag("--no-zsync", &args.noZsync, "Forces to not use zsync. Instead the fallback command is used.");

  parser.group("Mode");
  OptionParser& install = parser.command(
      "install", "Install all (or a given list of) downloadable packages from configured repositories (ignores excludes)");
  // The install, update and download commands all write to the same productIds, which works
  // because one command is chosen per run.
  install.words("productID", &args.productIds, "Limit installation to products with the given IDs.", 0, -1);
  OptionParser& update = parser.command("update", "Update already installed packages from repositories.");
  update.words("productID", &args.productIds, "Limit updates to products with the given IDs.", 0, -1);
  OptionParser& download =
      parser.command("download", "Download packages from repositories. This will not install packages.");
  // Declared for download alone; run_settings likewise passes the value on in that mode only.
  download.flag("--force", &args.forceDownload,
                "Force the download of a product even though it would otherwise not be required.");
  download.words("productID", &args.productIds, "Limit downloads to products with the given IDs.", 0, -1);
  OptionParser& listing = parser.command("list", "Listing information");
  // Collected from the table plus the search option, so at most one view can be asked for and
  // listView has one possible value.
  std::vector<std::string> exclusive;
  for (std::size_t i = 0; i < std::size(kListOptions); ++i) {
    listing.flag(kListOptions[i].names, &extra.listFlags[i], kListOptions[i].help);
    exclusive.emplace_back(kListOptions[i].key);
  }
  listing.option("--search-package,--search-product", &args.searchText, "Search for a package with the given name.",
                 "text");
  exclusive.emplace_back(kSearchOption);
  listing.exclusive(exclusive);
}

std::string textOf(const Map& map, std::string_view key) {
  const Value value = map.get(key, Value());
  return value.isNone() ? std::string() : value.str();
}

/// "<productVersion>-<packageVersion>" of a product on the depot.
std::string depotVersionOf(const Map& product) {
  // Has the same form as a package's version, so callers can compare the two as text: "4.2" and
  // "1" give "4.2-1".
  return textOf(product, "productVersion") + "-" + textOf(product, "packageVersion");
}

std::vector<RepositoryPtr> sortedByName(std::vector<RepositoryPtr> repositories) {
  // Compares in lower case, so "Beta" comes after "alpha". Names that differ only in case keep
  // their configured order because the sort is stable.
  std::stable_sort(repositories.begin(), repositories.end(),
                   [](const RepositoryPtr& a, const RepositoryPtr& b) { return common::text_parts::lowerAscii(a->name) < common::text_parts::lowerAscii(b->name); });
  return repositories;
}

PackageList sortedById(PackageList packages) {
  // Stable, so several versions of one product stay in the order in which the repository gave
  // them.
  std::stable_sort(packages.begin(), packages.end(), [](const RepositoryPackageInfo& a, const RepositoryPackageInfo& b) {
    return a.product_id < b.product_id;
  });
  return packages;
}

/// The line ending of a repository in the repository lists: a blank, then
/// the description after "- " when there is one.
std::string descriptionSuffix(const ProductRepositoryInfo& repository) {
  return repository.description.empty() ? std::string(" ") : " - " + repository.description;
}

}  // namespace

// ---- Command line ---------------------------------------------------------------------

int UpdaterArgs::consoleLevel() const {
  // An explicit level replaces the default and the -v count together; without one, "-vv" gives 4 +
  // 2 = 6.
  int level = logLevel ? *logLevel : kDefaultConsoleLevel + verbose;
  // Listing raises a lower level to the default, so "-l 2" still runs at 4, while a higher level
  // is kept.
  if (mode == "list") level = std::max(level, kDefaultConsoleLevel);
  return level;
}

namespace {

constexpr const char* kDescription =
    "Updater for local zuvo products.\nOperates in different MODEs: install, update, download and list.\nEach mode "
    "has their own options that can be viewed with MODE -h";

/// Rejects the command line as the option parser does.
[[noreturn]] void rejectCommandLine(const std::string& message) {
  // Declares the full command line on a fresh parser, so the error is raised with the same options
  // known as in parse_args. The function is marked noreturn, so parser.error must not come back.
  UpdaterArgs args;
  ExtraTargets extra;
  OptionParser parser(kProgram, kDescription);
  declare(parser, args, extra);
  parser.error(message);
}

}  // namespace

UpdaterArgs parse_args(const std::vector<std::string>& argv) {
  UpdaterArgs args;
  ExtraTargets extra;
  OptionParser parser(kProgram, kDescription);
  declare(parser, args, extra);
  parser.parse(argv);
  // Empty when no command was given; that is accepted here and rejected in updater_main.
  args.mode = parser.chosenCommand();
  // A path from the command line is taken as it is; the default alone goes through systemPath.
  args.configFile = extra.configFile.value_or(common::systemPath(kDefaultConfigFile));
  for (std::size_t i = 0; i < std::size(kListOptions); ++i)
    if (extra.listFlags[i]) args.listView = kListOptions[i].key;
  // The search option has no flag in the table, so its text being present is what selects the
  // view.
  if (args.searchText) args.listView = kSearchOption;
  return args;
}

Map run_settings(const UpdaterArgs& args) {
  Map settings = DEFAULT_CONFIG();
  settings.set("configFile", Value(args.configFile));
  // This is what sets install apart from update: both modes run the same processUpdates().
  settings.set("installAllAvailable", Value(args.mode == "install"));
  // Without ids the key keeps what DEFAULT_CONFIG gave it.
  if (!args.productIds.empty()) {
    List ids;
    // Repeated ids are dropped and the first position counts: "a b a" becomes "a b".
    for (const std::string& id : args.productIds)
      if (std::find_if(ids.begin(), ids.end(), [&](const Value& v) { return v.asText() == id; }) == ids.end())
        ids.push_back(Value(id));
    settings.set("processProductIds", Value(std::move(ids)));
  }
  settings.set("forceChecksumCalculation", Value(args.forceChecksumCalculation));
  settings.set("forceRepositoryActivation", Value(args.useInactiveRepository));
  // None stands for no limit to one repository.
  settings.set("repositoryName", args.repo ? Value(*args.repo) : Value());
  // In other modes the default value stays.
  if (args.mode == "download") settings.set("forceDownload", Value(args.forceDownload));
  settings.set("ignoreErrors", Value(args.ignoreErrors));
  settings.set("useZsync", Value(!args.noZsync));
  if (args.useInactiveRepository) {
    // Forcing an inactive repository needs a name to apply to. The check comes before the engine
    // is built, so this mistake costs no connection.
    if (!args.repo) throw ValueError("No repository given.");
    logger().warning("ATTENTION: Using an inactive repository!");
  }
  return settings;
}

// ---- List views -------------------------------------------------------------------------

void ZuvoPackageUpdaterClient::listActiveRepos(std::ostream& out) {
  logger().notice("Active repositories:");
  // Base URLs may carry a password, so they are redacted before printing, here and in listRepos.
  for (const auto& repository : sortedByName(getActiveRepositories(config)))
    out << repository->name << ": " << common::redact_url_password(repository->baseUrl) << descriptionSuffix(*repository) << "\n";
  out.flush();
}

void ZuvoPackageUpdaterClient::listRepos(std::ostream& out) {
  logger().notice("All repositories:");
  for (const auto& repository : sortedByName(getRepositories(config)))
    out << repository->name << " (" << (repository->active ? "active" : "inactive") << "): "
        << common::redact_url_password(repository->baseUrl) << descriptionSuffix(*repository) << "\n";
  out.flush();
}

void ZuvoPackageUpdaterClient::listPackagesUniqueInRepositories(std::ostream& out) {
  // Keyed by product id, which also puts the output in id order across all repositories.
  std::map<std::string, RepositoryPackageInfo> newest;
  for (const auto& repository : getActiveRepositories(config)) {
    for (auto& package : getDownloadablePackagesFromRepository(repository)) {
      // A later package replaces the known one only if its version is strictly greater. With 4.2-1
      // in two repositories, the one that comes first in the configuration is shown.
      const auto known = newest.find(package.product_id);
      if (known == newest.end())
        newest.emplace(package.product_id, std::move(package));
      else if (common::compare_versions(package.version, ">", known->second.version))
        known->second = std::move(package);
    }
  }
  for (const auto& [id, package] : newest)
    out << "\t" << id << " (Version " << package.version << " in " << package.repository->name << ")\n";
  out.flush();
}

void ZuvoPackageUpdaterClient::listProductsInRepositories(std::ostream& out, bool withLocalInstallationStatus,
                                                          const std::optional<std::string>& productId) {
  // The search text is brought into product id form, as it is compared with ids below.
  const std::optional<std::string> searched =
      productId ? std::optional<std::string>(common::forceProductId(Value(*productId))) : std::nullopt;
  // The depot's products are fetched just when the status is shown, which spares a service call
  // otherwise.
  const List installed = withLocalInstallationStatus ? getInstalledProducts() : List{};
  for (const auto& repository : getActiveRepositories(config)) {
    logger().notice(fmt::format("Packages in {}:", repository->name));
    for (const auto& package : sortedById(getDownloadablePackagesFromRepository(repository))) {
      // Matches anywhere in the id, so "office" also finds "my-office-tools".
      if (searched && package.product_id.find(*searched) == std::string::npos) continue;
      out << "\t" << package.product_id << " (Version " << package.version;
      if (withLocalInstallationStatus) {
        // The result points into `installed`, which therefore has to outlive the loop. For package
        // 4.2-1 the row ends in "not installed", in "installed" when the depot has 4.2-1 too, or
        // in "installed 4.1-3" when it has that version.
        const Map* product = get_installed_package(package, installed);
        if (!product)
          out << ", not installed";
        else if (depotVersionOf(*product) == package.version)
          out << ", installed";
        else
          out << ", installed " << depotVersionOf(*product);
      }
      out << ")\n";
    }
  }
  out.flush();
}

void ZuvoPackageUpdaterClient::listProductsWithVersionDifference(std::ostream& out) {
  const List installed = getInstalledProducts();
  for (const auto& repository : getActiveRepositories(config)) {
    // The heading waits for the first differing package, so a repository without differences
    // prints nothing.
    bool headed = false;
    for (const auto& package : sortedById(getDownloadablePackagesFromRepository(repository))) {
      const Map* product = get_installed_package(package, installed);
      // Any difference counts, also a depot version newer than the repository's; products missing
      // on the depot are left out.
      if (!product || depotVersionOf(*product) == package.version) continue;
      if (!headed) out << "Packages in " << repository->name << ":\n";
      headed = true;
      out << "\t" << package.product_id << " (Version " << package.version << ", installed "
          << depotVersionOf(*product) << ")\n";
    }
  }
  out.flush();
}

void ZuvoPackageUpdaterClient::listUpdatableProducts(std::ostream& out) {
  // Checked first so that no repository or service is asked when there is nothing to compare with.
  if (getActiveRepositories(config).empty()) {
    logger().warning("No repositories configured, nothing to do");
    return;
  }
  const Map updatable = getUpdatablePackages(*this);
  // Copied into an ordered map so that the rows come out by product id, whatever order the
  // engine's map has.
  std::map<std::string, Map> byId;
  for (const auto& [id, entry] : updatable)
    if (entry.isMap()) byId.emplace(std::string(id), entry.asMap());
  // The message goes to the log and the stream stays empty.
  if (byId.empty()) {
    logger().notice("No updates found.");
    return;
  }
  for (const auto& [id, entry] : byId)
    out << id << ": " << textOf(entry, "newVersion") << " in " << textOf(entry, "repository")
        << " (updatable from: " << textOf(entry, "oldVersion") << ")\n";
  out.flush();
}

// ---- Run ----------------------------------------------------------------------------------

int updater_main(const std::vector<std::string>& argv) {
  // A keyboard interrupt is taken between the steps (and where the engine looks for it).
  const UpdaterArgs args = parse_args(argv);
  // The level comes from the arguments, so parsing has to happen before logging is set up.
  common::logging::init_logging(args.consoleLevel(), std::string(common::logging::DEFAULT_COLORED_FORMAT));
  checkInterrupted();

  // Done before the engine is built, because its constructor reads the updater configuration.
  if (!args.noPatchRepoFiles) patch_repo_files(common::systemPath(kDefaultRepositoryDir));

  const Map settings = run_settings(args);
  // Comes before the engine, so a second instance is turned away before it connects to the service
  // or changes packages.
  common::ensure_not_already_running(std::string(kProgram));
  checkInterrupted();

  // The constructor already connects, looks up the own depot and reads the configuration; a
  // failure in any of these ends the run here.
  ZuvoPackageUpdaterClient updater(settings);
  checkInterrupted();
  // Ends the run through the parser's error path, so the branches below can rely on a mode being
  // set.
  if (args.mode.empty()) rejectCommandLine("No mode provided");
  logger().info(fmt::format("Running in {} mode", args.mode));
  // The final branches are reached in list mode. A list call without a view matches none of them
  // and just falls through to the exit status.
  if (args.mode == "install" || args.mode == "update") {
    updater.processUpdates();
  } else if (args.mode == "download") {
    updater.downloadPackages();
  } else if (args.listView == "--repos") {
    updater.listRepos(std::cout);
  } else if (args.listView == "--active-repos") {
    updater.listActiveRepos(std::cout);
  } else if (args.listView == "--packages") {
    updater.listProductsInRepositories(std::cout);
  } else if (args.listView == "--packages-unique") {
    updater.listPackagesUniqueInRepositories(std::cout);
  } else if (args.listView == "--packages-and-installationstatus") {
    updater.listProductsInRepositories(std::cout, true);
  } else if (args.listView == "--package-differences") {
    updater.listProductsWithVersionDifference(std::cout);
  } else if (args.listView == "--updatable-packages") {
    updater.listUpdatableProducts(std::cout);
  } else if (args.listView == kSearchOption) {
    // The search is the plain package listing narrowed by the text, without the installation
    // status.
    updater.listProductsInRepositories(std::cout, false, args.searchText);
  }
  checkInterrupted();
  // Directory listings that could not be read are collected instead of stopping the run, so it can
  // finish its work and still return 2.
  return updater.errors.empty() ? 0 : 2;
}

int updater_main() {
  const auto& all = processArguments();
  // Skips the program name: "zuvo-package-updater list --repos" passes on "list" and "--repos".
  // The test for an empty list keeps the iterator from moving past the end.
  return updater_main(std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end()));
}

int main() {
  // Nothing derived from std::exception leaves this function. The two control exceptions have
  // their own handlers ahead of the general one, so they are not reported as tool errors.
  try {
    return updater_main();
  } catch (const ExitRequest& e) {
    // An exit request without a code counts as success.
    return e.code.value_or(0);
  } catch (const Interrupted&) {
    return 1;
  } catch (const std::exception& e) {
    return reportToolError(e, logger());
  }
}

// Passes the status on as an exception even for success, so the dispatcher receives each result
// the same way. An ExitRequest raised inside main() has already become a number by then.
void dispatchEntry() { throw ExitRequest{main()}; }

}  // namespace zuvo::utils::update_packages

// The package updater's run settings, its configuration file and the
// repository definitions read from it and from the repository directory.
//
// The settings start as DEFAULT_CONFIG(), receive the command line's values
// and are then replaced by ConfigurationParser::parse, which lays the given
// values over the defaults again and applies the file. The repository records
// are kept beside the plain settings, in configured order.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common::client {
class ServiceClient;
}

namespace zuvo::utils::update_packages {

/// "zuvo-package-updater/<older library version>".
extern const std::string DEFAULT_USER_AGENT;

// ---- Errors ----------------------------------------------------------------

/// A repository definition cannot be used.
ZUVO_DECLARE_ERROR(ConfigurationError, ValueError)
/// A repository section names neither a base URL nor a depot.
ZUVO_DECLARE_ERROR(MissingConfigurationValueError, ConfigurationError)
/// No repository is active where one is required.
ZUVO_DECLARE_ERROR(NoActiveRepositoryError, ConfigurationError)
/// A depot repository is defined but there is no service connection.
class RequiringBackendError : public ZuvoError {
 public:
  using ZuvoError::ZuvoError;
  std::string_view kindName() const override { return "RequiringBackendError"; }
};

// ---- Repository record -------------------------------------------------------

/// One repository definition. Records are compared by identity: two
/// definitions with the same name are two repositories.
struct ProductRepositoryInfo {
  using Patterns = std::vector<std::shared_ptr<const common::Regex>>;

  ProductRepositoryInfo(std::string name, std::string baseUrl);

  std::string name;
  std::string baseUrl;
  std::vector<std::string> dirs;
  Patterns excludes;
  Patterns includes;
  /// Pattern and custom-version text, in the order given.
  std::vector<std::pair<std::shared_ptr<const common::Regex>, std::string>> customVersions;
  std::string username;
  std::string password;
  std::string authcertfile;
  std::string authkeyfile;
  bool autoInstall = false;
  bool autoUpdate = true;
  bool autoSetup = false;
  Patterns autoSetupExcludes;
  std::optional<std::string> zuvoDepotId;
  bool onlyDownload = false;
  bool inheritProductProperties = false;
  std::string description;
  bool active = false;
  bool verifyCert = true;
  /// "system" or a proxy URL; absent: none.
  std::optional<std::string> proxy;

  bool isDepotRepository() const { return zuvoDepotId.has_value(); }
  /// The directory URLs to read, each ending in "/" (sorted, no repeats).
  std::set<std::string> getDownloadUrls() const;
};
using RepositoryPtr = std::shared_ptr<ProductRepositoryInfo>;

/// Online repositories first, then depot repositories, each in given order.
std::vector<RepositoryPtr> sort_repository_list(const std::vector<RepositoryPtr>& repositories);

// ---- Settings ----------------------------------------------------------------

/// The run settings: every key of DEFAULT_CONFIG in `values` (the key
/// "repositories" included, as the list of repository names), the records in
/// `repositories`.
struct UpdaterConfig {
  Map values;
  std::vector<RepositoryPtr> repositories;
};

/// The defaults of every setting (absent values are null).
Map DEFAULT_CONFIG();

/// The configured repositories in configured order; with `repositoryName`
/// set, those whose name equals it without regard to case and surrounding
/// blanks.
std::vector<RepositoryPtr> getRepositories(const UpdaterConfig& config);
/// The active ones among getRepositories.
std::vector<RepositoryPtr> getActiveRepositories(const UpdaterConfig& config);

/// The non-empty stripped items of `text` split at `separator`.
std::vector<std::string> splitAndStrip(std::string_view text, std::string_view separator);

/// Paths of the regular files ending in ".repo" of a directory, in listing
/// order; a directory that cannot be listed yields nothing and logs the
/// warning "Problem listing <dir>: <reason>".
std::vector<std::string> getRepoConfigs(const std::string& directory);

class ConfigurationParser {
 public:
  /// `service` may be null: depot repositories then cannot be defined.
  ConfigurationParser(std::string configFile, common::client::ServiceClient* service = nullptr,
                      std::string depotId = {}, std::string depotKey = {});

  /// The general proxy of the file as written, absent when missing or
  /// empty. Throws the operating system's error when the file is missing.
  static std::optional<std::string> get_proxy(const std::string& configFile);

  /// The complete settings: defaults, `predefined` over them, the file.
  UpdaterConfig parse(const Map& predefined = {});

 private:
  void readRepositoryFiles(UpdaterConfig& config);

  std::string configFile_;
  common::client::ServiceClient* service_;
  std::string depotId_;
  std::string depotKey_;
};

/// Reads the configuration file into `config` (replacing it), with the same
/// service connection, depot id and host key as the engine.
void readConfigFile(UpdaterConfig& config, common::client::ServiceClient* service, const std::string& depotId,
                    const std::string& depotKey);

// ---- HTML links ----------------------------------------------------------------

/// Collects the non-empty href values of every "a" tag of the HTML fed to it.
class LinksExtractor {
 public:
  void feed(std::string_view html);
  const std::set<std::string>& getLinks() const { return links_; }

 private:
  std::set<std::string> links_;
};

}  // namespace zuvo::utils::update_packages

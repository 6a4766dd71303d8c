// The packages a repository offers and the choices the updater makes over
// them: pattern filters, the newest package of each product, the products
// named on the command line, and the per-package install and download
// decisions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zuvoutils/update_packages/config.hpp"

namespace zuvo::utils::update_packages {

class BaseNotifier;

/// One downloadable package of a repository.
struct RepositoryPackageInfo {
  RepositoryPtr repository;
  std::string package_file;  // full URL of the package file
  std::string product_id;
  std::string version;  // "<product version>-<package version>[~custom]"
  std::string filename;  // name in the package directory
  std::optional<std::string> md5_hash;
  std::optional<std::string> blake3_hash;
  std::optional<std::string> zsync_file;  // full URL of the zsync control file
  /// The product as the service reports it after installation (absent until then).
  Value product;
};
using PackageList = std::vector<RepositoryPackageInfo>;

/// A package file already in the package directory; its digests are
/// computed from the file on first use and kept.
class LocalPackageInfo {
 public:
  LocalPackageInfo(std::string packageFile, std::string productId, std::string version)
      : package_file(std::move(packageFile)), product_id(std::move(productId)), version(std::move(version)) {}

  std::string package_file;
  std::string product_id;
  std::string version;

  const std::string& md5_hash();
  const std::string& blake3_hash();

 private:
  void computeDigests();
  std::optional<std::string> md5_;
  std::optional<std::string> blake3_;
};

/// The packages passing their own repository's include and exclude patterns.
PackageList filterPackages(const PackageList& packages);
/// One package per product id: the newest, with preferred custom versions.
PackageList onlyNewestPackages(const PackageList& packages);
/// The packages of the named product ids (normalised), in that order; all
/// packages without names. ZuvoError when a named product has no package.
PackageList filterProducts(const PackageList& packages, const std::optional<std::vector<std::string>>& productIds);

/// The first product on the depot (productOnDepot maps) with the package's
/// product id, or null.
const Map* get_installed_package(const RepositoryPackageInfo& package, const List& productsOnDepot);
/// Whether the package must be installed, by its repository's flags.
bool is_install_needed(const RepositoryPackageInfo& package, const Map* installed);
/// Whether the package must be downloaded; the notice is also appended to
/// `report` when given.
bool is_download_needed(LocalPackageInfo* local, const RepositoryPackageInfo& package, bool forceDownload,
                        BaseNotifier* report = nullptr);
/// The first file "<productId>_*.zuvo" of the package directory whose name
/// gives exactly that product id.
std::optional<LocalPackageInfo> get_local_package_info(const std::string& productId, const std::string& packageDir);

}  // namespace zuvo::utils::update_packages

/*
 * Decides which of the packages offered by repositories are relevant and whether each has to be
 * downloaded or installed. Offered packages pass through the include and exclude patterns, are
 * reduced to one version per product, and are then limited to the requested product IDs; each step
 * returns a new list and leaves its input unchanged. The install decision compares a chosen
 * package with the product entry on the depot, the download decision with a file in the local
 * package directory. Local digests are calculated only when first asked for.
 */
#include "zuvoutils/update_packages/selection.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvocommon/utils/versions.hpp"
#include "zuvoutils/update_packages/notifier.hpp"

namespace zuvo::utils::update_packages {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

std::pair<std::string, std::string> splitCustom(const std::string& version) {
  // The part behind the first tilde is the custom version: "1.0-2~test" gives "1.0-2" and "test",
  // and a version without a tilde gives an empty second part.
  const auto tilde = version.find('~');
  if (tilde == std::string::npos) return {version, {}};
  return {version.substr(0, tilde), version.substr(tilde + 1)};
}

std::string text(const Map& map, std::string_view key) {
  const Value value = map.get(key, Value());
  return value.isNone() ? std::string() : value.str();
}

}  // namespace

// ---- Local package -----------------------------------------------------------

void LocalPackageInfo::computeDigests() {
  // One call yields both digests and both are stored, so asking for the second one does not
  // process the file again. The stored values are not refreshed if the file changes later.
  const auto digests = common::compute_md5_and_blake3(package_file);
  md5_ = digests.md5;
  blake3_ = digests.blake3;
}

const std::string& LocalPackageInfo::md5_hash() {
  if (!md5_) computeDigests();
  return *md5_;
}

const std::string& LocalPackageInfo::blake3_hash() {
  if (!blake3_) computeDigests();
  return *blake3_;
}

// Returns the first matching file in directory order, which the standard library leaves
// unspecified, so the choice is open if several versions of a product are present.
std::optional<LocalPackageInfo> get_local_package_info(const std::string& productId, const std::string& packageDir) {
  const std::string wanted = common::forceProductId(Value(productId));
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the loop then
  // ends and the result is absent.
  for (fs::directory_iterator it(packageDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(wanted + "_") || !name.ends_with(".zuvo")) continue;
    logger().info(fmt::format("Found local package '{}'", it->path().string()));
    try {
      const auto info = legacy::zuvo_file::parseFilename(name);
      if (!info) throw ValueError(fmt::format("Bad package file name '{}'", name));
      // The prefix test alone is not enough: for the product "foo", the name "foo_bar_1.0-1.zuvo"
      // also starts with "foo_". The parsed product ID settles it.
      if (common::forceProductId(Value(info->productId)) == wanted)
        return LocalPackageInfo(it->path().string(), wanted, info->version);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to process file '{}': {}", name, e.what()));
    }
  }
  return std::nullopt;
}

// ---- Selection -----------------------------------------------------------------

PackageList filterPackages(const PackageList& packages) {
  PackageList result;
  for (const auto& package : packages) {
    const auto& repo = *package.repository;
    const auto found = [&](const auto& pattern) { return pattern->matches(package.product_id); };
    // An empty include list admits every product. Excludes are checked afterwards and therefore
    // win over a matching include.
    if (!repo.includes.empty() && std::none_of(repo.includes.begin(), repo.includes.end(), found)) {
      logger().info(fmt::format(
          "Package '{}' is not included. Please check your includeProductIds-entry in configurationfile.",
          package.product_id));
      continue;
    }
    if (std::any_of(repo.excludes.begin(), repo.excludes.end(), found)) {
      logger().info(fmt::format("Package '{}' excluded by regular expression", package.product_id));
      continue;
    }
    result.push_back(package);
  }
  return result;
}

// Works in two passes, because the number of offers and the preferred custom version of a product
// must be known before any of its packages can be judged.
PackageList onlyNewestPackages(const PackageList& packages) {
  std::map<std::string, std::vector<std::string>> versions;
  std::map<std::string, std::string> preferred;
  for (const auto& package : packages) {
    versions[package.product_id].push_back(package.version);
    const auto& repo = *package.repository;
    // The first repository in package order with a matching custom version sets the preference for
    // that product, and later repositories do not change it.
    if (preferred.contains(package.product_id) || repo.customVersions.empty()) continue;
    std::vector<std::size_t> order(repo.customVersions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The longest pattern is tried first, as the more specific one: "foo-bar.*" comes before
    // "foo.*". The stable sort keeps the configured order for patterns of equal length.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return repo.customVersions[a].first->pattern().size() > repo.customVersions[b].first->pattern().size();
    });
    for (const auto i : order) {
      if (repo.customVersions[i].first->match(package.product_id)) {
        preferred[package.product_id] = repo.customVersions[i].second;
        logger().info(fmt::format("Preferring custom version '{}' for product '{}' from repository '{}'",
                                  repo.customVersions[i].second, package.product_id, repo.name));
        break;
      }
    }
  }

  PackageList result;
  for (const auto& package : packages) {
    const auto [base, custom] = splitCustom(package.version);
    const auto pref = preferred.find(package.product_id);
    // A custom version is dropped when its product has several offers and this one is not
    // preferred. With "1.0-1" and "1.0-1~test" and no preference, only "1.0-1" remains;
    // "1.0-1~test" as the sole offer is kept.
    if (!custom.empty() && versions[package.product_id].size() > 1 &&
        (pref == preferred.end() || custom != pref->second))
      continue;
    auto held = std::find_if(result.begin(), result.end(),
                             [&](const auto& p) { return p.product_id == package.product_id; });
    if (held == result.end()) {
      result.push_back(package);
      continue;
    }
    const std::string heldBase = splitCustom(held->version).first;
    // Only the parts before the tilde are compared, so a newer base wins even over a preferred
    // custom version: "1.1-1" replaces "1.0-1~test". With equal bases the preferred custom version
    // takes the place, and otherwise the package seen first stays.
    if (common::compare_versions(base, ">", heldBase)) {
      *held = package;
    } else if (common::compare_versions(base, "==", heldBase) && pref != preferred.end() && custom == pref->second) {
      *held = package;
    }
  }
  return result;
}

// The result follows the order of productIds, not that of the packages. Without a list everything
// passes, with an empty list nothing does, and a requested product that is not offered raises an
// error.
PackageList filterProducts(const PackageList& packages, const std::optional<std::vector<std::string>>& productIds) {
  if (!productIds) return packages;
  PackageList result;
  for (const auto& raw : *productIds) {
    const std::string id = common::forceProductId(Value(raw));
    bool found = false;
    for (const auto& package : packages)
      if (package.product_id == id) {
        result.push_back(package);
        found = true;
      }
    if (found) continue;
    // The set sorts the product IDs and removes duplicates for the message.
    std::set<std::string> known;
    for (const auto& package : packages) known.insert(package.product_id);
    logger().error(fmt::format("Product '{}' not found in repository!", id));
    logger().notice(fmt::format("Possible products are: {}", fmt::join(known, ", ")));
    throw ZuvoError(
        fmt::format("You have searched for a product, which was not found in configured repository: '{}'", id));
  }
  return result;
}

// ---- Decisions -------------------------------------------------------------------

const Map* get_installed_package(const RepositoryPackageInfo& package, const List& productsOnDepot) {
  // The returned pointer refers into productsOnDepot, so it is valid only while that list exists
  // and is not modified. Null means that the product is not installed.
  for (const auto& product : productsOnDepot)
    if (product.isMap() && text(product.asMap(), "productId") == package.product_id) return &product.asMap();
  return nullptr;
}

// A null product is judged by autoInstall alone, an installed one by its version and autoUpdate.
// Only a strictly newer package counts, so with "1.0-2" installed neither "1.0-2" nor "1.0-1"
// leads to an installation.
bool is_install_needed(const RepositoryPackageInfo& package, const Map* installed) {
  const auto& repo = *package.repository;
  if (!installed) {
    if (repo.autoInstall) {
      logger().notice(fmt::format(
          "{} - installation required: product '{}' is not installed and auto install is set for repository '{}'",
          package.filename, package.product_id, repo.name));
      return true;
    }
    logger().info(fmt::format(
        "{} - installation not required: product '{}' is not installed but auto install is not set for repository "
        "'{}'",
        package.filename, package.product_id, repo.name));
    return false;
  }
  const std::string productVersion = text(*installed, "productVersion");
  const std::string packageVersion = text(*installed, "packageVersion");
  if (common::compare_versions(package.version, ">", productVersion + "-" + packageVersion)) {
    if (repo.autoUpdate) {
      logger().notice(fmt::format(
          "{} - installation required: a more recent version of product '{}' was found (installed: {}-{}, available: "
          "{}) and auto update is set for repository '{}'",
          package.filename, package.product_id, productVersion, packageVersion, package.version, repo.name));
      return true;
    }
    logger().info(fmt::format(
        "{} - installation not required: a more recent version of product '{}' was found (installed: {}-{}, "
        "available: {}) but auto update is not set for repository '{}'",
        package.filename, package.product_id, productVersion, packageVersion, package.version, repo.name));
    return false;
  }
  logger().info(fmt::format("{} - installation not required: installed version '{}-{}' of product '{}' is up to date",
                            package.filename, productVersion, packageVersion, package.product_id));
  return false;
}

bool is_download_needed(LocalPackageInfo* local, const RepositoryPackageInfo& package, bool forceDownload,
                        BaseNotifier* report) {
  // The cheap tests come first, so the local file is hashed only if the repository gives an MD5
  // and the file names agree. Without a published MD5 a match cannot be shown and the download
  // goes ahead.
  if (local && package.md5_hash && fs::path(local->package_file).filename().string() == package.filename &&
      local->md5_hash() == *package.md5_hash) {
    logger().info(fmt::format("{} - download of package is not required: found local package '{}' with matching md5sum",
                              package.filename, local->package_file));
    return false;
  }
  std::string message;
  if (forceDownload)
    message = package.filename + " - download of package is forced.";
  else if (local)
    message = package.filename + " - download of package is required: found local package '" + local->package_file +
              "' which differs from available";
  else
    message = package.filename + " - download of package is required: local package not found";
  logger().notice(message);
  // The notifier is optional, and it receives a line only when a download is needed.
  if (report) report->appendLine(message);
  return true;
}

}  // namespace zuvo::utils::update_packages

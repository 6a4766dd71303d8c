// The repository index: one file that lists every package file a
// repository offers, with sizes, digests, versions and dependencies.
//
// File form (JSON or MessagePack, optionally one Zstandard stream):
//   {"schema_version": "1.2",
//    "repository": {"name": ..., "num_allowed_versions": 1},
//    "metadata_files": [{"type": ..., "urls": [...]}],
//    "packages": {<product id>: {<version>: {<RepoMetaPackage fields>}}}}
// A version key is "<product version>-<package version>[~<custom name>]".
//
// Index files are shared between processes under advisory locks (readers
// shared, the writer exclusive). A collection belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package_dependency.hpp"
#include "zuvocommon/types/enums.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::package {

/// Decoded indexes above this size are refused (an index comes from a remote repository).
inline constexpr std::size_t kMaxIndexSize = std::size_t{1} << 30;

struct RepoMetaPackageCompatibility {
  OperatingSystem os;
  Architecture arch;

  bool operator==(const RepoMetaPackageCompatibility& other) const;
  /// From a map with "os" and "arch" (any case).
  static RepoMetaPackageCompatibility from_dict(const Value& data);
  /// From "<os>-<arch>", split at the last "-". Throws ValueError
  /// "Invalid compatibility string: <repr> (<os>-<arch> needed)".
  static RepoMetaPackageCompatibility from_string(std::string_view data);
  std::string str() const;
  Map toMap() const;
};

struct RepoMetaProductDependency {
  std::string productAction;
  std::string requiredProductId;
  std::optional<std::string> requiredProductVersion;
  std::optional<std::string> requiredPackageVersion;
  std::optional<std::string> requiredAction;
  std::optional<std::string> requiredInstallationStatus;
  std::optional<std::string> requirementType;

  bool operator==(const RepoMetaProductDependency&) const = default;
  /// From the non-empty fields of the dependency's hash form.
  static RepoMetaProductDependency from_product_dependency(const BaseObject& dependency);
  /// Throws TypeError for a key that is no field, ValueError for a missing required one.
  static RepoMetaProductDependency from_dict(const Value& data);
  Map toMap() const;
};

struct RepoMetaPackageDependency {
  std::string package;
  std::optional<std::string> version;
  std::optional<std::string> condition;

  bool operator==(const RepoMetaPackageDependency&) const = default;
  static RepoMetaPackageDependency from_package_dependency(const PackageDependency& dependency);
  static RepoMetaPackageDependency from_dict(const Value& data);
  Map toMap() const;
};

struct RepoMetaRepository {
  std::string name = "ZUVO package repository";
  std::int64_t num_allowed_versions = 1;
};

struct RepoMetaMetadataFile {
  std::string type;  // "packages" or "custom", kept as read
  List urls;
};

struct RepoMetaPackage {
  Value url;  // text, or a list of texts for a package in several places
  std::int64_t size = 0;
  std::string md5_hash;
  std::string sha256_hash;
  std::string blake3_hash;
  std::string product_id;
  std::string product_version;
  std::string package_version;
  std::optional<std::string> name;
  std::int64_t priority = 0;
  std::vector<RepoMetaProductDependency> product_dependencies;
  std::vector<RepoMetaPackageDependency> package_dependencies;
  std::optional<std::string> description;
  std::optional<std::vector<RepoMetaPackageCompatibility>> compatibility;
  std::optional<std::string> changelog_url;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> icon_url;
  Value zsync_url;  // absent, text, or a list parallel to a list of `url`
  std::optional<DateTime> release_date;

  /// "<product version>-<package version>".
  std::string version() const;
  /// Reads the package file (size, MD5 and BLAKE3 in one read, control part).
  static RepoMetaPackage from_package_file(const std::filesystem::path& package_file, const Value& url);
  /// From the map of the file form; unknown keys are dropped.
  static RepoMetaPackage from_dict(const Map& data);
  /// Joins `other` (same product, version and digests) into this record.
  /// Throws ValueError "Cannot merge RepoMetaPackages for different products
  /// or versions" / "Cannot merge RepoMetaPackages if hashes differ".
  void merge(const RepoMetaPackage& other);
  /// The map of the file form, fields in order, absent values as null.
  Map toMap() const;
};

using AddCallback = std::function<void(RepoMetaPackage&)>;

struct AddPackageOptions {
  std::optional<std::int64_t> num_allowed_versions = std::nullopt;
  Value url;  // absent: the path relative to the directory
  std::vector<RepoMetaPackageCompatibility> compatibility;
  std::optional<AddCallback> add_callback = std::nullopt;
};

class RepoMetaPackageCollection {
 public:
  /// Version key to record, in stored order.
  using Versions = std::vector<std::pair<std::string, RepoMetaPackage>>;

  std::string schema_version = "1.2";
  RepoMetaRepository repository;
  std::vector<RepoMetaMetadataFile> metadata_files;
  /// Product id to its versions, in stored order.
  std::vector<std::pair<std::string, Versions>> packages;

  /// Adds every "*.zuvo" file below `directory`. Throws ValueError
  /// "add_callback must be callable" for an empty callback.
  void scan_packages(const std::filesystem::path& directory, const std::optional<AddCallback>& add_callback = {});
  RepoMetaPackage add_package(const std::filesystem::path& directory, const std::filesystem::path& package_file,
                              const AddPackageOptions& options = {});
  /// Adds or merges a record; `num_allowed_versions` absent: the repository's; 0: no limit.
  void add_package_meta(RepoMetaPackage package, const std::optional<AddCallback>& add_callback = {},
                        std::optional<std::int64_t> num_allowed_versions = std::nullopt);
  /// Keeps the newest `num_allowed_versions` real versions (custom variants
  /// go with their base version); absent: the repository's limit.
  void limit_versions(std::string_view product_id, std::optional<std::int64_t> num_allowed_versions = std::nullopt);
  void remove_package(std::string_view product_id, std::string_view version);
  std::vector<RepoMetaPackage> get_packages() const;

  /// Zstandard (by its magic number, decoded up to `max_size` bytes), then
  /// JSON for data beginning with "{", else MessagePack.
  void read_metafile_data(std::string_view data, std::size_t max_size = kMaxIndexSize);
  /// Reads under a shared lock; an empty file changes nothing.
  void read_metafile(const std::filesystem::path& path);
  /// Writes under an exclusive lock: ".msgpack" among the suffixes selects
  /// MessagePack, ".zstd" compression.
  void write_metafile(const std::filesystem::path& path) const;
  /// The file form.
  Map toMap() const;

 private:
  Versions* versionsOf(std::string_view product_id);
};

}  // namespace zuvo::common::package

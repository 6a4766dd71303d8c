// `ZuvoPackage`: a product package in memory, read from, extracted from and
// written to package files.
//
// Product source directory: "ZUVO" (control file, changelog.txt, scripts),
// "CLIENT_DATA" and "SERVER_DATA", each with an optional custom variant
// "<dir>.<custom name>" that takes precedence.
//
// Package file "<id>_<product version>-<package version>[~<custom>].zuvo":
// an uncompressed tar archive whose members are the inner archives, one per
// packaged directory, named "<dir>.tar.<zstd|bz2|gz>", owned by
// nobody/nogroup, in the order of directory selection. Older package files
// (cpio or tar, inner archives ".cpio"/".tar" with ".gz"/".bz2") are read too.
//
// A ZuvoPackage is used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package_dependency.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::package {

class ArchiveProgressListener;
class ArchiveOutputObserver;

/// The directory types of a package, in selection order.
inline const std::vector<std::string> PACKAGE_DIR_TYPES = {"ZUVO", "CLIENT_DATA", "SERVER_DATA"};

/// One outer member of a package file (an inner archive) as every layer
/// reads it: the newer package code, the package manager's commands and
/// the older flows of the depot pick the same parts by this one rule.
struct PackagePart {
  std::string member;  // "CLIENT_DATA.acme.tar.gz"
  std::string type;    // "ZUVO", "CLIENT_DATA" or "SERVER_DATA"; "" for any other member
  std::string folder;  // the name without its archive suffix: "CLIENT_DATA.acme"

  bool operator==(const PackagePart&) const = default;
};

/// The inner archives' suffixes ("<dir>.tar.zstd", older "<dir>.cpio.gz").
inline const std::vector<std::string> INNER_ARCHIVE_SUFFIXES = {".tar.zstd",  ".tar.bz2",  ".tar.gz", ".cpio.zstd",
                                                                ".cpio.bz2", ".cpio.gz", ".tar",    ".cpio"};

/// The outer members of `package_archive` (read with libarchive), ordered
/// by the number of "."-separated pieces of their names, fewest first
/// (archive order among equals: a base part before its custom variant).
/// A member whose name begins with a directory type is that type's part
/// only as "<type>" or "<type>.<custom name>" followed by an inner archive
/// suffix. Refused (ValueError naming the members) before anything is
/// extracted: a member that is no plain file with a plain name or is given
/// twice; a name beginning with a type that is no such part ("ZUVOx.tar.gz",
/// which one reader would take for the control part and another not); two
/// members of one folder ("CLIENT_DATA.tar.zstd" and "CLIENT_DATA.tar.gz":
/// which one wins would depend on the reader); custom parts of two custom
/// names ("ZUVO.a.tar.zstd" beside "ZUVO.b.tar.zstd" or
/// "CLIENT_DATA.b.tar.zstd"): a package holds, per type, its base part and
/// at most one custom variant, all of one custom name.
std::vector<PackagePart> package_parts(const std::filesystem::path& package_archive);

/// The custom name of a typed part ("acme" for "CLIENT_DATA.acme.tar.gz");
/// absent for a base part and for a member of no type.
std::optional<std::string> custom_name_of(const PackagePart& part);

/// Selected directories: per type (in the order the selection first found
/// one), the directories to pack, custom directory first.
using PackageDirs = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;

struct ExtractPackageOptions {
  std::optional<std::string> new_product_id = std::nullopt;
  bool custom_separated = false;
  ArchiveProgressListener* progress_listener = nullptr;
};

struct CreatePackageOptions {
  std::string compression = "zstd";  // "zstd", "bz2" or "gz"
  std::optional<std::filesystem::path> destination = std::nullopt;  // absent: the current directory
  bool dereference = false;
  std::optional<std::string> custom_name = std::nullopt;
  bool custom_only = false;
  ArchiveProgressListener* progress_listener = nullptr;
  bool overwrite = true;
  bool create_missing_legacy_control_file = true;
  bool create_missing_toml_control_file = false;
  /// Sees every byte of the package file as it is written.
  ArchiveOutputObserver* output_observer = nullptr;
};

class ZuvoPackage {
 public:
  /// With a package file, reads its control part at once.
  explicit ZuvoPackage(const std::optional<std::filesystem::path>& package_archive = std::nullopt,
                       std::optional<std::filesystem::path> temp_dir = std::nullopt);

  /// Fills the product data and the changelog from the package file's
  /// control part ("ZUVO.*" members). Throws RuntimeError "No ZUVO archive
  /// '<path>'", "No control file found.", and the archive and control-file errors.
  void from_package_archive(const std::filesystem::path& package_archive);

  /// Extracts the package file into `destination` (one folder per inner
  /// archive) and parses its control file. The member names are checked
  /// before anything is written; a refused outer or inner member leaves the
  /// destination as it was.
  void extract_package_archive(const std::filesystem::path& package_archive, const std::filesystem::path& destination,
                               const ExtractPackageOptions& options = {});

  /// Control file discovery below `search_dir`; returns the path parsed.
  /// Throws RuntimeError "No control file found." / "Control file is newer.
  /// Please update the control.toml file.".
  std::filesystem::path find_and_parse_control_file(const std::filesystem::path& search_dir);

  /// control.toml, or the INI-like syntax for a path without ".toml" suffix.
  void parse_control_file(const std::filesystem::path& control_file);
  void parse_control_file_legacy(const std::filesystem::path& control_file);
  void generate_control_file(const std::filesystem::path& control_file) const;
  /// Throws ValueError "Product information is missing. Cannot generate control file.".
  void generate_control_file_legacy(const std::filesystem::path& control_file) const;

  /// Whether "<other version> <condition> <this version>" holds, the other
  /// version read from `control_file`.
  bool compare_version_with_control_file(const std::filesystem::path& control_file,
                                         const std::string& condition) const;

  /// "<id>_<product version>-<package version>[~<custom name>].zuvo".
  std::string package_archive_name(const std::optional<std::string>& custom_name = std::nullopt) const;

  /// Throws ValueError "custom_only requires custom_name to be set." and
  /// RuntimeError when no custom or no ZUVO directory is found.
  PackageDirs get_dirs(const std::filesystem::path& base_dir, const std::optional<std::string>& custom_name,
                       bool custom_only) const;

  /// Builds the package file from a source directory and returns its path.
  /// The file is written under a temporary name in the destination and
  /// renamed into place when complete: a failed build leaves an existing
  /// package file as it was. Throws FileExistsError "Package archive
  /// '<path>' already exists." without `overwrite`.
  std::filesystem::path create_package_archive(const std::filesystem::path& base_dir,
                                               const CreatePackageOptions& options = {});

  /// Reads [{"package": ..., "version": ..., "condition": ...}, ...],
  /// each validated as control.toml's dependencies are.
  void set_package_dependencies_from_json(std::string_view json);
  std::string get_package_dependencies_as_json() const;

  /// "id", "productVersion" and "packageVersion" from a package file name.
  /// Throws ValueError for a name without "_" and "-".
  static Map package_data_from_archive(const std::filesystem::path& package_archive);

  ObjectHandle product;
  std::vector<ObjectHandle> product_properties;
  std::vector<ObjectHandle> product_dependencies;
  std::vector<PackageDependency> package_dependencies;
  std::string changelog;
  std::optional<std::filesystem::path> temp_dir;

 private:
  std::string tempBase() const;
};

}  // namespace zuvo::common::package

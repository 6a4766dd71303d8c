// `PackageDependency`: one package a product package depends on.
//
// `version` is a product version, optionally "-" and a package version;
// `condition` is one of "=", "<", "<=", ">", ">=". Both are absent together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::package {

struct PackageDependency {
  std::string package;
  std::optional<std::string> version;
  std::optional<std::string> condition;

  bool operator==(const PackageDependency&) const = default;

  /// The map form {"package", "version", "condition"}; absent fields as null.
  Map toMap() const;

  /// Validates a map with "package", "version" and "condition" (the form
  /// of control.toml and of callers): without a non-empty "package" throws
  /// ValueError "No package given: <map>"; without a non-empty "version" the
  /// version and condition are absent; else a missing or empty condition
  /// becomes "=", and any other than "=", "<", "<=", ">", ">=" throws
  /// ValueError "Bad condition string '<condition>' in package dependency".
  static PackageDependency fromMap(const Value& map);

  /// Parses one entry of an INI "depends" list: "name" or "name (<cond> <version>)".
  /// Throws ValueError "Bad package dependency '<dep>' in control file" for an
  /// entry without name and "Bad version string '<version>' in package
  /// dependency" for a version part of another form.
  static PackageDependency fromIniEntry(std::string_view entry);

  /// The INI form: the name, and " (<condition> <version>)" when versioned.
  std::string iniText() const;
};

/// The conditions a package dependency may carry.
bool isPackageDependencyCondition(std::string_view condition);

}  // namespace zuvo::common::package

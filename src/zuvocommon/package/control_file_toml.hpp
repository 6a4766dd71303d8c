// The TOML control file "control.toml" and its mapping onto objects of the
// object model. The changelog lives beside it in "changelog.txt".
//
//   [Package]              version, depends (array of tables)
//   [Product]              type, id, name, description, advice, version, ...
//   [[ProductProperty]]    type, name, description, default, values, ...
//   [[ProductDependency]]  requiredProduct, ..., action, ...
//   [windows]              softwareids      (read only)
//   [changelog]            changelog        (read only)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package_dependency.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::package {

/// What a control file describes.
struct ControlFileData {
  ObjectHandle product;
  std::vector<ObjectHandle> productDependencies;
  std::vector<ObjectHandle> productProperties;
  std::vector<PackageDependency> packageDependencies;
  /// The package's changelog (absent when the file names none).
  std::optional<std::string> changelog;
};

/// The product of a parsed document (no defaults filled in). Throws ValueError
/// "Invalid product type '<type>'"; a key the product class does not take
/// fails with the constructor's TypeError.
ObjectHandle create_product(const Map& document);
/// Validated package dependencies from a list of maps (PackageDependency::fromMap).
std::vector<PackageDependency> create_package_dependencies(const Value& dependencies);
/// Product dependencies from a list of tables, without defaults. Throws
/// ValueError "Dependency <repr> defines neither requiredAction nor
/// requiredInstallationStatus".
std::vector<ObjectHandle> create_product_dependencies(std::string_view productId, std::string_view productVersion,
                                                      std::string_view packageVersion, const Value& dependencies);
/// Properties from a list of tables, completed with the object model's defaults.
std::vector<ObjectHandle> create_product_properties(std::string_view productId, std::string_view productVersion,
                                                    std::string_view packageVersion, const Value& properties);

/// The Product table in its key order; absent values and empty description,
/// advice and scripts left out.
Map dictify_product(const BaseObject& product);
/// One table per property in its key order; absent values left out.
List dictify_product_properties(const std::vector<ObjectHandle>& properties);
List dictify_product_dependencies(const std::vector<ObjectHandle>& dependencies);

/// A TOML multi-line basic string that reads back as exactly the text: line
/// feeds, tabs and other characters as they are; every backslash doubled,
/// carriage returns and other control characters escaped, three quotes in a
/// row written as two quotes and an escaped one, and a leading line break
/// written as the escape "\n" (the reader would drop it).
std::string multiline_string(std::string_view text);

/// Key order of the property tables: the newer library's, or the older
/// library's (multivalue and editable before the description).
enum class PropertyKeyOrder { newer, older };

/// The text of a control.toml for the data (no changelog table).
std::string control_toml_text(const ControlFileData& data, PropertyKeyOrder order = PropertyKeyOrder::newer);

/// Reads control.toml (the changelog from its "changelog" table only).
/// Throws ValueError with the messages of the format, the TOML reader's error
/// with its line, and the constructors' and coercions' errors.
ControlFileData read_control_toml(const std::filesystem::path& controlFile);

/// Writes control.toml and, when the product's changelog is not absent,
/// "changelog.txt" beside it (the changelog trimmed, UTF-8).
void write_control_toml(const std::filesystem::path& controlFile, const ControlFileData& data);

/// Writes `text` to `path` (replacing it). Throws OSError.
void write_text_file(const std::filesystem::path& path, std::string_view text);
/// The content of `path`. Throws OSError (FileNotFoundError when missing).
std::string read_text_file(const std::filesystem::path& path);

}  // namespace zuvo::common::package

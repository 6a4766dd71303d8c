// `LegacyControlFile`: the INI-like "control" file of a product's ZUVO
// directory, read into objects of the object model and written from them.
// The syntax is described in control_file_syntax.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package_dependency.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common {
class Regex;
}

namespace zuvo::common::package {

class LegacyControlFile {
 public:
  static const Regex& sectionRegex();
  static const Regex& valueContinuationRegex();
  static const Regex& optionRegex();

  /// Without a path the fields stay empty and the product absent; with one
  /// the file is parsed at once (UTF-8). Throws ValueError with the
  /// parser's and builders' messages, or the OS error of reading.
  LegacyControlFile() = default;
  explicit LegacyControlFile(const std::filesystem::path& controlFile);

  /// Builds one property from a ProductProperty record and appends it.
  void parse_product_property(const Map& record);

  /// Writes the file from the fields (UTF-8, lines joined by "\n", no line
  /// feed after the last line). Throws RuntimeError "No product to generate
  /// control file for." without a product, ValueError "Unhandled product
  /// type '<type>'" for another product class.
  void generate_control_file(const std::filesystem::path& controlFile) const;

  ObjectHandle product;
  std::vector<ObjectHandle> productDependencies;
  std::vector<ObjectHandle> productProperties;
  std::vector<PackageDependency> packageDependencies;
  /// The parse state: section name to its records, "changelog" to its text.
  Map sections;

 private:
  void parse(const std::string& text);

  std::string controlFile_;
};

}  // namespace zuvo::common::package

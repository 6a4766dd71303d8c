// The control file of a product package in the older library: the INI-like
// "control" or, for a name ending in ".toml", control.toml with
// "changelog.txt" beside it. The file data store keeps each product's
// definition in this class's INI-like form.
//
// The INI reading differs on purpose from the newer library's reader: lines
// keep their line ends (a blank first line is not in a section), a continued
// value gets no extra line feed after an empty line, a missing product or
// package version is assumed with a warning.
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package_dependency.hpp"

namespace zuvo::legacy {

class PackageControlFile : public TextFile {
 public:
  explicit PackageControlFile(std::string filename, int lockFailTimeout = 2000);

  /// Reads `lines` (when not empty) or the file in the syntax its name
  /// selects, replacing what an earlier parse read, and returns the sections
  /// map: for INI each lower-case section name to its records and
  /// "changelog" to its text; for TOML "product" (the id), "productproperty"
  /// (the property names) and "changelog". Throws ValueError with the
  /// format's messages, KeyError naming a missing required TOML key.
  Map parse(const Lines& lines = {});

  // Each getter parses first when nothing has been parsed or set yet (a
  // getter never replaces what a setter gave with the file's content).
  Value getProduct();
  List getProductDependencies();
  List getProductProperties();
  /// Maps with "package", "condition" and "version".
  List getPackageDependencies();

  /// An object of a product class, its hash form or JSON text. Throws ValueError.
  void setProduct(const Value& product);
  /// A list (a single value counts as a list of one) of objects, hash forms or JSON texts.
  void setProductDependencies(const Value& productDependencies);
  void setProductProperties(const Value& productProperties);
  /// Maps with "package", "version" and "condition" (validated); absent or
  /// empty gives an empty list. Throws ValueError "No package given: ..." /
  /// "Bad condition string '<condition>' in package dependency".
  void setPackageDependencies(const Value& packageDependencies);

  /// Writes the file: TOML for a name ending in ".toml" (and "changelog.txt"
  /// beside it, also when empty), else the INI-like form. Throws ValueError
  /// "Got no data to write" without a product.
  void generate();

 private:
  void requiresParsing();
  Map parseIni(const Lines& lines);
  Map parseToml(const Lines& lines);
  bool isToml() const;

  bool _parsed = false;
  Map _sections;
  common::ObjectHandle _product;
  std::vector<common::ObjectHandle> _productDependencies;
  std::vector<common::ObjectHandle> _productProperties;
  std::vector<common::package::PackageDependency> _packageDependencies;
};

}  // namespace zuvo::legacy

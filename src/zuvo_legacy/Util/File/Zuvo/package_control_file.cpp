/*
 * Translates between a product's control file and the objects held in memory: one product, its
 * dependencies, its properties and the package dependencies. Reading picks the INI or the TOML
 * parser by the file name, and both fill the same four members, so getters and writing need not
 * know which syntax they came from. Getters read the file on first use; a setter replaces one
 * member and marks the whole as parsed, which stops that later reading. Writing uses only what the
 * members hold at that moment and picks the syntax in the same way.
 */
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"

#include <filesystem>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/package/control_file_syntax.hpp"
#include "zuvocommon/package/control_file_toml.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::legacy {

namespace {

using common::BaseObject;
using common::ObjectHandle;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Lookups below bind their result to a reference; a default that lives as long as the program
// stays valid behind it, where a temporary might not.
const Value kNone;

// A required key of a TOML table: a missing one fails with the lookup error naming it.
const Value& required(const Map& table, std::string_view key) {
  const Value* v = table.find(key);
  if (!v) throw KeyError(quoteText(key));
  return *v;
}

// A key that is present but holds no table fails with the same error as a missing one. The result
// refers into `document`, which must outlive it.
const Map& requiredTable(const Map& document, std::string_view key) {
  const Value& v = required(document, key);
  if (!v.isMap()) throw KeyError(quoteText(key));
  return v.asMap();
}

// A missing key and a value that is not truthy both give "". Anything else is passed on as it is,
// without conversion to text.
Value textOrEmpty(const Map& table, std::string_view key) {
  const Value& v = table.get(key, kNone);
  return v.truthy() ? v : Value(std::string());
}

// The handle shares ownership with the object inside the value. A value that holds no such object
// gives a null handle.
ObjectHandle objectOf(const Value& value) {
  BaseObject* object = common::asBaseObject(value);
  return object ? object->shared_from_this() : nullptr;
}

std::vector<ObjectHandle> objectList(const Value& value, std::string_view className) {
  std::vector<ObjectHandle> out;
  if (value.isNone()) return out;
  const Value list = value.isList() ? value : Value(List{value});
  for (const Value& v : common::forceObjectClassList(list, common::OBJECT_CLASSES.at(className)))
    out.push_back(objectOf(v));
  return out;
}

List valuesOf(const std::vector<ObjectHandle>& objects) {
  List out;
  for (const auto& o : objects) out.emplace_back(std::static_pointer_cast<ValueObject>(o));
  return out;
}

}  // namespace

PackageControlFile::PackageControlFile(std::string filename, int lockFailTimeout)
    : TextFile(std::move(filename), lockFailTimeout) {}

// The comparison is case-sensitive: "control.toml" is TOML, "control.TOML" is read and written in
// the INI-like form.
bool PackageControlFile::isToml() const { return _filename.ends_with(".toml"); }

// The flag covers all members at once: after setProduct alone, getProductDependencies returns an
// empty list and does not read the file. A parse that throws leaves the flag unset, so the next
// getter tries again.
void PackageControlFile::requiresParsing() {
  if (!_parsed) parse();
}

Map PackageControlFile::parse(const Lines& lines) {
  const Lines& source = lines.empty() ? readlines() : lines;
  Map sections = isToml() ? parseToml(source) : parseIni(source);
  _sections = sections;
  _parsed = true;
  return sections;
}

Map PackageControlFile::parseIni(const Lines& lines) {
  common::package::control_ini::IniReadRules rules;
  rules.linesKeepEnds = true;
  rules.newLineForEveryValue = false;
  rules.noneIsEmptyInProduct = false;
  Map sections = common::package::control_ini::readSections(lines, rules);

  const std::string where = "Error in control file '" + _filename + "'";
  const Map* record = common::package::control_ini::firstRecord(sections, "product");
  if (!record) throw ValueError(where + ": 'product' section not found");
  std::vector<common::package::PackageDependency> packageDeps = common::package::control_ini::packageDependencies(sections);

  // Only the two class names are accepted here, since the text is passed on as the class to
  // create. The short forms "netboot" and "localboot" belong to the TOML syntax.
  const std::string type = record->get("type", kNone).str();
  if (type != "LocalbootProduct" && type != "NetbootProduct")
    throw ValueError(where + ": unknown product type '" + type + "'");

  Value productVersion = record->get("version", kNone);
  if (!productVersion.truthy()) {
    logger().warning("No product version given! Assuming 1.0.");
    productVersion = Value("1.0");
  }
  // The [package] section goes before the product's own "packageversion", and a value that is not
  // truthy falls through to the next source. With an empty version in [package] and
  // "packageversion" 3 in the product the result is 3; with neither it is 1.
  Value packageVersion;
  const Map* package = common::package::control_ini::firstRecord(sections, "package");
  if (package && package->get("version", kNone).truthy()) packageVersion = package->at("version");
  else if (record->get("packageversion", kNone).truthy()) packageVersion = record->at("packageversion");
  else {
    logger().warning("No package version given! Assuming 1.");
    packageVersion = Value("1");
  }

  Map args = common::package::control_ini::productArguments(sections, type == "NetbootProduct");
  // The id and versions are set after the helper has built the other arguments, so that the
  // fallback versions chosen above are the ones the product gets.
  args.set("id", record->get("id", kNone));
  args.set("productVersion", productVersion);
  args.set("packageVersion", packageVersion);
  ObjectHandle product = BaseObject::create(type, std::move(args));
  product->setDefaults();

  // Dependencies and properties take the id and versions from the created product, not from the
  // raw section, so they match what the object holds. This is why the product must be created
  // first.
  std::vector<ObjectHandle> dependencies, properties;
  if (const Value* records = sections.find("productdependency"))
    for (const Value& r : records->asList())
      dependencies.push_back(common::package::control_ini::productDependency(r.asMap(), *product, false));
  if (const Value* records = sections.find("productproperty"))
    for (const Value& r : records->asList())
      properties.push_back(common::package::control_ini::productProperty(
          r.asMap(), product->getId().str(), product->getProductVersion().str(), product->getPackageVersion().str(),
          where, false));

  // Members change only here, after everything that can throw on bad input: a failed parse leaves
  // the earlier product and lists in place. The product is moved last in its life as a local,
  // since the loops above still read from it.
  _product = std::move(product);
  _productDependencies = std::move(dependencies);
  _productProperties = std::move(properties);
  _packageDependencies = std::move(packageDeps);
  return sections;
}

Map PackageControlFile::parseToml(const Lines& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    // The decoder takes one text, so lines without an end get one, or neighbours would run
    // together: "[Package]" and "version = 1" become "[Package]\nversion = 1\n". Lines that have
    // their end stay unchanged.
    if (common::pytext::withoutLineEnd(line).size() == line.size()) text += '\n';  // lines given without their ends
  }
  const Map document = common::toml_decode(text, _filename);
  const Map& package = requiredTable(document, "Package");
  const Map& productTable = requiredTable(document, "Product");

  // A changelog inside the document wins, even an empty one. Otherwise the file beside `_filename`
  // is read, also when the caller passed `lines`; if it does not exist, the changelog is empty.
  std::string changelog;
  const Value& changelogTable = document.get("changelog", kNone);
  if (changelogTable.isMap() && changelogTable.asMap().contains("changelog")) {
    changelog = common::forceString(changelogTable.asMap().at("changelog"));
  } else {
    const auto changelogFile = std::filesystem::path(_filename).parent_path() / "changelog.txt";
    if (std::filesystem::exists(changelogFile)) changelog = common::package::read_text_file(changelogFile);
  }

  // A "windows" table with any key in it decides alone: without "softwareids" the list is empty,
  // even if the product table has "windowsSoftwareIds". That key counts only when the table is
  // absent or empty.
  Value softwareIds(List{});
  const Value& windows = document.get("windows", kNone);
  if (windows.isMap() && !windows.asMap().empty()) softwareIds = windows.asMap().get("softwareids", Value(List()));
  else if (const Value& ids = productTable.get("windowsSoftwareIds", kNone); !ids.isNone()) softwareIds = ids;

  Map args;
  // Checked up front for the error alone, in this order: with "version" and "type" both missing,
  // the error names "version". The at() calls below rely on it.
  for (const char* key : {"id", "version", "name", "type"}) required(productTable, key);
  const std::string type = common::forceString(productTable.at("type"));
  std::string className;
  if (type == "netboot" || type == "NetbootProduct") className = "NetbootProduct";
  else if (type == "localboot" || type == "LocalbootProduct") className = "LocalbootProduct";
  else throw ValueError("Invalid product type '" + type + "'");
  args.set("id", productTable.at("id"));
  args.set("productVersion", productTable.at("version"));
  args.set("packageVersion", required(package, "version"));
  args.set("name", productTable.at("name"));
  args.set("priority", Value(common::forceProductPriority(productTable.get("priority", kNone))));
  args.set("licenseRequired", productTable.get("licenseRequired", Value(false)));
  args.set("productClassIds", productTable.get("productClasses", Value(List())));
  args.set("windowsSoftwareIds", softwareIds);
  args.set("changelog", Value(changelog));
  for (const char* key : {"description", "advice", "setupScript", "uninstallScript", "updateScript", "alwaysScript",
                          "onceScript", "customScript"})
    args.set(key, textOrEmpty(productTable, key));
  // Each product class gets only the argument of its own kind.
  if (className == "NetbootProduct") args.set("pxeConfigTemplate", productTable.get("pxeConfigTemplate", Value("")));
  else args.set("userLoginScript", textOrEmpty(productTable, "userLoginScript"));
  ObjectHandle product = BaseObject::create(className, std::move(args));

  std::vector<common::package::PackageDependency> packageDeps;
  if (const Value* depends = package.find("depends"); depends && depends->isList())
    for (const Value& dep : depends->asList()) packageDeps.push_back(common::package::PackageDependency::fromMap(dep));

  std::vector<ObjectHandle> dependencies, properties;
  const Value& dependencyTables = document.get("ProductDependency", kNone);
  if (dependencyTables.isList()) {
    for (const Value& t : dependencyTables.asList()) {
      const Map& table = t.asMap();
      // An empty version becomes none, so the dependency does not carry "" as a required version.
      auto optionalVersion = [&](std::string_view key) {
        const Value& v = table.get(key, kNone);
        return v.truthy() ? v : Value();
      };
      // A table with only action "setup" and requiredProduct "base" gives a dependency on "base"
      // with required action "setup", required status "installed" and type "before". Only "action"
      // and "requiredProduct" must be present.
      dependencies.push_back(BaseObject::create(
          "ProductDependency",
          Map{{"productId", product->getId()},
              {"productVersion", product->getProductVersion()},
              {"packageVersion", product->getPackageVersion()},
              {"productAction", required(table, "action")},
              {"requiredProductId", required(table, "requiredProduct")},
              {"requiredProductVersion", optionalVersion("requiredProductVersion")},
              {"requiredPackageVersion", optionalVersion("requiredPackageVersion")},
              {"requiredAction", table.get("requiredAction", Value("setup"))},
              {"requiredInstallationStatus", table.get("requiredStatus", Value("installed"))},
              {"requirementType", table.get("requirementType", Value("before"))}}));
    }
  }
  List propertyNames;
  const Value& propertyTables = document.get("ProductProperty", kNone);
  if (propertyTables.isList()) {
    for (const Value& t : propertyTables.asList()) {
      // An entry that is no table is passed as an empty one, which leaves the judgement to the
      // same helper that checks INI records.
      properties.push_back(common::package::control_ini::productProperty(
          t.isMap() ? t.asMap() : Map(), product->getId().str(), product->getProductVersion().str(),
          product->getPackageVersion().str(), "Error in control file '" + _filename + "'", false));
      propertyNames.push_back(properties.back()->getPropertyId());
    }
  }

  // Built before the moves below, because it still needs the product's id.
  Map sections{{"product", Value(List{product->getId()})},
               {"productproperty", Value(std::move(propertyNames))},
               {"changelog", Value(changelog)}};
  _product = std::move(product);
  _productDependencies = std::move(dependencies);
  _productProperties = std::move(properties);
  _packageDependencies = std::move(packageDeps);
  return sections;
}

// Gives none when there is no product, for instance after only a property setter was called.
Value PackageControlFile::getProduct() {
  requiresParsing();
  return _product ? Value(std::static_pointer_cast<ValueObject>(_product)) : Value();
}

List PackageControlFile::getProductDependencies() {
  requiresParsing();
  return valuesOf(_productDependencies);
}

List PackageControlFile::getProductProperties() {
  requiresParsing();
  return valuesOf(_productProperties);
}

List PackageControlFile::getPackageDependencies() {
  requiresParsing();
  List out;
  // The three keys are present in each map; an absent condition or version is none.
  for (const auto& dep : _packageDependencies)
    out.emplace_back(Map{{"package", Value(dep.package)},
                         {"condition", dep.condition ? Value(*dep.condition) : Value()},
                         {"version", dep.version ? Value(*dep.version) : Value()}});
  return out;
}

// Replaces the product only; dependencies and properties already held keep their own product id.
// To change one part of an existing file, call parse() or a getter first: otherwise the setter
// marks the data as parsed and generate() writes the other parts empty.
void PackageControlFile::setProduct(const Value& product) {
  _product = objectOf(common::forceObjectClass(product, common::OBJECT_CLASSES.at("Product")));
  _parsed = true;
}

void PackageControlFile::setProductDependencies(const Value& productDependencies) {
  _productDependencies = objectList(productDependencies, "ProductDependency");
  _parsed = true;
}

void PackageControlFile::setProductProperties(const Value& productProperties) {
  _productProperties = objectList(productProperties, "ProductProperty");
  _parsed = true;
}

void PackageControlFile::setPackageDependencies(const Value& packageDependencies) {
  // Collected in a local list first, so a bad entry that throws leaves the old dependencies in
  // place.
  std::vector<common::package::PackageDependency> deps;
  if (packageDependencies.truthy()) {
    const Value list = packageDependencies.isList() ? packageDependencies : Value(List{packageDependencies});
    for (const Value& dep : list.asList()) deps.push_back(common::package::PackageDependency::fromMap(dep));
  }
  _packageDependencies = std::move(deps);
  _parsed = true;
}

// Does not read the file first: on a fresh object it throws even when the file exists.
void PackageControlFile::generate() {
  if (!_product) throw ValueError("Got no data to write");
  logger().info("Writing zuvo package control file '" + _filename + "'");
  Lines lines;
  if (isToml()) {
    common::package::ControlFileData data{_product, _productDependencies, _productProperties, _packageDependencies, {}};
    const std::string text = common::package::control_toml_text(data, common::package::PropertyKeyOrder::older);
    for (auto& line : text::split(text, "\n")) lines.push_back(std::move(line));
    // A text ending in a line feed splits into one empty element too many: "a\nb\n" gives "a", "b"
    // and "", and the last is no line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // An empty changelog is written too, or the next parse would pick up the old text from the
    // file. It goes before the control file, so an exception here leaves that one as it was.
    const Value& changelog = _product->getChangelog();
    common::package::write_text_file(std::filesystem::path(_filename).parent_path() / "changelog.txt",
                            text::strip(changelog.isNone() ? std::string() : changelog.str()));
  } else {
    lines = common::package::control_ini::writeLines(*_product, _productDependencies, _productProperties,
                                            _packageDependencies);
  }
  rewrite(std::move(lines));
}

}  // namespace zuvo::legacy

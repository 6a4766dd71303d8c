/*
 * Reads the INI-like control file into a product with its dependencies and properties, and writes
 * such a file from them. The constructor loads the text and parse does the work: lines become
 * section records, the required product values are checked, and the objects are built from the
 * records. The public members are filled only at the end of parse, and generate_control_file works
 * from these members, not from the stored sections.
 */
#include "zuvocommon/package/legacy_control_file.hpp"

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/control_file_syntax.hpp"
#include "zuvocommon/package/control_file_toml.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common::package {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.package"); }

// The INI reader keeps an empty list of possible values where the record has none.
ObjectHandle propertyOf(const Map& record, const BaseObject& product) {
  return control_ini::productProperty(record, product.getId().str(), product.getProductVersion().str(),
                                      product.getPackageVersion().str(), "Error in control file", true);
}

}  // namespace

const Regex& LegacyControlFile::sectionRegex() { return control_ini::sectionRegex(); }
const Regex& LegacyControlFile::valueContinuationRegex() { return control_ini::valueContinuationRegex(); }
const Regex& LegacyControlFile::optionRegex() { return control_ini::optionRegex(); }

// The path is stored before parse runs, because the error messages there name it.
LegacyControlFile::LegacyControlFile(const std::filesystem::path& controlFile) : controlFile_(controlFile.string()) {
  parse(read_text_file(controlFile));
}

void LegacyControlFile::parse(const std::string& text) {
  std::vector<std::string> lines;
  // Line ends are removed here, which has to agree with linesKeepEnds = false below; otherwise
  // blank lines would be judged wrongly.
  for (const auto& line : pytext::splitlines(text)) lines.emplace_back(pytext::withoutLineEnd(line));
  control_ini::IniReadRules rules;
  rules.linesKeepEnds = false;
  rules.newLineForEveryValue = true;
  rules.noneIsEmptyInProduct = true;
  Map parsed = control_ini::readSections(lines, rules);

  const std::string where = "Error in control file '" + controlFile_ + "': ";
  // Points into parsed, so parsed must stay unchanged until the record is no longer needed. It is
  // moved away only as the last step.
  const Map* record = control_ini::firstRecord(parsed, "product");
  if (!record) throw ValueError(where + "Section 'Product' not found");
  for (const char* key : {"id", "version", "type"}) {
    const Value* v = record->find(key);
    if (!v || !v->truthy()) throw ValueError(where + "Product " + key + " is required");
  }
  const Value& type = record->at("type");
  const std::string typeText = type.str();
  // Only the two class names are accepted here, unlike in create_product, which also takes
  // "netboot" and "localboot". The text is used directly as the class name below.
  if (typeText != "LocalbootProduct" && typeText != "NetbootProduct")
    throw ValueError(where + "Invalid product type '" + typeText + "'");

  std::vector<PackageDependency> packageDeps = control_ini::packageDependencies(parsed);

  // The Package section wins over the product's own entry: with version 2 there and packageversion
  // 3 in the product, the result is 2. An empty version counts as missing and falls through to the
  // next source.
  Value packageVersion;
  if (const Map* package = control_ini::firstRecord(parsed, "package"); package && package->get("version", Value()).truthy())
    packageVersion = package->at("version");
  else if (record->get("packageversion", Value()).truthy())
    packageVersion = record->at("packageversion");
  else {
    logger().warning("No package version given! Assuming 1.");
    packageVersion = Value("1");
  }

  const bool netboot = typeText == "NetbootProduct";
  Map args = control_ini::productArguments(parsed, netboot);
  // productArguments leaves out id and versions, so they are added here.
  args.set("id", record->at("id"));
  args.set("productVersion", record->at("version"));
  args.set("packageVersion", packageVersion);
  ObjectHandle newProduct = BaseObject::create(typeText, std::move(args));
  // Comes before the dependencies and properties, which are built from this product.
  newProduct->setDefaults();

  std::vector<ObjectHandle> dependencies;
  if (const Value* records = parsed.find("productdependency"))
    for (const Value& r : records->asList())
      dependencies.push_back(control_ini::productDependency(r.asMap(), *newProduct, true));

  std::vector<ObjectHandle> properties;
  if (const Value* records = parsed.find("productproperty"))
    for (const Value& r : records->asList()) properties.push_back(propertyOf(r.asMap(), *newProduct));

  // Nothing was assigned up to here, so an exception in any earlier step leaves the members as
  // they were.
  product = std::move(newProduct);
  productDependencies = std::move(dependencies);
  productProperties = std::move(properties);
  packageDependencies = std::move(packageDeps);
  sections = std::move(parsed);
}

void LegacyControlFile::parse_product_property(const Map& record) {
  // The property takes its id and versions from the product, so one must have been parsed or set
  // first. The record is not added to sections.
  if (!product) throw ValueError("No product to add a property to");
  productProperties.push_back(propertyOf(record, *product));
}

void LegacyControlFile::generate_control_file(const std::filesystem::path& controlFile) const {
  if (!product) throw RuntimeError("No product to generate control file for.");
  const auto lines = control_ini::writeLines(*product, productDependencies, productProperties, packageDependencies);
  std::string text;
  // Line feeds go between the lines only. The lines "a" and "" give "a" and one line feed, which
  // reads back as a single line; the extra line feed below restores the empty one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // A changelog that ends with an empty line: that line is ended, else the
  // reader would not see it.
  if (product->getChangelog().truthy() && !lines.empty() && lines.back().empty()) text += '\n';
  write_text_file(controlFile, text);
}

}  // namespace zuvo::common::package

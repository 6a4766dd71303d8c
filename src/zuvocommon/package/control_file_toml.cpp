/*
 * Converts between control.toml and the objects of a product, in both directions. Reading decodes
 * the text into a Map, checks the required tables and keys, and builds the product first, because
 * its id and versions are handed on to the dependencies and properties. Writing goes the other
 * way: the dictify functions turn objects into tables without the absent values, and
 * control_toml_text renders those in a fixed key order. The changelog is not part of that text;
 * write_control_toml puts it into a file of its own.
 */
#include "zuvocommon/package/control_file_toml.hpp"

#include <cerrno>
#include <fstream>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/control_file_syntax.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::common::package {

namespace {

// Stands in for missing keys. member() returns a reference to it, so it needs static storage and
// cannot be a local.
const Value kNone;

// The result refers into the table or to kNone, so it must not outlive the table. A missing key
// and a stored none look the same to the caller.
const Value& member(const Map& table, std::string_view key) {
  const Value* v = table.find(key);
  return v ? *v : kNone;
}

// A key that holds something other than a table gives nullptr too, so "Product = 1" is reported as
// a missing section.
const Map* tableOf(const Map& document, std::string_view key) {
  const Value* v = document.find(key);
  return v && v->isMap() ? &v->asMap() : nullptr;
}

// Anything that is not a list, including none for an absent key, reads as empty. The callers can
// therefore loop without a check of their own.
const List& listOf(const Value& value) {
  static const List kEmpty;
  return value.isList() ? value.asList() : kEmpty;
}

// A table without the key counts as no changelog, just like a missing table; an empty text is
// still a present value.
std::optional<std::string> changelogOf(const Map& document) {
  const Map* table = tableOf(document, "changelog");
  if (!table) return std::nullopt;
  const Value& v = member(*table, "changelog");
  if (v.isNone()) return std::nullopt;
  return forceString(v);
}

}  // namespace

std::string multiline_string(std::string_view text) {
  // Line feeds, tabs and every other character stay as they are; what a
  // basic string cannot hold literally is escaped: backslashes, carriage
  // returns and the other control characters, and each third quote of a run.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  // Length of the current run of unescaped quotes. Five quotes come out as two plain, one escaped,
  // two plain. A run can thus end in at most two plain quotes, which TOML allows directly before
  // the closing delimiter.
  std::size_t quotes = 0;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      if (++quotes == 3) {
        escaped += "\\\"";
        quotes = 0;
      } else {
        escaped += c;
      }
      continue;
    }
    // Any other character ends the run, so quotes that are apart are never escaped.
    quotes = 0;
    if (c == '\\') escaped += "\\\\";
    else if (c == '\r') escaped += "\\r";
    else if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) escaped += fmt::format("\\u{:04X}", u);
    else escaped += c;
  }
  // Only the first line feed needs this, since TOML drops just the one that directly follows the
  // opening quotes: a text of two line feeds becomes the escape and one real line feed.
  if (escaped.starts_with('\n')) escaped.replace(0, 1, "\\n");
  return "\"\"\"" + escaped + "\"\"\"";
}

ObjectHandle create_product(const Map& document) {
  const Map* productTable = tableOf(document, "Product");
  const Map* packageTable = tableOf(document, "Package");
  if (!productTable) throw KeyError("'Product'");
  const std::string type = forceString(member(*productTable, "type"));
  std::string className;
  if (type == "netboot" || type == "NetbootProduct") className = "NetbootProduct";
  else if (type == "localboot" || type == "LocalbootProduct") className = "LocalbootProduct";
  else throw ValueError("Invalid product type '" + type + "'");

  // These three keys differ in name or origin from the constructor's arguments. Without a Package
  // table the package version is passed as none; read_control_toml rejects such a file beforehand.
  Map args{{"id", member(*productTable, "id")},
           {"productVersion", member(*productTable, "version")},
           {"packageVersion", packageTable ? member(*packageTable, "version") : kNone}};
  // The other keys go through under their own names, which is how an unknown key reaches the
  // constructor and fails there. The skipped ones are handled separately under the constructor's
  // names.
  for (const auto& [key, value] : *productTable) {
    if (key == "id" || key == "version" || key == "type" || key == "productClasses") continue;
    args.set(key, value);
  }
  if (const Map* windows = tableOf(document, "windows"); windows && !windows->empty())
    args.set("windowsSoftwareIds", windows->get("softwareids", Value(List())));
  args.set("productClassIds", member(*productTable, "productClasses"));
  const auto changelog = changelogOf(document);
  // Passed even when absent, then as none, which write_control_toml later takes as the sign to
  // write no changelog file.
  args.set("changelog", changelog ? Value(*changelog) : Value());
  return BaseObject::create(className, std::move(args));
}

std::vector<PackageDependency> create_package_dependencies(const Value& dependencies) {
  std::vector<PackageDependency> out;
  for (const Value& dep : listOf(dependencies)) out.push_back(PackageDependency::fromMap(dep));
  return out;
}

std::vector<ObjectHandle> create_product_dependencies(std::string_view productId, std::string_view productVersion,
                                                      std::string_view packageVersion, const Value& dependencies) {
  std::vector<ObjectHandle> out;
  for (const Value& table : listOf(dependencies)) {
    Map args{{"productId", Value(productId)},
             {"productVersion", Value(productVersion)},
             {"packageVersion", Value(packageVersion)}};
    // Looks up the known keys only, so other keys in the table are ignored without an error. The
    // names are translated on the way, for example "requiredStatus" to
    // "requiredInstallationStatus".
    if (table.isMap())
      for (const auto& [key, attribute] : control_ini::kDependencyKeys)
        if (const Value* v = table.asMap().find(key)) args.set(attribute, *v);
    ObjectHandle dependency = BaseObject::create("ProductDependency", std::move(args));
    if (!dependency->getRequiredAction().truthy() && !dependency->getRequiredInstallationStatus().truthy())
      throw ValueError("Dependency " + dependency->textForm() +
                       " defines neither requiredAction nor requiredInstallationStatus");
    out.push_back(std::move(dependency));
  }
  return out;
}

std::vector<ObjectHandle> create_product_properties(std::string_view productId, std::string_view productVersion,
                                                    std::string_view packageVersion, const Value& properties) {
  std::vector<ObjectHandle> out;
  for (const Value& table : listOf(properties)) {
    // An entry that is not a table is treated as an empty record and left to productProperty to
    // judge.
    const Map record = table.isMap() ? table.asMap() : Map();
    out.push_back(control_ini::productProperty(record, productId, productVersion, packageVersion,
                                               "Error in control file", false));
  }
  return out;
}

Map dictify_product(const BaseObject& product) {
  Map out;
  // Two rules for leaving values out: put drops only none, so a priority of 0 or an empty list is
  // still written, while putText also drops empty texts.
  auto put = [&](std::string_view key, const Value& v) {
    if (!v.isNone()) out.set(key, v);
  };
  auto putText = [&](std::string_view key, const Value& v) {
    if (v.truthy()) out.set(key, v);
  };
  out.set("type", Value(product.getType()));
  put("id", product.getId());
  put("name", product.getName());
  putText("description", product.getDescription());
  putText("advice", product.getAdvice());
  put("version", product.getProductVersion());
  put("priority", product.getPriority());
  put("licenseRequired", product.getLicenseRequired());
  put("productClasses", product.getProductClassIds());
  for (const char* script : {"setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript",
                             "customScript"})
    putText(script, product.get(script));
  // Asked of the class first, because not every product class has this attribute.
  if (product.objectClass().attribute("userLoginScript")) putText("userLoginScript", product.getUserLoginScript());
  // Written into the Product table, not into a "windows" table. create_product reads it back from
  // there as an ordinary key.
  put("windowsSoftwareIds", product.getWindowsSoftwareIds());
  if (product.isA("NetbootProduct")) put("pxeConfigTemplate", product.getPxeConfigTemplate());
  return out;
}

List dictify_product_properties(const std::vector<ObjectHandle>& properties) {
  List out;
  for (const auto& property : properties) {
    // Possible values, multivalue and editable are left out for boolean properties; the default is
    // still written.
    const bool isBool = property->isA("BoolProductProperty");
    Map table;
    auto put = [&](std::string_view key, const Value& v) {
      if (!v.isNone()) table.set(key, v);
    };
    table.set("type", Value(property->getType()));
    put("name", property->getPropertyId());
    // The description is the one optional text kept when absent: it is written as an empty string.
    table.set("description", property->getDescription().isNone() ? Value(std::string()) : property->getDescription());
    put("default", property->getDefaultValues());
    if (!isBool) {
      put("values", property->getPossibleValues());
      put("multivalue", property->getMultiValue());
      put("editable", property->getEditable());
    }
    out.emplace_back(std::move(table));
  }
  return out;
}

List dictify_product_dependencies(const std::vector<ObjectHandle>& dependencies) {
  static constexpr std::string_view kOrder[] = {"requiredProduct", "requiredProductVersion", "requiredPackageVersion",
                                                "action",          "requirementType",        "requiredAction",
                                                "requiredStatus"};
  List out;
  for (const auto& dependency : dependencies) {
    Map table;
    for (std::string_view key : kOrder)
      if (const Value& v = dependency->get(control_ini::dependencyAttribute(key)); !v.isNone()) table.set(key, v);
    out.emplace_back(std::move(table));
  }
  return out;
}

std::string control_toml_text(const ControlFileData& data, PropertyKeyOrder order) {
  // Checked before anything is dereferenced. write_control_toml relies on this check as well.
  if (!data.product) throw ValueError("Got no product to write");
  const BaseObject& product = *data.product;
  TomlWriter writer;
  writer.table("Package");
  // Has to come before the depends entries: once a "Package.depends" header is written, later keys
  // belong to that entry and no longer to Package.
  writer.key("version", tomlValue(Value(product.getPackageVersion().str())));
  if (data.packageDependencies.empty()) writer.key("depends", "[]");
  for (const auto& dep : data.packageDependencies) {
    writer.tableArrayItem("Package.depends");
    writer.key("package", tomlString(dep.package));
    if (dep.version && !dep.version->empty()) writer.key("version", tomlString(*dep.version));
    if (dep.condition && !dep.condition->empty()) writer.key("condition", tomlString(*dep.condition));
  }

  writer.table("Product");
  for (const auto& [key, value] : dictify_product(product)) {
    if (key == "description" || key == "advice") writer.key(key, multiline_string(value.str()));
    else if (key == "pxeConfigTemplate") writer.key(key, tomlMultilineString(value.str()));
    else writer.key(key, tomlValue(value));
  }

  // Both lists must have the same length. std::span over an array carries the length in its type,
  // and the conditional in the loop below needs one common type for its two branches.
  static constexpr std::string_view kNewerOrder[] = {"type", "name", "description", "default", "values", "multivalue",
                                                     "editable"};
  static constexpr std::string_view kOlderOrder[] = {"type", "name", "multivalue", "editable", "description", "values",
                                                     "default"};
  for (const Value& table : dictify_product_properties(data.productProperties)) {
    writer.tableArrayItem("ProductProperty");
    const Map& t = table.asMap();
    for (std::string_view key : order == PropertyKeyOrder::newer ? std::span(kNewerOrder) : std::span(kOlderOrder)) {
      const Value* v = t.find(key);
      // Boolean properties lack several of these keys, so a missing one is normal here.
      if (!v) continue;
      if (key == "description") writer.key(key, multiline_string(v->str()));
      else if (key == "values") writer.key(key, tomlArrayPerLine(v->asList()));
      else writer.key(key, tomlValue(*v));
    }
  }
  for (const Value& table : dictify_product_dependencies(data.productDependencies)) {
    writer.tableArrayItem("ProductDependency");
    for (const auto& [key, value] : table.asMap()) writer.key(key, tomlValue(value));
  }
  return writer.text();
}

ControlFileData read_control_toml(const std::filesystem::path& controlFile) {
  const std::string where = "Error in control file '" + controlFile.string() + "': ";
  const Map document = toml_decode(read_text_file(controlFile), controlFile.string());
  ControlFileData data;
  data.changelog = changelogOf(document);
  const Map* productTable = tableOf(document, "Product");
  if (!productTable) throw ValueError(where + "Section 'Product' not found");
  // Done before create_product so that a missing value is reported with the file's path and the
  // key's name.
  for (const char* key : {"id", "version", "type"})
    if (!member(*productTable, key).truthy()) throw ValueError(where + "Product " + key + " is required");
  const Map* packageTable = tableOf(document, "Package");
  if (!packageTable) throw ValueError(where + "Section 'Package' not found");

  data.product = create_product(document);
  // Taken from the created product and not from the raw table, so dependencies and properties
  // carry the same id and versions as the product they belong to.
  const std::string id = data.product->getId().str();
  const std::string productVersion = data.product->getProductVersion().str();
  const std::string packageVersion = data.product->getPackageVersion().str();
  data.packageDependencies = create_package_dependencies(member(*packageTable, "depends"));
  data.productDependencies =
      create_product_dependencies(id, productVersion, packageVersion, member(document, "ProductDependency"));
  data.productProperties =
      create_product_properties(id, productVersion, packageVersion, member(document, "ProductProperty"));
  return data;
}

void write_control_toml(const std::filesystem::path& controlFile, const ControlFileData& data) {
  // Rendered before any file is touched: a missing product throws here, and both existing files
  // stay as they were.
  const std::string text = control_toml_text(data);
  // The product decides whether a changelog is written, while data.changelog, if set, supplies the
  // text. A changelog set only in data is therefore not written.
  if (!data.product->getChangelog().isNone()) {
    const std::string changelog = data.changelog ? *data.changelog : data.product->getChangelog().str();
    write_text_file(controlFile.parent_path() / "changelog.txt", pytext::strip(changelog));
  }
  write_text_file(controlFile, text);
}

void write_text_file(const std::filesystem::path& path, std::string_view text) { writeFileWhole(path.string(), text); }

std::string read_text_file(const std::filesystem::path& path) {
  // Binary mode keeps carriage returns as they are in the file on every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raiseFromErrno(errno, path.string());
  std::ostringstream s;
  // For an empty file this sets the fail bit of the string stream, which does no harm: the result
  // is an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace zuvo::common::package

/*
 * Reads and writes the sectioned "key: value" text of a control file. readSections turns lines
 * into a Map of section name to a list of records, one record per header, with the changelog kept
 * as a single text. It coerces a value when its option line is read, appends continuation lines to
 * it, and only after the last line trims texts and builds lists. packageDependencies,
 * productArguments, productDependency and productProperty then turn those records into arguments
 * and objects. writeLines goes the other way and uses the reader's own header pattern and list
 * parser to choose a form that reads back.
 */
#include "zuvocommon/package/control_file_syntax.hpp"

#include <optional>
#include <span>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common::package::control_ini {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.package"); }

// How the value of a known key is coerced when its option line is read.
enum class Conversion {
  lowerText,
  text,
  productId,
  productType,
  productVersion,
  packageVersion,
  priority,
  truth,
  actionRequest,
  installationStatus,
  requirementType,
  propertyType,
};

// Section and key are held in lower case, because readSections lower-cases both before it looks
// them up; an entry with a capital letter would not be found.
struct KnownKey {
  std::string_view section;
  std::string_view key;
  Conversion conversion;
};

// Outside the package section this table also decides what counts as an option line: a key missing
// here does not fail but turns its whole line into continuation text of the option before it.
// Adding a row therefore changes how existing texts are split.
constexpr KnownKey kKnownKeys[] = {
    {"package", "version", Conversion::lowerText},
    {"package", "depends", Conversion::lowerText},
    {"product", "id", Conversion::productId},
    {"product", "type", Conversion::productType},
    {"product", "name", Conversion::text},
    {"product", "description", Conversion::text},
    {"product", "advice", Conversion::text},
    {"product", "version", Conversion::productVersion},
    {"product", "packageversion", Conversion::packageVersion},
    {"product", "priority", Conversion::priority},
    {"product", "licenserequired", Conversion::truth},
    {"product", "productclasses", Conversion::lowerText},
    {"product", "pxeconfigtemplate", Conversion::text},
    {"product", "setupscript", Conversion::text},
    {"product", "uninstallscript", Conversion::text},
    {"product", "updatescript", Conversion::text},
    {"product", "alwaysscript", Conversion::text},
    {"product", "oncescript", Conversion::text},
    {"product", "customscript", Conversion::text},
    {"product", "userloginscript", Conversion::text},
    {"windows", "softwareids", Conversion::lowerText},
    {"productdependency", "action", Conversion::actionRequest},
    {"productdependency", "requiredproduct", Conversion::productId},
    {"productdependency", "requiredproductversion", Conversion::productVersion},
    {"productdependency", "requiredpackageversion", Conversion::packageVersion},
    {"productdependency", "requiredclass", Conversion::lowerText},
    {"productdependency", "requiredstatus", Conversion::installationStatus},
    {"productdependency", "requiredaction", Conversion::actionRequest},
    {"productdependency", "requirementtype", Conversion::requirementType},
    {"productproperty", "type", Conversion::propertyType},
    {"productproperty", "name", Conversion::lowerText},
    {"productproperty", "default", Conversion::text},
    {"productproperty", "values", Conversion::text},
    {"productproperty", "description", Conversion::text},
    {"productproperty", "editable", Conversion::truth},
    {"productproperty", "multivalue", Conversion::truth},
};

// Lower-case names, compared with the lower-cased header. A header with another name makes
// readSections throw, so a new section has to be listed here first.
constexpr std::string_view kSections[] = {"package", "product", "windows", "productdependency", "productproperty",
                                          "changelog"};

// Options whose finished value is a list.
bool isListOption(std::string_view section, std::string_view key) {
  // These are the options finishSections hands to finishList; other text values only lose their
  // trailing blanks.
  return (section == "product" && key == "productclasses") || (section == "package" && key == "depends") ||
         (section == "productproperty" && (key == "default" || key == "values")) ||
         (section == "windows" && key == "softwareids");
}

// Returns a pointer into the static table, or null, which readSections takes as "not an option
// line" rather than as an error.
const KnownKey* knownKey(std::string_view section, std::string_view key) {
  for (const auto& k : kKnownKeys)
    if (k.section == section && k.key == key) return &k;
  return nullptr;
}

// Applied to the stripped text of the option line only, not to its continuations. The kind of the
// result matters later: storeValue appends further lines to a text and drops them for anything
// else, such as a truth value.
Value convert(Conversion conversion, const std::string& value) {
  switch (conversion) {
    case Conversion::lowerText: return Value(toLower(value));
    case Conversion::text: return Value(value);
    case Conversion::productId: return Value(forceProductId(value));
    case Conversion::productType: return Value(forceProductType(value));
    case Conversion::productVersion: return Value(forceProductVersion(value));
    case Conversion::packageVersion: return Value(forcePackageVersion(value));
    case Conversion::priority: return Value(forceProductPriority(value));
    case Conversion::truth: return Value(forceBool(value));
    case Conversion::actionRequest: return forceActionRequest(value);
    case Conversion::installationStatus: return Value(forceInstallationStatus(value));
    case Conversion::requirementType: return forceRequirementType(value);
    case Conversion::propertyType: return Value(forceProductPropertyType(value));
  }
  return Value(value);
}

// Sets the option the first time and appends from then on, so a repeated key in one record extends
// the text instead of replacing it. For example "a", then a blank line, then " b" gives "a\n\nb",
// whichever way newLineForEveryValue is set.
void storeValue(Map& record, const std::string& option, Value value, const IniReadRules& rules) {
  Value* current = record.find(option);
  if (!current) {
    record.set(option, std::move(value));
    return;
  }
  // A value that is no text (a number, a truth value, absent) is not continued.
  if (!current->isText()) return;
  std::string text(current->asText());
  // With the rule off, a text that already ends in a line end gets no second one, as happens when
  // the lines passed in still carry their own.
  if (rules.newLineForEveryValue || !text.ends_with('\n')) text += '\n';
  // Only the left side is stripped, so all indentation goes, not just the one blank that marks a
  // continuation. Trailing blanks and a line end stay until finishSections.
  const std::string continued = pytext::lstrip(value.str());
  // An empty line of a value whose lines keep their ends: its line end went
  // with the blanks, so the empty line is added as such.
  if (!rules.newLineForEveryValue && continued.empty()) text += '\n';
  text += continued;
  *current = Value(std::move(text));
}

// Turns the collected text of a list option into a list. Text starting with a bracket or brace is
// tried as JSON first. If it does not parse, it is treated as plain text, so "[a, b]" becomes the
// entries "[a" and "b]"; if it parses to something other than a list, such as an object, that is
// an error.
Value finishList(std::string_view key, const Value& value) {
  if (!value.isText()) return Value(forceUniqueList(value));
  const std::string raw(value.asText());
  const std::string trimmed = pytext::strip(raw);
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    std::optional<Value> decoded;
    try {
      decoded = from_json(trimmed);
    } catch (const std::exception& e) {
      logger().trace(fmt::format("Failed to read json string '{}': {}", trimmed, e.what()));
    }
    if (decoded) {
      if (!decoded->isList())
        throw ValueError(fmt::format("Value of option '{}' is not a list: {}", key, trimmed));
      return Value(forceUniqueList(*decoded));
    }
  }
  // Line ends and tabs are removed, not replaced by a separator. "a," continued by " b" gives two
  // entries, but "a" continued by " b" becomes the single entry "ab".
  std::string flat;
  for (char c : raw)
    if (c != '\n' && c != '\t') flat += c;
  List pieces;
  // Blank pieces are dropped, so "a,,b" and "a,b," both give two entries and an empty text gives
  // an empty list.
  auto add = [&](std::string_view piece) {
    std::string p = pytext::strip(piece);
    if (!p.empty()) pieces.emplace_back(std::move(p));
  };
  // A plain default is one entry even with commas in it: "a, b" stays "a, b". Several defaults
  // need the JSON form, which is what writeLines uses.
  if (key == "default") {
    add(flat);
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = flat.find(',', start);
      add(std::string_view(flat).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return Value(forceUniqueList(Value(std::move(pieces))));
}

// Has to run once, after the last line: a value already turned into a list is no longer text, and
// storeValue would drop its remaining lines. The trimming also removes the blank lines between
// sections, which were read as continuations of the last option.
void finishSections(Map& sections) {
  for (auto& [section, records] : sections) {
    // The changelog is a plain text, not a list of records, so asList() below does not apply to
    // it.
    if (section == "changelog") continue;
    for (Value& record : records.asList()) {
      for (auto& [key, value] : record.asMap()) {
        if (isListOption(section, key)) value = finishList(key, value);
        else if (value.isText()) value = Value(pytext::rstrip(value.asText()));
      }
    }
  }
}

[[noreturn]] void failNoOption(std::size_t lineNum) {
  throw ValueError(fmt::format("Parse error in line '{}': no option / bad option defined", lineNum));
}

}  // namespace

// Accepts blanks before and after the brackets and inside them, so "  [ Product ] " is a header
// too; the caller strips and lower-cases group 1.
const Regex& sectionRegex() {
  static const Regex regex(R"(^\s*\[([^\]]+)\]\s*$)");
  return regex;
}

// Needs at least one leading whitespace character, so an empty line does not match. readSections
// still treats that line as a continuation, because it holds no option either.
const Regex& valueContinuationRegex() {
  static const Regex regex(R"(^\s(.*)$)", Regex::dotall);
  return regex;
}

// The key ends at the first colon, so a value such as "C:\x" keeps its own. Blanks before the
// colon stay in the key: "Name : x" is looked up as "name " and not found.
const Regex& optionRegex() {
  static const Regex regex(R"(^([^\:]+)\:(.*)$)", Regex::dotall);
  return regex;
}

// Works through the lines in a fixed order of tests: comment, header, text before a header,
// changelog, package option, known option, continuation. Errors are thrown as ValueError, mostly
// with the line number counted from 1, comment lines included.
Map readSections(const std::vector<std::string>& lines, const IniReadRules& rules) {
  Map sections;
  std::string section;  // empty before the first header
  std::optional<std::string> option;  // survives section headers
  std::string changelog;               // text of the last Changelog section
  std::size_t lineNum = 0;
  for (const std::string& raw : lines) {
    ++lineNum;
    // Tested before all else, so such a line is dropped even inside a changelog or a long
    // description. Only the first character counts; " # x" is kept as text.
    if (!raw.empty() && (raw[0] == ';' || raw[0] == '#')) continue;
    std::string line;
    // Carriage returns are removed wherever they stand, so files with CRLF line ends parse like
    // others.
    line.reserve(raw.size());
    for (char c : raw)
      if (c != '\r') line += c;

    // Comes before the changelog test, because a header is the only thing that ends a changelog. A
    // changelog line in brackets is thus read as a header and fails if its name is unknown.
    if (auto header = sectionRegex().match(line)) {
      std::string name = toLower(pytext::strip(header->group(1)));
      bool known = false;
      for (auto s : kSections) known = known || s == name;
      if (!known) throw ValueError(fmt::format("Parse error in line {}: unknown section '{}'", lineNum, name));
      if (name == "changelog") {
        sections.set("changelog", Value(std::string()));  // the text is set after the last line
        changelog.clear();
      } else {
        // Each header appends a fresh record, so two [ProductDependency] sections give two
        // records; the lines that follow go to the last one.
        Value& records = sections[name];
        if (!records.isList()) records = Value(List());
        records.asList().emplace_back(Map());
      }
      section = std::move(name);
      continue;
    }
    // Only comment lines may stand before the first header; an empty line there fails as well,
    // just with the other message.
    if (section.empty()) {
      if (!line.empty()) throw ValueError(fmt::format("Parse error in line {}: not in a section", lineNum));
      failNoOption(lineNum);
    }
    if (section == "changelog") {
      // The separator is added only once there is text, so leading empty lines vanish: "", "a",
      // "", "b" gives "a\n\nb".
      if (!changelog.empty()) changelog += '\n';
      changelog += pytext::rstrip(line);
      continue;
    }

    std::optional<std::string> key;
    std::string value;
    // An indented line is not searched for a key, so " name: x" stays text of the current option.
    // writeLines relies on this for texts of several lines.
    if (!valueContinuationRegex().matches(line)) {
      if (auto m = optionRegex().match(line)) {
        key = toLower(m->group(1));
        value = pytext::strip(m->group(2));
      }
    }
    Map& record = sections.at(section).asList().back().asMap();
    // This section has no continuations: anything but a version or depends line is passed over
    // without an error.
    if (section == "package") {
      option = key;
      if (key && (*key == "version" || *key == "depends")) storeValue(record, *key, Value(toLower(value)), rules);
      continue;
    }
    // In a description, "Note: reboot" has the unknown key "note", so control falls through and
    // the whole line, colon included, is added to the description.
    if (key) {
      if (const KnownKey* known = knownKey(section, *key)) {
        option = key;
        Value converted = convert(known->conversion, value);
        if (rules.noneIsEmptyInProduct && section == "product" && converted.isText() &&
            toLower(converted.asText()) == "none")
          converted = Value(std::string());
        storeValue(record, *key, std::move(converted), rules);
        continue;
      }
    }
    if (!option) failNoOption(lineNum);
    // A continuation of an option read lower-cased is lower-cased too.
    const KnownKey* continued = knownKey(section, *option);
    const bool lower = continued && continued->conversion == Conversion::lowerText;
    storeValue(record, *option, Value(lower ? toLower(line) : line), rules);
  }
  // The entry exists only if a changelog header was seen; without one the result has no changelog
  // at all.
  if (Value* text = sections.find("changelog")) *text = Value(std::move(changelog));
  finishSections(sections);
  return sections;
}

// Gives null for a missing section and for the changelog, which is text. Records after the first
// are ignored. The pointer refers into `sections` and must not outlive it.
const Map* firstRecord(const Map& sections, std::string_view section) {
  const Value* records = sections.find(section);
  if (!records || !records->isList() || records->asList().empty()) return nullptr;
  return &records->asList().front().asMap();
}

std::vector<PackageDependency> packageDependencies(const Map& sections) {
  std::vector<PackageDependency> out;
  const Map* package = firstRecord(sections, "package");
  if (!package) return out;
  const Value* depends = package->find("depends");
  if (!depends || !depends->isList()) return out;
  for (const Value& entry : depends->asList()) out.push_back(PackageDependency::fromIniEntry(forceString(entry)));
  return out;
}

// Renames lower-case options to the product's argument names and leaves out those that are missing
// or absent in value. The id, the type and both versions are not taken over, so the caller has to
// supply them.
Map productArguments(const Map& sections, bool netboot) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"name", "name"},
      {"licenserequired", "licenseRequired"},
      {"setupscript", "setupScript"},
      {"uninstallscript", "uninstallScript"},
      {"updatescript", "updateScript"},
      {"alwaysscript", "alwaysScript"},
      {"oncescript", "onceScript"},
      {"customscript", "customScript"},
      {"priority", "priority"},
      {"description", "description"},
      {"advice", "advice"},
      {"productclasses", "productClassIds"},
  };
  const Map* product = firstRecord(sections, "product");
  Map args;
  auto take = [&](std::string_view key, std::string_view param) {
    if (!product) return;
    if (const Value* v = product->find(key); v && !v->isNone()) args.set(param, *v);
  };
  for (const auto& [key, param] : kKeys) take(key, param);
  const Map* windows = firstRecord(sections, "windows");
  const Value* ids = windows ? windows->find("softwareids") : nullptr;
  // Set in every case, as an empty list if there is no [Windows] section; writeLines omits that
  // section for an empty list, so the two agree.
  args.set("windowsSoftwareIds", ids ? *ids : Value(List()));
  if (const Value* changelog = sections.find("changelog")) args.set("changelog", *changelog);
  if (netboot) take("pxeconfigtemplate", "pxeConfigTemplate");
  else take("userloginscript", "userLoginScript");
  return args;
}

// Compares the key exactly, case included, and throws KeyError if it is not in the table.
std::string_view dependencyAttribute(std::string_view key) {
  for (const auto& k : kDependencyKeys)
    if (k.key == key) return k.attribute;
  throw KeyError(std::string(key));
}

ObjectHandle productDependency(const Map& record, const BaseObject& product, bool requireActionOrStatus) {
  Map args{{"productId", product.getId()},
           {"productVersion", product.getProductVersion()},
           {"packageVersion", product.getPackageVersion()}};
  // The table holds the keys as they are written, while records hold them in lower case, hence
  // toLower. A missing option is passed on as an absent value.
  for (const auto& [key, attribute] : kDependencyKeys) args.set(attribute, record.get(toLower(std::string(key)), Value()));
  ObjectHandle dependency = BaseObject::create("ProductDependency", std::move(args));
  dependency->setDefaults();
  // Checked after setDefaults, so the test sees the dependency as it will be returned.
  if (requireActionOrStatus && !dependency->getRequiredAction().truthy() &&
      !dependency->getRequiredInstallationStatus().truthy())
    throw ValueError("Dependency " + dependency->textForm() +
                     " defines neither requiredAction nor requiredInstallationStatus");
  return dependency;
}

// Builds a boolean property for the types "bool" and "boolproductproperty" in any case, and a
// unicode one for its two names or for no type at all. Other types throw.
ObjectHandle productProperty(const Map& record, std::string_view productId, std::string_view productVersion,
                             std::string_view packageVersion, std::string_view errorPrefix,
                             bool keepEmptyPossibleValues) {
  const Value typeValue = record.get("type", Value());
  const std::string type = typeValue.isNone() ? std::string() : toLower(forceString(typeValue));
  Map args{{"productId", Value(productId)},
           {"productVersion", Value(productVersion)},
           {"packageVersion", Value(packageVersion)},
           {"propertyId", record.get("name", Value(std::string()))},
           {"description", record.get("description", Value(std::string()))},
           {"defaultValues", record.get("default", Value(List()))}};
  // Values, editable and multivalue are not passed on for a boolean property. `args` is moved from
  // only in this branch, which returns, so the code below still has it whole.
  if (type == "boolproductproperty" || type == "bool") {
    ObjectHandle property = BaseObject::create("BoolProductProperty", std::move(args));
    property->setDefaults();
    return property;
  }
  if (!type.empty() && type != "unicodeproductproperty" && type != "unicode")
    throw ValueError(fmt::format("{}: unknown product property type '{}'", errorPrefix, type));
  const Value values = record.get("values", Value());
  args.set("possibleValues", values.isNone() ? Value(List()) : values);
  const Value* editable = record.find("editable");
  // Without an explicit setting, a property that lists its values is not editable and one without
  // values is.
  args.set("editable", editable ? *editable : Value(!values.truthy()));
  if (const Value* multivalue = record.find("multivalue")) args.set("multiValue", *multivalue);
  ObjectHandle property = BaseObject::create("UnicodeProductProperty", std::move(args));
  property->setDefaults();
  // Must follow setDefaults, so that the empty list replaces whatever the defaults left there.
  if (keepEmptyPossibleValues && !values.truthy()) property->store("possibleValues", Value(List()));
  return property;
}

namespace {

std::string boolText(const Value& v) { return v.truthy() ? "True" : "False"; }

std::string textOrEmpty(const Value& v) { return v.isNone() ? std::string() : v.str(); }

// A line that the reader would take for a section header gets a backslash
// before its "[" (blanks around the brackets do not stop the header).
std::string unlikeHeader(std::string line) {
  // "[x]" becomes "\[x]". The reader does not take the backslash off again, so it stays in the
  // text.
  if (sectionRegex().matches(line)) line.insert(line.find('['), 1, '\\');
  return line;
}

// The lines of a text, split at every line boundary the readers split at.
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : pytext::splitlines(text)) lines.emplace_back(pytext::withoutLineEnd(line));
  // An empty text gives one empty line, and "a\n" gives "a" and an empty line. The result thus has
  // at least one entry, and a size of 1 means the text has no line boundary, which callers test
  // for.
  if (lines.empty() || (!text.empty() && pytext::withoutLineEnd(text).size() != text.size())) lines.emplace_back();
  return lines;
}

// "<label>: " and the first line of a text, its further lines one blank in,
// so that the reader takes them as continuations of the same option.
void addTextLines(std::vector<std::string>& out, std::string_view label, const std::string& text) {
  bool first = true;
  for (const std::string& piece : textLines(text)) {
    // "a\nname: b" under description is written as "description: a" and " name: b". The leading
    // blank hides keys and comment signs from the reader but not headers, so those lines also go
    // through unlikeHeader.
    if (first) out.push_back(std::string(label) + ": " + piece);
    else out.push_back(unlikeHeader(" " + piece));
    first = false;
  }
}

// Compact JSON on one line: the line separators that JSON leaves bare are
// escaped, so the readers' line splitting cannot cut it.
std::string oneLineJson(const Value& value) { return json_escape_line_separators(to_json(value)); }

// A list option: its entries joined by ", " when that reads back as the same
// list, else the list as JSON, which the reader takes as well.
void addListLine(std::vector<std::string>& out, std::string_view label, const std::vector<std::string>& entries) {
  std::string joinedText;
  List list;
  for (const std::string& entry : entries) {
    joinedText += (joinedText.empty() ? "" : ", ") + entry;
    list.emplace_back(entry);
  }
  const std::string key = toLower(std::string(label));
  // Tries the plain form by running it through finishList as the reader would. The entry "a,b"
  // would come back as two entries and "Ab" as "ab", so both are written as JSON; an empty list
  // passes and leaves just the label.
  bool readsBack = textLines(joinedText).size() == 1;
  if (readsBack) {
    // The three list options are read lower-cased.
    readsBack = finishList(key, Value(toLower(pytext::strip(joinedText)))) == Value(list);
  }
  out.push_back(std::string(label) + ": " + (readsBack ? joinedText : oneLineJson(Value(std::move(list)))));
}

// A single value that is not a list counts as one entry, and an absent one gives none.
std::vector<std::string> entriesOf(const Value& list) {
  std::vector<std::string> out;
  if (list.isList())
    for (const Value& v : list.asList()) out.push_back(v.str());
  else if (!list.isNone())
    out.push_back(list.str());
  return out;
}

}  // namespace

// Returns the lines without line ends, in the order package, product, windows, dependencies,
// properties, changelog. It throws ValueError for a product that is neither localboot nor netboot.
std::vector<std::string> writeLines(const BaseObject& product, const std::vector<ObjectHandle>& productDependencies,
                                    const std::vector<ObjectHandle>& productProperties,
                                    const std::vector<PackageDependency>& packageDependencies) {
  const std::string productType = product.getType();
  if (productType != "LocalbootProduct" && productType != "NetbootProduct")
    throw ValueError("Unhandled product type '" + productType + "'");
  const bool netboot = productType == "NetbootProduct";
  std::vector<std::string> out;
  std::vector<std::string> depends;
  for (const auto& dep : packageDependencies) depends.push_back(dep.iniText());
  // The package section takes no continuation lines: its version is one line.
  const std::string packageVersion = textOrEmpty(product.getPackageVersion());
  if (textLines(packageVersion).size() > 1)
    throw ValueError("Bad package version for a control file: " + Value(packageVersion).repr());
  out.insert(out.end(), {"[Package]", "version: " + packageVersion});
  addListLine(out, "depends", depends);
  out.insert(out.end(), {"", "[Product]", std::string("type: ") + (netboot ? "netboot" : "localboot")});
  addTextLines(out, "id", textOrEmpty(product.getId()));
  addTextLines(out, "name", product.getName().str());
  addTextLines(out, "description", textOrEmpty(product.getDescription()));
  addTextLines(out, "advice", textOrEmpty(product.getAdvice()));
  addTextLines(out, "version", textOrEmpty(product.getProductVersion()));
  // An absent or zero priority is written as "0", so the line is always there.
  out.push_back("priority: " + (product.getPriority().truthy() ? product.getPriority().str() : std::string("0")));
  out.push_back("licenseRequired: " + boolText(product.getLicenseRequired()));
  if (!product.getProductClassIds().isNone())
    addListLine(out, "productClasses", entriesOf(product.getProductClassIds()));
  for (const char* script : {"setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript",
                             "customScript", netboot ? "pxeConfigTemplate" : "userLoginScript"})
    addTextLines(out, script, textOrEmpty(product.get(script)));
  out.emplace_back();

  if (product.getWindowsSoftwareIds().truthy()) {
    out.push_back("[Windows]");
    addListLine(out, "softwareIds", entriesOf(product.getWindowsSoftwareIds()));
    out.emplace_back();
  }

  for (const auto& dependency : productDependencies) {
    out.push_back("[ProductDependency]");
    // An absent action is written as "undefined", which reads back as absent.
    const Value& action = dependency->getProductAction();
    addTextLines(out, "action", action.isNone() ? std::string("undefined") : action.str());
    // Skips the first table entry because the action has just been written; this counts on the
    // action staying first in kDependencyKeys.
    for (const auto& [label, attr] : std::span(kDependencyKeys).subspan(1)) {
      const Value& v = dependency->get(attr);
      if (v.truthy()) addTextLines(out, label, v.str());
    }
    out.emplace_back();
  }

  for (const auto& property : productProperties) {
    const bool isBool = property->isA("BoolProductProperty");
    out.push_back("[ProductProperty]");
    out.push_back(std::string("type: ") + (isBool ? "bool" : "unicode"));
    addTextLines(out, "name", textOrEmpty(property->getPropertyId()));
    if (!isBool) {
      out.push_back("multivalue: " + boolText(property->getMultiValue()));
      out.push_back("editable: " + boolText(property->getEditable()));
    }
    const std::string description = textOrEmpty(property->getDescription());
    if (!description.empty()) addTextLines(out, "description", description);
    if (!isBool && !property->getPossibleValues().isNone())
      out.push_back("values: " + oneLineJson(property->getPossibleValues()));
    const Value& defaults = property->getDefaultValues();
    if (isBool) {
      // A boolean property without a default value gets no default line.
      if (defaults.isList() && !defaults.asList().empty())
        out.push_back("default: " + boolText(defaults.asList().front()));
    } else if (!defaults.isNone()) {
      // Always JSON, because the reader does not split a plain default at commas: the two defaults
      // a and b written as "a, b" would come back as one.
      out.push_back("default: " + oneLineJson(defaults));
    }
    out.emplace_back();
  }

  const std::string changelog = textOrEmpty(product.getChangelog());
  if (!changelog.empty()) {
    out.push_back("[Changelog]");
    // Written without indentation, since the reader takes each changelog line as text and does not
    // look for options there. Only comment signs and headers need changing.
    for (std::string line : textLines(changelog)) {
      // A comment line would be skipped; a leading blank keeps it as text.
      if (line.starts_with(';') || line.starts_with('#')) line.insert(0, 1, ' ');
      out.push_back(unlikeHeader(std::move(line)));
    }
  }
  return out;
}

}  // namespace zuvo::common::package::control_ini

// The INI-like syntax of the "control" file, shared by the newer
// `LegacyControlFile` and the older library's `PackageControlFile`: the line
// tokenizer that turns lines into section records, the building of objects
// from records, and the writer's lines.
//
//   [Package]            version, depends
//   [Product]            id, type, name, description, advice, version, ...
//   [Windows]            softwareIds
//   [ProductDependency]  action, requiredProduct, ...   (repeatable)
//   [ProductProperty]    type, name, default, values, ... (repeatable)
//   [Changelog]          free text up to the next header
//
// The two libraries read this syntax with small, deliberate differences
// (line ends, the storing rule of continued values, "none" in the product
// section); `IniReadRules` names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package_dependency.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common {
class Regex;
}

namespace zuvo::common::package {

namespace control_ini {

/// The keys of a product dependency in control files, as the writers spell
/// them (the INI reader compares them lower-cased), and their attributes.
struct DependencyKey {
  std::string_view key;
  std::string_view attribute;
};
inline constexpr DependencyKey kDependencyKeys[] = {
    {"action", "productAction"},
    {"requiredProduct", "requiredProductId"},
    {"requiredProductVersion", "requiredProductVersion"},
    {"requiredPackageVersion", "requiredPackageVersion"},
    {"requiredAction", "requiredAction"},
    {"requiredStatus", "requiredInstallationStatus"},
    {"requirementType", "requirementType"},
};
/// The attribute of a dependency key.
std::string_view dependencyAttribute(std::string_view key);

/// Optional white space, "[", a name without "]", "]", optional white space.
const Regex& sectionRegex();
/// One white-space character at the start, then anything.
const Regex& valueContinuationRegex();
/// Characters other than ":" (the key), ":", the value.
const Regex& optionRegex();

struct IniReadRules {
  /// The lines carry their line ends (older library): a blank line is then
  /// not empty and continued values keep their line ends until finishing.
  bool linesKeepEnds = false;
  /// A continued value always starts on a new line, so an empty line adds an
  /// empty line; otherwise no line feed is added to a text ending in one
  /// (its line end), while an empty line still adds one.
  bool newLineForEveryValue = true;
  /// In the product section a text value "none" (any case) reads as "".
  bool noneIsEmptyInProduct = true;
};

/// Reads the lines into the sections map: for each section met, its lower-case
/// name to the list of its records (maps from option to value), and
/// "changelog" to the changelog text. List options are finished into lists,
/// other texts lose their trailing white space. Throws ValueError with the
/// parser's messages ("Parse error in line ...") and the coercions' errors.
Map readSections(const std::vector<std::string>& lines, const IniReadRules& rules);

/// The first record of a section, or nullptr.
const Map* firstRecord(const Map& sections, std::string_view section);

/// The package dependencies of the first package record's "depends" list.
std::vector<PackageDependency> packageDependencies(const Map& sections);

/// The constructor arguments of the product from the first product record:
/// everything but id, versions and type (absent values left out), the
/// Windows software ids (empty list without a Windows record) and the
/// changelog (absent without a Changelog section).
Map productArguments(const Map& sections, bool netboot);

/// One product dependency from a ProductDependency record. With
/// `requireActionOrStatus` a dependency without both fails with ValueError
/// "Dependency <repr> defines neither requiredAction nor requiredInstallationStatus".
ObjectHandle productDependency(const Map& record, const BaseObject& product, bool requireActionOrStatus);

/// One property from a record with the keys type, name, description,
/// default, values, editable and multivalue (INI records and the tables of
/// control.toml alike), completed with the object model's defaults. An
/// unknown type fails with ValueError "<errorPrefix>: unknown product
/// property type '<type>'". With `keepEmptyPossibleValues` a text property
/// without values keeps an empty list of possible values.
ObjectHandle productProperty(const Map& record, std::string_view productId, std::string_view productVersion,
                             std::string_view packageVersion, std::string_view errorPrefix,
                             bool keepEmptyPossibleValues);

/// The lines of a control file (no line ends). Description, advice and
/// changelog lines that would read back as section headers get a backslash
/// before their "[", changelog lines that would read back as comments a
/// leading blank. Throws ValueError "Unhandled product type '<type>'".
std::vector<std::string> writeLines(const BaseObject& product, const std::vector<ObjectHandle>& productDependencies,
                                    const std::vector<ObjectHandle>& productProperties,
                                    const std::vector<PackageDependency>& packageDependencies);

}  // namespace control_ini
}  // namespace zuvo::common::package

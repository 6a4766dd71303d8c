/*
 * Builds a dependency on another package from a map or an INI entry and turns it back into either
 * form. Both parsers fill version and condition together or not at all, and a version that comes
 * without a condition gets "=". iniText writes the form that fromIniEntry reads.
 */
#include "zuvocommon/package/package_dependency.hpp"

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common::package {

namespace {

// Optional condition, then a version such as 1.0 or 1.0-2, blanks around.
const Regex& versionPartRegex() {
  // Group 1 can only match an empty text, "<", ">", "=", "<=" or ">=", so fromIniEntry needs no
  // further check of the condition: ">= 1.0-2" gives ">=" and "1.0-2", while "== 1.0" does not
  // match.
  static const Regex regex(R"(^\s*([<>]?=?)\s*([\w.]+(?:-[\w.]*)*)\s*$)");
  return regex;
}

std::string textOf(const Value& map, std::string_view key) {
  // Missing, falsy and non-map input all come back as an empty string, which lets fromMap test for
  // absence with empty().
  if (!map.isMap()) return {};
  const Value* v = map.asMap().find(key);
  if (!v || !v->truthy()) return {};
  return forceString(*v);
}

}  // namespace

bool isPackageDependencyCondition(std::string_view condition) {
  return condition == "=" || condition == "<" || condition == "<=" || condition == ">" || condition == ">=";
}

Map PackageDependency::toMap() const {
  return Map{{"package", Value(package)},
             {"version", version ? Value(*version) : Value()},
             {"condition", condition ? Value(*condition) : Value()}};
}

PackageDependency PackageDependency::fromMap(const Value& map) {
  PackageDependency dep;
  dep.package = textOf(map, "package");
  if (dep.package.empty()) throw ValueError("No package given: " + map.str());
  std::string version = textOf(map, "version");
  // A condition without a version is dropped here, even an unknown one, because its check comes
  // later.
  if (version.empty()) return dep;
  std::string condition = textOf(map, "condition");
  if (condition.empty()) condition = "=";
  if (!isPackageDependencyCondition(condition))
    throw ValueError("Bad condition string '" + condition + "' in package dependency");
  dep.version = std::move(version);
  dep.condition = std::move(condition);
  return dep;
}

PackageDependency PackageDependency::fromIniEntry(std::string_view entry) {
  PackageDependency dep;
  const std::size_t open = entry.find('(');
  // Without "(" open is npos, and substr then takes the whole entry as the name.
  dep.package = pytext::strip(entry.substr(0, open));
  if (dep.package.empty()) throw ValueError("Bad package dependency '" + std::string(entry) + "' in control file");
  if (open == std::string_view::npos) return dep;
  std::string_view rest = entry.substr(open + 1);
  std::string_view versionPart = rest.substr(0, rest.find(')'));
  if (pytext::strip(versionPart).empty()) return dep;
  auto m = versionPartRegex().match(versionPart);
  if (!m) throw ValueError("Bad version string '" + std::string(versionPart) + "' in package dependency");
  dep.condition = m->group(1).empty() ? std::string("=") : m->group(1);
  dep.version = m->group(2);
  return dep;
}

std::string PackageDependency::iniText() const {
  if (!version) return package;
  return package + " (" + condition.value_or("=") + " " + *version + ")";
}

}  // namespace zuvo::common::package

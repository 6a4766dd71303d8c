/*
 * Turns the sectioned "key = value" form of the main configuration into a nested map, one inner
 * map per section, and answers questions from it. parse() rebuilds that map from given lines or
 * from the file. The getters call requiresParsing() first, then look in the map and fall back to a
 * default or an absent value. isPigzEnabledByMainConfig() tries this reader and, when it throws
 * ValueError, decodes the object's lines as TOML.
 */
#include "zuvo_legacy/Util/File/Zuvo/zuvo_conf_file.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::legacy {

ZuvoConfFile::ZuvoConfFile(std::string filename, int lockFailTimeout)
    : IniFile(filename.empty() ? common::systemPath("/etc/zuvo/zuvo.conf") : std::move(filename), lockFailTimeout) {}

const Map& ZuvoConfFile::parse(const Lines& lines) {
  // Cleared first and set again only at the end, so a parse that throws midway stays marked as
  // unparsed, although the map may already hold some values.
  _parsed = false;
  // An empty argument means "read the file", so passing no lines cannot stand for an empty
  // configuration.
  if (!lines.empty()) _lines = lines;
  else readlines();
  _zuvoConfig.clear();
  std::string section;
  for (std::size_t i = 0; i < _lines.size(); ++i) {
    const std::size_t number = i + 1;
    std::string line;
    for (char c : text::strip(_lines[i]))
      if (c != '\r') line.push_back(c);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    // A header needs its first "]" at the very end and at least one character inside. "[]" is
    // therefore no header: it fails as "not in a section" before the first header and is skipped
    // after one.
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
        line.find(']') == line.size() - 1) {
      section = text::lower(text::strip(std::string_view(line).substr(1, line.size() - 2)));
      if (section != "groups" && section != "packages" && section != "ldap_auth")
        throw ValueError(fmt::format("Parse error in line {}: unknown section '{}'", number, section));
      // Created with the header, because the key branch below takes this map for granted; a
      // repeated header keeps the earlier entries. The other two sections appear only with their
      // first accepted key.
      if (section == "groups" && !_zuvoConfig.contains("groups")) _zuvoConfig.set("groups", Map{});
      continue;
    }
    if (section.empty()) throw ValueError(fmt::format("Parse error in line {}: not in a section", number));

    // key = value, split at the last "=" before any colon
    const std::size_t colon = line.find(':');
    const std::size_t eq = line.rfind('=', colon == std::string::npos ? std::string::npos : colon);
    // Such lines are skipped without an error: "a:b=c" has no "=" before its colon.
    if (eq == std::string::npos || eq == 0 || (colon != std::string::npos && eq > colon)) continue;
    const std::string key = text::lower(text::strip(line.substr(0, eq)));
    const std::string value = text::strip(line.substr(eq + 1));

    if (section == "groups") {
      if (key.empty() || value.empty()) continue;
      Map& groups = _zuvoConfig["groups"].asMap();
      if (key == "admingroup" || key == "fileadmingroup") {
        // The two administrator keys stay one lowercased string, even with commas in it; other
        // keys become lists, "Ops,Dev" giving "ops" and "dev".
        groups.set(key, text::lower(value));
      } else {
        List names;
        for (const auto& part : text::split(value, ",")) names.push_back(text::lower(text::strip(part)));
        groups.set(key, std::move(names));
      }
    } else if (section == "packages") {
      if (key == "use_pigz") {
        if (!_zuvoConfig.contains("packages")) _zuvoConfig.set("packages", Map{});
        // Converted while parsing, so isPigzEnabled() can read it as a boolean directly.
        _zuvoConfig["packages"].asMap().set(key, common::forceBool(value));
      }
    } else if (key == "ldap_url" || key == "bind_user" || key == "group_filter") {
      if (value.empty()) continue;
      if (!_zuvoConfig.contains("ldap_auth")) _zuvoConfig.set("ldap_auth", Map{});
      _zuvoConfig["ldap_auth"].asMap().set(key, value);
    }
  }
  _parsed = true;
  return _zuvoConfig;
}

std::string ZuvoConfFile::groupValue(std::string_view key, std::string_view fallback) {
  requiresParsing();
  if (const Value* groups = _zuvoConfig.find("groups")) {
    if (const Value* v = groups->asMap().find(key); v && v->truthy()) return v->str();
  }
  return std::string(fallback);
}

std::string ZuvoConfFile::getZuvoFileAdminGroup() { return groupValue("fileadmingroup", "fennick"); }

std::string ZuvoConfFile::getZuvoAdminGroup() { return groupValue("admingroup", "zuvoadmin"); }

// Keys are stored in lower case, so `groupType` must be too.
Value ZuvoConfFile::getZuvoGroups(std::string_view groupType) {
  requiresParsing();
  if (const Value* groups = _zuvoConfig.find("groups")) {
    if (const Value* v = groups->asMap().find(groupType); v && v->truthy()) return *v;
  }
  return {};
}

bool ZuvoConfFile::isPigzEnabled() {
  requiresParsing();
  if (const Value* packages = _zuvoConfig.find("packages")) {
    if (const Value* v = packages->asMap().find("use_pigz")) return v->asBool();
  }
  return true;
}

Value ZuvoConfFile::get_ldap_auth_config() {
  requiresParsing();
  if (const Value* ldap = _zuvoConfig.find("ldap_auth")) {
    if (const Value* url = ldap->asMap().find("ldap_url"); url && url->truthy()) return *ldap;
  }
  return {};
}

bool isPigzEnabledByMainConfig(const std::string& filename) {
  ZuvoConfFile older(filename);
  try {
    return older.isPigzEnabled();
  } catch (const ValueError& olderError) {
    // Not the older form: the TOML form (whose first table is "host").
    std::string text;
    for (const std::string& line : older.getLines()) text += line;  // each with its line end
    Map document;
    try {
      document = common::toml_decode(text, older.getFilename());
    } catch (const ValueError& tomlError) {
      throw ValueError(fmt::format("Cannot read the main configuration file '{}': {} (as TOML: {})",
                                   older.getFilename(), olderError.text(), tomlError.text()));
    }
    const Value* packages = document.find("packages");
    // A "packages" that is no table counts as no setting, which leaves pigz allowed.
    const Value* usePigz = packages && packages->isMap() ? packages->asMap().find("use_pigz") : nullptr;
    return usePigz ? common::forceBool(*usePigz) : true;
  }
}

}  // namespace zuvo::legacy

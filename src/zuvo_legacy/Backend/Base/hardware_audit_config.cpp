// The hardware-audit configuration answered by auditHardware_getConfig: the
// script-syntax file read as data, translated, reduced to its STRUCTURAL
// classes with their super classes merged in; or a ".json" file as it is.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The one variable the script-syntax file may assign; another name makes auditHardware_getConfig
// reject the file.
constexpr std::string_view kClassesName = "ZUVO_HARDWARE_CLASSES";

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so a zero is reported as ENOENT.
  if (!in) OSError::raiseFromErrno(errno ? errno : ENOENT, path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// These helpers fix the form of an entry: a map whose "Class" is a map with the class name under
// "Zuvo", and whose "Values" is a list of attribute maps.
Map& classOf(Value& entry) { return entry.asMap().at("Class").asMap(); }
const Map& classOf(const Value& entry) { return entry.asMap().at("Class").asMap(); }
List& valuesOf(Value& entry) { return entry.asMap().at("Values").asList(); }
std::string nameOf(const Value& entry) { return classOf(entry).at("Zuvo").str(); }

/// Identifier to translation, from a translation file (config-text rules).
Map readTranslations(const std::string& path, const std::string& language) {
  Map translations;
  try {
    ConfigFile file(path);
    for (const std::string& line : file.parse()) {
      // Splits at the first equals sign, so "A.b = x = y" maps "A.b" to "x = y".
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) {
        logger().trace(fmt::format("Failed to read translation: {}", line));
        continue;
      }
      auto strip = [](std::string s) {
        std::size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
      };
      translations.set(strip(line.substr(0, eq)), strip(line.substr(eq + 1)));
    }
  } catch (const Exception& e) {
    logger().debug(fmt::format("Failed to read translation file for language {}: {}", language, e.text()));
    // A failure is not passed on: the caller gets an empty map and names are shown in place of
    // translations.
    translations.clear();
  }
  return translations;
}

/// Checks the entry's form and fills the display names from the translations.
void translate(Value& entry, const Map& translations) {
  if (!entry.isMap()) throw TypeError(fmt::format("class entry must be a map, not {}", entry.kindName()));
  Map& cls = classOf(entry);
  std::string name = cls.at("Zuvo").str();
  bool structural = cls.at("Type") == Value("STRUCTURAL");
  // Only structural classes appear in the answer, so only they need a display name; the others
  // just supply attributes.
  if (structural) {
    const Value* t = translations.find(name);
    if (t && t->truthy()) {
      cls.set("UI", *t);
    } else {
      logger().debug(fmt::format("No translation for class '{}' found", name));
      cls.set("UI", name);
    }
  }
  for (Value& attribute : valuesOf(entry)) {
    std::string id = name + "." + attribute.asMap().at("Zuvo").str();
    // Attributes are looked up as "CLASS.attribute". One without a translation gets no substitute
    // yet, so that mergeSuperClasses can still take over the display name of the super class.
    if (const Value* t = translations.find(id)) attribute.asMap().set("UI", *t);
  }
}

// Merges the attributes of all super classes into the entry, depth first. The chain holds the
// class names on the path from the starting class to this one and is used to detect cycles.
void mergeSuperClasses(Value& entry, const List& parsed, std::vector<std::string>& chain) {
  const Value* supers = classOf(entry).find("Super");
  if (!supers || supers->isNone()) return;
  std::string name = nameOf(entry);
  chain.push_back(name);
  for (const Value& superName : common::forceList(*supers)) {
    std::string wanted = superName.str();
    // Only the current path is checked: A over B back to A throws, while B and C may both have D
    // as super class, because names are removed again on the way back.
    if (std::find(chain.begin(), chain.end(), wanted) != chain.end())
      throw ValueError(fmt::format("Class '{}' reaches itself through its super class '{}'", chain.front(), wanted));
    auto found = std::find_if(parsed.begin(), parsed.end(), [&](const Value& e) { return nameOf(e) == wanted; });
    if (found == parsed.end()) {
      logger().error(fmt::format("Super class '{}' of class '{}' not found", wanted, name));
      continue;
    }
    // The parsed list serves the other classes too, so the super class is merged in a copy.
    Value superEntry = *found;  // a deep copy
    mergeSuperClasses(superEntry, parsed, chain);
    // The list is rebuilt in the order of the super class: inherited a, b and own b, c give a, own
    // b, c. With several super classes, what an earlier one brought in counts as own for the next
    // and so wins over it.
    List own = std::move(valuesOf(entry));
    List merged;
    for (Value& inherited : valuesOf(superEntry)) {
      const Value& attrName = inherited.asMap().at("Zuvo");
      auto redefined = std::find_if(own.begin(), own.end(), [&](const Value& a) { return a.asMap().at("Zuvo") == attrName; });
      if (redefined == own.end()) {
        merged.push_back(std::move(inherited));
        continue;
      }
      // Moved out before the erase, which destroys the element.
      Value attribute = std::move(*redefined);
      own.erase(redefined);
      const Value* ui = attribute.asMap().find("UI");
      // A redefinition without a display name takes the inherited one, or an empty text if there
      // is none; auditHardware_getConfig fills that in later.
      if (!ui || !ui->truthy()) attribute.asMap().set("UI", inherited.asMap().get("UI", Value("")));
      merged.push_back(std::move(attribute));
    }
    for (Value& rest : own) merged.push_back(std::move(rest));
    valuesOf(entry) = std::move(merged);
  }
  chain.pop_back();
}

}  // namespace

Value ConfigDataBackend::auditHardware_getConfig(const Value& language) {
  const std::string& file = auditHardwareConfigFile_;
  // A JSON file is taken as the finished answer: the language plays no part and no classes are
  // merged.
  if (file.ends_with(".json")) {
    if (!std::filesystem::exists(file)) {
      logger().info(fmt::format("Audit hardware configuration file '{}' does not exist", file));
      return Value(List{});
    }
    try {
      return json_decode(codec::decode(readBytes(file), "utf-8", "strict"));
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to read audit hardware configuration from file '{}': {}", file, e.what()));
      return Value(List{});
    }
  }

  std::string lang = "en_US";
  if (language.truthy()) {
    lang = common::forceLanguageCode(language);
    // Translation files are named with an underscore, so "de-DE" becomes "de_DE".
    std::replace(lang.begin(), lang.end(), '-', '_');
  }
  std::string translationFile = auditHardwareConfigLocalesDir_ + "/" + lang;
  if (!std::filesystem::exists(translationFile)) {
    logger().debug(fmt::format("No translation file found for language {}, falling back to en_US", lang));
    lang = "en_US";
    translationFile = auditHardwareConfigLocalesDir_ + "/" + lang;
  }
  Map translations = readTranslations(translationFile, lang);

  List parsed;
  try {
    Map assignments = common::config::parseScriptAssignments(codec::decode(readBytes(file), "utf-8", "strict"),
                                                             {std::string(kClassesName)});
    // A further assignment rejects the whole file instead of being ignored.
    for (const auto& [name, value] : assignments)
      if (name != kClassesName) throw ValueError(fmt::format("unexpected assignment to '{}'", name));
    const Value* classes = assignments.find(kClassesName);
    if (!classes || !classes->isList())
      throw ValueError(fmt::format("'{}' must be assigned a list", kClassesName));
    parsed = classes->asList();
    // Runs inside the try block, so one malformed entry empties the whole answer. Errors in the
    // loop further down cost only the class concerned.
    for (Value& entry : parsed) translate(entry, translations);
  } catch (const Exception& e) {
    logger().warning(fmt::format("Failed to read audit hardware configuration from file '{}': {}", file, e.text()));
    return Value(List{});
  }

  List answer;
  for (const Value& entry : parsed) {
    // Other classes stay in the parsed list because mergeSuperClasses looks up super classes
    // there.
    if (classOf(entry).at("Type") != Value("STRUCTURAL")) continue;
    try {
      logger().debug(fmt::format("Found STRUCTURAL hardware class '{}'", nameOf(entry)));
      // Merging changes the entry, while later classes need the parsed list as it was read.
      Value copy = entry;
      std::vector<std::string> chain;
      mergeSuperClasses(copy, parsed, chain);
      // Both keys only steer the merge and the selection, so they are left out of the answer.
      classOf(copy).erase("Super");
      classOf(copy).erase("Type");
      for (Value& attribute : valuesOf(copy)) {
        const Value* ui = attribute.asMap().find("UI");
        // Has to wait until after the merge: filling in the plain name earlier would hide a
        // display name inherited from a super class.
        if (ui && ui->truthy()) continue;
        logger().debug(fmt::format("No translation found for hardware audit configuration property '{}.{}' in {}",
                                   nameOf(copy), attribute.asMap().at("Zuvo").str(), translationFile));
        attribute.asMap().set("UI", attribute.asMap().at("Zuvo"));
      }
      answer.push_back(std::move(copy));
    } catch (const Exception& e) {
      logger().error(fmt::format("Error in config file '{}': {}", file, e.text()));
    }
  }
  return Value(std::move(answer));
}

}  // namespace zuvo::legacy::backend

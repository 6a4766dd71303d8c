// The inventory files of the file data store, in "audit": "global.sw" and
// "<client>.sw" hold software, "global.hw" and "<host>.hw" hardware, one
// numbered section per entry ("software_<n>", "hardware_<n>"). These types
// do not go through the mapping table: an entry is found by comparing its
// values. The files are read with section and option names lower-cased and
// rewritten in plain name order ("hardware_10" before "hardware_2").
#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/File/file_io.hpp"
#include "zuvo_legacy/Backend/File/read_cache.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy::backend {

using file::FileKind;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The ident attributes of software, and the attributes read back by get.
const std::vector<std::string> kSoftwareIdent = {"name", "version", "subVersion", "language", "architecture"};
const std::vector<std::string> kSoftwareRead = {"name",         "version",           "subVersion",
                                                "language",     "architecture",      "windowsSoftwareId",
                                                "windowsDisplayName", "windowsDisplayVersion", "installSize"};
const std::vector<std::string> kSoftwareOnClientRead = {
    "name",        "version",   "subVersion", "language", "architecture",   "clientId", "uninstallString",
    "binaryName",  "firstseen", "lastseen",   "state",    "usageFrequency", "lastUsed", "licenseKey"};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// A value as the text stored for it, without escapes ("" for no value).
std::string plainText(const Value& value) {
  if (value.isNone()) return {};
  if (value.isBool()) return value.asBool() ? "True" : "False";
  if (value.isDate() || value.isDateTime()) return common::forceZuvoTimestamp(value);
  return value.str();
}

/// The number after a section name's last "_"; ValueError when there is none.
long long sectionNumber(const std::string& section) {
  const std::size_t underscore = section.rfind('_');
  const std::string digits = underscore == std::string::npos ? section : section.substr(underscore + 1);
  const bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!valid || digits.size() > 18)
    throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", digits));
  return std::stoll(digits);
}

/// The unescaped option, or no value when the section lacks it.
Value storedValue(const IniDocument& doc, const std::string& section, const std::string& attribute) {
  const std::string option = lower(attribute);
  return doc.hasOption(section, option) ? Value(file::unescapeText(doc.get(section, option))) : Value();
}

/// Whether a section holds the object's ident values (escapes removed, the
/// object's in the form the store keeps them). An
/// ident option missing from the section fails with the INI layer's error.
bool sameIdent(const IniDocument& doc, const std::string& section, const BaseObject& object,
               const std::vector<std::string>& identAttributes) {
  for (const std::string& attribute : identAttributes)
    if (file::unescapeText(doc.get(section, lower(attribute))) != file::storedText(plainText(object.get(attribute))))
      return false;
  return true;
}

/// Removes every section of `matched` but the first: copies of one entry
/// that an earlier build wrote. Each write of the entry leaves one.
void removeCopies(IniDocument& doc, const std::vector<std::string>& matched) {
  for (std::size_t i = 1; i < matched.size(); ++i) doc.removeSection(matched[i]);
}

std::vector<std::string> softwareIdentOf(bool perClient) {
  std::vector<std::string> ident = kSoftwareIdent;
  if (perClient) ident.emplace_back("clientId");
  return ident;
}

/// The objects built from maps of text, kept when their hash form matches.
void appendMatching(List& out, const common::ObjectClass& cls, Map map, const Map& filter, bool testMap) {
  if (testMap && !objectHashMatches(map, filter)) return;
  ObjectHandle object = common::fromHash(cls, std::move(map));
  if (!testMap && !objectHashMatches(object->to_hash(), filter)) return;
  out.emplace_back(std::static_pointer_cast<ValueObject>(object));
}

/// The filter with each text in the form the store keeps it (escaped, its
/// ends stripped as the INI reader strips them, unescaped): an entry is found
/// by the texts it was written with, as on the other stores.
Map inStoredForm(const Map& filter) {
  auto stored = [](const Value& value) {
    return value.isText() ? Value(file::storedText(value.str())) : value;
  };
  Map out;
  for (const auto& [key, value] : filter) {
    if (!value.isList()) {
      out.set(key, stored(value));
      continue;
    }
    List texts;
    for (const Value& item : value.asList()) texts.push_back(stored(item));
    out.set(key, Value(std::move(texts)));
  }
  return out;
}

/// The host ids of the ident maps, each once, in order of first appearance.
std::vector<std::string> hostsOf(const List& idents, std::string_view key) {
  std::vector<std::string> hosts;
  for (const Value& ident : idents) {
    std::string host = common::forceUnicode(ident.asMap().get(key, Value()));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace

std::string FileBackend::auditFile(const BaseObject& object) const {
  const std::string type = object.getType();
  const FileKind kind = type.starts_with("AuditSoftware") ? FileKind::sw : FileKind::hw;
  return _getConfigFile(type, object.getIdent("dict").asMap(), kind);
}

// ---------------------------------------------------------------- ident scan

// The inventory files are parsed with their names folded, so the read
// cache (which keeps the case) is not used for them.
void FileBackend::scanAudit(std::string_view objType, const Map& filter, file::ReadCache&, List& idents) {
  const bool software = objType.starts_with("AuditSoftware");
  const bool perHost = objType == "AuditSoftwareOnClient" || objType == "AuditHardwareOnHost";
  const std::string extension = software ? ".sw" : ".hw";
  const std::string hostKey = software ? "clientId" : "hostId";

  std::vector<std::pair<std::string, std::string>> files;  // path, host id
  if (!perHost) {
    const std::string path = inBase("audit/global" + extension);
    if (exists(path)) files.emplace_back(path, "");
  } else {
    const Value* hostFilter = filter.find(hostKey);
    if (hostFilter && !hostFilter->truthy()) hostFilter = nullptr;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(inBase("audit").c_str()), ::closedir);
    if (!dir) OSError::raiseFromErrno(errno, inBase("audit"));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& entryName : names) {
      const std::string name = lower(entryName);
      if (name == "global.sw" || name == "global.hw") continue;
      if (!name.ends_with(extension)) {
        logger().trace(fmt::format("Ignoring invalid file '{}'", name));
        continue;
      }
      std::string host = name.substr(0, name.size() - 3);
      if (hostFilter) {
        try {
          host = common::forceHostId(Value(host));
        } catch (const Exception&) {
          logger().warning(fmt::format("Ignoring invalid file '{}'", name));
          continue;
        }
        if (!objectHashMatches(Map{{hostKey, host}}, Map{{hostKey, *hostFilter}})) continue;
      }
      files.emplace_back(inBase("audit/" + entryName), host);
    }
  }

  for (const auto& [path, host] : files) {
    const IniDocument doc = file::readIni(path, /*foldCase=*/true);
    for (const std::string& section : doc.sections()) {
      Map ident;
      if (software) {
        for (const std::string& attribute : kSoftwareIdent) ident.set(attribute, storedValue(doc, section, attribute));
      } else {
        for (const auto& [option, value] : doc.items(section)) ident.set(option, file::unescapeText(value));
      }
      if (perHost) ident.set(hostKey, host);
      idents.emplace_back(std::move(ident));
    }
  }
}

// ---------------------------------------------------------------- software

void FileBackend::insertSoftware(const BaseObject& object, bool perClient) {
  const std::string path = auditFile(object);
  Map values;  // lower-case option to escaped text; a text the file cannot keep fails before the file is made
  for (const auto& [attribute, value] : object.to_hash()) {
    if (value.isNone() || (!perClient && attribute == "type")) continue;
    values.set(lower(attribute), file::escapeText(plainText(value), attribute));
  }
  if (!exists(path)) _touch(path);
  IniDocument doc = file::readIni(path, /*foldCase=*/true);

  long long next = 0;
  std::vector<std::string> matched;
  for (const std::string& section : doc.sections()) {
    next = std::max(next, sectionNumber(section) + 1);
    bool same = true;
    for (const std::string& attribute : kSoftwareIdent) {
      const std::string option = lower(attribute);
      const Value* mine = values.find(option);
      // The stored text is the escaped one with its ends stripped by the INI
      // reader: the new one is compared in that form.
      if (doc.hasOption(section, option) ? (!mine || doc.get(section, option) != common::pytext::strip(mine->str()))
                                         : mine != nullptr)
        same = false;
    }
    if (same) matched.push_back(section);
  }

  const std::string section = matched.empty() ? fmt::format("software_{}", next) : matched.front();
  removeCopies(doc, matched);
  doc.removeSection(section);
  doc.addSection(section);
  for (const auto& [option, text] : values) doc.set(section, option, text.str());
  file::writeIni(path, doc);
}

void FileBackend::updateSoftware(const BaseObject& object, bool perClient) {
  const std::string path = auditFile(object);
  IniDocument doc = file::readIni(path, /*foldCase=*/true);  // the file must exist
  const std::vector<std::string> ident = softwareIdentOf(perClient);
  std::vector<std::string> matched;
  for (const std::string& section : doc.sections())
    if (sameIdent(doc, section, object, ident)) matched.push_back(section);
  if (!matched.empty()) {
    removeCopies(doc, matched);
    for (const auto& [attribute, value] : object.to_hash())
      if (!value.isNone()) doc.set(matched.front(), lower(attribute), file::escapeText(plainText(value), attribute));
    file::writeIni(path, doc);
    return;
  }
  throw BackendMissingDataError(fmt::format("{} {} not found", perClient ? "auditSoftwareOnClient" : "AuditSoftware",
                                            object.textForm()));
}

void FileBackend::auditSoftware_insertObject(const BaseObject& object) { insertSoftware(object, false); }
void FileBackend::auditSoftware_updateObject(const BaseObject& object) { updateSoftware(object, false); }
void FileBackend::auditSoftwareOnClient_insertObject(const BaseObject& object) { insertSoftware(object, true); }
void FileBackend::auditSoftwareOnClient_updateObject(const BaseObject& object) { updateSoftware(object, true); }

List FileBackend::auditSoftware_getObjects(const Map& givenFilter) {
  const std::string path = inBase("audit/global.sw");
  if (!exists(path)) return {};
  const Map filter = inStoredForm(givenFilter);
  // A single text without a wildcard skips sections before the matcher runs.
  std::map<std::string, std::string> fast;
  for (const std::string& attribute : kSoftwareIdent) {
    const Value* value = filter.find(attribute);
    if (!value || !value->truthy()) continue;
    const List texts = common::forceUnicodeList(*value);
    if (texts.size() == 1 && texts.front().str().find('*') == std::string::npos) fast[attribute] = texts.front().str();
  }

  const IniDocument doc = file::readIni(path, /*foldCase=*/true);
  const common::ObjectClass& cls = common::get_object_type("AuditSoftware");
  List result;
  for (const std::string& section : doc.sections()) {
    Map map;
    bool skip = false;
    for (const std::string& attribute : kSoftwareRead) {
      Value value = storedValue(doc, section, attribute);
      auto it = fast.find(attribute);
      if (it != fast.end() && value.truthy() && value.str() != it->second) {
        skip = true;
        break;
      }
      map.set(attribute, std::move(value));
    }
    if (!skip) appendMatching(result, cls, std::move(map), filter, true);
  }
  return result;
}

List FileBackend::auditSoftwareOnClient_getObjects(const Map& filter) {
  return readHostInventory("AuditSoftwareOnClient", filter, [](const IniDocument& doc, const std::string& section,
                                                               const std::string& client) {
    Map map;
    for (const std::string& attribute : kSoftwareOnClientRead) map.set(attribute, storedValue(doc, section, attribute));
    if (map.get("clientId", Value()).isNone()) map.set("clientId", client);
    return map;
  });
}

List FileBackend::readHostInventory(std::string_view objType, const Map& givenFilter, const SectionReader& read) {
  const Map filter = inStoredForm(givenFilter);
  const bool software = objType == "AuditSoftwareOnClient";
  file::ReadCache cache;
  const List idents = scanIdents(objType, filter, cache);
  const common::ObjectClass& cls = common::get_object_type(objType);
  List result;
  for (const std::string& host : hostsOf(idents, software ? "clientId" : "hostId")) {
    const std::string path = inBase("audit/" + host + (software ? ".sw" : ".hw"));
    if (!exists(path)) continue;
    const IniDocument doc = file::readIni(path, /*foldCase=*/true);
    // Software maps are matched as read, hardware objects by their hash form.
    for (const std::string& section : doc.sections()) appendMatching(result, cls, read(doc, section, host), filter, software);
  }
  return result;
}

void FileBackend::auditSoftware_deleteObjects(const List& objects) {
  const std::string path = inBase("audit/global.sw");
  if (objects.empty() || !exists(path)) return;
  IniDocument doc = file::readIni(path, /*foldCase=*/true);
  bool removed = false;
  for (const std::string& section : doc.sections()) {
    for (const Value& value : objects) {
      if (!sameIdent(doc, section, *common::asBaseObject(value), kSoftwareIdent)) continue;
      doc.removeSection(section);
      removed = true;
      break;
    }
  }
  if (removed) file::writeIni(path, doc);
}

void FileBackend::auditSoftwareOnClient_deleteObjects(const List& objects) {
  std::vector<std::pair<std::string, std::vector<const BaseObject*>>> byClient;
  for (const Value& value : objects) {
    const BaseObject* object = common::asBaseObject(value);
    const std::string client = common::forceUnicode(object->get("clientId"));
    auto it = std::find_if(byClient.begin(), byClient.end(), [&](const auto& g) { return g.first == client; });
    if (it == byClient.end()) it = byClient.insert(byClient.end(), {client, {}});
    it->second.push_back(object);
  }
  const std::vector<std::string> ident = softwareIdentOf(true);
  for (const auto& [client, members] : byClient) {
    const std::string path = auditFile(*members.front());
    IniDocument doc = file::readIni(path, /*foldCase=*/true);  // the file must exist
    bool removed = false;
    for (const std::string& section : doc.sections()) {
      const bool match = std::any_of(members.begin(), members.end(),
                                     [&](const BaseObject* object) { return sameIdent(doc, section, *object, ident); });
      if (match) {
        doc.removeSection(section);
        removed = true;
      }
    }
    if (removed) file::writeIni(path, doc);
  }
}

// ---------------------------------------------------------------- hardware

void FileBackend::writeHardware(const BaseObject& object, AuditMode mode) {
  const std::string path = auditFile(object);
  Map values;  // lower-case name to plain text
  for (const auto& [attribute, value] : object.to_hash()) {
    const std::string name = lower(attribute);
    if (name == "hostid" || name == "type") continue;
    std::string text = plainText(value);
    // A text the file cannot keep fails before the file is made or changed.
    if (mode != AuditMode::remove) file::escapeText(text, attribute);
    values.set(name, std::move(text));
  }
  if (!exists(path)) _touch(path);
  else _setRights(path);
  IniDocument doc = file::readIni(path, /*foldCase=*/true);
  auto isSeenOrState = [](const std::string& name) {
    return name == "firstseen" || name == "lastseen" || name == "state";
  };

  std::vector<std::string> matched;
  for (const std::string& section : doc.sections()) {
    bool same = true;
    for (const auto& [name, text] : values) {
      if (isSeenOrState(name)) continue;
      if (!doc.hasOption(section, name) || file::unescapeText(doc.get(section, name)) != file::storedText(text.str())) {
        same = false;
        break;
      }
    }
    if (same) matched.push_back(section);
  }
  const std::string entry = matched.empty() ? std::string() : matched.front();
  removeCopies(doc, matched);

  if (mode == AuditMode::remove) {
    if (!entry.empty()) doc.removeSection(entry);
  } else if (mode == AuditMode::update && !entry.empty()) {
    for (const auto& [name, text] : values)
      if (!(isSeenOrState(name) && text.str().empty())) doc.set(entry, name, file::escapeText(text.str(), name));
  } else {
    std::string section = entry;
    if (section.empty()) {
      std::set<long long> used;
      for (const std::string& existing : doc.sections()) used.insert(sectionNumber(existing));
      long long number = 0;
      while (used.contains(number)) ++number;
      section = fmt::format("hardware_{}", number);
    }
    doc.removeSection(section);
    doc.addSection(section);
    for (const auto& [name, text] : values) doc.set(section, name, file::escapeText(text.str(), name));
  }
  file::writeIni(path, doc);
}

void FileBackend::auditHardware_insertObject(const BaseObject& object) { writeHardware(object, AuditMode::insert); }
void FileBackend::auditHardware_updateObject(const BaseObject& object) { writeHardware(object, AuditMode::update); }
void FileBackend::auditHardwareOnHost_insertObject(const BaseObject& object) {
  writeHardware(object, AuditMode::insert);
}
void FileBackend::auditHardwareOnHost_updateObject(const BaseObject& object) {
  writeHardware(object, AuditMode::update);
}

void FileBackend::auditHardware_deleteObjects(const List& objects) {
  for (const Value& value : objects) writeHardware(*common::asBaseObject(value), AuditMode::remove);
}
void FileBackend::auditHardwareOnHost_deleteObjects(const List& objects) {
  for (const Value& value : objects) writeHardware(*common::asBaseObject(value), AuditMode::remove);
}

namespace {

/// The map of a hardware section: "hardwareclass" as `hardwareClass`, every
/// other option under its lower-case name, escapes removed. An entry stored
/// without first-seen, last-seen time or state holds the empty text there,
/// which reads as no value (no time or state is the empty text).
Map hardwareMap(const IniDocument& doc, const std::string& section) {
  Map map;
  for (const auto& [option, value] : doc.items(section)) {
    const bool seenOrState = option == "firstseen" || option == "lastseen" || option == "state";
    if (seenOrState && value.empty()) map.set(option, Value());
    else map.set(option == "hardwareclass" ? std::string("hardwareClass") : option, file::unescapeText(value));
  }
  return map;
}

}  // namespace

List FileBackend::auditHardware_getObjects(const Map& givenFilter) {
  const std::string path = inBase("audit/global.hw");
  if (!exists(path)) return {};
  const Map filter = inStoredForm(givenFilter);
  const IniDocument doc = file::readIni(path, /*foldCase=*/true);
  const common::ObjectClass& cls = common::get_object_type("AuditHardware");
  List result;
  for (const std::string& section : doc.sections()) appendMatching(result, cls, hardwareMap(doc, section), filter, false);
  return result;
}

List FileBackend::auditHardwareOnHost_getObjects(const Map& filter) {
  return readHostInventory("AuditHardwareOnHost", filter,
                           [](const IniDocument& doc, const std::string& section, const std::string& host) {
                             Map map = hardwareMap(doc, section);
                             map.set("hostId", host);
                             return map;
                           });
}

}  // namespace zuvo::legacy::backend

// The read engine of the file data store: builds the objects of a class
// from the files the mapping table names, for every ident the scan found.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/File/read_cache.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

using file::FileKind;
using file::MappingEntry;
using file::ReadCache;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Compares addresses, not names: a class counts as the same only when it is the same class object.
bool contains(const std::vector<const common::ObjectClass*>& classes, const common::ObjectClass* cls) {
  return std::find(classes.begin(), classes.end(), cls) != classes.end();
}

/// Step 1: whether `objType` fits one of the class names of a filter `type`.
bool typeFilterMatches(std::string_view objType, const Value& typeFilter) {
  // The relation is accepted in both directions. Reading a base class must go on when the filter
  // names one of its subclasses, because the precise class is known only after the object has been
  // built; the full filter test in step 5 then decides. One fitting name in the list is enough.
  const common::ObjectClass& own = common::get_object_type(objType);
  for (const Value& item : common::forceList(typeFilter)) {
    const common::ObjectClass& named = common::get_object_type(common::forceUnicode(item));
    if (&named == &own || contains(named.subClasses, &own) || contains(own.subClasses, &named)) return true;
  }
  return false;
}

// For these classes _read takes the whole product out of the control file in place of picking out
// single attributes.
bool isProductClass(std::string_view objType) {
  return objType == "Product" || objType == "LocalbootProduct" || objType == "NetbootProduct";
}

// stat follows symbolic links, so a link to a directory counts. Any failure of stat, not just a
// missing path, gives false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// Exactly the two truth values, in any order.
bool isBoolPair(const Value& values) {
  // [true, false] and [false, true] pass; [true, true], a single value and texts such as "true" do
  // not.
  if (!values.isList() || values.asList().size() != 2) return false;
  const List& l = values.asList();
  return l[0].isBool() && l[1].isBool() && l[0].asBool() != l[1].asBool();
}

// A missing key and a value that is not a boolean both count as false. Step 6 of _read has to
// handle the missing flags itself for that reason.
bool isTrue(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->isBool() && v->asBool();
}

/// The class named by the map's "type" when it names one derived from `base`.
const common::ObjectClass* storedClass(const Map& objHash, const common::ObjectClass& base) {
  // Gives nullptr when the type is missing, not text, unknown or outside the base's family, and
  // the callers then fall back to a class of their own choice. A stray type in a file therefore
  // cannot turn the object into an unrelated class.
  const Value* type = objHash.find("type");
  if (!type || !type->isText()) return nullptr;
  const common::ObjectClass* cls = common::OBJECT_CLASSES.find(type->asText());
  return cls && cls->derivesFrom(base) ? cls : nullptr;
}

/// Sets installationStatus or actionRequest of a product on client from
/// the shared "<status>:<request>" option of its product-states section.
void readProductState(const MappingEntry& entry, const IniDocument& doc, const std::string& section,
                      const std::string& option, const std::string& path, Map& objHash) {
  // Each call takes one half of the option, so two entries read the same text: "installed:setup"
  // gives "installed" for the status and "setup" for the request. The split is at the first colon;
  // a further one stays in the request. Without the option the product counts as "not_installed"
  // with request "none", whereas text without a colon is an error.
  const bool status = entry.attribute == "installationStatus";
  if (!doc.hasOption(section, option)) {
    objHash.set(entry.attribute, status ? "not_installed" : "none");
    return;
  }
  const std::string value = file::unescapeText(doc.get(section, option));
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos)
    throw BackendBadValueError(
        fmt::format("No ':' found in section '{}' in option '{}' in '{}'", section, option, path));
  objHash.set(entry.attribute, status ? value.substr(0, colon) : value.substr(colon + 1));
}

}  // namespace

// Trims the map in place and returns that same map. Keys of the ident are kept even when not asked
// for, so the object can still be identified. An empty attribute list means everything and removes
// nothing.
Map& FileBackend::_adaptObjectHashAttributes(Map& objHash, const Map& ident, const List& attributes) {
  if (attributes.empty()) return objHash;
  std::set<std::string, std::less<>> keep;
  for (const Value& a : attributes) keep.insert(common::forceUnicode(a));
  for (const std::string& key : objHash.keys())
    if (!keep.contains(key) && !ident.contains(key)) objHash.erase(key);
  return objHash;
}

// Scans for idents, fills one map per ident from the files, filters, and builds the objects. A
// filter type that does not fit returns an empty list before any file is touched, while a class
// without a mapping throws. An error while reading one object ends the whole call, without partial
// results.
List FileBackend::_read(std::string_view objType, const List& attributes, const Map& filter) {
  // 1. The filter's type must fit the class.
  if (const Value* type = filter.find("type"); type && type->truthy() && !typeFilterMatches(objType, *type)) {
    logger().debug(fmt::format("Object type '{}' does not match filter {}", objType, common::redactedDisplay(filter)));
    return {};
  }
  // 2. The class's entries.
  const std::vector<MappingEntry>* mapping = file::mappingFor(objType);
  if (!mapping) throw BackendUnaccomplishableError(fmt::format("Mapping not found for object type '{}'", objType));
  const common::ObjectClass& objClass = common::get_object_type(objType);

  // 3. The entries to read, by file kind in the list's order.
  std::set<std::string, std::less<>> requested;
  for (const Value& a : attributes) requested.insert(common::forceUnicode(a));
  // Attributes named in the filter are read even when the caller did not ask for them, since step
  // 5 could not test them otherwise; step 7 takes them out again.
  std::vector<MappingEntry> selected;
  for (const MappingEntry& entry : *mapping)
    if (attributes.empty() || entry.attribute == "*" || requested.contains(entry.attribute) ||
        filter.contains(entry.attribute))
      selected.push_back(entry);
  // Built from the selected entries, so the loop below skips a kind nobody needs: asking a
  // ZuvoClient for its description alone, without a filter, does not look up its host key.
  const std::vector<FileKind> kinds = file::kindsInOrder(selected);

  // One cache serves the scan and all objects of this call, and is gone when the call returns.
  ReadCache cache;
  List result;
  for (const Value& identValue : scanIdents(objType, filter, cache)) {
    const Map& ident = identValue.asMap();
    // Starting from the ident makes names such as "<id>" and "<productId>" fillable before
    // anything has been read.
    Map objHash = ident;
    std::string iniPath;  // the INI file of the object, when one was read

    // 4. Every selected file kind.
    for (FileKind kind : kinds) {
      const std::string path = _getConfigFile(objType, ident, kind);
      const std::string dir = std::filesystem::path(path).parent_path().string();
      // Only the directory is checked here, not the file. A missing directory raises an error
      // instead of making the object look as if it had no stored values.
      if (!isDirectory(dir)) throw BackendIOError(fmt::format("Directory '{}' not found", dir));
      if (kind == FileKind::key) {
        HostKeyFile& keys = cache.hostKeys(path);
        for (const MappingEntry& entry : selected)
          if (entry.kind == kind) {
            std::optional<std::string> key = keys.getZuvoHostKey(ident.get("id", Value()));
            // A missing key is set to none explicitly, unlike a missing INI option, which leaves
            // its attribute out of the map.
            objHash.set(entry.attribute, key ? Value(*key) : Value());
          }
      } else if (kind == FileKind::ini) {
        iniPath = path;
        const IniDocument& doc = cache.convertedIni(path).document;
        for (const MappingEntry& entry : selected) {
          if (entry.kind != kind || entry.attribute == "*") continue;  // a membership is its option's existence
          // Filled from objHash and not from ident, so a value read by an earlier entry can name a
          // later section. This is why the order of the mapping list matters for ProductOnClient.
          const std::string section = file::fillPlaceholder(entry.section, objHash);
          const std::string option = file::fillPlaceholder(entry.option, objHash);
          if (objType == "ProductOnClient" && section.ends_with("_product_states")) {
            readProductState(entry, doc, section, option, path, objHash);
          } else if (doc.hasOption(section, option)) {
            objHash.set(entry.attribute, file::decodeValue(doc.get(section, option), entry.json));
          }
        }
      } else if (kind == FileKind::pro) {
        PackageControlFile& control = cache.control(path);
        if (isProductClass(objType)) {
          // Replaces the map, ident included, with the complete product, regardless of which
          // entries were selected; step 7 trims it. If the control file yields no product, the map
          // keeps what it had.
          if (const auto* product = common::asBaseObject(control.getProduct())) objHash = product->to_hash();
          continue;
        }
        // The control file holds the records of a whole product, so the one belonging to this
        // ident has to be searched for.
        const List records =
            objType == "ProductDependency" ? control.getProductDependencies() : control.getProductProperties();
        for (const Value& record : records) {
          const auto* object = common::asBaseObject(record);
          if (!object) continue;
          const Map recordIdent = object->getIdent("dict").asMap();
          bool same = true;
          // Both sides are compared as text, key by key over the record's own ident, so a
          // difference in value type alone does not prevent a match. The first match is taken;
          // with none, the map stays at the ident values.
          for (const auto& [key, value] : recordIdent)
            if (common::forceUnicode(ident.get(key, Value())) != common::forceUnicode(value)) same = false;
          if (same) {
            objHash = object->to_hash();
            break;
          }
        }
      }
    }

    // 5. Built as stored, the object must match the whole filter.
    const common::ObjectClass* stored = storedClass(objHash, objClass);
    // A trial object made from a copy of the map: the filter is compared with the object's own map
    // rather than the raw file values. objHash must stay intact, as steps 6 to 8 still work on it.
    const common::ObjectHandle candidate = common::fromHash(stored ? *stored : objClass, Map(objHash));
    if (!objectHashMatches(candidate->to_hash(), filter)) continue;

    // 6. The class the map stands for.
    const common::ObjectClass* refined = &objClass;
    if (objType == "Config" || objType == "ProductProperty") {
      const Value* possibleValues = objHash.find("possibleValues");
      // Without possible values there is nothing to judge by, and the base class stays. With
      // [true, false] and both flags false a Config becomes a BoolConfig; the same pair with
      // editable true becomes a UnicodeConfig.
      if (possibleValues && possibleValues->truthy()) {
        const bool boolLike =
            isBoolPair(*possibleValues) && !isTrue(objHash, "editable") && !isTrue(objHash, "multiValue");
        if (objType == "Config") refined = &common::get_object_type(boolLike ? "BoolConfig" : "UnicodeConfig");
        else refined = &common::get_object_type(boolLike ? "BoolProductProperty" : "UnicodeProductProperty");
        if (!objHash.contains("editable") || !objHash.contains("multiValue")) {
          // The flags were not read: the stored class decides, not a guess.
          if (stored) {
            refined = stored;
          } else if (objType == "Config" && !iniPath.empty()) {
            // The type entry may not have been selected, so it is looked up directly in the
            // section named by the id. If it is missing or names no fitting class, the choice made
            // from the possible values stands.
            const IniDocument& doc = cache.convertedIni(iniPath).document;
            const std::string id = common::forceUnicode(ident.get("id", Value()));
            if (doc.hasOption(id, "type"))
              if (const auto* cls = common::OBJECT_CLASSES.find(doc.get(id, "type")); cls && cls->derivesFrom(objClass))
                refined = cls;
          }
        }
      }
    } else if (objType == "Group") {
      // The group's class comes from the scanned ident; anything other than "HostGroup" is built
      // as a ProductGroup.
      refined = &common::get_object_type(common::forceUnicode(ident.get("type", Value())) == "HostGroup" ? "HostGroup"
                                                                                                         : "ProductGroup");
    }

    // 7. Only the asked attributes and the idents.
    if (!attributes.empty()) {
      _adaptObjectHashAttributes(objHash, ident, attributes);
      // The trimming above keeps ident keys, and a group's ident carries its type, so a type not
      // asked for is removed separately. The class is not lost: refined was settled before this
      // point.
      if (!requested.contains("type")) objHash.erase("type");
    }
    // 8. Built as the map's type still names, else as refined.
    const common::ObjectClass* finalStored = storedClass(objHash, objClass);
    result.emplace_back(std::static_pointer_cast<ValueObject>(
        common::fromHash(finalStored ? *finalStored : *refined, Map(objHash))));
  }
  return result;
}

}  // namespace zuvo::legacy::backend

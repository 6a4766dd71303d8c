// The delete engine of the file data store: removes a list of objects of
// one class from their files. Each file is parsed once and rewritten once,
// except for product property states, whose file is rewritten per object.
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/File/file_io.hpp"
#include "zuvo_legacy/Util/File/Zuvo/host_key_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

using file::FileKind;

namespace {

// Takes one list per call and lets the type of its first object choose the branch for the whole
// list. Types kept as INI sections or options are removed by reading a document, editing it in
// memory and writing it back; hosts and products lose a file of their own through unlink, and
// hosts also their key. Property and dependency records are filtered out of the product's control
// file. Where objects can share a host or product file outside the property state branch, byFile
// gathers them first, so their removals land in one in-memory copy.
const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// Removes a file (a link as a link); a missing one is fine.
void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) OSError::raiseFromErrno(errno, path);
}

// Turns a null result into BackendBadValueError, so callers can use the reference unchecked. It
// must not outlive the list it came from.
const BaseObject& objectAt(const Value& value) {
  const BaseObject* object = common::asBaseObject(value);
  if (!object) throw BackendBadValueError(fmt::format("Not an object: {}", value.repr()));
  return *object;
}

std::string text(const BaseObject& object, std::string_view attribute) {
  return common::forceUnicode(object.get(attribute));
}

// Compares exact type names and knows no class hierarchy, so a subclass is handled only where its
// own name is listed.
bool isA(std::string_view objType, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (name == objType) return true;
  return false;
}

/// The objects grouped by the file that holds them, files in first-seen order.
template <typename FileOf>
std::vector<std::pair<std::string, std::vector<const BaseObject*>>> byFile(const List& objects, FileOf fileOf) {
  // Holds plain pointers to the objects, so the groups must not outlive the list. Objects with
  // paths A, B, A give A with the first and third object, then B with the second.
  std::vector<std::pair<std::string, std::vector<const BaseObject*>>> groups;
  for (const Value& value : objects) {
    const BaseObject& object = objectAt(value);
    const std::string path = fileOf(object);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == path; });
    // Inserting may reallocate the vector and invalidate the old iterator, so the one returned for
    // the new group replaces it before use.
    if (it == groups.end()) it = groups.insert(groups.end(), {path, {}});
    it->second.push_back(&object);
  }
  return groups;
}

}  // namespace

void FileBackend::_delete(const List& objects) {
  // Must come before front(), which is undefined on an empty list.
  if (objects.empty()) return;
  const BaseObject& first = objectAt(objects.front());
  const std::string objType = first.getType();

  if (isA(objType, {"ZuvoClient", "ZuvoDepotserver", "ZuvoConfigserver"})) {
    deleteHosts(objects);
  } else if (isA(objType, {"Config", "UnicodeConfig", "BoolConfig"})) {
    const std::string path = inBase("config.ini");
    IniDocument doc = file::readIni(path);
    // A config's id is its section name. A list element that is no object throws here, before the
    // write, and leaves the file as it was.
    for (const Value& value : objects) doc.removeSection(text(objectAt(value), "id"));
    file::writeIni(path, doc);
  } else if (isA(objType, {"ConfigState", "ProductOnDepot", "ProductOnClient"})) {
    deleteHostSections(objType, objects);
  } else if (isA(objType, {"Product", "LocalbootProduct", "NetbootProduct"})) {
    for (const Value& value : objects) {
      const BaseObject& product = objectAt(value);
      // Read per object, so a list may mix the three product types.
      const std::string type = product.getType();
      const Map ident = product.getIdent("dict").asMap();
      // A plain Product does not tell which of the two file kinds it has, so both names are tried;
      // this relies on removeFile accepting a missing file.
      if (type == "Product") {
        for (const char* own : {"LocalbootProduct", "NetbootProduct"}) removeFile(_getConfigFile(own, ident, FileKind::pro));
      } else {
        removeFile(_getConfigFile(type, ident, FileKind::pro));
      }
    }
  } else if (isA(objType, {"ProductProperty", "UnicodeProductProperty", "BoolProductProperty", "ProductDependency"})) {
    deleteControlRecords(objType, objects);
  } else if (objType == "ProductPropertyState") {
    for (const Value& value : objects) {
      const BaseObject& state = objectAt(value);
      const std::string path = _getConfigFile(objType, state.getIdent("dict").asMap(), FileKind::ini);
      // Read afresh in each round because several states may share a file: the second round must
      // see what the first one wrote.
      IniDocument doc = file::readIni(path);
      const std::string section = text(state, "productId") + "-install";
      if (doc.hasSection(section)) {
        doc.removeOption(section, text(state, "propertyId"));
        // The last property takes its section with it: with options a and b in "foo-install",
        // deleting a keeps the section, deleting b then removes it too.
        if (doc.options(section).empty()) doc.removeSection(section);
      }
      file::writeIni(path, doc);
    }
  } else if (isA(objType, {"Group", "HostGroup", "ProductGroup", "ObjectToGroup"})) {
    deleteGroups(objects);
  } else {
    // An unknown type is logged and nothing is deleted; the caller sees a normal return.
    logger().warning(fmt::format("_delete(): unhandled objType: '{}' object: {}", objType, first.textForm()));
  }
}

void FileBackend::deleteHosts(const List& objects) {
  HostKeyFile keys(hostKeyFile_);
  // The key file is loaded before any key is dropped, and generate() at the end writes the
  // remaining keys back in one go.
  keys.parse();
  for (const Value& value : objects) {
    const BaseObject& host = objectAt(value);
    const std::string id = text(host, "id");
    // The server's own host keeps both its key and its file; the loop goes on with the other
    // hosts.
    if (id == serverId_) {
      logger().warning(fmt::format("Cannot delete {} '{}', ignored.", host.getType(), id));
      continue;
    }
    keys.deleteZuvoHostKey(Value(id));
    removeFile(_getConfigFile(host.getType(), Map{{"id", id}}, FileKind::ini));
  }
  keys.generate();
}

void FileBackend::deleteHostSections(std::string_view objType, const List& objects) {
  const auto groups = byFile(objects, [&](const BaseObject& object) {
    return _getConfigFile(objType, object.getIdent("dict").asMap(), FileKind::ini);
  });
  for (const auto& [path, members] : groups) {
    IniDocument doc = file::readIni(path);
    // Every object of the file shares its host: the file is chosen by it.
    for (const BaseObject* object : members) {
      if (objType == "ConfigState") {
        // The option is named by the config id. Unlike for property states, "generalconfig" stays
        // even when its last option goes.
        if (doc.hasSection("generalconfig")) doc.removeOption("generalconfig", text(*object, "configId"));
      } else {
        doc.removeSection(text(*object, "productId") + "-state");
      }
    }
    file::writeIni(path, doc);
  }
}

void FileBackend::deleteControlRecords(std::string_view objType, const List& objects) {
  const bool dependency = objType == "ProductDependency";
  const auto groups = byFile(objects, [&](const BaseObject& object) {
    // Uses each object's own type, as the list may mix property classes; byFile then joins those
    // that resolve to the same control file.
    return _getConfigFile(object.getType(), object.getIdent("dict").asMap(), FileKind::pro);
  });
  for (const auto& [path, members] : groups) {
    PackageControlFile control(path);
    // The control file's list is replaced as a whole, so the records to keep are collected in
    // their old order.
    List kept;
    for (const Value& record : dependency ? control.getProductDependencies() : control.getProductProperties()) {
      const BaseObject* old = common::asBaseObject(record);
      // Records match by ident text, so other attributes may differ from the stored ones. An entry
      // that is no object is kept.
      const bool drop = old && std::any_of(members.begin(), members.end(), [&](const BaseObject* object) {
                          return object->identText() == old->identText();
                        });
      if (!drop) kept.push_back(record);
    }
    if (dependency) control.setProductDependencies(Value(std::move(kept)));
    else control.setProductProperties(Value(std::move(kept)));
    control.generate();
  }
}

void FileBackend::deleteGroups(const List& objects) {
  const std::string productGroups = inBase("productgroups.ini");
  const std::string hostGroups = inBase("clientgroups.ini");
  IniDocument productDoc = file::readIni(productGroups);
  IniDocument hostDoc = file::readIni(hostGroups);
  // Returns a reference, so removals reach the documents written below. A type other than the two,
  // a plain "Group" included, throws before either file is written.
  auto docOf = [&](const std::string& groupType) -> IniDocument& {
    if (groupType == "HostGroup") return hostDoc;
    if (groupType == "ProductGroup") return productDoc;
    throw BackendBadValueError(fmt::format("Unhandled group type '{}'", groupType));
  };
  for (const Value& value : objects) {
    const BaseObject& object = objectAt(value);
    if (object.getType() == "ObjectToGroup") {
      IniDocument& doc = docOf(text(object, "groupType"));
      const std::string section = text(object, "groupId");
      // A membership is an option named by the object id inside the group's section; removing it
      // leaves the group itself in place.
      if (doc.hasSection(section)) doc.removeOption(section, text(object, "objectId"));
    } else {
      docOf(object.getType()).removeSection(text(object, "id"));
    }
  }
  // Both files are rewritten even if the list touched one of them, and not before all objects have
  // been handled.
  file::writeIni(productGroups, productDoc);
  file::writeIni(hostGroups, hostDoc);
}

}  // namespace zuvo::legacy::backend

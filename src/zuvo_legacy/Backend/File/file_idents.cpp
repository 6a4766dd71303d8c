// The ident scan of the file data store: which objects exist, found by
// listing the store's directories and the sections and options of its
// files. The id filters are applied to file names before files are parsed.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/File/read_cache.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend {

using file::FileKind;
using file::ReadCache;

namespace {

// Builds a list of ident maps for one object type. _getIdents starts with an empty read cache and
// hands it to scanIdents, which picks a scanner by type name; the scanner appends to a shared
// list, and scanIdents then applies the caller's filter to the result. Host and product ids come
// from file names, while configs, groups, states and memberships come from section and option
// names. The id checks inside the host and product scanners just save parsing; the final filter
// decides what is returned.
const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The size test must come first: for "abc" and "-state" the unsigned 3 - 6 would wrap and substr
// would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only the text is lower-cased, so the suffix must be given in lower case: "PC.INI" matches
// ".ini". The cast to unsigned char is needed because tolower is undefined for negative values.
bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

/// The names in a directory (without "." and ".."), sorted. A missing
/// directory throws the system's error.
std::vector<std::string> listDirectory(const std::string& path) {
  // The smart pointer closes the directory on every way out, also when adding a name throws.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) OSError::raiseFromErrno(errno, path);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir gives no fixed order; sorting makes the order of the idents repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

/// The filter's value for `key` when it is not empty.
const Value* nonEmpty(const Map& filter, std::string_view key) {
  const Value* v = filter.find(key);
  // An absent key and an empty value both give null, which callers take as "no restriction".
  return v && v->truthy() ? v : nullptr;
}

// Puts both sides under the key "id", so the same matching rules serve filters that came as
// "clientId", "depotId" or "productId". A null filter accepts every id.
bool idMatches(const std::string& id, const Value* filterValue) {
  if (!filterValue) return true;
  Map idMap, idFilter;
  idMap.set("id", Value(id));
  idFilter.set("id", *filterValue);
  return objectHashMatches(idMap, idFilter);
}

// The path keeps the file name as found on disk, while the id has gone through forceHostId;
// reading the file therefore does not depend on how the id is spelled.
struct HostEntry {
  std::string path;
  std::string hostId;
};

/// The ".ini" entries of a host directory whose name is a host id.
/// `message` is the skip message's text before the name.
std::vector<HostEntry> hostEntries(const std::string& dir, std::string_view message, bool withError) {
  std::vector<HostEntry> entries;
  for (const std::string& name : listDirectory(dir)) {
    // Foreign files are expected here and only traced; an ".ini" file with a bad host name gets a
    // warning below.
    if (!endsWithNoCase(name, ".ini")) {
      logger().trace(fmt::format("{} '{}'", message, name));
      continue;
    }
    try {
      // Cuts the four characters of ".ini": "pc1.example.org.ini" has 19, leaving the 15 of
      // "pc1.example.org". A name that forceHostId rejects is skipped without ending the scan.
      entries.push_back({dir + "/" + name, common::forceHostId(Value(name.substr(0, name.size() - 4)))});
    } catch (const Exception& e) {
      if (withError) logger().warning(fmt::format("{} '{}': {}", message, name, e.text()));
      else logger().warning(fmt::format("{} '{}'", message, name));
    }
  }
  return entries;
}

// The caller must have checked the suffix, as a shorter text would make the subtraction wrap.
// "foo-state" gives 9 - 6 = 3 characters, "foo".
std::string stripSuffix(const std::string& text, std::string_view suffix) {
  return text.substr(0, text.size() - suffix.size());
}

}  // namespace

List FileBackend::_getIdents(std::string_view objType, const Map& filter) {
  // Lives for this one call, so the next call parses the files anew. Code that wants to share
  // parsed files across scans calls scanIdents with its own cache.
  ReadCache cache;
  return scanIdents(objType, filter, cache);
}

List FileBackend::scanIdents(std::string_view objType, const Map& filter, ReadCache& cache) {
  List idents;
  if (oneOf(objType, {"Config", "UnicodeConfig", "BoolConfig"})) {
    const std::string path = inBase("config.ini");
    struct stat st {};
    // Without a config file there are simply no configs; the check keeps the read from failing on
    // a missing file.
    if (::stat(path.c_str(), &st) == 0)
      for (const std::string& section : cache.ini(path).document.sections()) idents.emplace_back(Map{{"id", section}});
  } else if (oneOf(objType, {"ZuvoClient", "ProductOnClient", "ZuvoDepotserver", "ZuvoConfigserver", "ProductOnDepot"})) {
    scanHosts(objType, filter, cache, idents);
  } else if (oneOf(objType, {"Product", "LocalbootProduct", "NetbootProduct", "ProductProperty", "UnicodeProductProperty",
                             "BoolProductProperty", "ProductDependency"})) {
    scanProducts(objType, filter, cache, idents);
  } else if (oneOf(objType, {"ConfigState", "ProductPropertyState"})) {
    scanHostStates(objType, filter, cache, idents);
  } else if (oneOf(objType, {"Group", "HostGroup", "ProductGroup", "ObjectToGroup"})) {
    scanGroups(objType, filter, cache, idents);
  } else if (oneOf(objType, {"AuditSoftware", "AuditSoftwareOnClient", "AuditHardware", "AuditHardwareOnHost"})) {
    scanAudit(objType, filter, cache, idents);
  } else {
    logger().warning(fmt::format("Unhandled objType '{}'", objType));
  }

  // Also guards the front() call below.
  if (idents.empty()) return idents;
  bool filtered = false;
  // The first ident's keys stand for the whole list. A filter with no non-empty value for an ident
  // key, such as one on a description alone, leaves the idents unfiltered here.
  for (const auto& [key, value] : idents.front().asMap())
    if (nonEmpty(filter, key)) filtered = true;
  if (!filtered) return idents;
  List matching;
  // Idents are moved out, so the old list must not be used after this loop.
  for (Value& ident : idents)
    if (objectHashMatches(ident.asMap(), filter)) matching.push_back(std::move(ident));
  return matching;
}

void FileBackend::scanHosts(std::string_view objType, const Map& filter, ReadCache& cache, List& idents) {
  const bool clients = objType == "ZuvoClient" || objType == "ProductOnClient";
  const std::string dir = inBase(clients ? "clients" : "depots");
  std::string message;
  const Value* idFilter = nullptr;
  if (clients) {
    message = "Ignoring invalid client file";
    idFilter = nonEmpty(filter, objType == "ZuvoClient" ? "id" : "clientId");
  } else {
    struct stat st {};
    // A missing depot directory is reported as missing data; for clients the same case surfaces as
    // the system error from listDirectory.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw BackendMissingDataError(fmt::format("Directory {} does not exist", dir));
    message = "Ignoring invalid depot file";
    idFilter = nonEmpty(filter, "id");
    // Depot idents name the host "id" or "depotId" depending on the type, so the second key is
    // tried when the first has no value.
    if (!idFilter) idFilter = nonEmpty(filter, "depotId");
  }
  for (const HostEntry& entry : hostEntries(dir, message, false)) {
    if (!idMatches(entry.hostId, idFilter)) continue;
    // The config server is the depot entry whose id equals this server's own id.
    if (objType == "ZuvoConfigserver" && entry.hostId != serverId_) continue;
    // Plain host idents need the file name alone, so the file is not opened for them.
    if (objType == "ZuvoClient" || objType == "ZuvoDepotserver" || objType == "ZuvoConfigserver") {
      idents.emplace_back(Map{{"id", entry.hostId}});
      continue;
    }
    const IniDocument& doc = cache.ini(entry.path).document;
    for (const std::string& section : doc.sections()) {
      // Product states sit in sections named after the product: "foo-state" yields the product id
      // "foo". Other sections of the host file are passed over.
      if (!endsWith(section, "-state")) continue;
      const std::string productId = stripSuffix(section, "-state");
      if (clients) {
        idents.emplace_back(Map{{"productId", productId},
                                {"productType", doc.get(section, "producttype")},
                                {"clientId", entry.hostId}});
      } else {
        idents.emplace_back(Map{{"productId", productId},
                                {"productType", doc.get(section, "producttype")},
                                {"productVersion", doc.get(section, "productversion")},
                                {"packageVersion", doc.get(section, "packageversion")},
                                {"depotId", entry.hostId}});
      }
    }
  }
}

void FileBackend::scanProducts(std::string_view objType, const Map& filter, ReadCache& cache, List& idents) {
  // Built on the first call and reused by later ones.
  static const common::Regex productFileName(file::PRODUCT_FILENAME_REGEX);
  const bool products = oneOf(objType, {"Product", "LocalbootProduct", "NetbootProduct"});
  const Value* idFilter = nonEmpty(filter, products ? "id" : "productId");
  const std::string dir = inBase("products");
  for (const std::string& name : listDirectory(dir)) {
    const bool localboot = endsWith(name, ".localboot");
    const bool netboot = endsWith(name, ".netboot");
    if (!localboot && !netboot) {
      logger().trace(fmt::format("Ignoring invalid product file '{}'", name));
      continue;
    }
    // Skips the other product kind by suffix; "Product" and the property and dependency types take
    // both kinds.
    if ((localboot && objType == "NetbootProduct") || (netboot && objType == "LocalbootProduct")) continue;
    auto match = productFileName.search(name);
    // A right suffix is not enough: the name must also yield the id, product version and package
    // version, taken from groups 1 to 3.
    if (!match) {
      logger().warning(fmt::format("Ignoring invalid product file '{}'", name));
      continue;
    }
    // Checked before the control file is fetched, so files of unwanted products are not parsed.
    if (!idMatches(match->group(1), idFilter)) continue;
    if (products) {
      idents.emplace_back(
          Map{{"id", match->group(1)}, {"productVersion", match->group(2)}, {"packageVersion", match->group(3)}});
      continue;
    }
    PackageControlFile& control = cache.control(dir + "/" + name);
    // The property type names all read the same list, so this step does not separate unicode from
    // bool properties.
    const List objects = objType == "ProductDependency" ? control.getProductDependencies() : control.getProductProperties();
    for (const Value& object : objects)
      if (const auto* o = common::asBaseObject(object)) idents.emplace_back(o->getIdent("dict"));
  }
}

void FileBackend::scanHostStates(std::string_view objType, const Map& filter, ReadCache& cache, List& idents) {
  // Depots come before clients in the result, each part in file name order. Both directories must
  // exist, or listDirectory throws.
  for (const char* sub : {"depots", "clients"}) {
    for (const HostEntry& entry : hostEntries(inBase(sub), "Ignoring invalid file", true)) {
      // Tests the object id against the filter before the host file is read; the other ident keys
      // are not known yet and are left to the filter in scanIdents.
      if (!objectHashMatches(Map{{"objectId", entry.hostId}}, filter)) continue;
      const IniDocument& doc = cache.ini(entry.path).document;
      if (objType == "ConfigState") {
        // A host without this section has no config states of its own. Where it exists, its option
        // names are the config ids.
        if (!doc.hasSection("generalconfig")) continue;
        for (const std::string& option : doc.options("generalconfig"))
          idents.emplace_back(Map{{"configId", option}, {"objectId", entry.hostId}});
        continue;
      }
      for (const std::string& section : doc.sections()) {
        // Property states use "-install" sections: option "bar" in "foo-install" gives product
        // "foo" and property "bar".
        if (!endsWith(section, "-install")) continue;
        const std::string productId = stripSuffix(section, "-install");
        for (const std::string& option : doc.options(section))
          idents.emplace_back(Map{{"productId", productId}, {"propertyId", option}, {"objectId", entry.hostId}});
      }
    }
  }
}

void FileBackend::scanGroups(std::string_view objType, const Map& filter, ReadCache& cache, List& idents) {
  // (group type, file) per pass
  std::vector<std::pair<std::string, std::string>> passes;
  auto both = [&] {
    passes.emplace_back("ProductGroup", inBase("productgroups.ini"));
    passes.emplace_back("HostGroup", inBase("clientgroups.ini"));
  };
  if (objType == "HostGroup" || objType == "ProductGroup") {
    // The type alone fixes the file here, so no ident values are needed to find it.
    passes.emplace_back(std::string(objType), _getConfigFile(objType, {}, FileKind::ini));
  } else {
    // Groups call the key "type", memberships "groupType"; looking up the wrong one would miss the
    // filter and scan both files.
    const std::string_view typeKey = objType == "Group" ? "type" : "groupType";
    if (const Value* groupType = nonEmpty(filter, typeKey)) {
      std::string path = _getConfigFile(objType, Map{{typeKey, *groupType}}, FileKind::ini);
      // The filter's value is also used as the group type of the idents from this file, so path
      // and type come from the same source.
      passes.emplace_back(groupType->str(), std::move(path));
    } else {
      both();
    }
  }

  const bool memberships = objType == "ObjectToGroup";
  for (const auto& [groupType, path] : passes) {
    const IniDocument& doc = cache.ini(path).document;
    for (const std::string& section : doc.sections()) {
      if (!memberships) {
        idents.emplace_back(Map{{"id", section}, {"type", groupType}});
        continue;
      }
      for (const auto& [option, value] : doc.items(section)) {
        // These options describe the group itself and share the section with its members, so they
        // must not be taken for object ids.
        if (option == "description" || option == "notes" || option == "parentgroupid") continue;
        // The option's value is a flag: a member whose value reads as false counts as not in the
        // group.
        if (!common::forceBool(Value(value))) {
          logger().debug(fmt::format("Skipping '{}' in section '{}' with False-value '{}'", option, section, value));
          continue;
        }
        try {
          // The group type decides how a member name is checked: as a host id or as a product id.
          // A name that fails is logged and left out, and the scan continues with the next option.
          std::string objectId =
              groupType == "HostGroup" ? common::forceHostId(Value(option)) : common::forceProductId(Value(option));
          idents.emplace_back(Map{{"groupType", groupType}, {"groupId", section}, {"objectId", std::move(objectId)}});
        } catch (const Exception& e) {
          logger().error(
              fmt::format("Found invalid option '{}' in section '{}' in file '{}': {}", option, section, path, e.text()));
        }
      }
    }
  }
}

}  // namespace zuvo::legacy::backend

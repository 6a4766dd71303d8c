/*
 * Removes entries from a backend that refer to things no longer there, and renames the
 * configuration server after a restore. The clean-up reads objects, builds text keys such as
 * "productId;productVersion;packageVersion", collects what has no partner and deletes it in
 * batches; its steps build on each other, so runSteps fixes their order. The rename first copies
 * the files of the loaded File stores, then changes the ids, and puts the copies back if a step
 * throws. serverIdChangeSteps hands both operations to the restore.
 */
#include "zuvo_legacy/Util/Task/cleanup_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <initializer_list>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"
#include "zuvo_legacy/Util/Task/configure_backend.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

using backend::Backend;
using common::asBaseObject;
using common::BaseObject;
using Texts = std::unordered_set<std::string>;
namespace fs = std::filesystem;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr const char* kDispatchConfigFile = "/etc/zuvo/backendManager/dispatch.conf";
constexpr const char* kBackendConfigDir = "/etc/zuvo/backends";
constexpr const char* kExtensionConfigDir = "/etc/zuvo/backendManager/extend.d";
constexpr const char* kMySQLConfigFile = "/etc/zuvo/backends/mysql.conf";

/// The options of the backend managers of the clean-up and the rename.
Map managerOptions() {
  // The paths are resolved on each call, not when the constants above are set up.
  return Map{{"dispatchConfigFile", Value(common::systemPath(kDispatchConfigFile))},
             {"backendConfigDir", Value(common::systemPath(kBackendConfigDir))},
             {"extensionConfigDir", Value(common::systemPath(kExtensionConfigDir))},
             {"depotBackend", Value(false)},
             {"dispatchIgnoreModules", Value(List{"ZuvoPXEConfd", "DHCPD", "HostControl"})}};
}

/// An attribute's text; an absent value is the empty text.
std::string textOf(const Value& value) { return value.isNone() ? std::string() : value.str(); }

/// The texts of the named attributes of an object (or map) joined by ";".
std::string joined(const Value& item, std::initializer_list<std::string_view> names) {
  // object is null for a map, and then the values come from its keys, where a missing key counts
  // as empty.
  const BaseObject* object = item.isMap() ? nullptr : asBaseObject(item);
  std::string out;
  bool first = true;
  for (std::string_view name : names) {
    // The separator is written for empty values too, so positions stay apart: "a", "" and "b" give
    // "a;;b", not "a;b".
    if (!first) out += ';';
    first = false;
    out += textOf(object ? object->get(name) : item.asMap().get(name, Value()));
  }
  return out;
}

std::string productIdent(const Value& item) {
  // A product names itself in "id" while objects that refer to one use "productId". Choosing by
  // type gives both the same key, for example "editor;1.0;2", so they can be compared as text.
  const bool isProduct = asBaseObject(item)->isA("Product");
  return joined(item, {isProduct ? "id" : "productId", "productVersion", "packageVersion"});
}
// Leaves out the client, so an entry of software on a client has the same key as the software it
// refers to.
std::string auditSoftwareIdent(const Value& hash) {
  return joined(hash, {"name", "version", "subVersion", "language", "architecture"});
}

// Dereferences without a check: the item must hold an object. Plain maps go through joined or
// asMap instead.
const BaseObject& object(const Value& item) { return *asBaseObject(item); }
std::string attr(const Value& item, std::string_view name) { return textOf(object(item).get(name)); }

List objects(Backend& backend, const std::string& method, Map filter = {}, List attributes = {}) {
  // The attribute list is the one positional argument, hence a list within the argument list; the
  // filter goes separately.
  return common::forceList(backend.call(method, List{Value(std::move(attributes))}, std::move(filter)));
}

/// Sends `items` to `method` in batches, in their order.
void inBatches(Backend& backend, const std::string& method, const List& items) {
  chunk(items.begin(), items.end(), kCleanupChunkSize, [&](const std::vector<Value>& group) {
    // The batch is wrapped once more because the method takes the whole list as a single argument.
    backend.call(method, List{Value(List(group.begin(), group.end()))});
    return true;
  });
}

/// Reads every object of a type and deletes, in batches, those for which
/// `reason` gives the line to log (at info).
void deleteMarked(Backend& backend, const std::string& prefix,
                  const std::function<std::optional<std::string>(const Value&)>& reason) {
  // Deletions are gathered while reading and sent after the loop, so reason sees the complete set
  // of objects. Callers rely on that to fill their own sets from within reason.
  List deletions;
  for (const Value& item : objects(backend, prefix + "_getObjects")) {
    const std::optional<std::string> line = reason(item);
    if (!line) continue;
    logger().info(*line);
    deletions.push_back(item);
  }
  inBatches(backend, prefix + "_deleteObjects", deletions);
}

/// Whether the dispatch rules send backend_createBase to the MySQL data store.
bool dispatchUsesMySQL() {
  logger().notice("Parsing dispatch.conf");
  BackendDispatchConfigFile file(common::systemPath(kDispatchConfigFile));
  for (const auto& [pattern, backends] : file.parse()) {
    // A rule that matches but does not name "mysql" does not end the search; a later matching rule
    // can still answer true.
    if (!common::Regex(pattern).matches("backend_createBase")) continue;
    if (std::find(backends.begin(), backends.end(), "mysql") != backends.end()) return true;
  }
  return false;
}

// A failure here, even a dispatch file that cannot be read, is just a warning: the general steps
// run afterwards in any case.
void cleanUpMySQLFirst() {
  try {
    if (!dispatchUsesMySQL()) return;
    logger().notice("Mysql-backend detected. Trying to cleanup mysql-backend first");
    cleanUpMySQL(common::systemPath(kMySQLConfigFile));
  } catch (const std::exception& e) {
    logger().warning(e.what());
  }
}

/// Deletes the properties of missing products and the property
/// states of missing properties; returns the non-editable properties with
/// possible values by "productId;productVersion;packageVersion;propertyId".
std::unordered_map<std::string, Value> cleanUpProductProperties(Backend& backend, const Texts& productIdents) {
  const auto& log = logger();
  log.notice("Cleaning up product properties");
  std::unordered_map<std::string, Value> restricted;
  // Keys of the properties that stay, as "productId;propertyId". They carry no version because the
  // states are looked up by these two ids alone.
  Texts live;
  deleteMarked(backend, "productProperty", [&](const Value& property) -> std::optional<std::string> {
    const BaseObject& p = object(property);
    const std::string ident = productIdent(property);
    // Recorded are properties whose values cannot be freely chosen: not editable and with at least
    // one possible value. correctPropertyStates leaves states of other properties as they are.
    if (!common::forceBool(p.get("editable")) && !common::forceList(p.get("possibleValues")).empty())
      restricted.emplace(ident + ";" + attr(property, "propertyId"), property);
    if (!productIdents.contains(ident))
      return fmt::format("Marking productProperty {} of non existent product '{}' for deletion", p.textForm(), ident);
    // Reached only when the product exists. If versions 1 and 2 share a property and version 1 is
    // gone, the key is still live through version 2 and the states survive.
    live.insert(attr(property, "productId") + ";" + attr(property, "propertyId"));
    return std::nullopt;
  });

  log.notice("Cleaning up product property states");
  // Must follow the pass above, which fills live; run earlier, it would mark the states of
  // existing properties as well.
  deleteMarked(backend, "productPropertyState", [&](const Value& state) -> std::optional<std::string> {
    const std::string key = attr(state, "productId") + ";" + attr(state, "propertyId");
    if (live.contains(key)) return std::nullopt;
    return fmt::format("Marking productPropertyState {} of non existent productProperty '{}' for deletion",
                       object(state).textForm(), key);
  });
  return restricted;
}

// Compares whole values, in order from the front; meant for short lists.
bool contains(const List& values, const Value& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

/// For one depot: the property states of the depot and its clients
/// brought back to the possible values of their properties.
void correctPropertyStates(Backend& backend, const std::string& depotId,
                           const std::unordered_map<std::string, Value>& restricted) {
  const auto& log = logger();
  List objectIds;
  for (const Value& entry :
       common::forceList(backend.call("configState_getClientToDepotserver", {}, Map{{"depotIds", List{depotId}}})))
    objectIds.push_back(entry.asMap().get("clientId", Value()));
  // The depot is an object with states of its own, so it is checked along with its clients.
  objectIds.emplace_back(depotId);

  // Tells which version of a product this depot holds. A state names no version, so this is what
  // leads from the state to the right property.
  std::map<std::string, std::string> productIdents;  // productId -> ident
  for (const Value& pod : objects(backend, "productOnDepot_getObjects", Map{{"depotId", depotId}}))
    productIdents[attr(pod, "productId")] = productIdent(pod);
  // Without products on the depot there is no version to compare the states with.
  if (productIdents.empty()) return;
  List productIds;
  for (const auto& [id, ident] : productIdents) productIds.emplace_back(id);

  List deletions, updates;
  for (const Value& state : objects(backend, "productPropertyState_getObjects",
                                    Map{{"objectId", objectIds}, {"productId", productIds}})) {
    const auto ident = productIdents.find(attr(state, "productId"));
    if (ident == productIdents.end()) continue;
    // The key has four parts, such as "editor;1.0;2;language", as cleanUpProductProperties built
    // it. No entry means the property is unrestricted or unknown, and the state is left alone.
    const auto found = restricted.find(ident->second + ";" + attr(state, "propertyId"));
    if (found == restricted.end()) continue;
    const BaseObject& property = object(found->second);
    const List possible = common::forceList(property.get("possibleValues"));
    const bool isBool = property.getType() == "BoolProductProperty";
    const bool isText = property.getType() == "UnicodeProductProperty";

    // kept becomes the state's new value list, with mended values in their old positions; dropped
    // and corrected serve the log lines.
    List kept, dropped, corrected;
    bool changed = false;
    for (const Value& value : common::forceList(object(state).get("values"))) {
      if (contains(possible, value)) {
        kept.push_back(value);
        continue;
      }
      changed = true;
      std::optional<Value> replacement;
      // A value outside the possible ones is mended by type: a boolean property tries the value's
      // boolean form, a text property ignores case. Properties of another type have no
      // replacement.
      if (isBool) {
        Value coerced(common::forceBool(value));
        if (contains(possible, coerced)) replacement = coerced;
      } else if (isText) {
        const std::string lower = common::forceUnicodeLower(value);
        // The first candidate equal without regard to case wins, and its spelling is stored. With
        // possible values "red" and "blue", the values "Red" and "green" leave "red" kept and
        // corrected and "green" dropped.
        for (const Value& candidate : possible) {
          if (common::forceUnicodeLower(candidate) == lower) {
            replacement = candidate;
            break;
          }
        }
      }
      if (replacement) {
        kept.push_back(*replacement);
        corrected.push_back(*replacement);
      } else {
        dropped.push_back(value);
      }
    }
    // States that already fit are not written back.
    if (!changed) continue;
    // No value survived, so the state is deleted; an update would store an empty list.
    if (kept.empty()) {
      log.info(fmt::format("Marking productPropertyState {} for deletion: no value in possible values ({})",
                           object(state).textForm(), Value(dropped).str()));
      deletions.push_back(state);
    } else {
      // Sets the new list before the state joins the updates, so that the batch carries it.
      asBaseObject(state)->set("values", Value(kept));
      log.info(fmt::format("Marking productPropertyState {} for update: values not in possible values: {}, "
                           "values corrected: {}",
                           object(state).textForm(), Value(dropped).str(), Value(corrected).str()));
      updates.push_back(state);
    }
  }
  inBatches(backend, "productPropertyState_deleteObjects", deletions);
  inBatches(backend, "productPropertyState_updateObjects", updates);
}

void runSteps(Backend& backend) {
  cleanUpGroups(backend);
  // Comes before the products are read below, so that versions deleted here no longer count as
  // existing in the later steps.
  cleanUpProducts(backend);

  // Configuration servers count as depots too, otherwise the products they hold would be marked as
  // belonging to no depot.
  std::set<std::string> depotIds;
  for (const Value& host : objects(backend, "host_getObjects",
                                   Map{{"type", List{"ZuvoConfigserver", "ZuvoDepotserver"}}}, List{"id"}))
    depotIds.insert(attr(host, "id"));
  std::set<std::string> productIdents;
  for (const Value& product : objects(backend, "product_getObjects")) productIdents.insert(productIdent(product));

  // Follows the removal of products, so an entry is judged against those that remain.
  cleanUpProductOnDepots(backend, depotIds, productIdents);
  cleanUpProductOnClients(backend);

  // The returned properties feed the loop below, which therefore cannot run before this step.
  const auto restricted =
      cleanUpProductProperties(backend, Texts(productIdents.begin(), productIdents.end()));
  for (const Value& depot : objects(backend, "host_getObjects", Map{{"type", "ZuvoDepotserver"}}))
    correctPropertyStates(backend, attr(depot, "id"), restricted);

  cleanUpConfigStates(backend);
  // Removes software nobody refers to; the next step then drops client entries whose software is
  // not known.
  cleanUpAuditSoftwares(backend);
  cleanUpAuditSoftwareOnClients(backend);
}

}  // namespace

void cleanupBackend(Backend* backend) {
  logger().debug(fmt::format("Cleaning backend chunk size: {}", kCleanupChunkSize));
  // A backend given by the caller gets the general steps alone. Without one, a manager is built
  // from the host's configuration and the direct MySQL clean-up goes ahead of them.
  if (backend) {
    runSteps(*backend);
    return;
  }
  backend::BackendManager manager(managerOptions());
  cleanUpMySQLFirst();
  runSteps(manager);
}

void cleanUpGroups(Backend& backend) {
  const auto& log = logger();
  log.notice("Cleaning up groups");
  const List groups = objects(backend, "group_getObjects", Map{{"type", "HostGroup"}});
  // The ids are collected in a loop of their own, since a group can be listed before its parent.
  Texts ids;
  for (const Value& group : groups) ids.insert(attr(group, "id"));
  List changed;
  for (const Value& group : groups) {
    const Value& parent = object(group).get("parentGroupId");
    // A group without a parent and one whose parent exists are both left alone.
    if (!parent.truthy() || ids.contains(textOf(parent))) continue;
    // Logged before the attribute is cleared, because parent may refer to the very value that
    // store() overwrites.
    log.info(fmt::format("Removing parent group id '{}' from group '{}' because parent group does not exist",
                         textOf(parent), attr(group, "id")));
    // The group itself stays and becomes a top-level one. With a under b and b under a missing x,
    // only b changes and a keeps its parent.
    asBaseObject(group)->store("parentGroupId", Value());
    changed.push_back(group);
  }
  inBatches(backend, "group_createObjects", changed);
}

void cleanUpProducts(Backend& backend) {
  const auto& log = logger();
  log.notice("Cleaning up products");
  // Product versions that some depot holds. Versions count separately: if a depot has
  // "editor;1.0;2", then "editor;1.0;1" is still marked.
  Texts held;
  for (const Value& pod : objects(backend, "productOnDepot_getObjects")) held.insert(productIdent(pod));
  deleteMarked(backend, "product", [&](const Value& product) -> std::optional<std::string> {
    const std::string ident = productIdent(product);
    if (held.contains(ident)) return std::nullopt;
    return fmt::format("Marking unreferenced product {} for deletion", ident);
  });
}

void cleanUpProductOnDepots(Backend& backend, const std::set<std::string>& depotIds,
                            const std::set<std::string>& productIdents) {
  const auto& log = logger();
  log.notice("Cleaning up product on depots");
  // Copied into hash sets, since both are searched once for each product on a depot.
  const Texts depots(depotIds.begin(), depotIds.end());
  const Texts products(productIdents.begin(), productIdents.end());
  deleteMarked(backend, "productOnDepot", [&](const Value& pod) -> std::optional<std::string> {
    const std::string depotId = attr(pod, "depotId");
    // The missing depot is tested first, so an entry that lacks both its depot and its product is
    // logged with the depot as the reason.
    if (!depots.contains(depotId))
      return fmt::format("Marking product on depot {} for deletion, because zuvo depot Server '{}' not found",
                         object(pod).textForm(), depotId);
    if (!products.contains(productIdent(pod)))
      return fmt::format("Marking product on depot {} with missing product reference for deletion",
                         object(pod).textForm());
    return std::nullopt;
  });
}

void cleanUpProductOnClients(Backend& backend) {
  const auto& log = logger();
  log.notice("Cleaning up product on clients");
  Texts clientIds;
  for (const Value& host : objects(backend, "host_getObjects", Map{{"type", "ZuvoClient"}}, List{"id"}))
    clientIds.insert(attr(host, "id"));
  deleteMarked(backend, "productOnClient", [&](const Value& poc) -> std::optional<std::string> {
    if (!clientIds.contains(attr(poc, "clientId")))
      return fmt::format("Marking productOnClient {} for deletion, client doesn't exists", object(poc).textForm());
    // Not installed and no action waiting means the entry records nothing. Both must be given as
    // these texts: "not_installed" with "setup" stays, and so does an entry without an action
    // request.
    if (attr(poc, "installationStatus") == "not_installed" && attr(poc, "actionRequest") == "none")
      return fmt::format("Marking productOnClient {} for deletion", object(poc).textForm());
    return std::nullopt;
  });

  // The second pass reads the entries anew after the first deletions and compares by product id
  // alone, so an installed version that differs from those on the depots is no reason to delete.
  Texts productIds;
  for (const Value& product : objects(backend, "product_getObjects", {}, List{"id"}))
    productIds.insert(attr(product, "id"));
  deleteMarked(backend, "productOnClient", [&](const Value& poc) -> std::optional<std::string> {
    if (productIds.contains(attr(poc, "productId"))) return std::nullopt;
    return fmt::format("Marking productOnClient {} for deletion", object(poc).textForm());
  });
}

void cleanUpConfigStates(Backend& backend) {
  const auto& log = logger();
  log.notice("Cleaning up config states");
  // Only the ids are fetched, as the states need nothing more of their configs.
  Texts configIds;
  for (const Value& id : common::forceList(backend.call("config_getIdents"))) configIds.insert(textOf(id));
  deleteMarked(backend, "configState", [&](const Value& state) -> std::optional<std::string> {
    const std::string configId = attr(state, "configId");
    if (configIds.contains(configId)) return std::nullopt;
    return fmt::format("Marking configState {} of non existent config '{}' for deletion", object(state).textForm(),
                       configId);
  });
}

void cleanUpAuditSoftwares(Backend& backend) {
  const auto& log = logger();
  log.notice("Cleaning up audit softwares");
  // Two things can keep a piece of software: a client that has it or a license pool that lists it.
  Texts referenced;
  for (const char* method : {"auditSoftwareOnClient_getHashes", "auditSoftwareToLicensePool_getHashes"})
    for (const Value& hash : common::forceList(backend.call(method))) referenced.insert(auditSoftwareIdent(hash));
  for (const Value& hash : common::forceList(backend.call("auditSoftware_getHashes"))) {
    const std::string ident = auditSoftwareIdent(hash);
    if (referenced.contains(ident)) continue;
    log.info(fmt::format("Deleting unreferenced audit software {}", ident));
    const Map& h = hash.asMap();
    // The arguments are positional, in the same order as the parts of the key. A missing part is
    // passed as an empty value, although the key shows it as empty text.
    backend.call("auditSoftware_delete", List{h.get("name", Value()), h.get("version", Value()),
                                              h.get("subVersion", Value()), h.get("language", Value()),
                                              h.get("architecture", Value())});
  }
}

void cleanUpAuditSoftwareOnClients(Backend& backend) {
  const auto& log = logger();
  log.notice("Cleaning up audit software on clients");
  // Read again here and not taken from the step before, which may have deleted some of them.
  Texts known;
  for (const Value& hash : common::forceList(backend.call("auditSoftware_getHashes")))
    known.insert(auditSoftwareIdent(hash));
  for (const Value& hash : common::forceList(backend.call("auditSoftwareOnClient_getHashes"))) {
    const std::string ident = auditSoftwareIdent(hash);
    if (known.contains(ident)) continue;
    const Map& h = hash.asMap();
    // The client id is added for the log alone; the comparison above is made without it.
    log.info(fmt::format("Deleting audit software on client '{}'", ident + ";" + textOf(h.get("clientId", Value()))));
    backend.call("auditSoftwareOnClient_delete",
                 List{h.get("name", Value()), h.get("version", Value()), h.get("subVersion", Value()),
                      h.get("language", Value()), h.get("architecture", Value()), h.get("clientId", Value())});
  }
}

void cleanUpMySQL(const std::string& backendConfigFile) {
  const auto& log = logger();
  const Map config = getBackendConfiguration(backendConfigFile);
  // The password is made known to the logger before the configuration is written out or a
  // connection is tried, so that messages from then on can mask it.
  if (const Value* password = config.find("password"); password && password->isText())
    common::logging::add_secret(password->asText());
  log.info(fmt::format("Current mysql backend config: {}",
                       common::redactSecrets(Value(config), &common::isSecretName).str()));
  // The defaults fill this log line only; the connection gets the configuration as it was read.
  log.notice(fmt::format("Connection to database '{}' on '{}' as user '{}'",
                         textOf(config.get("database", Value("zuvo"))), textOf(config.get("address", Value("localhost"))),
                         textOf(config.get("username", Value("zuvo")))));
  MySQL mysql(config);
  mysql.session([&](Session& session) {
    log.notice("Cleaning up defaultValues in productProperties");
    const List rows = mysql.getSet(session, "SELECT * FROM PRODUCT_PROPERTY_VALUE WHERE isDefault like '1'");
    // Two rows are duplicates when the property, the product with both versions and the value all
    // agree.
    Texts seen;
    List doomed;
    for (const Value& row : rows) {
      const std::string key = joined(row, {"propertyId", "productId", "productVersion", "packageVersion", "value"});
      // insert reports true for a key not seen before, so the first row of a group is kept and
      // those after it are looked at.
      if (seen.insert(key).second) continue;
      const std::string value = textOf(row.asMap().get("value", Value()));
      const Value id = row.asMap().get("product_property_id", Value());
      // Only the values "0" and "1" are touched. If rows 7 and 9 agree and hold "1", 7 stays and 9
      // is deleted; duplicates with a text such as "red" both stay.
      if ((value == "0" || value == "1") && !contains(doomed, id)) doomed.push_back(id);
    }
    // Deleting waits until the rows are judged, and the id is bound as a parameter, not pasted
    // into the statement.
    for (const Value& id : doomed) {
      log.notice(fmt::format("Deleting PropertyValue id: {}", textOf(id)));
      mysql.execute(session, "DELETE FROM `PRODUCT_PROPERTY_VALUE` WHERE `product_property_id` = :id", Map{{"id", id}});
    }
  });
}

namespace {

/// A copy of a File store's files (the base directory, the one a link
/// there names included, and the host-key file where it lies outside)
/// beside them (inside a base directory that is a mount point), taken
/// before the rename and put back when the rename fails, so that a failed
/// rename leaves the store as the restore left it. Removed when it goes;
/// copies a killed rename left are judged first (removeStale). A put-back
/// that fails keeps the copies and their marker for the next run and the
/// administrator.
class FileStoreCopy {
 public:
  FileStoreCopy(const backend::FileBackend& store, const std::string& fromId, const std::string& toId)
      : base_(storeBaseDir(store.baseDir())), keyFile_(store.hostKeyFile()), lock_(base_) {
    // The store's lock is already held here, as lock_ is initialised before the body runs, so
    // copies of a run that is still working are not mistaken for stale ones.
    removeStale(base_, "rename");
    removeStale(keyFile_, "rename");
    if (isDirectory(base_)) {
      // Taken before the staging is made, since creating it inside the base directory changes that
      // directory's times.
      struct stat st {};
      const bool known = ::lstat(base_.c_str(), &st) == 0;
      // A copy cut short (a full disk) goes with the staging.
      baseCopy_.emplace(base_, "rename");
      // The staging can lie inside the base directory, so its own name is handed over along with
      // the two paths.
      copyKeepingAttributes(base_, baseCopy_->path(), fs::path(baseCopy_->path()).filename().string());
      // The base's time from before a staging inside it changed it.
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (known) ::utimensat(AT_FDCWD, baseCopy_->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    std::error_code ec;
    // Decides by path alone whether the base copy already covers the key file. With base
    // "/var/lib/x", "/var/lib/x/keys" gives "keys" and is inside, while "/etc/keys" gives
    // "../../../etc/keys" and needs its own copy.
    const auto rel = keyFile_.lexically_relative(base_);
    const bool inside = baseCopy_ && !rel.empty() && *rel.begin() != "..";
    if (!inside && fs::exists(fs::symlink_status(keyFile_, ec))) {
      // The copy lies in the key file's own directory, so that putBack can move it back with a
      // plain rename, which does not cross file systems.
      std::string copy = (keyFile_.parent_path() / ("." + keyFile_.filename().string() + ".zuvo-rename-XXXXXX")).string();
      // mkstemp serves to find a free name; the empty file is removed again and the copy is made
      // under that name.
      int fd = ::mkstemp(copy.data());
      if (fd < 0) OSError::raiseFromErrno(errno, copy);
      ::close(fd);
      ::unlink(copy.c_str());
      // The destructor does not run for an object whose constructor throws, so a partial copy has
      // to be removed by hand.
      try {
        copyKeepingAttributes(keyFile_, copy);
      } catch (...) {
        ::unlink(copy.c_str());
        throw;
      }
      // Set once the copy is whole; from then on the destructor takes care of it.
      keyCopy_ = copy;
    }
    // From here until the rename is done or put back, a run killed in
    // between leaves its copy to the next run, which judges it by what
    // the rename recorded and what the store then holds.
    if (baseCopy_) markRenamePending(base_, baseCopy_->path(), keyCopy_, fromId, toId);
  }

  /// The rename is done: that goes on record before the copies go, so
  /// that a run killed in between never takes it for one left half way.
  void recordDone() {
    if (!baseCopy_) return;
    struct stat st {};
    // The marker's length from before the record is remembered, so that putBack can cut the record
    // off again. If it cannot be read, markerSize_ stays -1 and nothing is cut.
    if (::lstat(renameMarkerOf(baseCopy_->path()).c_str(), &st) == 0) markerSize_ = st.st_size;
    markRenameDone(baseCopy_->path());
    recorded_ = true;
  }
  /// After recordDone() of every store: the copies are only removed.
  void done() {
    if (baseCopy_) clearRenamePending(base_, baseCopy_->path());
  }
  FileStoreCopy(const FileStoreCopy&) = delete;
  FileStoreCopy& operator=(const FileStoreCopy&) = delete;
  ~FileStoreCopy() {
    // Empty when there was no separate key file, when it was put back, or when the copy has to
    // stay.
    if (keyCopy_.empty()) return;
    std::error_code ec;
    // A destructor must not throw, so a failure to remove the copy ends as a warning.
    fs::remove_all(keyCopy_, ec);
    if (ec) logger().warning(fmt::format("Failed to remove the copy '{}' of '{}': {}", keyCopy_, keyFile_.string(), ec.message()));
  }

  /// Puts the copied files in the place of the store's: the base directory
  /// wholly or not at all, then the host-key file. Where that fails, the
  /// copies and their marker stay (the next run refuses to go on until the
  /// administrator chose), and the error says so.
  void putBack() {
    if (baseCopy_) {
      // Noted before the swap, as the path is needed afterwards both for the error text and to
      // clear the marker.
      const std::string copy = baseCopy_->path();
      const fs::path marker = renameMarkerOf(copy);
      // A rename recorded done in another store's marker is not done here.
      if (recorded_ && markerSize_ >= 0 && ::truncate(marker.c_str(), markerSize_) != 0)
        logger().error(fmt::format("Failed to take back the record of a finished rename in '{}': {}", marker.string(),
                                   std::generic_category().message(errno)));
      try {
        // keepStaging holds on to the copy when the swap fails: at that point it can be the only
        // good state of the store.
        baseCopy_->swapInto(base_, OnFailure::keepStaging);
      } catch (const std::exception& e) {
        keepCopies_ = true;
        logger().error(fmt::format(
            "Failed to put back '{}' from its copy: {}. The copy '{}'{} and its marker '{}' are kept: the next run "
            "refuses to go on until they are compared and either the copy is put back or the store is kept as it is",
            base_.string(), e.what(), copy, keyCopy_.empty() ? "" : fmt::format(" (with '{}')", keyCopy_),
            marker.string()));
        keyCopy_.clear();  // named by the marker: it stays
        // The key file is not put back alone, which would pair old keys with a base directory from
        // the failed rename.
        return;
      }
      // The base directory is back in its old state, so the next run has nothing left to judge
      // there.
      clearRenamePending(base_, copy);
    }
    if (keyCopy_.empty()) return;
    if (::rename(keyCopy_.c_str(), keyFile_.c_str()) != 0)
      logger().error(fmt::format("Failed to put back '{}' from its copy '{}': {}", keyFile_.string(), keyCopy_,
                                 std::generic_category().message(errno)));
    // Cleared in both cases: after a success nothing is left to remove, and after a failure the
    // destructor must not delete the copy that the error names.
    keyCopy_.clear();
  }

  /// Whether a failed put-back kept the copies.
  bool keptCopies() const { return keepCopies_; }

 private:
  static bool isDirectory(const fs::path& path) {
    // lstat does not follow links, so a link to a directory is not taken for one.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Members are set up in this order and destroyed in reverse: lock_ needs base_, and the staging
  // goes before the lock is released.
  fs::path base_, keyFile_;
  StoreLock lock_;  // for the whole rename
  std::optional<StagingTree> baseCopy_;
  std::string keyCopy_;
  // Length of the marker before the rename was recorded as done; -1 while unknown.
  off_t markerSize_ = -1;
  bool recorded_ = false, keepCopies_ = false;
};

/// The File stores the manager's dispatcher loaded.
std::vector<backend::FileBackend*> fileStoresOf(backend::BackendManager& manager) {
  std::vector<backend::FileBackend*> stores;
  // Backends can be stacked, so the dispatcher is searched for from the top layer down through the
  // wrapped ones.
  for (Backend* layer = &manager.topLayer(); layer; layer = layer->wrappedBackend()) {
    if (!layer->isBackendDispatcher()) continue;
    const auto& dispatcher = static_cast<const backend::BackendDispatcher&>(*layer);
    for (const Value& name : dispatcher.dispatcher_getBackendNames())
      if (auto* store = dynamic_cast<backend::FileBackend*>(dispatcher.loadedBackend(name.str()))) stores.push_back(store);
  }
  return stores;
}

bool holdsDepotFile(const backend::FileBackend& store, const std::string& id) {
  try {
    return fs::exists(store._getConfigFile("ZuvoDepotserver", Map{{"id", id}}, backend::file::FileKind::ini));
  } catch (const Exception&) {
    // A name the store refuses counts as having no depot file.
    return false;
  }
}

}  // namespace

void renameConfigServer(const std::string& newServerId, const std::string& archivedServerId) {
  try {
    backend::BackendManager manager(managerOptions());
    manager.call("backend_createBase");
    // A File store serves the depot file named after this host as the
    // configuration server; after a restore the host may carry another name
    // than the one the archive was taken on, whose depot file is then served.
    const std::vector<backend::FileBackend*> fileStores = fileStoresOf(manager);
    std::optional<std::string> archivedId;
    try {
      if (!archivedServerId.empty()) archivedId = common::forceHostId(Value(archivedServerId));
    } catch (const ValueError&) {
      // a host name that is no host id names no depot file
    }
    // A store is switched to the archived name only if it lacks a depot file for the id it serves
    // now and has one for the archived id. Otherwise it goes on with its own.
    for (backend::FileBackend* store : fileStores)
      if (archivedId && !holdsDepotFile(*store, store->serverId()) && holdsDepotFile(*store, *archivedId))
        store->serveConfigServer(*archivedId);

    List servers = objects(manager, "host_getObjects", Map{{"type", "ZuvoConfigserver"}});
    if (servers.empty()) {
      // Without a configuration server a single depot is taken for it. Two or more depots leave
      // the choice open and end in the error below.
      List depots = objects(manager, "host_getObjects", Map{{"type", "ZuvoDepotserver"}});
      if (depots.size() == 1) servers = std::move(depots);
    }
    const List sameId = objects(manager, "host_getObjects", Map{{"id", newServerId}});
    if (servers.empty()) throw RuntimeError("No config server found in backend");
    const std::string oldId = attr(servers.front(), "id");
    List others;
    // The old server itself is left out, so renaming to the id it already has does not delete it.
    for (const Value& host : sameId)
      if (attr(host, "id") != oldId) others.push_back(host);

    // Copies of every File store exist before the first change to any of them. They are held by
    // pointer because the class cannot be copied or moved.
    std::vector<std::unique_ptr<FileStoreCopy>> copies;
    for (const backend::FileBackend* store : fileStores) copies.push_back(std::make_unique<FileStoreCopy>(*store, oldId, newServerId));
    try {
      // Another host that already bears the new id has to go first, or the renamed server would
      // meet it.
      if (!others.empty()) manager.call("host_deleteObjects", List{Value(others)});
      // The stores serve the new id, and the old one is an ordinary depot.
      for (backend::FileBackend* store : fileStores) store->serveConfigServer(newServerId);
      manager.call("host_renameZuvoDepotserver", List{Value(oldId), Value(newServerId)});
      // Recorded for the stores in turn and still inside the try: if a later one fails, the
      // earlier ones are put back as well and their records taken away.
      for (auto& copy : copies) copy->recordDone();
    } catch (...) {
      bool kept = false;
      for (auto& copy : copies) {
        copy->putBack();
        // Calling keptCopies first and then or-ing keeps a true from an earlier store.
        kept = copy->keptCopies() || kept;
      }
      if (!kept) throw;
      // The exception is thrown again inside its own handler to reach its text, which catch (...)
      // does not offer. One that is no std::exception passes on unchanged.
      try {
        throw;
      } catch (const std::exception& e) {
        throw RuntimeError(std::string(e.what()) +
                           "; putting back the store failed too: its copy and marker are kept (see the errors above)");
      }
    }
    // Runs after the last store is on record as done, so no copy is given up while another store
    // could still fail.
    for (auto& copy : copies) copy->done();
  } catch (const std::exception& e) {
    // Callers get one kind of error, with the wanted id in front of the cause.
    throw RuntimeError("Failed to rename config server to '" + newServerId + "': " + e.what());
  }
}

ServerIdChange serverIdChangeSteps() {
  // Lambdas fit the functions to the member types: cleanupBackend has a parameter that the stored
  // call without arguments does not supply.
  return ServerIdChange{[] { cleanupBackend(); },
                        [](const std::string& id, const std::string& archivedId) { renameConfigServer(id, archivedId); }};
}

}  // namespace zuvo::legacy

// The extended layer's own operations for hosts, configs and config states:
// the client and depot renames, generated default config states, the rule
// that keeps states equal to their defaults out of the store, the depot
// assignment check and the client-to-depot mapping.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_internal.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

using common::asBaseObject;
using extended::logger;
using extended::objectValue;
using extended::self;
using common::BaseObject;

// The first value of a state of this config names the depot of a client. checkDepotAssignment
// demands a stored master depot there, and configState_getClientToDepotserver reads that value
// alone.
constexpr std::string_view kDepotConfig = "clientconfig.depot.id";
// Values of this config can hold a host id inside a longer text, so a depot rename runs the part
// rule over it as well as the list rule, which matches whole elements only.
constexpr std::string_view kConfigserverUrlConfig = "clientconfig.configserver.url";

/// The filter's value for a key, or nothing.
Value filterValue(const Map& filter, std::string_view key) { return filter.get(key, Value()); }

// An id without a dot comes back whole, because find then yields npos and substr takes everything:
// "depot.example.org" gives "depot", "depot" stays "depot".
std::string shortName(const std::string& hostId) { return hostId.substr(0, hostId.find('.')); }

/// The list rule: the first element equal to the old id goes, the new id is
/// appended. Returns whether the list changed.
bool applyListRule(BaseObject& object, std::string_view attribute, const std::string& oldId, const std::string& newId) {
  const Value& current = object.get(attribute);
  if (!current.isList()) return false;
  List values = current.asList();
  // Only a whole element counts, and the new id moves to the end: renaming b to x turns [a, b, c]
  // into [a, c, x]. A second copy of the old id would stay, as one find is made.
  auto it = std::find(values.begin(), values.end(), Value(oldId));
  if (it == values.end()) return false;
  values.erase(it);
  values.emplace_back(newId);
  // Stored as it is: the setters of configs and properties would drop default
  // values missing from possible values that are not rewritten yet.
  object.store(attribute, Value(std::move(values)));
  return true;
}

// The underscore counts as part of a name, so an id next to one is not taken for a whole host
// name.
bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

/// Replaces `oldId` where it stands as a whole host name in `text`: bounded by
/// the text's ends or by a character no host name holds, so that renaming
/// "depot.example.org" leaves "mydepot.example.org" alone.
std::string replaceHostName(const std::string& text, const std::string& oldId, const std::string& newId) {
  // An empty search text is found at every position and would leave pos where it was, so the loop
  // below would not end.
  if (oldId.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t found; (found = text.find(oldId, pos)) != std::string::npos;) {
    std::size_t end = found + oldId.size();
    bool bounded = (found == 0 || !isHostNameChar(text[found - 1])) && (end == text.size() || !isHostNameChar(text[end]));
    out.append(text, pos, found - pos);
    out += bounded ? newId : oldId;
    // The search goes on behind the match in the input, not in the output, so a new id that
    // contains the old one is not replaced again.
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

/// Rewrites the host part of a URL ("scheme://[user@]host[:port]/path") when
/// it is the old id or the old short name; the rest of the URL stays.
std::string renameUrlHost(const std::string& url, const std::string& oldId, const std::string& newId) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  // The authority ends at the first '/', '?' or '#'. Cutting there first keeps an '@' or ':' in
  // the path from being taken for a user or port separator.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The last '@' before the end is the separator, so a user part that itself holds an '@' is
  // skipped whole. The check against start rejects one found ahead of the authority.
  std::size_t at = url.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;
  std::size_t hostEnd = url.find(':', start);
  // Without a port the host runs to the end of the authority; a colon beyond that end belongs to
  // the path.
  if (hostEnd == std::string::npos || hostEnd > end) hostEnd = end;
  std::string host = url.substr(start, hostEnd - start);
  std::string replacement;
  if (host == oldId) replacement = newId;
  else if (host == shortName(oldId)) replacement = shortName(newId);
  else return url;
  return url.substr(0, start) + replacement + url.substr(hostEnd);
}

/// The part rule over a list attribute; returns whether an element changed.
bool applyPartRule(BaseObject& object, std::string_view attribute, const std::string& oldId, const std::string& newId) {
  const Value& current = object.get(attribute);
  if (!current.isList()) return false;
  List values = current.asList();
  bool changed = false;
  for (Value& v : values) {
    // Elements that are not text cannot hold a host name and keep their value and place. Unlike
    // the list rule, this one rewrites in place, so the order of the list stays.
    if (!v.isText()) continue;
    std::string replaced = replaceHostName(std::string(v.asText()), oldId, newId);
    if (replaced != v.asText()) {
      v = Value(std::move(replaced));
      changed = true;
    }
  }
  // An unchanged list is not stored, and the false result lets the caller leave the object out of
  // its update.
  if (changed) object.store(attribute, Value(std::move(values)));
  return changed;
}

}  // namespace

// Each handler casts the backend it is given to ExtendedConfigDataBackend without a check, so
// these entries may only be run on an object of that class. The positions read by a handler follow
// the order of its arg calls; a change to one needs a change to the other.
void ExtendedConfigDataBackend::addHostMethods(ClassMethodEntries& entries) {
  entries.push_back(MethodSpec("host_renameZuvoClient")
                        .arg("id")
                        .arg("newId")
                        .doc("Renames a client with everything that refers to it.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).host_renameZuvoClient(a.positional[0], a.positional[1]);
                          return Value();
                        }));
  entries.push_back(MethodSpec("host_renameZuvoDepotserver")
                        .arg("oldId")
                        .arg("newId")
                        .doc("Renames a depot server (or the config server) with everything that refers to it.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).host_renameZuvoDepotserver(a.positional[0], a.positional[1]);
                          return Value();
                        }));
  // The attributes arrive as the one positional argument, and the keyword arguments as a whole
  // become the filter.
  entries.push_back(MethodSpec("configState_getObjects")
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc("Returns the stored config states, with generated defaults when "
                             "addConfigStateDefaults is on.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).configState_getObjects(common::forceList(a.positional[0]), a.keywords));
                        }));
  entries.push_back(MethodSpec("configState_insertObject")
                        .arg("configState")
                        .doc("Stores one config state unless it equals its defaults and deleteConfigStateIfDefault "
                             "is on.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).configState_insertObject(a.positional[0]);
                          return Value();
                        }));
  entries.push_back(MethodSpec("configState_updateObject")
                        .arg("configState")
                        .doc("Updates one config state, or deletes it when it equals its defaults and "
                             "deleteConfigStateIfDefault is on.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).configState_updateObject(a.positional[0]);
                        }));
  // With the default masterOnly of true the alternative depots stay an empty list, and the product
  // ids have no effect.
  entries.push_back(MethodSpec("configState_getClientToDepotserver")
                        .arg("depotIds", List{})
                        .arg("clientIds", List{})
                        .arg("masterOnly", true)
                        .arg("productIds", List{})
                        .doc("Returns the depot of each client, with alternative depots that hold the same products "
                             "when masterOnly is false.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).configState_getClientToDepotserver(a.positional[0], a.positional[1],
                                                                                  a.positional[2], a.positional[3]));
                        }));
}

// ---- Renames ----

void ExtendedConfigDataBackend::host_renameZuvoClient(const Value& idValue, const Value& newIdValue) {
  const std::string id = common::forceHostId(idValue);
  const std::string newId = common::forceHostId(newIdValue);
  logger().info(fmt::format("Renaming client {} to {}...", id, newId));

  // The complete client is loaded, without an attribute selection, because this same object is
  // written back later under the new id.
  List clients = wrappedObjects("host", {}, Map{{"type", "ZuvoClient"}, {"id", id}});
  if (clients.empty()) throw BackendMissingDataError(fmt::format("Cannot rename: client '{}' not found", id));
  // This also stops a rename to the same id, since the client itself is then found. Both checks
  // come before the first write.
  if (!wrappedObjects("host", List{"id"}, Map{{"id", newId}}).empty())
    throw BackendError(fmt::format("Cannot rename: host '{}' already exists", newId));

  // One kind of object that refers to the client: the prefix of its methods, the attribute that
  // holds the client id, the filter that finds its objects, and the objects once read.
  struct Dependent {
    const char* prefix;
    const char* attribute;
    Map filter;
    List objects;
  };
  std::vector<Dependent> dependents{
      {"objectToGroup", "objectId", Map{{"groupType", "HostGroup"}, {"objectId", id}}, {}},
      {"productOnClient", "clientId", Map{{"clientId", id}}, {}},
      {"productPropertyState", "objectId", Map{{"objectId", id}}, {}},
      {"configState", "objectId", Map{{"objectId", id}}, {}},
      {"auditSoftwareOnClient", "clientId", Map{{"clientId", id}}, {}},
      {"auditHardwareOnHost", "hostId", Map{{"hostId", id}}, {}},
      {"licenseOnClient", "clientId", Map{{"clientId", id}}, {}},
      {"softwareLicense", "boundToHost", Map{{"boundToHost", id}}, {}},
  };
  // The objects are read while the client still exists under its old id and are changed in memory
  // only. From here on they are the copy that gets written under the new id.
  for (Dependent& d : dependents) {
    d.objects = wrappedObjects(d.prefix, {}, d.filter);
    for (const Value& v : d.objects) asBaseObject(v)->set(d.attribute, Value(newId));
  }
  // The depot assignment is checked before anything changes, so a client is
  // never left half renamed by an assignment that names no master depot.
  bool dropDefaults = option("deleteConfigStateIfDefault").truthy();
  // Index 3 is the configState row of the table above, so a new row must not be put ahead of it.
  for (const Value& v : dependents[3].objects) {
    const BaseObject& state = *asBaseObject(v);
    // A state that equals its defaults is exempt when such states are dropped, the same order as
    // in configState_insertObject. The object id already changed above has no effect on
    // equalsDefaults, which looks at the config id and the values.
    if (!(dropDefaults && equalsDefaults(state))) checkDepotAssignment(state);
  }

  // Deletion comes before the id is changed below, because the object still has to name the old
  // client here.
  wrappedCall("host_deleteObjects", Value(List{clients.front()}));
  BaseObject& client = *asBaseObject(clients.front());
  client.set("id", Value(newId));
  call("host_createObjects", List{clients.front()});
  // The client is stored under its new id by now, so the objects written here refer to a host that
  // exists.
  for (Dependent& d : dependents) {
    if (d.objects.empty()) continue;
    logger().info(fmt::format("Moving {} {} object(s) to client {}", d.objects.size(), d.prefix, newId));
    // The outer list holds the call's arguments and the inner one is the single argument. The
    // count is logged first, because the move empties the objects.
    call(std::string(d.prefix) + "_createObjects", List{Value(std::move(d.objects))});
  }
}

void ExtendedConfigDataBackend::host_renameZuvoDepotserver(const Value& oldIdValue, const Value& newIdValue) {
  const std::string oldId = common::forceHostId(oldIdValue);
  const std::string newId = common::forceHostId(newIdValue);

  List depots = wrappedObjects("host", {}, Map{{"type", "ZuvoDepotserver"}, {"id", oldId}});
  if (depots.empty()) throw BackendMissingDataError(fmt::format("Cannot rename: depot '{}' not found", oldId));
  // As with clients, a rename to the same id ends here, before anything is written.
  if (!wrappedObjects("host", List{"id"}, Map{{"id", newId}}).empty())
    throw BackendError(fmt::format("Cannot rename: host '{}' already exists", newId));
  logger().info(fmt::format("Renaming depot {} to {}", oldId, newId));

  // These are only changed in memory for now; they are written once the depot exists under its new
  // id.
  List productOnDepots = wrappedObjects("productOnDepot", {}, Map{{"depotId", oldId}});
  for (const Value& v : productOnDepots) asBaseObject(v)->set("depotId", Value(newId));

  // Runs the list rule over all objects of a kind, whatever host they concern, and sends only the
  // changed ones in one update. The properties go first, then the configs, both ahead of the
  // states written further down.
  auto listRuleOnValues = [&](std::string_view prefix, std::string_view updateMethod) {
    List changed;
    for (Value& v : wrappedObjects(prefix, {}, {})) {
      BaseObject& o = *asBaseObject(v);
      // Both rules run as separate statements: joined with || the second would be skipped as soon
      // as the first had changed something, and the default values would keep the old id.
      bool possible = applyListRule(o, "possibleValues", oldId, newId);
      bool defaults = applyListRule(o, "defaultValues", oldId, newId);
      if (possible || defaults) changed.push_back(std::move(v));
    }
    if (!changed.empty()) call(updateMethod, List{Value(std::move(changed))});
  };
  listRuleOnValues("productProperty", "productProperty_updateObjects");

  // The states of the depot itself can name it twice, as the object they belong to and among their
  // values, so both places are changed.
  List propertyStates = wrappedObjects("productPropertyState", {}, Map{{"objectId", oldId}});
  for (const Value& v : propertyStates) {
    asBaseObject(v)->set("objectId", Value(newId));
    applyListRule(*asBaseObject(v), "values", oldId, newId);
  }

  listRuleOnValues("config", "config_updateObjects");

  List configStates = wrappedObjects("configState", {}, Map{{"objectId", oldId}});
  for (const Value& v : configStates) {
    asBaseObject(v)->set("objectId", Value(newId));
    applyListRule(*asBaseObject(v), "values", oldId, newId);
  }

  BaseObject& depot = *asBaseObject(depots.front());
  // The rename needs the depot twice: the clone keeps the old id for the deletion, while the
  // loaded object becomes the new depot.
  common::ObjectHandle oldDepot = depot.clone();
  // The old record gives up its hardware address before the new one is written with it, so the two
  // do not hold the same address at once. Without an address there is nothing to write.
  if (oldDepot->get("hardwareAddress").truthy()) {
    oldDepot->store("hardwareAddress", Value());
    call("host_createObjects", List{objectValue(oldDepot)});
  }
  depot.set("id", Value(newId));
  // These URLs can name the depot by its full id or its short name. An attribute that is not text
  // is left alone, and one that points to another host comes back unchanged.
  for (const char* attribute : {"repositoryRemoteUrl", "depotRemoteUrl", "depotWebdavUrl", "workbenchRemoteUrl"}) {
    const Value& url = depot.get(attribute);
    if (url.isText()) depot.set(attribute, Value(renameUrlHost(std::string(url.asText()), oldId, newId)));
  }
  call("host_createObjects", List{depots.front()});

  // Written after the new depot, to which they refer, and before the old one is deleted. The
  // emptiness tests avoid calls with nothing to store.
  if (!productOnDepots.empty()) call("productOnDepot_createObjects", List{Value(std::move(productOnDepots))});
  if (!propertyStates.empty()) call("productPropertyState_createObjects", List{Value(std::move(propertyStates))});
  if (!configStates.empty()) call("configState_createObjects", List{Value(std::move(configStates))});

  logger().info(fmt::format("Deleting old depot {}", oldDepot->textForm()));
  // The clone is passed, as the loaded object carries the new id by now and would name the wrong
  // depot.
  wrappedCall("host_deleteObjects", Value(List{objectValue(oldDepot)}));

  // The list rule has already replaced whole elements in the configs. This pass finds ids within
  // longer texts and then covers the states of all hosts, such as a client state
  // [depot.example.org], where the id fills the whole text and is bounded by both ends.
  List ids{Value(std::string(kConfigserverUrlConfig)), Value(std::string(kDepotConfig))};
  List changedConfigs;
  for (Value& v : wrappedObjects("config", {}, Map{{"id", Value(ids)}})) {
    BaseObject& config = *asBaseObject(v);
    // The configs are updated ahead of their states, so a later comparison of a state with its
    // defaults finds the new id on both sides.
    bool defaults = applyPartRule(config, "defaultValues", oldId, newId);
    bool possible = applyPartRule(config, "possibleValues", oldId, newId);
    if (defaults || possible) changedConfigs.push_back(std::move(v));
  }
  if (!changedConfigs.empty()) call("config_updateObjects", List{Value(std::move(changedConfigs))});

  List changedStates;
  for (Value& v : wrappedObjects("configState", {}, Map{{"configId", Value(ids)}}))
    if (applyPartRule(*asBaseObject(v), "values", oldId, newId)) changedStates.push_back(std::move(v));
  // The new depot is stored by now, as checkDepotAssignment requires of the id in a depot state.
  if (!changedStates.empty()) call("configState_updateObjects", List{Value(std::move(changedStates))});

  List changedHosts;
  // Other depots can name the renamed one as their master; only those are changed and sent.
  for (Value& v : wrappedObjects("host", {}, Map{{"type", "ZuvoDepotserver"}})) {
    BaseObject& host = *asBaseObject(v);
    if (host.get("masterDepotId") != Value(oldId)) continue;
    host.set("masterDepotId", Value(newId));
    changedHosts.push_back(std::move(v));
  }
  if (!changedHosts.empty()) call("host_updateObjects", List{Value(std::move(changedHosts))});
}

// ---- Config states ----

List ExtendedConfigDataBackend::configState_getObjects(const List& attributes, const Map& filter) {
  List states = wrappedObjects("configState", attributes, filter);
  if (!option("addConfigStateDefaults").truthy()) return states;

  // Only the object and config ids of the filter are kept. A stored state that the filter leaves
  // out for another reason, such as its values, must still count as stored, or a default would
  // appear in its place.
  Map storedFilter;
  for (const char* key : {"objectId", "configId"})
    if (const Value* v = filter.find(key)) storedFilter.set(key, *v);
  std::map<std::string, std::set<std::string>, std::less<>> stored;  // host id -> config ids
  for (const Value& v : wrappedObjects("configState", List{"objectId", "configId"}, std::move(storedFilter))) {
    const BaseObject& state = *asBaseObject(v);
    stored[state.get("objectId").str()].insert(state.get("configId").str());
  }

  List hostIds = idents("host", Map{{"id", filterValue(filter, "objectId")}});
  // Each pair of a selected host and config without a stored state gets one generated state: 3
  // hosts and 2 configs with 1 stored pair give 5.
  for (const Value& c : wrappedObjects("config", {}, Map{{"id", filterValue(filter, "configId")}})) {
    const BaseObject& config = *asBaseObject(c);
    const Value& defaults = config.get("defaultValues");
    logger().debug(fmt::format("Default values for {}: {}", config.get("id").str(), defaults.str()));
    const std::string configId = config.get("id").str();
    for (const Value& hostId : hostIds) {
      auto it = stored.find(hostId.str());
      if (it != stored.end() && it->second.contains(configId)) continue;
      common::ObjectHandle state = BaseObject::create(
          "ConfigState", Map{{"configId", Value(configId)}, {"objectId", hostId}, {"values", defaults}});
      // The mark tells this state from one read from the store; it is added to the result only and
      // written nowhere here.
      state->setGeneratedDefault();
      states.push_back(objectValue(state));
    }
  }
  return states;
}

// Decides whether a state may be left out of the store. A missing config, or an empty list on
// either side, gives false, so the state is kept.
bool ExtendedConfigDataBackend::equalsDefaults(const BaseObject& configState) {
  const Value& values = configState.get("values");
  if (!values.isList() || values.asList().empty()) return false;
  List configs = wrappedObjects("config", List{"defaultValues"}, Map{{"id", configState.get("configId")}});
  if (configs.empty()) return false;
  const Value& defaults = asBaseObject(configs.front())->get("defaultValues");
  if (!defaults.isList() || defaults.asList().empty()) return false;
  const List& d = defaults.asList();
  // Sizes are compared first, then membership, so the order does not matter: [a, b] equals the
  // defaults [b, a], while [a] does not.
  if (values.asList().size() != d.size()) return false;
  for (const Value& v : values.asList())
    if (std::find(d.begin(), d.end(), v) == d.end()) return false;
  return true;
}

// States of other configs pass at once. For the depot config it throws ValueError, so it has to
// run before the write it guards.
void ExtendedConfigDataBackend::checkDepotAssignment(const BaseObject& configState) {
  if (configState.get("configId") != Value(std::string(kDepotConfig))) return;
  const Value& values = configState.get("values");
  // Only the first value is looked at, and an empty one counts as none given.
  if (!values.isList() || values.asList().empty() || !values.asList().front().truthy())
    throw ValueError("No valid depot id given");
  const std::string depotId = common::forceHostId(values.asList().front());
  // All three conditions stand in one lookup, so an unknown id, a client's id and a depot that is
  // not a master fail with the same message.
  if (idents("host", Map{{"type", "ZuvoDepotserver"}, {"id", depotId}, {"isMasterDepot", true}}).empty())
    throw ValueError(fmt::format("Depot '{}' does not exist or is not a master depot", depotId));
}

void ExtendedConfigDataBackend::configState_insertObject(const Value& configState) {
  Value state = common::forceObjectClass(configState, common::OBJECT_CLASSES.at("ConfigState"));
  const BaseObject& object = *asBaseObject(state);
  // The comparison comes before the depot check, so a depot state equal to its defaults is dropped
  // without being checked. The caller gets no error and no sign that nothing was stored.
  if (option("deleteConfigStateIfDefault").truthy() && equalsDefaults(object)) {
    logger().debug(fmt::format("Not inserting configState {}, because it does not differ from defaults",
                               object.textForm()));
    return;
  }
  checkDepotAssignment(object);
  wrappedCall("configState_insertObject", state);
}

Value ExtendedConfigDataBackend::configState_updateObject(const Value& configState) {
  Value state = common::forceObjectClass(configState, common::OBJECT_CLASSES.at("ConfigState"));
  const BaseObject& object = *asBaseObject(state);
  if (option("deleteConfigStateIfDefault").truthy() && equalsDefaults(object)) {
    logger().debug(fmt::format("Deleting configState {}, because it does not differ from defaults",
                               object.textForm()));
    // The stored state has to go, since it would keep overriding the defaults with its older
    // values. The caller receives the result of the deletion in place of that of an update.
    return wrappedCall("configState_deleteObjects", Value(List{state}));
  }
  checkDepotAssignment(object);
  return wrappedCall("configState_updateObject", state);
}

// ---- Client-to-depot mapping ----

List ExtendedConfigDataBackend::configState_getClientToDepotserver(const Value& depotIdsValue,
                                                                    const Value& clientIdsValue,
                                                                    const Value& masterOnly,
                                                                    const Value& productIdsValue) {
  // Absent selections mean all.
  List depotIds = depotIdsValue.isNone() ? List{} : common::forceHostIdList(depotIdsValue);
  List productIds = productIdsValue.isNone() ? List{} : common::forceProductIdList(productIdsValue);
  List depots = idents("host", Map{{"type", "ZuvoDepotserver"}, {"id", Value(std::move(depotIds))}});
  // Without a matching depot no client can have an entry, so the remaining reads are spared.
  if (depots.empty()) return {};
  List clientIds = clientIdsValue.isNone() ? List{} : common::forceHostIdList(clientIdsValue);
  List clients = idents("host", Map{{"type", "ZuvoClient"}, {"id", Value(std::move(clientIds))}});
  // An empty id list in a filter selects everything, so going on without clients would read the
  // depot states of all hosts.
  if (clients.empty()) return {};

  // Declared outside the block so that the states outlive the option override, which ends with the
  // block.
  List states;
  {
    // Generated defaults for this thread's read only: other callers keep the
    // shared option store as it is.
    BackendOptions::ThreadOverride defaults("addConfigStateDefaults", Value(true));
    // Clients without a stored state appear with the config's default depot, so the mapping covers
    // them too.
    states = getObjects("configState", {}, Map{{"configId", std::string(kDepotConfig)}, {"objectId", Value(clients)}});
  }

  std::vector<Map> entries;
  // Each depot once, in order of first appearance, so that alternatives are worked out once per
  // depot and not per client.
  std::vector<std::string> usedDepots;
  for (const Value& v : states) {
    const BaseObject& state = *asBaseObject(v);
    const Value& values = state.get("values");
    // A client without a usable depot is logged and left out of the result; the others are still
    // mapped.
    if (!values.isList() || values.asList().empty() || !values.asList().front().truthy()) {
      logger().error(fmt::format("No depot server configured for client {}", state.get("objectId").str()));
      continue;
    }
    const Value& depotId = values.asList().front();
    // The client's depot is not among the selected ones, so the client is left out without a
    // message.
    if (std::find(depots.begin(), depots.end(), depotId) == depots.end()) continue;
    if (std::find(usedDepots.begin(), usedDepots.end(), depotId.str()) == usedDepots.end())
      usedDepots.push_back(depotId.str());
    entries.push_back(
        Map{{"depotId", depotId}, {"clientId", state.get("objectId")}, {"alternativeDepotIds", Value(List{})}});
  }

  if (!common::forceBool(masterOnly)) {
    // Per depot (in order of first appearance) and product id, the last entry read.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> products;
    // The read is limited by product id and not by depot, so depots outside the depotIds selection
    // can turn up as alternatives.
    for (const Value& v : getObjects("productOnDepot", {}, Map{{"productId", Value(std::move(productIds))}})) {
      const BaseObject& pod = *asBaseObject(v);
      std::string depotId = pod.get("depotId").str();
      auto it = std::find_if(products.begin(), products.end(), [&](const auto& p) { return p.first == depotId; });
      if (it == products.end()) it = products.insert(products.end(), {depotId, {}});
      it->second[pod.get("productId").str()] =
          fmt::format("{};{}", pod.get("productVersion").str(), pod.get("packageVersion").str());
    }
    // Product p in version 1.0, package 2, gives "|p;1.0;2". The map is sorted by product id, so
    // two depots with the same products and versions give the same text whatever order they were
    // read in.
    auto productSetText = [](const std::map<std::string, std::string>& byProduct) {
      std::string text;
      for (const auto& [productId, versions] : byProduct) text += "|" + productId + ";" + versions;
      return text;
    };
    for (const std::string& used : usedDepots) {
      auto own = std::find_if(products.begin(), products.end(), [&](const auto& p) { return p.first == used; });
      // A depot that holds none of the selected products keeps its empty list of alternatives.
      if (own == products.end()) continue;
      std::string text = productSetText(own->second);
      List alternatives;
      // The whole text has to match: one product more, or one differing package version, rules a
      // depot out.
      for (const auto& [depotId, byProduct] : products)
        if (depotId != used && productSetText(byProduct) == text) alternatives.emplace_back(depotId);
      for (Map& entry : entries)
        if (entry.at("depotId").str() == used) entry.set("alternativeDepotIds", Value(alternatives));
    }
  }
  List out;
  for (Map& entry : entries) out.emplace_back(std::move(entry));
  return out;
}

}  // namespace zuvo::legacy::backend

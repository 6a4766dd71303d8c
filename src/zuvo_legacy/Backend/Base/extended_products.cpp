// The extended layer's own operations for products on depots, products on
// clients and product property states: one version of a product per depot,
// removal of product versions no depot holds, generated product states, the
// update-or-create rule of a client's product state, the dependency and
// sequence hooks, and property values that clients take over from their depot.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_internal.hpp"
#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::legacy::backend {

namespace {

using common::asBaseObject;
using extended::logger;
using extended::objectValue;
using extended::self;
using common::BaseObject;

/// The state keys of a product on client with the value a generated entry has.
const std::vector<std::pair<std::string, Value>>& generatedStateValues() {
  // Built on the first call and shared afterwards. productOnClient_getObjects also uses these keys
  // to decide which conditions it takes out of the store's filter, so a key added here changes
  // that query as well.
  static const std::vector<std::pair<std::string, Value>> values{
      {"installationStatus", Value("not_installed")},
      {"actionRequest", Value("none")},
      {"productVersion", Value()},
      {"packageVersion", Value()},
      {"modificationTime", Value()},
      {"targetState", Value()},
      {"lastAction", Value()},
      {"actionProgress", Value()},
      {"actionResult", Value()},
  };
  return values;
}

/// Whether generated entries can match the filter's state conditions.
bool defaultsMatchFilter(const Map& filter) {
  for (const auto& [key, generated] : generatedStateValues()) {
    const Value* condition = filter.find(key);
    // A condition that is absent or empty restricts nothing, so it cannot rule generated entries
    // out.
    if (!condition || !condition->truthy()) continue;
    List wanted = common::forceList(*condition);
    // One condition without the generated value is enough: actionRequest ["none", "setup"] lets
    // generated entries pass, while installationStatus "installed" or productVersion "1.0" does
    // not, since they are "not_installed" and have no version.
    if (std::find(wanted.begin(), wanted.end(), generated) == wanted.end()) return false;
  }
  return true;
}

/// The clients of the mapping grouped by depot, depots in order of appearance.
std::vector<std::pair<std::string, std::vector<std::string>>> clientsByDepot(const List& mapping) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Value& v : mapping) {
    const Map& entry = v.asMap();
    std::string depotId = entry.at("depotId").str();
    // A linear search keeps the order of first appearance: c1 on d1, c2 on d2 and c3 on d1 give d1
    // with c1 and c3, then d2 with c2.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == depotId; });
    if (it == out.end()) it = out.insert(out.end(), {depotId, {}});
    it->second.push_back(entry.at("clientId").str());
  }
  return out;
}

// Builds one comparable key from several ids. The line break after each part keeps the borders
// apart, so "ab" with "c" and "a" with "bc" give different keys, as long as no part holds a line
// break itself.
std::string joinKey(std::initializer_list<std::string> parts) {
  std::string key;
  for (const std::string& p : parts) key += p + '\n';
  return key;
}

}  // namespace

void ExtendedConfigDataBackend::addProductMethods(ClassMethodEntries& entries) {
  entries.push_back(MethodSpec("productOnDepot_insertObject")
                        .arg("productOnDepot")
                        .doc("Stores one product on depot, replacing the depot's entry of the same product.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).productOnDepot_insertObject(a.positional[0]);
                          return Value();
                        }));
  entries.push_back(MethodSpec("productOnDepot_deleteObjects")
                        .arg("productOnDepots")
                        .doc("Deletes products on depots and every product version no depot holds afterwards.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).productOnDepot_deleteObjects(a.positional[0]);
                        }));
  entries.push_back(MethodSpec("productOnClient_getObjects")
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc("Returns the product states of clients, with generated entries and the sequence hook "
                             "as the options ask.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(
                              self(b).productOnClient_getObjects(common::forceList(a.positional[0]), a.keywords));
                        }));
  // Both names end in productOnClient_write and differ only in the flag, which the handler
  // captures by value because it is called after the loop variable is gone.
  for (bool update : {false, true})
    entries.push_back(MethodSpec(update ? "productOnClient_updateObject" : "productOnClient_insertObject")
                          .arg("productOnClient")
                          .doc("Stores one product state of a client by the update-or-create rule.")
                          .handler([update](Backend& b, rpc::BoundArguments& a) {
                            return self(b).productOnClient_write(a.positional[0], update);
                          }));
  // Default hooks that hand the list back as it came. productOnClient_getObjects calls the
  // sequence hook by this very name, so both places have to change together.
  for (const char* hook : {"productOnClient_generateSequence", "productOnClient_addDependencies"})
    entries.push_back(MethodSpec(hook)
                          .arg("productOnClients")
                          .doc("Returns the given product states unchanged.")
                          .handler([](Backend&, rpc::BoundArguments& a) { return std::move(a.positional[0]); }));
  entries.push_back(MethodSpec("productPropertyState_getObjects")
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc("Returns the stored property states, with the depot's values for clients when "
                             "addProductPropertyStateDefaults is on.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).productPropertyState_getObjects(common::forceList(a.positional[0]),
                                                                               a.keywords));
                        }));
}

// ---- Products on depots ----

void ExtendedConfigDataBackend::productOnDepot_insertObject(const Value& productOnDepot) {
  Value given = common::forceObjectClass(productOnDepot, common::OBJECT_CLASSES.at("ProductOnDepot"));
  const BaseObject& object = *asBaseObject(given);
  // Searches by product and depot only, leaving the versions out, so that an entry with another
  // version of the product is found too.
  List existing = wrappedObjects("productOnDepot", {},
                                 Map{{"productId", object.get("productId")}, {"depotId", object.get("depotId")}});
  if (existing.empty()) {
    wrappedCall("productOnDepot_insertObject", given);
    return;
  }
  // Refers to the object held by existing.front(), so the values stored through it below are what
  // the last call passes on.
  BaseObject& stored = *asBaseObject(existing.front());
  logger().info(fmt::format("Updating productOnDepot {} instead of creating a new one", stored.textForm()));
  // A new version replaces the old one: the old entry goes first, so that a
  // store keyed by the whole ident keeps one entry per product and depot.
  if (stored.identText() != object.identText()) wrappedCall("productOnDepot_deleteObjects", Value(List{existing.front()}));
  // Copies all parameters, empty ones included, so that no old value survives. This has to follow
  // the delete: overwriting the object first would send the new ident there instead of the old
  // one.
  for (const common::Parameter& p : object.objectClass().parameters) stored.store(p.name, object.get(p.name));
  wrappedCall("productOnDepot_insertObject", existing.front());
}

// Notes the product versions concerned, deletes the depot entries, then checks for each version
// whether a depot still has it. The caller gets the result of the depot deletion, not of the
// product deletions after it.
Value ExtendedConfigDataBackend::productOnDepot_deleteObjects(const Value& productOnDepots) {
  List objects = common::forceObjectClassList(productOnDepots, common::OBJECT_CLASSES.at("ProductOnDepot"));
  std::vector<Value> versions;
  for (const Value& v : objects) {
    const BaseObject& o = *asBaseObject(v);
    Value key(Map{{"productId", o.get("productId")},
                  {"productVersion", o.get("productVersion")},
                  {"packageVersion", o.get("packageVersion")}});
    // The same version given for three depots leaves one key, and so one check and at most one
    // product deletion.
    if (std::find(versions.begin(), versions.end(), key) == versions.end()) versions.push_back(std::move(key));
  }
  // The keys are collected before this call because the list is moved away here. The search for
  // remaining holders has to come after it, or the entries about to go would still count.
  Value result = wrappedCall("productOnDepot_deleteObjects", Value(std::move(objects)));
  for (const Value& keyValue : versions) {
    const Map& key = keyValue.asMap();
    // The key names no depot, so a single entry with this exact version on some other depot keeps
    // the product.
    if (!idents("productOnDepot", key).empty()) continue;
    // A product carries its id under "id", where the depot entry says "productId"; the two version
    // fields have the same names in both.
    List products = wrappedObjects("product", {},
                                   Map{{"id", key.at("productId")},
                                       {"productVersion", key.at("productVersion")},
                                       {"packageVersion", key.at("packageVersion")}});
    if (products.empty()) continue;
    logger().info(fmt::format("No depot holds product {} {}-{} any more, deleting it", key.at("productId").str(),
                              key.at("productVersion").str(), key.at("packageVersion").str()));
    wrappedCall("product_deleteObjects", Value(std::move(products)));
  }
  return result;
}

// ---- Products on clients ----

List ExtendedConfigDataBackend::productOnClient_getObjects(List attributes, const Map& filter) {
  // Stored states are read with a widened filter, completed with generated entries, passed through
  // the sequence hook and only then cut down to the caller's filter. With both options off, the
  // store's answer is returned directly.
  const bool addDefaults = option("addProductOnClientDefaults").truthy();
  const bool sequence = option("processProductOnClientSequence").truthy();
  // When the filter excludes generated entries and no sequence is wanted, the store can apply the
  // filter alone and the steps below are skipped.
  const bool adjust = (addDefaults && defaultsMatchFilter(filter)) || sequence;

  Map storeFilter = filter;
  // State conditions must not reach the store here. With actionRequest "none" in the filter, a
  // stored entry with "setup" would be left out, look missing, and be replaced by a generated
  // "none" that wrongly matches.
  if (adjust)
    for (const auto& [key, generated] : generatedStateValues()) storeFilter.erase(key);
  // An empty attribute list is left alone, since adding names to it would turn it into a
  // restriction. Otherwise the main state fields are added for the steps after the query.
  if ((addDefaults || sequence) && !attributes.empty())
    for (const char* name : {"installationStatus", "actionRequest", "productVersion", "packageVersion"})
      if (std::find(attributes.begin(), attributes.end(), Value(name)) == attributes.end()) attributes.emplace_back(name);

  List states = wrappedObjects("productOnClient", std::move(attributes), storeFilter);
  if (!adjust) return states;

  // Tests the option alone, so with the sequence on, entries are generated even if the filter
  // excludes them: the hook gets the fuller list and the last loop drops them.
  if (addDefaults) {
    List hostIds = idents("host", Map{{"id", filter.get("clientId", Value())}});
    if (!hostIds.empty()) {
      // Client and product pairs that have a stored state; no entry is generated for these.
      std::set<std::string> stored;
      for (const Value& v : states) {
        const BaseObject& s = *asBaseObject(v);
        stored.insert(joinKey({s.get("clientId").str(), s.get("productId").str()}));
      }
      for (const auto& [depotId, clients] : clientsByDepot(configState_getClientToDepotserver(Value(), Value(hostIds)))) {
        // Asked once per depot and reused for its clients: two depots with fifty clients each need
        // two queries, not a hundred.
        List products = wrappedObjects("productOnDepot", {},
                                       Map{{"depotId", depotId},
                                           {"productId", storeFilter.get("productId", Value())},
                                           {"productType", storeFilter.get("productType", Value())}});
        for (const std::string& clientId : clients)
          for (const Value& p : products) {
            const BaseObject& pod = *asBaseObject(p);
            if (stored.contains(joinKey({clientId, pod.get("productId").str()}))) continue;
            logger().debug(fmt::format("      - creating default productOnClient for clientId '{}', productId '{}'",
                                       clientId, pod.get("productId").str()));
            // No version is given, in line with "not_installed". The entry is only added to the
            // answer and not written to the store.
            common::ObjectHandle generated = BaseObject::create("ProductOnClient", Map{
                                                                   {"productId", pod.get("productId")},
                                                                   {"productType", pod.get("productType")},
                                                                   {"clientId", Value(clientId)},
                                                                   {"installationStatus", "not_installed"},
                                                                   {"actionRequest", "none"},
                                                               });
            generated->setGeneratedDefault();
            states.push_back(objectValue(generated));
          }
      }
    }
  }
  // Runs after the generated entries are added, so that the hook orders stored and generated
  // states together.
  if (sequence) states = common::forceList(call("productOnClient_generateSequence", List{Value(std::move(states))}));

  // Applies the caller's full filter, including the state conditions withheld from the store, to
  // stored and generated entries alike and keeps the order the hook gave.
  List out;
  for (Value& v : states)
    if (objectHashMatches(asBaseObject(v)->to_hash(), filter)) out.push_back(std::move(v));
  return out;
}

// Merges the given state into the stored one, brings the versions in line with the installation
// status, stamps the time and stores the result. Insert and update both create the entry if there
// is none.
Value ExtendedConfigDataBackend::productOnClient_write(const Value& productOnClient, bool update) {
  Value given = common::forceObjectClass(productOnClient, common::OBJECT_CLASSES.at("ProductOnClient"));
  const BaseObject& object = *asBaseObject(given);
  const Value productId = object.get("productId");
  const Value clientId = object.get("clientId");

  common::ObjectHandle next;
  List stored = wrappedObjects("productOnClient", {}, Map{{"productId", productId}, {"clientId", clientId}});
  if (stored.empty()) {
    next = object.clone();
  } else {
    // Works on a clone of the stored entry, so fields the caller left empty can keep their stored
    // values on an update.
    next = asBaseObject(stored.front())->clone();
    logger().info(fmt::format("Updating productOnClient {} instead of creating a new one", next->textForm()));
    for (const common::Parameter& p : object.objectClass().parameters) {
      const Value& v = object.get(p.name);
      // With "setup" stored and no actionRequest given, an update keeps "setup", while an insert
      // overwrites it with the empty value.
      if (update && v.isNone()) continue;
      next->store(p.name, v);
    }
  }

  // Read from the merged state, so an update that leaves the status out is judged by the stored
  // status.
  const Value& status = next->get("installationStatus");
  if (status == Value("installed")) {
    // If either version is missing, both are taken from the depot, so they fit together:
    // productVersion "2.0" given without a package version becomes 1.5-3 if the depot holds 1.5-3.
    if (!next->get("productVersion").truthy() || !next->get("packageVersion").truthy()) {
      const std::string prefix =
          fmt::format("Cannot set productInstallationStatus 'installed' for product '{}' on client '{}': "
                      "product/package version not set and ",
                      productId.str(), clientId.str());
      // The version comes from the depot the client is assigned to; without a depot, or without
      // the product on it, the write fails before anything is stored.
      List mapping = configState_getClientToDepotserver(Value(), clientId);
      if (mapping.empty()) throw BackendError(prefix + "depot for client not found");
      const Value depotId = mapping.front().asMap().at("depotId");
      List onDepot = wrappedObjects("productOnDepot", {}, Map{{"depotId", depotId}, {"productId", productId}});
      if (onDepot.empty()) throw BackendError(prefix + fmt::format("product not found on depot '{}'", depotId.str()));
      const BaseObject& pod = *asBaseObject(onDepot.front());
      next->set("productVersion", pod.get("productVersion"));
      next->set("packageVersion", pod.get("packageVersion"));
    }
  } else if (!status.isNone()) {
    // A status other than "installed" clears both versions, even ones the caller has just given.
    // An empty status leaves them as they are.
    next->store("productVersion", Value());
    next->store("packageVersion", Value());
  }
  // Set on each write, replacing a modification time the caller passed in.
  next->set("modificationTime", Value(common::timestamp()));
  return wrappedCall("productOnClient_insertObject", objectValue(next));
}

// ---- Product property states ----

List ExtendedConfigDataBackend::productPropertyState_getObjects(const List& attributes, const Map& filter) {
  List states = wrappedObjects("productPropertyState", attributes, filter);
  if (!option("addProductPropertyStateDefaults").truthy()) return states;

  // Without an objectId in the filter the mapping is asked for with an empty client condition;
  // otherwise only the objects named there are looked up.
  auto clients = clientsByDepot(configState_getClientToDepotserver(Value(), filter.get("objectId", Value())));
  // Only the identifying conditions are kept. If the filter asks for value "x", the client's own
  // state is "y" and the depot has "x", the client's state must still be seen here, or the client
  // would be reported with "x".
  Map ownFilter;
  for (const char* key : {"objectId", "productId", "propertyId"})
    if (const Value* v = filter.find(key)) ownFilter.set(key, *v);
  std::set<std::string> own;  // object id, product id, property id
  for (const Value& v : wrappedObjects("productPropertyState", List{"objectId", "productId", "propertyId"}, ownFilter)) {
    const BaseObject& s = *asBaseObject(v);
    own.insert(joinKey({s.get("objectId").str(), s.get("productId").str(), s.get("propertyId").str()}));
  }
  for (const auto& [depotId, depotClients] : clients) {
    // The depot takes the place of the client as the object; the other conditions stay and so
    // apply to the depot's values.
    Map depotFilter = filter;
    depotFilter.set("objectId", Value(depotId));
    for (const Value& v : wrappedObjects("productPropertyState", attributes, std::move(depotFilter))) {
      const BaseObject& depotState = *asBaseObject(v);
      for (const std::string& clientId : depotClients) {
        // A client's own state wins over the depot's for the same product and property.
        if (own.contains(
                joinKey({clientId, depotState.get("productId").str(), depotState.get("propertyId").str()})))
          continue;
        // A new object under the client's id with the depot's values; it goes into the answer only
        // and is not stored.
        states.push_back(objectValue(BaseObject::create("ProductPropertyState",
                                                        Map{{"productId", depotState.get("productId")},
                                                            {"propertyId", depotState.get("propertyId")},
                                                            {"objectId", Value(clientId)},
                                                            {"values", depotState.get("values")}})));
      }
    }
  }
  return states;
}

}  // namespace zuvo::legacy::backend

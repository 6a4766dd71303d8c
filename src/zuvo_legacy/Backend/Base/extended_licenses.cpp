// The extended layer's own operations for licence management and inventory:
// allocation of a licence of a pool to a client, the inventory operations
// that mark or remove what a client no longer reports, and the update rule
// of hardware on hosts.
//
// Licence keys are secrets of the managed data: no log line here holds one.
#include <algorithm>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_internal.hpp"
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

/// An allocation (pool choice, licence choice and write) runs under this lock,
/// so that parallel allocations never hand out more installations than a
/// licence allows.
std::mutex& allocationMutex() {
  // A local static is created on first use, safely even when threads arrive together, and is
  // shared by all backend objects of the process.
  static std::mutex mutex;
  return mutex;
}

/// An absent id or an empty list: nothing to do.
bool nothingGiven(const Value& ids) { return ids.isNone() || !ids.truthy(); }

/// The id as the pool messages show it.
std::string shownId(const Value& id) { return id.isNone() ? "None" : id.str(); }

}  // namespace

// The argument order here is the order in which the handlers read positions. The three optional
// ids of the allocation default to none, which is how the method tells which one the caller gave.
void ExtendedConfigDataBackend::addLicenseMethods(ClassMethodEntries& entries) {
  entries.push_back(MethodSpec("licenseOnClient_getOrCreateObject")
                        .arg("clientId")
                        .arg("licensePoolId", Value())
                        .arg("productId", Value())
                        .arg("windowsSoftwareId", Value())
                        .doc("Returns the client's licence of the pool, allocating one when the client has none.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).licenseOnClient_getOrCreateObject(a.positional[0], a.positional[1],
                                                                           a.positional[2], a.positional[3]);
                        }));
  entries.push_back(MethodSpec("auditSoftwareOnClient_setObsolete")
                        .arg("clientId")
                        .doc("Removes the software inventory of the given clients.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).auditSoftwareOnClient_setObsolete(a.positional[0]);
                        }));
  entries.push_back(MethodSpec("auditHardwareOnHost_updateObject")
                        .arg("auditHardwareOnHost")
                        .doc("Marks the hardware entry as seen now.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).auditHardwareOnHost_updateObject(a.positional[0]);
                          return Value();
                        }));
  entries.push_back(MethodSpec("auditHardwareOnHost_setObsolete")
                        .arg("hostId")
                        .doc("Marks the hardware entries of the given hosts as no longer seen.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).auditHardwareOnHost_setObsolete(a.positional[0]);
                        }));
}

// ---- Licence allocation ----

Value ExtendedConfigDataBackend::licenseOnClient_getOrCreateObject(const Value& clientIdValue,
                                                                   const Value& licensePoolIdValue,
                                                                   const Value& productIdValue,
                                                                   const Value& windowsSoftwareIdValue) {
  const std::string clientId = common::forceHostId(clientIdValue);
  // The lock is held until the method returns, so the count of used installations and the write
  // that raises it are one step. The mutex is not recursive: nothing called below may enter this
  // method again on the same thread.
  std::lock_guard lock(allocationMutex());
  std::string poolId;
  // The pool id wins over the product id, and that over the Windows software id; an id of lower
  // rank is not looked at.
  if (!licensePoolIdValue.isNone()) {
    poolId = common::forceLicensePoolId(licensePoolIdValue);
  } else if (!productIdValue.isNone() || !windowsSoftwareIdValue.isNone()) {
    List candidates;
    if (!productIdValue.isNone()) {
      candidates = idents("licensePool", Map{{"productIds", common::forceProductId(productIdValue)}});
    } else {
      const std::string windowsSoftwareId = common::forceUnicode(windowsSoftwareIdValue);
      // One Windows software id can belong to several software entries, for example two versions.
      // Each is looked up by its five identifying attributes, and its first link names the pool.
      for (const Value& v : getObjects("auditSoftware", {}, Map{{"windowsSoftwareId", windowsSoftwareId}})) {
        const BaseObject& software = *asBaseObject(v);
        Map filter;
        for (const char* key : {"name", "version", "subVersion", "language", "architecture"})
          filter.set(key, software.get(key));
        List links = getObjects("auditSoftwareToLicensePool", {}, std::move(filter));
        if (links.empty()) continue;
        const Value& pool = asBaseObject(links.front())->get("licensePoolId");
        // Two versions linked to the same pool give one candidate; without this test they would be
        // reported as multiple pools.
        if (std::find(candidates.begin(), candidates.end(), pool) == candidates.end()) candidates.push_back(pool);
      }
    }
    if (candidates.empty())
      throw LicenseConfigurationError(fmt::format("No license pool for product id '{}', windowsSoftwareId '{}' found",
                                                  shownId(productIdValue), shownId(windowsSoftwareIdValue)));
    // Several pools are an error and not a choice, so the caller has to name the pool.
    if (candidates.size() > 1) {
      std::vector<std::string> quoted;
      for (const Value& c : candidates) quoted.push_back("'" + c.str() + "'");
      throw LicenseConfigurationError(
          fmt::format("Multiple license pools for product id '{}', windowsSoftwareId '{}' found: [{}]",
                      shownId(productIdValue), shownId(windowsSoftwareIdValue), fmt::join(quoted, ", ")));
    }
    poolId = candidates.front().str();
  } else {
    throw ValueError("You have to specify one of: licensePoolId, productId, windowsSoftwareId");
  }
  // Applies to a pool id given by the caller as well as to one found above.
  if (idents("licensePool", Map{{"id", poolId}}).empty())
    throw LicenseConfigurationError(fmt::format("License pool '{}' not found", poolId));

  // A client that already has a licence of the pool gets that one back, so repeated calls use up
  // no further installation.
  List existing = wrappedObjects("licenseOnClient", {}, Map{{"licensePoolId", poolId}, {"clientId", clientId}});
  if (!existing.empty()) {
    logger().info(fmt::format("Using software license id '{}', client '{}' already has in pool '{}'",
                              asBaseObject(existing.front())->get("softwareLicenseId").str(), clientId, poolId));
    return existing.front();
  }

  List links = wrappedObjects("softwareLicenseToLicensePool", {}, Map{{"licensePoolId", poolId}});
  // Must come before the licence lookups: an empty id list in their filter would select licences
  // of all pools.
  if (links.empty()) throw LicenseMissingError(fmt::format("No licenses in pool '{}'", poolId));
  List linkedIds;
  for (const Value& l : links) linkedIds.push_back(asBaseObject(l)->get("softwareLicenseId"));

  std::string licenseId;
  // A licence bound to this client goes first and is taken without a look at its maximum number of
  // installations.
  List bound = wrappedObjects("softwareLicense", {}, Map{{"id", Value(linkedIds)}, {"boundToHost", clientId}});
  if (!bound.empty()) {
    licenseId = asBaseObject(bound.front())->get("id").str();
    logger().info(fmt::format("Using license bound to host: {}", licenseId));
  } else {
    for (const Value& v : wrappedObjects("softwareLicense", {}, Map{{"id", Value(linkedIds)}})) {
      const BaseObject& license = *asBaseObject(v);
      // None is bound to this client at this point, so a bound licence here belongs to another
      // host.
      if (license.get("boundToHost").truthy()) continue;
      const Value& max = license.get("maxInstallations");
      // No maximum and 0 both mean unlimited. With a maximum of 2, a licence with one use is taken
      // and one with two is passed over. The uses are counted by licence id alone, so those from
      // other pools count too.
      std::int64_t allowed = max.isNone() ? 0 : common::forceInt(max);
      if (allowed != 0 &&
          static_cast<std::int64_t>(idents("licenseOnClient", Map{{"softwareLicenseId", license.get("id")}}).size()) >=
              allowed)
        continue;
      licenseId = license.get("id").str();
      logger().info(fmt::format("Found available license for pool '{}' and client '{}': {}", poolId, clientId, licenseId));
      break;
    }
  }
  if (licenseId.empty())
    throw LicenseMissingError(fmt::format("No license available for pool '{}' and client '{}', or all remaining "
                                          "licenses are bound to a different host.",
                                          poolId, clientId));

  // The key of the chosen licence's link wins; else one of the other links' keys.
  Value licenseKey("");
  // If the chosen licence L1 has no key and the links of L2 and L3 hold K2 and K3, one of these
  // two is drawn. If L1 has its own key, it is used and the collected ones are cleared, so that
  // the draw below cannot replace it.
  List otherKeys;
  for (const Value& l : links) {
    const BaseObject& link = *asBaseObject(l);
    const Value& key = link.get("licenseKey");
    if (!key.truthy()) continue;
    if (link.get("softwareLicenseId").str() == licenseId) {
      licenseKey = key;
      otherKeys.clear();
      break;
    }
    otherKeys.push_back(key);
  }
  if (!otherKeys.empty()) {
    logger().info("Randomly choosing license key");
    std::random_device device;
    // Both bounds are inclusive, hence the size minus one; the list is known not to be empty here.
    std::uniform_int_distribution<std::size_t> pick(0, otherKeys.size() - 1);
    licenseKey = otherKeys[pick(device)];
  }

  // An empty key does not stop the allocation: the entry is stored with it, and a log line says
  // that no key was found.
  common::ObjectHandle onClient = BaseObject::create("LicenseOnClient", Map{{"softwareLicenseId", licenseId},
                                                                             {"licensePoolId", poolId},
                                                                             {"clientId", clientId},
                                                                             {"licenseKey", licenseKey},
                                                                             {"notes", Value()}});
  Value created{ObjectPtr(onClient)};
  // The outer list holds the arguments, the inner one the objects to create. The write happens
  // while the lock is still held.
  call("licenseOnClient_createObjects", List{Value(List{created})});
  if (!licenseKey.truthy()) logger().info("License available but no license key found");
  logger().info(fmt::format("Allocated software license '{}' of pool '{}' to client '{}'", licenseId, poolId, clientId));
  return created;
}

// ---- Inventory ----

Value ExtendedConfigDataBackend::auditSoftwareOnClient_setObsolete(const Value& clientId) {
  // When the wrapped backend has this operation itself, it receives the ids as they came and its
  // result is passed on.
  if (wrappedBackend()->hasMethod("auditSoftwareOnClient_setObsolete"))
    return wrappedBackend()->call("auditSoftwareOnClient_setObsolete", List{clientId});
  // An empty list has to end here, because as a filter it would select the entries of all clients
  // and the deletion below would remove them.
  if (nothingGiven(clientId)) return Value();
  List entries =
      wrappedObjects("auditSoftwareOnClient", {}, Map{{"clientId", Value(common::forceHostIdList(clientId))}});
  // Software entries are deleted, while auditHardwareOnHost_setObsolete keeps the hardware entries
  // and changes their state.
  if (!entries.empty()) wrappedCall("auditSoftwareOnClient_deleteObjects", Value(std::move(entries)));
  return Value();
}

void ExtendedConfigDataBackend::auditHardwareOnHost_updateObject(const Value& auditHardwareOnHost) {
  Value entry = common::forceObjectClass(auditHardwareOnHost, common::OBJECT_CLASSES.at("AuditHardwareOnHost"));
  BaseObject& object = *asBaseObject(entry);
  // Both values are set whatever the caller sent, so each update marks the entry as present with
  // the current time.
  object.set("lastseen", Value(common::timestamp()));
  object.set("state", Value(std::int64_t{1}));
  wrappedCall("auditHardwareOnHost_updateObject", entry);
}

// Finds the stored entries that describe the same hardware on the same host. The times and the
// state are left out of the filter because they change between reports; a comparison that included
// them would miss an entry seen earlier.
List ExtendedConfigDataBackend::matchingHardwareOnHost(const BaseObject& object) {
  Map filter;
  for (const auto& [key, value] : object.to_hash()) {
    if (key == "firstseen" || key == "lastseen" || key == "state" || key == "type") continue;
    // An attribute absent on the entry must be absent on the stored one.
    filter.set(key, value.isNone() ? Value(List{Value()}) : value);
  }
  // Only the host id is requested, so the returned objects serve to show that a match exists and
  // are not complete entries.
  return getObjects("auditHardwareOnHost", List{"hostId"}, std::move(filter));
}

Value ExtendedConfigDataBackend::auditHardwareOnHost_setObsolete(const Value& hostId) {
  if (wrappedBackend()->hasMethod("auditHardwareOnHost_setObsolete"))
    return wrappedBackend()->call("auditHardwareOnHost_setObsolete", List{hostId});
  // As with software, an empty list would otherwise select the entries of all hosts.
  if (nothingGiven(hostId)) return Value();
  // Only entries in state 1 are read, so those already obsolete are not written again. The time
  // last seen stays as it was and still tells when the hardware was last reported.
  for (Value& v : getObjects("auditHardwareOnHost", {},
                             Map{{"hostId", Value(common::forceHostIdList(hostId))}, {"state", std::int64_t{1}}})) {
    asBaseObject(v)->set("state", Value(std::int64_t{0}));
    // This goes straight to the wrapped backend: this layer's own auditHardwareOnHost_updateObject
    // would set the state back to 1 and the time to now.
    wrappedCall("auditHardwareOnHost_updateObject", v);
  }
  return Value();
}

}  // namespace zuvo::legacy::backend

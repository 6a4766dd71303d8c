/*
 * Copies the objects of one backend into another, class by class, and can afterwards give the
 * config server a new id. replicate() normalises the selections and switches off the target's
 * additional integrity checks for the duration, then run() derives the filters, prepares the
 * target, and reads and inserts each class in table order. While copying hosts, run() remembers
 * the servers it saw, which renameServer() uses when no old id was given. Two progress subjects
 * follow the work: one counts classes and extra steps, the other the objects of the current pass.
 */
#include "zuvo_legacy/Backend/Replicator/backend_replicator.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

using common::asBaseObject;
using common::BaseObject;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Marks the classes that run() leaves out when audit or license data is not wanted.
enum class Group { none, licenses, audit };

// The position in the table below is the write order, so that referenced objects come before those
// that refer to them: Host and Product precede ProductOnClient, and Config precedes ConfigState.
// Each name must be a key of OBJECT_CLASSES, since run() looks it up with at(), which throws for
// an unknown one.
struct ObjectClassEntry {
  const char* name;
  Group group;
};

/// The classes in the order they are copied.
constexpr ObjectClassEntry kClasses[] = {
    {"Host", Group::none},
    {"Product", Group::none},
    {"Config", Group::none},
    {"Group", Group::none},
    {"LicenseContract", Group::licenses},
    {"LicensePool", Group::licenses},
    {"SoftwareLicense", Group::licenses},
    {"AuditHardware", Group::audit},
    {"AuditSoftware", Group::audit},
    {"ProductDependency", Group::none},
    {"ProductProperty", Group::none},
    {"ProductOnDepot", Group::none},
    {"ProductOnClient", Group::none},
    {"ProductPropertyState", Group::none},
    {"ConfigState", Group::none},
    {"ObjectToGroup", Group::none},
    {"AuditHardwareOnHost", Group::audit},
    {"AuditSoftwareOnClient", Group::audit},
    {"SoftwareLicenseToLicensePool", Group::licenses},
    {"LicenseOnClient", Group::licenses},
    {"AuditSoftwareToLicensePool", Group::licenses},
};

/// A selection as a list: absent gives the empty list, one value a list of it.
List selectionList(const Value& value) {
  if (value.isNone()) return {};
  return common::forceList(value);
}

// The first list is taken by value, so the caller's selection stays unchanged.
List concat(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool contains(const List& list, const Value& value) { return std::find(list.begin(), list.end(), value) != list.end(); }

/// Puts an option of a backend back when the scope ends, also on failure.
class RestoreOption {
 public:
  // Takes the value to put back rather than reading it, so the caller must fetch the old value
  // before changing the option.
  RestoreOption(Backend& backend, std::string name, Value value)
      : backend_(backend), name_(std::move(name)), value_(std::move(value)) {}
  // Destructors are noexcept by default, and this one may run while another exception unwinds the
  // stack; letting an error out would terminate the process, so it is logged instead.
  ~RestoreOption() {
    try {
      backend_.backend_setOptions(Value(Map{{name_, value_}}));
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to restore option {}: {}", name_, e.what()));
    }
  }
  // A copy would restore the option a second time, at the end of its own scope.
  RestoreOption(const RestoreOption&) = delete;
  RestoreOption& operator=(const RestoreOption&) = delete;

 private:
  // Held by reference: the backend must outlive this guard.
  Backend& backend_;
  std::string name_;
  Value value_;
};

/// Groups ordered parents first; groups whose parent never comes are logged and left out.
List orderGroups(const List& groups) {
  const auto& log = logger();
  List placed;
  std::vector<Value> placedIds;
  List waiting = groups;
  // Each round places the groups whose parent is already placed. For C (parent B), B (parent A),
  // A, the first round places A, the second B and the third C; in the order A, B, C one round is
  // enough, because placedIds grows during the round.
  while (!waiting.empty()) {
    List next;
    for (const Value& v : waiting) {
      const BaseObject& group = *asBaseObject(v);
      const Value& id = group.get("id");
      const Value& parent = group.get("parentGroupId");
      // An empty parent id counts as no parent, just like an absent one.
      if (!parent.truthy()) {
        log.debug(fmt::format("Adding group '{}' without parent group set", id.str()));
      } else if (std::find(placedIds.begin(), placedIds.end(), parent) != placedIds.end()) {
        log.debug(fmt::format("Adding group '{}' with parent group '{}' already added", id.str(), parent.str()));
      } else {
        log.debug(fmt::format("Cannot add group '{}' parent group '{}' not added yet", id.str(), parent.str()));
        next.push_back(v);
        continue;
      }
      placed.push_back(v);
      placedIds.push_back(id);
    }
    // A round that placed nothing means later rounds cannot either: the parents are not in the
    // list, or the groups form a cycle. Without this exit the loop would never end.
    if (next.size() == waiting.size()) {
      for (const Value& v : next) log.error(fmt::format("Failed to add group: {}", asBaseObject(v)->textForm()));
      break;
    }
    waiting = std::move(next);
  }
  return placed;
}

/// Progress subjects that notify on every change.
SubjectOptions subjectOptions(std::int64_t end) {
  SubjectOptions options;
  options.end = end;
  options.fireAlways = true;
  return options;
}

}  // namespace

// The working filters of one replication. run() changes them in place before the copy loop,
// filling in hosts and narrowing products, so the loop sees the adjusted lists and not the
// caller's arguments.
struct BackendReplicator::Selection {
  // hostIds is not taken from the caller; run() builds it from the server, depot and client ids.
  List serverIds, depotIds, clientIds, groupIds, productIds, productTypes, hostIds;
  List productOnDepots;  // found on the selected depots
};

BackendReplicator::BackendReplicator(Backend& readBackend, Backend& writeBackend, const Value& newServerId,
                                     const Value& oldServerId, const Value& cleanupFirst)
    : readBackend_(readBackend),
      writeBackend_(writeBackend),
      extendedReadBackend_(readBackend),
      extendedWriteBackend_(writeBackend),
      cleanupFirst_(common::forceBool(cleanupFirst)),
      overall_("overall_replication", {}, "Replicating", subjectOptions(100)),
      current_("current_replication", {}, {}, subjectOptions(0)) {
  // An absent id leaves the member unset: without a new id no rename takes place, and without an
  // old one renameServer() looks for it among the copied servers.
  if (!newServerId.isNone()) newServerId_ = common::forceHostId(newServerId);
  if (!oldServerId.isNone()) oldServerId_ = common::forceHostId(oldServerId);
}

void BackendReplicator::replicate(const Value& serverIds, const Value& depotIds, const Value& clientIds,
                                  const Value& groupIds, const Value& productIds, const Value& productTypes,
                                  const Value& audit, const Value& licenses) {
  Selection s;
  s.serverIds = selectionList(serverIds);
  s.depotIds = selectionList(depotIds);
  s.clientIds = selectionList(clientIds);
  s.groupIds = selectionList(groupIds);
  s.productIds = selectionList(productIds);
  s.productTypes = selectionList(productTypes);
  const bool withAudit = common::forceBool(audit);
  const bool withLicenses = common::forceBool(licenses);
  logger().info(fmt::format("Replicating: serverIds={}, depotIds={}, clientIds={}, groupIds={}, productIds={}, "
                            "productTypes={}, audit: {}, license: {}",
                            Value(s.serverIds).str(), Value(s.depotIds).str(), Value(s.clientIds).str(),
                            Value(s.groupIds).str(), Value(s.productIds).str(), Value(s.productTypes).str(),
                            Value(withAudit).str(), Value(withLicenses).str()));

  Map options = writeBackend_.backend_getOptions();
  // The previous setting is read before it is overwritten; a backend that does not report the
  // option is treated as having it on.
  Value integrity = options.get("additionalReferentialIntegrityChecks", Value(true));
  writeBackend_.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", false}}));
  // Declared after the switch-off and before run(), so the old value returns when run() finishes
  // and also when it throws.
  RestoreOption restore(writeBackend_, "additionalReferentialIntegrityChecks", integrity);
  run(s, withAudit, withLicenses);
}

void BackendReplicator::run(Selection& s, bool audit, bool licenses) {
  const auto& log = logger();
  // Once one kind of host is selected, the kinds left empty are filled with all ids of their type.
  // Selecting just client c1 thus gives all config servers, all depots and c1. With no host
  // selection the lists stay empty and hostIds too.
  if (!s.serverIds.empty() || !s.depotIds.empty() || !s.clientIds.empty()) {
    auto fill = [&](List& ids, const char* type) {
      if (ids.empty())
        ids = common::forceList(extendedReadBackend_.call("host_getIdents", List{"unicode"}, Map{{"type", type}}));
    };
    fill(s.serverIds, "ZuvoConfigserver");
    fill(s.depotIds, "ZuvoDepotserver");
    fill(s.clientIds, "ZuvoClient");
    for (const List* ids : {&s.serverIds, &s.depotIds, &s.clientIds})
      for (const Value& id : *ids)
        if (!contains(s.hostIds, id)) s.hostIds.push_back(id);
  }

  // The table has 21 classes, 4 of them audit and 6 license. A run without either counts 11 steps,
  // or 13 with cleanup and rename. These numbers must be adjusted when a class is added to a group
  // or removed from it, or the progress will not end at its maximum.
  std::int64_t end = std::size(kClasses);
  if (!audit) end -= 4;
  if (!licenses) end -= 6;
  if (cleanupFirst_) ++end;
  if (newServerId_) ++end;
  overall_.reset();
  overall_.setEnd(end);

  if (cleanupFirst_) {
    // Deleting has to come before backend_createBase, which runs in both cases, so that the
    // inserts find the base in place.
    writeBackend_.call("backend_deleteBase");
    overall_.addToState(1);
  }
  writeBackend_.call("backend_createBase");

  if (!s.depotIds.empty()) {
    // Read ahead of the copy loop because the products present on the chosen depots decide which
    // products are copied; the loop reuses these objects for ProductOnDepot instead of reading
    // them again.
    s.productOnDepots = common::forceList(extendedReadBackend_.call(
        "productOnDepot_getObjects", List{},
        Map{{"depotId", Value(s.depotIds)}, {"productId", Value(s.productIds)}, {"productType", Value(s.productTypes)}}));
    if (!s.productOnDepots.empty()) {
      List found;
      for (const Value& v : s.productOnDepots) {
        const Value& id = asBaseObject(v)->get("productId");
        // A product on several depots yields several objects but one id.
        if (!contains(found, id)) found.push_back(id);
      }
      if (s.productIds.empty()) {
        s.productIds = std::move(found);
      } else {
        // Intersection in the caller's order: a selection of a, b with b, c found on the depots
        // leaves b.
        List kept;
        for (const Value& id : s.productIds)
          if (contains(found, id)) kept.push_back(id);
        s.productIds = std::move(kept);
      }
    }
  }

  // Clears what an earlier call on the same object remembered, so a rename cannot pick a server
  // from that run.
  configServer_ = Value();
  depotServers_.clear();
  for (const ObjectClassEntry& entry : kClasses) {
    // Skipped classes do not advance the overall progress, in line with the reduced end value.
    if ((entry.group == Group::audit && !audit) || (entry.group == Group::licenses && !licenses)) continue;
    const std::string className = entry.name;
    const std::string prefix = common::OBJECT_CLASSES.at(className).backendMethodPrefix;
    overall_.setMessage("Replicating " + className);
    current_.setTitle("Replicating " + className);

    // Each pass is a label and a filter. Most classes have one pass; Host has three, so that
    // config servers are written before depots and depots before clients, and the label tells the
    // passes apart.
    std::vector<std::pair<std::string, Map>> passes;
    if (className == "Host") {
      passes.emplace_back("ZuvoConfigserver", Map{{"type", "ZuvoConfigserver"}, {"id", Value(s.serverIds)}});
      passes.emplace_back("ZuvoDepotserver", Map{{"type", "ZuvoDepotserver"}, {"id", Value(s.depotIds)}});
      passes.emplace_back("ZuvoClient", Map{{"type", "ZuvoClient"}, {"id", Value(s.clientIds)}});
    } else if (className == "Group") {
      passes.emplace_back(className, Map{{"type", Value()}, {"id", Value(s.groupIds)}});
    } else if (className == "Product") {
      passes.emplace_back(className, Map{{"type", Value()}, {"id", Value(s.productIds)}});
    } else if (className == "ProductOnClient") {
      passes.emplace_back(className, Map{{"productType", Value(s.productTypes)},
                                         {"productId", Value(s.productIds)},
                                         {"clientId", Value(s.clientIds)}});
    } else if (className == "ProductOnDepot") {
      passes.emplace_back(className, Map{{"productType", Value(s.productTypes)},
                                         {"productId", Value(s.productIds)},
                                         {"depotId", Value(s.depotIds)}});
    } else if (className == "ProductDependency" || className == "ProductProperty") {
      passes.emplace_back(className, Map{{"productId", Value(s.productIds)}});
    } else if (className == "ProductPropertyState") {
      passes.emplace_back(className, Map{{"productId", Value(s.productIds)}, {"objectId", Value(s.hostIds)}});
    } else if (className == "ConfigState") {
      passes.emplace_back(className, Map{{"objectId", Value(s.hostIds)}});
    } else if (className == "ObjectToGroup") {
      List objectIds;
      // Members of groups can be products or hosts, and one filter covers both. Restricting it
      // when just one kind is selected would drop the memberships of the other kind, so the list
      // is filled only if both are known.
      if (!s.productIds.empty() && !s.hostIds.empty()) objectIds = concat(s.productIds, s.hostIds);
      passes.emplace_back(className, Map{{"objectId", Value(std::move(objectIds))}});
    } else if (className == "LicenseOnClient") {
      passes.emplace_back(className, Map{{"clientId", Value(s.clientIds)}});
    } else {
      // Config, the audit classes and the license classes other than LicenseOnClient are read with
      // an empty filter, whatever the selection says.
      passes.emplace_back(className, Map{});
    }

    for (auto& [passClass, filter] : passes) {
      log.notice(fmt::format("Replicating class '{}', filter: {}", passClass, Value(filter).str()));
      current_.reset();
      current_.setMessage("Reading objects");
      current_.setEnd(1);
      List objects;
      if (className == "ProductOnDepot" && !s.productOnDepots.empty())
        objects = s.productOnDepots;
      else
        objects = common::forceList(extendedReadBackend_.call(prefix + "_getObjects", List{}, filter));
      current_.addToState(1);
      // Parents must be inserted before the groups that name them; groups that cannot be placed
      // are missing from the count and the writes.
      if (className == "Group") objects = orderGroups(objects);

      current_.reset();
      current_.setMessage("Writing objects");
      if (passClass == "ZuvoConfigserver" && !objects.empty()) configServer_ = objects.front();
      // Config servers come in an earlier pass and therefore stand at the front of this list.
      if (passClass == "ZuvoConfigserver" || passClass == "ZuvoDepotserver")
        depotServers_.insert(depotServers_.end(), objects.begin(), objects.end());

      const auto count = static_cast<std::int64_t>(objects.size());
      current_.setEnd(count);
      for (const Value& object : objects) {
        // Each object is written on its own, so one failure is logged and the rest of the class
        // still gets copied; the progress moves on in both cases.
        try {
          writeBackend_.call(prefix + "_insertObject", List{object});
        } catch (const std::exception& e) {
          log.debug("Failed to replicate object", e);
          log.error(fmt::format("Failed to replicate object {}: {}", asBaseObject(object)->textForm(), e.what()));
        }
        current_.addToState(1);
      }
      current_.setState(count);
    }
    // Counted per class and not per pass, so the three Host passes make one step.
    overall_.addToState(1);
  }

  // The rename works on the hosts in the target, so it must wait until all classes have been
  // written.
  if (newServerId_) renameServer();
}

void BackendReplicator::renameServer() {
  const auto& log = logger();
  current_.reset();
  current_.setMessage("Renaming server");
  current_.setTitle("Renaming server");
  current_.setEnd(1);
  // An id given to the constructor wins; otherwise the first copied config server is used, then
  // the first copied depot.
  if (!oldServerId_) {
    if (!configServer_.isNone())
      oldServerId_ = asBaseObject(configServer_)->get("id").str();
    else if (!depotServers_.empty())
      oldServerId_ = asBaseObject(depotServers_.front())->get("id").str();
    else
      log.error("No config/depot servers found");
  }
  // Nothing is renamed when no old id was found or when both ids are equal.
  if (oldServerId_ && *oldServerId_ != *newServerId_) {
    log.notice(fmt::format("Renaming config server '{}' to '{}'", *oldServerId_, *newServerId_));
    // Prefers the target's own implementation and falls back to the extended wrapper if the target
    // does not offer the method.
    Backend& renamer =
        writeBackend_.hasMethod("host_renameZuvoDepotserver") ? writeBackend_ : extendedWriteBackend_;
    renamer.call("host_renameZuvoDepotserver", List{Value(*oldServerId_), Value(*newServerId_)});
    List hosts;
    // The renamed server is now listed among the depots. The depots are read back and rebuilt:
    // with the new id n and another depot d, n becomes a ZuvoConfigserver and d stays a
    // ZuvoDepotserver.
    for (const Value& v : common::forceList(renamer.call("host_getObjects", List{}, Map{{"type", "ZuvoDepotserver"}}))) {
      Map hash = asBaseObject(v)->to_hash();
      // The stored type still names the class the object was read as, while the class is now
      // chosen by the id, so it is removed before the object is built.
      hash.erase("type");
      const char* cls = hash.get("id", Value()).str() == *newServerId_ ? "ZuvoConfigserver" : "ZuvoDepotserver";
      hosts.emplace_back(ObjectPtr(common::fromHash(common::OBJECT_CLASSES.at(cls), std::move(hash))));
    }
    renamer.call("host_createObjects", List{Value(std::move(hosts))});
  }
  // Also reached when no rename was needed, because run() counted this step as soon as a new id
  // was set.
  overall_.addToState(1);
}

}  // namespace zuvo::legacy::backend

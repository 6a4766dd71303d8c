// The extended layer: turns the per-type primitives of the backend beneath
// into the data operations of the service. For each of the 21 object types
// one table row (families()) generates `<type>_getIdents`,
// `<type>_createObjects`, `<type>_updateObjects`, `<type>_delete` and the
// typed creators (`host_createZuvoClient`, ...). Later operations of a type
// replace entries of the class table by name.
//
// The own operations of hosts, configs and config states (renames, generated
// default states, the client-to-depot mapping) live in extended_hosts.cpp,
// those of products on depots and clients and property states in
// extended_products.cpp, licence allocation and inventory in
// extended_licenses.cpp; each adds its entries to the class table after the
// families, so an own operation with a primitive's name takes the place of
// the wrapped backend's method.
//
// Threads: the client-to-depot mapping turns generated config states on for
// its own read only, through a BackendOptions::ThreadOverride on the calling
// thread (the shared option store is never written), so parallel calls never
// see them and lose no option change. A licence allocation runs whole under
// one process-wide lock, so maxInstallations holds under parallel calls.
//
// Building the layer installs the hardware-audit configuration that the
// wrapped backend answers into the object model (process-wide; the last
// layer built decides).
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/object_class.hpp"

namespace zuvo::legacy::backend {

class ExtendedConfigDataBackend : public ExtendedBackend {
 public:
  /// A typed creator: `name(required..., optional=None..., [**kwargs])` builds one object of `className`.
  struct Creator {
    std::string name;
    std::string className;
    std::vector<std::string> required;
    std::vector<std::string> optional;
    bool keywords = false;
  };
  enum class ReturnRule { once, each, none };
  /// One object type's families.
  struct Family {
    std::string prefix;
    const common::ObjectClass* cls = nullptr;
    std::string listParam;
    /// What getIdents reads (empty: all attributes).
    std::vector<std::string> identAttributes;
    ReturnRule returnRule = ReturnRule::each;
    std::vector<std::string> returnAttributes;
    /// The existence test of update (empty: the inventory rules).
    std::vector<std::string> existenceAttributes;
    std::vector<Creator> creators;
    std::vector<std::string> deleteRequired;
    std::vector<std::string> deleteOptional;
    bool deleteKeywords = false;
  };
  static const std::vector<Family>& families();

  ExtendedConfigDataBackend(Backend& configDataBackend, bool overwrite = true, const Map& kwargs = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "ExtendedConfigDataBackend"; }
  /// "<ExtendedConfigDataBackend(configDataBackend=<wrapped text form>)>".
  std::string textForm() const override;

  // ---- The families ----
  List getIdents(const Family& family, const Value& returnType, const Map& filter);
  List createObjects(const Family& family, const Value& objects);
  List updateObjects(const Family& family, const Value& objects);
  Value deleteMatching(const Family& family, Map filter);
  /// The family of a prefix.
  static const Family& family(std::string_view prefix);

  // ---- Hosts, configs and config states ----
  void host_renameZuvoClient(const Value& id, const Value& newId);
  void host_renameZuvoDepotserver(const Value& oldId, const Value& newId);
  /// Stored states, then generated defaults when addConfigStateDefaults is on.
  List configState_getObjects(const List& attributes, const Map& filter);
  void configState_insertObject(const Value& configState);
  Value configState_updateObject(const Value& configState);
  /// Entries {"depotId", "clientId", "alternativeDepotIds"}.
  List configState_getClientToDepotserver(const Value& depotIds = Value(), const Value& clientIds = Value(),
                                          const Value& masterOnly = Value(true), const Value& productIds = Value());

  // ---- Products on depots and clients, property states ----
  void productOnDepot_insertObject(const Value& productOnDepot);
  Value productOnDepot_deleteObjects(const Value& productOnDepots);
  List productOnClient_getObjects(List attributes, const Map& filter);
  /// The update-or-create rule; `update` chooses the flavour.
  Value productOnClient_write(const Value& productOnClient, bool update);
  List productPropertyState_getObjects(const List& attributes, const Map& filter);

  // ---- Licences and inventory ----
  Value licenseOnClient_getOrCreateObject(const Value& clientId, const Value& licensePoolId = Value(),
                                          const Value& productId = Value(), const Value& windowsSoftwareId = Value());
  Value auditSoftwareOnClient_setObsolete(const Value& clientId);
  void auditHardwareOnHost_updateObject(const Value& auditHardwareOnHost);
  Value auditHardwareOnHost_setObsolete(const Value& hostId);

 private:
  static void addFamilyMethods(ClassMethodEntries& entries, const Family& family);
  static void addHostMethods(ClassMethodEntries& entries);
  static void addProductMethods(ClassMethodEntries& entries);
  static void addLicenseMethods(ClassMethodEntries& entries);
  /// The layer's own `<prefix>_getObjects` (generated defaults included).
  List getObjects(std::string_view prefix, List attributes, Map filter);
  /// The wrapped backend's `<prefix>_getObjects`.
  List wrappedObjects(std::string_view prefix, List attributes, Map filter);
  /// Calls a method of the wrapped backend with one argument.
  Value wrappedCall(std::string_view method, Value argument);
  /// The layer's own `<prefix>_getIdents` (texts).
  List idents(std::string_view prefix, Map filter);
  /// Whether a config state equals its config's default values.
  bool equalsDefaults(const common::BaseObject& configState);
  /// Refuses a depot assignment that names no master depot.
  void checkDepotAssignment(const common::BaseObject& configState);
  /// The existence test of hardware on hosts: the stored entries matching all
  /// attributes but firstseen, lastseen and state.
  List matchingHardwareOnHost(const common::BaseObject& object);
  /// The return rule after writing `objects`.
  List returnObjects(const Family& family, const List& objects, List eachResults);
  List readWrapped(const Family& family, Map filter);
  /// Inserts (or, with `update`, updates what exists) in order, then the return rule.
  List writeObjects(const Family& family, const Value& objects, bool update);
  /// The existence test of update.
  bool exists(const Family& family, const common::BaseObject& object);
};

}  // namespace zuvo::legacy::backend

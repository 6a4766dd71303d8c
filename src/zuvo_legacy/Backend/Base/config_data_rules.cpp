// The table of the 21 object types of ConfigDataBackend with their insert
// and update tests and delete cascades. Tests marked "option" run only while
// additionalReferentialIntegrityChecks is on; every lookup and delete goes
// through the context backend.
#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

using B = ConfigDataBackend;
using common::asBaseObject;

// The option is read on each call instead of being kept, so switching it takes effect with the
// next insert or update test.
bool integrityChecks(B& b) { return b.option("additionalReferentialIntegrityChecks").truthy(); }

/// An attribute's value as the messages show it.
std::string shown(const BaseObject& o, std::string_view attr) { return o.get(attr).str(); }

// The attribute list names just the fields the filter compares; the objects read are dropped, and
// only whether the result is empty matters.
bool exists(B& b, std::string_view prefix, List attributes, Map filter) {
  return !b.contextGetObjects(prefix, std::move(attributes), std::move(filter)).empty();
}

/// One cascade step: a read through the context and a delete of exactly what it gave.
void cascade(B& b, std::string_view prefix, Map filter) {
  // The delete receives the objects just read, not the filter. When nothing matches, it is still
  // called, with an empty list.
  b.contextDeleteObjects(prefix, b.contextGetObjects(prefix, {}, std::move(filter)));
}

// Order and duplicates are kept, so the result has one value per object, at the same index.
List valuesOf(const List& objects, std::string_view attr) {
  List out;
  for (const Value& v : objects) out.push_back(asBaseObject(v)->get(attr));
  return out;
}

// ---- Insert and update tests ----

void requireProduct(B& b, const BaseObject& o) {
  // With the option off, a reference to a product that does not exist is accepted without any
  // read.
  if (!integrityChecks(b)) return;
  // All three values must match on one product. If "editor" exists as 1.0-1 and the object names
  // 1.0-2, nothing is found and the insert is refused.
  Map filter{{"id", o.get("productId")},
             {"productVersion", o.get("productVersion")},
             {"packageVersion", o.get("packageVersion")}};
  // The filter is moved away here, which is why the message takes its values from the object
  // again.
  if (!exists(b, "product", List{"id", "productVersion", "packageVersion"}, std::move(filter)))
    throw BackendReferentialIntegrityError(
        fmt::format("Product with id '{}', productVersion '{}', packageVersion '{}' not found", shown(o, "productId"),
                    shown(o, "productVersion"), shown(o, "packageVersion")));
}

// Reads the ids of all configs and compares them here instead of filtering by id, so the cost
// grows with the number of configs. The first equal id ends the test.
void configStateInsert(B& b, BaseObject& o) {
  if (!integrityChecks(b)) return;
  const Value& configId = o.get("configId");
  for (const Value& config : b.contextGetObjects("config", List{"id"}, {}))
    if (asBaseObject(config)->get("id") == configId) return;
  throw BackendReferentialIntegrityError(fmt::format("Config with id '{}' not found", configId.str()));
}

void productPropertyInsert(B& b, BaseObject& o) { requireProduct(b, o); }

void productDependencyInsert(B& b, BaseObject& o) {
  // This check stands before requireProduct, which returns early when the option is off, so it
  // applies whatever the option says. One of the two values is enough.
  if (!o.get("requiredAction").truthy() && !o.get("requiredInstallationStatus").truthy())
    throw BackendBadValueError("Either a required action or a required installation status must be given");
  requireProduct(b, o);
}

void productOnDepotTest(B& b, BaseObject& o) { requireProduct(b, o); }

// Runs whatever the option says and keeps one rule: an installed product names both its versions,
// any other carries neither. The product itself is not looked up here.
void productOnClientInsert(B&, BaseObject& o) {
  if (o.get("installationStatus") == Value("installed")) {
    if (!o.get("productVersion").truthy() || !o.get("packageVersion").truthy())
      throw BackendReferentialIntegrityError(fmt::format(
          "Cannot set installationStatus for product '{}', client '{}' to 'installed' without productVersion and "
          "packageVersion",
          shown(o, "productId"), shown(o, "clientId")));
  } else {
    // The object passed in is changed, not a copy. Given installationStatus "not_installed" and
    // version 1.0-1, it leaves this test with both version fields empty.
    o.store("productVersion", Value());
    o.store("packageVersion", Value());
  }
}

void productPropertyStateInsert(B& b, BaseObject& o) {
  if (!integrityChecks(b)) return;
  // No version is part of the filter, so a property defined by one version of the product is
  // enough for the state to be accepted.
  Map filter{{"productId", o.get("productId")}, {"propertyId", o.get("propertyId")}};
  if (!exists(b, "productProperty", List{"productId", "propertyId"}, std::move(filter)))
    throw BackendReferentialIntegrityError(fmt::format("ProductProperty with id '{}' for product '{}' not found",
                                                       shown(o, "propertyId"), shown(o, "productId")));
}

void groupInsert(B& b, BaseObject& o) {
  // A group without a parent is a top-level group and passes without a lookup.
  if (!integrityChecks(b) || !o.get("parentGroupId").truthy()) return;
  if (!exists(b, "group", List{"id"}, Map{{"id", o.get("parentGroupId")}}))
    throw BackendReferentialIntegrityError(
        fmt::format("Parent group '{}' of group '{}' not found", shown(o, "parentGroupId"), shown(o, "id")));
}

void softwareLicenseInsert(B& b, BaseObject& o) {
  // A licence must name a contract even with the option off; whether that contract exists is
  // tested only with it on.
  if (!o.get("licenseContractId").truthy()) throw BackendBadValueError("License contract missing");
  if (!integrityChecks(b)) return;
  if (!exists(b, "licenseContract", List{"id"}, Map{{"id", o.get("licenseContractId")}}))
    throw BackendReferentialIntegrityError(
        fmt::format("License contract with id '{}' not found", shown(o, "licenseContractId")));
}

void softwareLicenseToLicensePoolInsert(B& b, BaseObject& o) {
  if (!integrityChecks(b)) return;
  // The licence is tested before the pool, so when both are missing the error names the licence.
  if (!exists(b, "softwareLicense", List{"id"}, Map{{"id", o.get("softwareLicenseId")}}))
    throw BackendReferentialIntegrityError(
        fmt::format("Software license with id '{}' not found", shown(o, "softwareLicenseId")));
  if (!exists(b, "licensePool", List{"id"}, Map{{"id", o.get("licensePoolId")}}))
    throw BackendReferentialIntegrityError(fmt::format("License with id '{}' not found", shown(o, "licensePoolId")));
}

// Serves as both the insert and the update test of AuditHardware, and as the update test of
// AuditHardwareOnHost.
void auditHardwareTest(B& b, BaseObject& o) { b._checkHardwareClass(o); }

void auditHardwareOnHostInsert(B& b, BaseObject& o) {
  // The class is checked before the device is written, so if the check throws, no device is
  // inserted.
  b._checkHardwareClass(o);
  // The device itself, with the attributes of its identity.
  ObjectHandle device = common::fromHash(common::OBJECT_CLASSES.at("AuditHardware"), o.to_hash());
  b._getContext().call("auditHardware_insertObject", List{Value(std::static_pointer_cast<ValueObject>(device))});
}

// ---- Delete cascades ----

void deleteHosts(B& b, const List& hosts) {
  // Each host is handled on its own, because the steps depend on its type. For a depot server that
  // is not a client they are group membership, productOnDepot, property states, config states and
  // hardware found on the host.
  for (const Value& v : hosts) {
    const BaseObject& host = *asBaseObject(v);
    const Value& id = host.get("id");
    bool client = host.isA("ZuvoClient");
    cascade(b, "objectToGroup", Map{{"groupType", "HostGroup"}, {"objectId", id}});
    if (client) cascade(b, "productOnClient", Map{{"clientId", id}});
    if (host.isA("ZuvoDepotserver")) cascade(b, "productOnDepot", Map{{"depotId", id}});
    // Property and config states refer to a host by objectId whatever its type, so these two steps
    // need no type test.
    cascade(b, "productPropertyState", Map{{"objectId", id}});
    cascade(b, "configState", Map{{"objectId", id}});
    if (client) cascade(b, "auditSoftwareOnClient", Map{{"clientId", id}});
    cascade(b, "auditHardwareOnHost", Map{{"hostId", id}});
    if (client) {
      cascade(b, "licenseOnClient", Map{{"clientId", id}});
      // Licences bound to the client stay, unbound.
      for (const Value& license : b.contextGetObjects("softwareLicense", {}, Map{{"boundToHost", id}})) {
        // This changes just the object that was read; the insert call on the next line writes the
        // cleared binding back. Without that call the licence would go on naming the deleted host.
        asBaseObject(license)->store("boundToHost", Value());
        b._getContext().call("softwareLicense_insertObject", List{license});
      }
    }
  }
}

void deleteConfigs(B& b, const List& configs) {
  // Ends before a filter with an empty id list is built. Otherwise the ids share one filter, so
  // deleting configs "a" and "b" takes a single cascade over configId [a, b].
  if (configs.empty()) return;
  cascade(b, "configState", Map{{"configId", Value(valuesOf(configs, "id"))}});
}

// Works in two passes. Data tied to a version goes for each product given; data tied to the bare
// product id goes only when no version outside the list is left. Example: "editor" exists as 1.0-1
// and 1.0-2. Deleting 1.0-1 removes its properties, dependencies and depot entries but keeps
// client entries and group membership; deleting both removes those too.
void deleteProducts(B& b, const List& products) {
  auto versionsOf = [](const BaseObject& p) { return List{p.get("productVersion"), p.get("packageVersion")}; };
  // Per product id, the versions being deleted (ids in order of appearance).
  std::vector<std::pair<Value, std::vector<List>>> deleted;
  for (const Value& v : products) {
    const BaseObject& product = *asBaseObject(v);
    const Value& id = product.get("id");
    // A linear search keyed by product id; a new id is appended, so the ids keep the order in
    // which they first appear.
    auto it = std::find_if(deleted.begin(), deleted.end(), [&](auto& e) { return e.first == id; });
    if (it == deleted.end()) it = deleted.insert(deleted.end(), {id, {}});
    it->second.push_back(versionsOf(product));
  }
  for (const Value& v : products) {
    const BaseObject& product = *asBaseObject(v);
    // These three types carry both version fields, so the filter names them and entries of other
    // versions stay untouched.
    for (const char* prefix : {"productProperty", "productDependency", "productOnDepot"})
      cascade(b, prefix,
              Map{{"productId", product.get("id")},
                  {"productVersion", product.get("productVersion")},
                  {"packageVersion", product.get("packageVersion")}});
  }
  for (const auto& [id, versions] : deleted) {
    bool allVersions = true;
    // The read may still return the versions being deleted, so a non-empty result proves nothing
    // by itself; each version pair is looked up in the list collected above. An empty result
    // counts as all versions gone.
    for (const Value& remaining :
         b.contextGetObjects("product", List{"id", "productVersion", "packageVersion"}, Map{{"id", id}})) {
      List pair = versionsOf(*asBaseObject(remaining));
      if (std::find(versions.begin(), versions.end(), pair) == versions.end()) allVersions = false;
    }
    // Another version still needs the group membership, client entries and property states, which
    // are keyed by id alone.
    if (!allVersions) continue;
    cascade(b, "objectToGroup", Map{{"groupType", "ProductGroup"}, {"objectId", id}});
    cascade(b, "productOnClient", Map{{"productId", id}});
    cascade(b, "productPropertyState", Map{{"productId", id}});
  }
}

void deleteGroups(B& b, const List& groups) {
  for (const Value& v : groups) {
    const BaseObject& group = *asBaseObject(v);
    // The group's type is part of the filter because a host group and a product group could share
    // an id; without it the members of the other group would go too.
    cascade(b, "objectToGroup", Map{{"groupType", group.getType()}, {"groupId", group.get("id")}});
  }
}

void deleteSoftwareLicenses(B& b, const List& licenses) {
  // An empty list ends here, before a filter with no ids is built.
  if (licenses.empty()) return;
  cascade(b, "softwareLicenseToLicensePool", Map{{"softwareLicenseId", Value(valuesOf(licenses, "id"))}});
}

void deleteLicensePools(B& b, const List& pools) {
  if (pools.empty()) return;
  Value ids(valuesOf(pools, "id"));
  // The reference check comes before the cascade, so a refusal leaves the
  // auditSoftwareToLicensePool entries in place. One referring entry blocks the whole list,
  // including pools nothing refers to.
  List referring = b.contextGetObjects("softwareLicenseToLicensePool", {}, Map{{"licensePoolId", ids}});
  if (!referring.empty())
    throw BackendReferentialIntegrityError(
        fmt::format("Refusing to delete license pool(s) {}, one ore more licenses/keys refer to pool: {}", ids.str(),
                    Value(std::move(referring)).str()));
  cascade(b, "auditSoftwareToLicensePool", Map{{"licensePoolId", ids}});
}

// Deletes nothing itself: it either lets the delete go on or throws. The match is by licence id
// alone, so the pool named in an assignment plays no part, and one licence in use blocks the whole
// list.
void deleteSoftwareLicenseToLicensePools(B& b, const List& objects) {
  if (objects.empty()) return;
  List inUse = b.contextGetObjects("licenseOnClient", {},
                                   Map{{"softwareLicenseId", Value(valuesOf(objects, "softwareLicenseId"))}});
  if (!inUse.empty())
    throw BackendReferentialIntegrityError(
        fmt::format("Refusing to delete softwareLicenseToLicensePool(s), one ore more licenses in use: {}",
                    Value(std::move(inUse)).str()));
}

// One line of the table. A null function pointer means the type has no such test or cascade, and
// the defaults let a row stop after its last field that differs.
struct Row {
  const char* className;
  const char* objectParam;
  const char* listParam;
  void (*insertTest)(B&, BaseObject&) = nullptr;
  void (*updateTest)(B&, BaseObject&) = nullptr;
  void (*deleteCascade)(B&, const List&) = nullptr;
  bool validateNames = true;
};

std::vector<DataType> buildTypes() {
  // The functions are given by position: insert test, update test, delete cascade. A nullptr in
  // between keeps the place, as in the Group row, which has an insert test and a cascade but no
  // update test.
  const Row rows[] = {
      {"Host", "host", "hosts", nullptr, nullptr, deleteHosts},
      {"Config", "config", "configs", nullptr, nullptr, deleteConfigs},
      {"ConfigState", "configState", "configStates", configStateInsert},
      {"Product", "product", "products", nullptr, nullptr, deleteProducts},
      {"ProductProperty", "productProperty", "productProperties", productPropertyInsert},
      {"ProductDependency", "productDependency", "productDependencies", productDependencyInsert},
      {"ProductOnDepot", "productOnDepot", "productOnDepots", productOnDepotTest, productOnDepotTest},
      {"ProductOnClient", "productOnClient", "productOnClients", productOnClientInsert},
      {"ProductPropertyState", "productPropertyState", "productPropertyStates", productPropertyStateInsert},
      {"Group", "group", "groups", groupInsert, nullptr, deleteGroups},
      {"ObjectToGroup", "objectToGroup", "objectToGroups"},
      {"LicenseContract", "licenseContract", "licenseContracts"},
      {"SoftwareLicense", "softwareLicense", "softwareLicenses", softwareLicenseInsert, nullptr,
       deleteSoftwareLicenses},
      {"LicensePool", "licensePool", "licensePools", nullptr, nullptr, deleteLicensePools},
      {"SoftwareLicenseToLicensePool", "softwareLicenseToLicensePool", "softwareLicenseToLicensePools",
       softwareLicenseToLicensePoolInsert, nullptr, deleteSoftwareLicenseToLicensePools},
      {"LicenseOnClient", "licenseOnClient", "licenseOnClients"},
      {"AuditSoftware", "auditSoftware", "auditSoftwares"},
      {"AuditSoftwareToLicensePool", "auditSoftwareToLicensePool", "auditSoftwareToLicensePools"},
      {"AuditSoftwareOnClient", "auditSoftwareOnClient", "auditSoftwareOnClients"},
      {"AuditHardware", "auditHardware", "auditHardwares", auditHardwareTest, auditHardwareTest, nullptr, false},
      {"AuditHardwareOnHost", "auditHardwareOnHost", "auditHardwareOnHosts", auditHardwareOnHostInsert,
       auditHardwareTest, nullptr, false},
  };
  std::vector<DataType> types;
  for (const Row& row : rows) {
    // The map's own entry is referenced and its address kept in the DataType, so that entry must
    // live as long as the table. A class name unknown to the map makes at() throw.
    const common::ObjectClass& cls = common::OBJECT_CLASSES.at(row.className);
    types.push_back(DataType{cls.backendMethodPrefix, &cls, row.objectParam, row.listParam, row.validateNames,
                             row.insertTest, row.updateTest, row.deleteCascade});
  }
  return types;
}

}  // namespace

const std::vector<DataType>& ConfigDataBackend::dataTypes() {
  // Built on the first call and kept until the program ends, so the reference stays valid; C++
  // makes this initialisation happen once even with several threads.
  static const std::vector<DataType> types = buildTypes();
  return types;
}

}  // namespace zuvo::legacy::backend

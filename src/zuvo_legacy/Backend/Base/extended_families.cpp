// The table of the extended layer's per-type families: what getIdents reads,
// the return rule of create and update, the existence test of update, the
// typed creators and the parameters of `<type>_delete`.
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"

namespace zuvo::legacy::backend {

namespace {

using Names = std::vector<std::string>;
using Family = ExtendedConfigDataBackend::Family;
using Creator = ExtendedConfigDataBackend::Creator;
using Rule = ExtendedConfigDataBackend::ReturnRule;

// The attributes that identify a piece of software. The order matters, since creators and delete
// methods take them as positional parameters in this sequence.
const Names kSoftware{"name", "version", "subVersion", "language", "architecture"};

// Takes the first list by value, so the shared lists it extends stay unchanged; the added names
// follow at the end and become the last positional parameters.
Names plus(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// Builds one row per object type. In creator and delete lists the order of names is the order of
// positional parameters that callers see, so reordering or inserting a name changes the interface;
// in the return and existence lists, which become filters, it has no effect.
std::vector<Family> buildFamilies() {
  // Optional creator parameters default to None, and those left out never reach the new object's
  // hash.
  const Names clientAttributes{"zuvoHostKey", "description", "notes",     "hardwareAddress", "ipAddress",
                               "inventoryNumber", "oneTimePassword", "created", "lastSeen"};
  const Names depotAttributes{"zuvoHostKey",        "depotLocalUrl",      "depotRemoteUrl",   "depotWebdavUrl",
                              "repositoryLocalUrl", "repositoryRemoteUrl", "description",     "notes",
                              "hardwareAddress",    "ipAddress",          "inventoryNumber",  "networkAddress",
                              "maxBandwidth",       "isMasterDepot",      "masterDepotId",    "workbenchLocalUrl",
                              "workbenchRemoteUrl"};
  const Names configAttributes{"description", "possibleValues", "defaultValues", "editable", "multiValue"};
  const Names productAttributes{"name",        "licenseRequired", "setupScript", "uninstallScript", "updateScript",
                                "alwaysScript", "onceScript",     "priority",    "description",     "advice",
                                "changelog",   "productClassIds", "windowsSoftwareIds"};
  // One list serves as ident, re-read filter, existence test, required creator parameters and
  // delete parameters, so a change here alters all of them together.
  const Names propertyIdent{"productId", "productVersion", "packageVersion", "propertyId"};
  const Names dependencyIdent{"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"};
  const Names licenseAttributes{"maxInstallations", "boundToHost", "expirationDate"};

  std::vector<Family> f;
  // The last two arguments may be left out, which gives a delete method that requires all its
  // parameters and accepts no keywords.
  auto add = [&](const char* prefix, const char* cls, const char* listParam, Names ident, Rule rule, Names returned,
                 Names existence, std::vector<Creator> creators, Names deleteRequired, Names deleteOptional = {},
                 bool deleteKeywords = false) {
    // The values are matched to the fields of Family by position, so they must follow its
    // declaration order. An unknown class name makes the lookup throw while the table is being
    // built.
    f.push_back(Family{prefix, &common::OBJECT_CLASSES.at(cls), listParam, std::move(ident), rule,
                       std::move(returned), std::move(existence), std::move(creators), std::move(deleteRequired),
                       std::move(deleteOptional), deleteKeywords});
  };
  // Rule once fits here because id alone identifies a host. The three creators differ in the class
  // they build, yet all share the host primitives and host_delete.
  add("host", "Host", "hosts", {"id"}, Rule::once, {"id"}, {"id"},
      {{"host_createZuvoClient", "ZuvoClient", {"id"}, clientAttributes},
       {"host_createZuvoDepotserver", "ZuvoDepotserver", {"id"}, depotAttributes},
       {"host_createZuvoConfigserver", "ZuvoConfigserver", {"id"}, depotAttributes}},
      {"id"});
  // config_createBool offers only description and defaultValues; possibleValues, editable and
  // multiValue are not parameters of it.
  add("config", "Config", "configs", {"id"}, Rule::once, {"id"}, {"id"},
      {{"config_create", "Config", {"id"}, configAttributes},
       {"config_createUnicode", "UnicodeConfig", {"id"}, configAttributes},
       {"config_createBool", "BoolConfig", {"id"}, {"description", "defaultValues"}}},
      {"id"});
  // Rule once filters by id alone, so a type identified by a pair needs rule each, which re-reads
  // with {configId: c, objectId: o}.
  add("configState", "ConfigState", "configStates", {"configId", "objectId"}, Rule::each, {"configId", "objectId"},
      {"configId", "objectId"}, {{"configState_create", "ConfigState", {"configId", "objectId"}, {"values"}}},
      {"configId", "objectId"});
  // Products do have an id, but several versions can share it. Rule each includes both version
  // attributes, so writing version 2.0 of a product does not also return a stored 1.0.
  add("product", "Product", "products", {"id"}, Rule::each, {"id", "productVersion", "packageVersion"},
      {"id", "productVersion", "packageVersion"},
      {{"product_createLocalboot", "LocalbootProduct", {"id", "productVersion", "packageVersion"}, productAttributes},
       {"product_createNetboot", "NetbootProduct", {"id", "productVersion", "packageVersion"},
        plus(productAttributes, {"pxeConfigTemplate"})}},
      {"productId", "productVersion", "packageVersion"});
  add("productProperty", "ProductProperty", "productProperties", propertyIdent, Rule::each, propertyIdent,
      propertyIdent,
      {{"productProperty_create", "ProductProperty", propertyIdent, configAttributes},
       {"productProperty_createUnicode", "UnicodeProductProperty", propertyIdent, configAttributes},
       {"productProperty_createBool", "BoolProductProperty", propertyIdent, {"description", "defaultValues"}}},
      propertyIdent);
  // The ident includes productAction and requiredProductId, so one product version can hold
  // several dependencies, told apart by action or by the product they require.
  add("productDependency", "ProductDependency", "productDependencies", dependencyIdent, Rule::each, dependencyIdent,
      dependencyIdent,
      {{"productDependency_create", "ProductDependency", dependencyIdent,
        {"requiredProductVersion", "requiredPackageVersion", "requiredAction", "requiredInstallationStatus",
         "requirementType"}}},
      dependencyIdent);
  // Existence includes the versions but the re-read does not. Updating product p on depot d from
  // 1.0 to 2.0 therefore finds no match and takes the insert path, and the result is then read by
  // product and depot alone. Delete makes the versions optional, so leaving them out covers every
  // version.
  add("productOnDepot", "ProductOnDepot", "productOnDepots", {"productId", "productType", "depotId"}, Rule::each,
      {"productId", "depotId"}, {"productId", "productType", "productVersion", "packageVersion", "depotId"},
      {{"productOnDepot_create", "ProductOnDepot",
        {"productId", "productType", "productVersion", "packageVersion", "depotId"}, {"locked"}}},
      {"productId", "depotId"}, {"productVersion", "packageVersion"});
  // productType belongs to the ident and the existence test, but the re-read and the delete method
  // use only product and client.
  add("productOnClient", "ProductOnClient", "productOnClients", {"productId", "productType", "clientId"}, Rule::each,
      {"productId", "clientId"}, {"productId", "productType", "clientId"},
      {{"productOnClient_create", "ProductOnClient", {"productId", "productType", "clientId"},
        {"installationStatus", "actionRequest", "lastAction", "actionProgress", "actionResult", "productVersion",
         "packageVersion", "modificationTime"}}},
      {"productId", "clientId"});
  // The return and existence lists name the attributes in another order than the ident; this is
  // harmless because both end up as keys of a filter map.
  add("productPropertyState", "ProductPropertyState", "productPropertyStates", {"productId", "propertyId", "objectId"},
      Rule::each, {"productId", "objectId", "propertyId"}, {"productId", "objectId", "propertyId"},
      {{"productPropertyState_create", "ProductPropertyState", {"productId", "propertyId", "objectId"}, {"values"}}},
      {"productId", "propertyId", "objectId"});
  // Host and product groups share one id-based existence test, so updating a group whose id is
  // already stored takes the update path whichever class stored it.
  add("group", "Group", "groups", {"id"}, Rule::once, {"id"}, {"id"},
      {{"group_createHostGroup", "HostGroup", {"id"}, {"description", "notes", "parentGroupId"}},
       {"group_createProductGroup", "ProductGroup", {"id"}, {"description", "notes", "parentGroupId"}}},
      {"id"});
  // The creator has no optional parameters, as the three ident values make up all that it accepts.
  add("objectToGroup", "ObjectToGroup", "objectToGroups", {"groupType", "groupId", "objectId"}, Rule::each,
      {"groupType", "groupId", "objectId"}, {"groupType", "groupId", "objectId"},
      {{"objectToGroup_create", "ObjectToGroup", {"groupType", "groupId", "objectId"}, {}}},
      {"groupType", "groupId", "objectId"});
  add("licenseContract", "LicenseContract", "licenseContracts", {"id"}, Rule::once, {"id"}, {"id"},
      {{"licenseContract_create", "LicenseContract", {"id"},
        {"description", "notes", "partner", "conclusionDate", "notificationDate", "expirationDate"}}},
      {"id"});
  // getIdents reads the contract as well, but existence rests on id alone. An update that names a
  // stored licence with another licenseContractId is thus an update and not a second insert.
  add("softwareLicense", "SoftwareLicense", "softwareLicenses", {"id", "licenseContractId"}, Rule::once, {"id"},
      {"id"},
      {{"softwareLicense_createRetail", "RetailSoftwareLicense", {"id", "licenseContractId"}, licenseAttributes},
       {"softwareLicense_createOEM", "OEMSoftwareLicense", {"id", "licenseContractId"}, licenseAttributes},
       {"softwareLicense_createVolume", "VolumeSoftwareLicense", {"id", "licenseContractId"}, licenseAttributes},
       {"softwareLicense_createConcurrent", "ConcurrentSoftwareLicense", {"id", "licenseContractId"},
        licenseAttributes}},
      {"id"});
  add("licensePool", "LicensePool", "licensePools", {"id"}, Rule::once, {"id"}, {"id"},
      {{"licensePool_create", "LicensePool", {"id"}, {"description", "productIds"}}}, {"id"});
  // licenseKey is outside the ident, so updating a stored pair with a new key takes the update
  // path.
  add("softwareLicenseToLicensePool", "SoftwareLicenseToLicensePool", "softwareLicenseToLicensePools",
      {"softwareLicenseId", "licensePoolId"}, Rule::each, {"softwareLicenseId", "licensePoolId"},
      {"softwareLicenseId", "licensePoolId"},
      {{"softwareLicenseToLicensePool_create", "SoftwareLicenseToLicensePool", {"softwareLicenseId", "licensePoolId"},
        {"licenseKey"}}},
      {"softwareLicenseId", "licensePoolId"});
  // All three values are needed to name one entry; the same client may appear with another licence
  // or pool as a separate entry.
  add("licenseOnClient", "LicenseOnClient", "licenseOnClients", {"softwareLicenseId", "licensePoolId", "clientId"},
      Rule::each, {"softwareLicenseId", "licensePoolId", "clientId"}, {"softwareLicenseId", "licensePoolId", "clientId"},
      {{"licenseOnClient_create", "LicenseOnClient", {"softwareLicenseId", "licensePoolId", "clientId"},
        {"licenseKey", "notes"}}},
      {"softwareLicenseId", "licensePoolId", "clientId"});
  add("auditSoftware", "AuditSoftware", "auditSoftwares", kSoftware, Rule::each, kSoftware, kSoftware,
      {{"auditSoftware_create", "AuditSoftware", kSoftware,
        {"windowsSoftwareId", "windowsDisplayName", "windowsDisplayVersion", "installSize"}}},
      kSoftware);
  // Existence and re-read leave out licensePoolId, so an update for software already assigned to
  // another pool goes to the update primitive. Delete does require the pool, so it removes only
  // that assignment.
  add("auditSoftwareToLicensePool", "AuditSoftwareToLicensePool", "auditSoftwareToLicensePools",
      plus(kSoftware, {"licensePoolId"}), Rule::each, kSoftware, kSoftware,
      {{"auditSoftwareToLicensePool_create", "AuditSoftwareToLicensePool", plus(kSoftware, {"licensePoolId"}), {}}},
      plus(kSoftware, {"licensePoolId"}));
  // Adding clientId separates the same software on different clients; usage data and the seen
  // times stay outside the ident, so a new scan updates the entry.
  add("auditSoftwareOnClient", "AuditSoftwareOnClient", "auditSoftwareOnClients", plus(kSoftware, {"clientId"}),
      Rule::each, plus(kSoftware, {"clientId"}), plus(kSoftware, {"clientId"}),
      {{"auditSoftwareOnClient_create", "AuditSoftwareOnClient", plus(kSoftware, {"clientId"}),
        {"uninstallString", "binaryName", "firstseen", "lastseen", "state", "usageFrequency", "lastUsed",
         "licenseKey"}}},
      plus(kSoftware, {"clientId"}));
  // The attributes depend on the hardware class, so they arrive as keywords:
  // auditHardware_create("X", vendor="v") builds {hardwareClass: X, vendor: v}. The empty lists
  // work because exists answers for this type before reading them and rule none skips the re-read.
  add("auditHardware", "AuditHardware", "auditHardwares", {}, Rule::none, {}, {},
      {{"auditHardware_create", "AuditHardware", {"hardwareClass"}, {}, true}}, {"hardwareClass"}, {}, true);
  // Existence is decided by matchingHardwareOnHost, not by this row. firstseen, lastseen and state
  // are optional in delete, where leaving them out matches any value, and further hardware
  // attributes narrow the match as keywords.
  add("auditHardwareOnHost", "AuditHardwareOnHost", "auditHardwareOnHosts", {}, Rule::none, {}, {},
      {{"auditHardwareOnHost_create", "AuditHardwareOnHost", {"hostId", "hardwareClass"},
        {"firstseen", "lastseen", "state"}, true}},
      {"hostId", "hardwareClass"}, {"firstseen", "lastseen", "state"}, true);
  return f;
}

}  // namespace

// The table is built on the first call, and the language makes that initialisation happen once
// even with parallel callers. Method handlers keep pointers to its rows and creators, so it is
// returned as const and must not be rebuilt or resized.
const std::vector<ExtendedConfigDataBackend::Family>& ExtendedConfigDataBackend::families() {
  static const std::vector<Family> table = buildFamilies();
  return table;
}

}  // namespace zuvo::legacy::backend

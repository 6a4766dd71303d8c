// Class tables of the software inventory: AuditSoftware, AuditSoftwareOnClient.
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {

// Fills in two class specs and appends them to `out`, from which buildRegistry resolves each one
// against the base it names. "Entity" and "Relationship" must therefore stand earlier in the
// combined list than the specs added here. Both specs start from the same five ident names, and
// the second adds the client. Members left unset are inherited during resolution, while those set
// here, even to an empty list, replace the base's value.
void addSoftwareAuditClasses(std::vector<ClassSpec>& out) {
  using Names = std::vector<std::string>;
  const Names softwareIdent = {"name", "version", "subVersion", "language", "architecture"};

  ClassSpec software;
  software.name = "AuditSoftware";
  software.base = "Entity";
  software.backendMethodPrefix = "auditSoftware";
  // An empty list is not the same as an unset one: resolve() takes it as the class's own value,
  // whereas an unset member would bring in the foreign ids of the base.
  software.foreignIdAttributes = Names{};
  setLayout(software, softwareIdent,
            {optional("windowsSoftwareId"), optional("windowsDisplayName"), optional("windowsDisplayVersion"),
             optional("installSize"), optional("isOperatingSystem", false)});
  // Assigned after setLayout so that this order stands. It differs from the ident order: the
  // Windows fields and installSize come first, which puts "name" at index 4 of the start
  // attributes.
  software.keyOrder = Names{"windowsSoftwareId", "windowsDisplayName", "windowsDisplayVersion", "installSize", "name",
                            "version", "subVersion", "language", "architecture", "isOperatingSystem"};
  // Makes the attribute start as false instead of absent, so it needs no step in
  // defaultsAfterBase. The registry applies an initial value when its name is also in keyOrder.
  software.initialValues = Map{{"isOperatingSystem", false}};
  // This assignment replaces the whole vector, so it has to come before the insert that adds the
  // class's remaining setters.
  software.attributes = softwareIdentSetters(false);
  software.attributes.insert(software.attributes.end(),
                             {{"windowsSoftwareId", ZUVO_COERCE(forceStringLower)},
                              {"windowsDisplayName", ZUVO_COERCE(forceString)},
                              {"windowsDisplayVersion", ZUVO_COERCE(forceString)},
                              {"installSize", ZUVO_COERCE(forceInt)},
                              {"isOperatingSystem", ZUVO_COERCE(forceBool)}});
  software.defaultsAfterBase = {fillBySetter("installSize", 0)};
  out.push_back(std::move(software));

  ClassSpec onClient;
  onClient.name = "AuditSoftwareOnClient";
  onClient.base = "Relationship";
  onClient.backendMethodPrefix = "auditSoftwareOnClient";
  onClient.foreignIdAttributes = Names{};
  // softwareIdent is const and shared by both specs, so the sixth name goes on a copy. Its place
  // at the end matters because decode_ident matches ident values to mandatory parameters by
  // position.
  Names ident = softwareIdent;
  ident.push_back("clientId");
  setLayout(onClient, ident,
            {optional("uninstallString"), optional("binaryName"), optional("firstseen"), optional("lastseen"),
             optional("state"), optional("usageFrequency"), optional("lastUsed"), optional("licenseKey")});
  onClient.attributes = softwareIdentSetters(false);
  onClient.attributes.insert(onClient.attributes.end(),
                             {{"clientId", ZUVO_COERCE(forceHostId)},
                              {"uninstallString", ZUVO_COERCE(forceString)},
                              {"binaryName", ZUVO_COERCE(forceString)},
                              {"firstseen", ZUVO_COERCE(forceZuvoTimestamp)},
                              {"lastseen", ZUVO_COERCE(forceZuvoTimestamp)},
                              {"state", ZUVO_COERCE(forceAuditState)},
                              {"usageFrequency", ZUVO_COERCE(forceInt)},
                              {"lastUsed", ZUVO_COERCE(forceZuvoTimestamp)},
                              {"licenseKey", ZUVO_COERCE(forceString)}});
  // The two timestamps come from separate generator calls, so they need not be equal. No step here
  // covers licenseKey.
  onClient.defaultsAfterBase = {fillBySetter("uninstallString", ""),
                                fillBySetter("binaryName", ""),
                                fillGenerated("firstseen", currentUtcTimestamp),
                                fillGenerated("lastseen", currentUtcTimestamp),
                                fillBySetter("state", 1),
                                fillBySetter("usageFrequency", -1),
                                fillBySetter("lastUsed", "0000-00-00 00:00:00")};
  out.push_back(std::move(onClient));
}

}  // namespace zuvo::common::objects_detail

// Class tables of the software-licence records: LicenseContract,
// SoftwareLicense and its four kinds, LicensePool, AuditSoftwareToLicensePool,
// SoftwareLicenseToLicensePool, LicenseOnClient.
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

using Names = std::vector<std::string>;

// Default for dates that are not set, used for the notification date of contracts and the
// expiration date of contracts and licences. It is applied through fillBySetter, so
// forceZuvoTimestamp has to accept this text.
const Value kEmptyTimestamp("0000-00-00 00:00:00");

// Replaces the plain unsigned coercion of SoftwareLicense for OEM licences. The limit is checked
// after coercion and before the store, so a value of 2 throws and leaves the attribute as it was.
void setOemMaxInstallations(BaseObject& object, std::string_view attr, const Value& value) {
  std::int64_t n = forceUnsignedInt(value);
  if (n > 1) throw BackendBadValueError("OEM software license max installations can only be set to 1");
  object.store(attr, Value(n));
}

// Sorting makes the stored list independent of the order given: "b", "a" and "a", "b" both end as
// "a", "b". Duplicates are not removed by this function.
void setSortedProductIds(BaseObject& object, std::string_view attr, const Value& value) {
  List ids = forceProductIdList(value);
  sortValues(ids);
  object.store(attr, Value(std::move(ids)));
}

// This setter and the two below differ only in the coercion they pass on. The choice between
// keeping an empty value and applying the coercion is left to storeEmptyOr, so all three treat
// empty input alike.
void setLowerOrEmpty(BaseObject& o, std::string_view a, const Value& v) {
  storeEmptyOr(o, a, v, ZUVO_COERCE(forceStringLower));
}
void setLanguageOrEmpty(BaseObject& o, std::string_view a, const Value& v) {
  storeEmptyOr(o, a, v, ZUVO_COERCE(forceLanguageCode));
}
void setArchitectureOrEmpty(BaseObject& o, std::string_view a, const Value& v) {
  storeEmptyOr(o, a, v, ZUVO_COERCE(forceArchitecture));
}

// The id is written unconditionally and the other items only when truthy. notes is left out of the
// text even when set.
std::string contractTextForm(const BaseObject& object) {
  TextForm form(object);
  form.quoted("id");
  for (const char* attr : {"description", "partner"}) form.quotedIf(attr, object.get(attr).truthy());
  // Dates go through bareIf and the texts above through quotedIf, which is why the attributes are
  // split over two loops.
  for (const char* attr : {"conclusionDate", "notificationDate", "expirationDate"})
    form.bareIf(attr, object.get(attr).truthy());
  return form.str();
}

// Shows the two mandatory attributes in any case, because a licence cannot be created without
// them. The optional ones appear only when truthy.
std::string softwareLicenseTextForm(const BaseObject& object) {
  TextForm form(object);
  form.quoted("id").quoted("licenseContractId");
  for (const char* attr : {"maxInstallations", "boundToHost", "expirationDate"})
    form.bareIf(attr, object.get(attr).truthy());
  return form.str();
}

// The whole chain works on one temporary TextForm that lives until the end of the statement. Keep
// str() in the same expression; a reference saved from the chain would dangle.
std::string poolTextForm(const BaseObject& object) {
  return TextForm(object)
      .quoted("id")
      .quotedIf("description", object.get("description").truthy())
      .bareIf("productIds", object.get("productIds").truthy())
      .str();
}

// Only name is shown unconditionally. The other five are mandatory too, but their setters may
// store empty values, and those are skipped.
std::string softwareToPoolTextForm(const BaseObject& object) {
  TextForm form(object);
  form.bare("name");
  for (const char* attr : {"version", "subVersion", "language", "architecture", "licensePoolId"})
    form.quotedIf(attr, object.get(attr).truthy());
  return form.str();
}

}  // namespace

/// Setters of the five values that identify a software (shared with the
/// software inventory classes).
std::vector<AttributeSpec> softwareIdentSetters(bool emptyVersions) {
  // Exactly one of versionSetter and versionCoerce is non-null. With emptyVersions true, both
  // versions go through setLowerOrEmpty; with false, they use forceStringLower directly and have
  // no separate path for empty values.
  CustomSetter versionSetter = emptyVersions ? setLowerOrEmpty : nullptr;
  Coerce versionCoerce = nullptr;
  if (!emptyVersions) versionCoerce = ZUVO_COERCE(forceStringLower);
  return {{"name", ZUVO_COERCE(forceString)},
          {"version", versionCoerce, versionSetter},
          {"subVersion", versionCoerce, versionSetter},
          {"language", nullptr, setLanguageOrEmpty},
          {"architecture", nullptr, setArchitectureOrEmpty}};
}

// Appends ten specs. SoftwareLicense goes in before its four kinds, which name it as their base.
void addLicenseClasses(std::vector<ClassSpec>& out) {
  ClassSpec contract;
  contract.name = "LicenseContract";
  contract.base = "Entity";
  contract.backendMethodPrefix = "licenseContract";
  contract.foreignIdAttributes = Names{"licenseContractId"};
  // setLayout receives the mandatory names and the optional parameters, so this class does not
  // fill parameters and keyOrder by hand.
  setLayout(contract, {"id"},
            {optional("description"), optional("notes"), optional("partner"), optional("conclusionDate"),
             optional("notificationDate"), optional("expirationDate")});
  contract.attributes = {{"id", ZUVO_COERCE(forceLicenseContractId)},
                         {"description", ZUVO_COERCE(forceString)},
                         {"notes", ZUVO_COERCE(forceString)},
                         {"partner", ZUVO_COERCE(forceString)},
                         {"conclusionDate", ZUVO_COERCE(forceZuvoTimestamp)},
                         {"notificationDate", ZUVO_COERCE(forceZuvoTimestamp)},
                         {"expirationDate", ZUVO_COERCE(forceZuvoTimestamp)}};
  // The defaults use the setters, so they get the same coercion as values from a caller. A missing
  // conclusion date becomes the current time, while the two other dates get the empty timestamp.
  contract.defaultsAfterBase = {fillBySetter("description", ""),
                                fillBySetter("notes", ""),
                                fillBySetter("partner", ""),
                                fillGenerated("conclusionDate", currentUtcTimestamp),
                                fillBySetter("notificationDate", kEmptyTimestamp),
                                fillBySetter("expirationDate", kEmptyTimestamp)};
  contract.hooks.textForm = contractTextForm;
  out.push_back(std::move(contract));

  ClassSpec license;
  license.name = "SoftwareLicense";
  license.base = "Entity";
  license.backendMethodPrefix = "softwareLicense";
  license.foreignIdAttributes = Names{"softwareLicenseId"};
  setLayout(license, {"id", "licenseContractId"},
            {optional("maxInstallations"), optional("boundToHost"), optional("expirationDate")});
  license.attributes = {{"id", ZUVO_COERCE(forceSoftwareLicenseId)},
                        {"licenseContractId", ZUVO_COERCE(forceLicenseContractId)},
                        {"maxInstallations", ZUVO_COERCE(forceUnsignedInt)},
                        {"boundToHost", ZUVO_COERCE(forceHostId)},
                        {"expirationDate", ZUVO_COERCE(forceZuvoTimestamp)}};
  // boundToHost is left without a default, so a licence not tied to a host can be told from a
  // bound one. A licence without further details allows one installation.
  license.defaultsAfterBase = {fillBySetter("maxInstallations", 1),
                               fillBySetter("expirationDate", kEmptyTimestamp)};
  license.hooks.textForm = softwareLicenseTextForm;
  out.push_back(std::move(license));

  // Three of the four kinds add nothing but their name; they exist as separate classes with the
  // layout and setters of SoftwareLicense.
  for (const char* kind : {"RetailSoftwareLicense", "OEMSoftwareLicense", "VolumeSoftwareLicense",
                           "ConcurrentSoftwareLicense"}) {
    ClassSpec layout;
    layout.name = kind;
    layout.base = "SoftwareLicense";
    // Compares layout.name and not kind, because == between kind and a literal would compare
    // addresses instead of text.
    if (layout.name == "OEMSoftwareLicense") {
      // The fixed argument and the setter work together: the first supplies 1, and the second
      // refuses anything larger assigned later. The fixed 1 passes the setter, as 1 > 1 is false.
      layout.fixedArguments = Map{{"maxInstallations", 1}};
      layout.attributes = {{"maxInstallations", nullptr, setOemMaxInstallations}};
    }
    out.push_back(std::move(layout));
  }

  ClassSpec pool;
  pool.name = "LicensePool";
  pool.base = "Entity";
  pool.backendMethodPrefix = "licensePool";
  pool.foreignIdAttributes = Names{"licensePoolId"};
  setLayout(pool, {"id"}, {optional("description"), optional("productIds")});
  pool.attributes = {{"id", ZUVO_COERCE(forceLicensePoolId)},
                     {"description", ZUVO_COERCE(forceString)},
                     {"productIds", nullptr, setSortedProductIds}};
  // The empty list also runs through setSortedProductIds, so that setter has to accept a list
  // without elements.
  pool.defaultsAfterBase = {fillBySetter("description", ""), fillBySetter("productIds", Value(List()))};
  pool.hooks.textForm = poolTextForm;
  out.push_back(std::move(pool));

  ClassSpec softwareToPool;
  softwareToPool.name = "AuditSoftwareToLicensePool";
  softwareToPool.base = "Relationship";
  softwareToPool.backendMethodPrefix = "auditSoftwareToLicensePool";
  softwareToPool.foreignIdAttributes = Names{};
  // All six names are mandatory, which is why this class has no optional parameters and no
  // defaults. The list is used for both the layout and the key order.
  const Names softwareIdent = {"name", "version", "subVersion", "language", "architecture", "licensePoolId"};
  setLayout(softwareToPool, softwareIdent, {});
  // Assigned after setLayout so that this order is the one that stays, with the five software
  // values ahead of the pool id.
  softwareToPool.keyOrder = softwareIdent;
  // Passes true because a software may be mapped to a pool without a version. The shared function
  // covers five of the six attributes; licensePoolId is appended next to complete them.
  softwareToPool.attributes = softwareIdentSetters(true);
  softwareToPool.attributes.push_back({"licensePoolId", ZUVO_COERCE(forceLicensePoolId)});
  softwareToPool.hooks.textForm = softwareToPoolTextForm;
  out.push_back(std::move(softwareToPool));

  ClassSpec licenseToPool;
  licenseToPool.name = "SoftwareLicenseToLicensePool";
  licenseToPool.base = "Relationship";
  licenseToPool.backendMethodPrefix = "softwareLicenseToLicensePool";
  licenseToPool.foreignIdAttributes = Names{};
  // Both ids are mandatory and together make up the link between licence and pool. The key is
  // optional and defaults to an empty string.
  setLayout(licenseToPool, {"softwareLicenseId", "licensePoolId"}, {optional("licenseKey")});
  licenseToPool.attributes = {{"softwareLicenseId", ZUVO_COERCE(forceSoftwareLicenseId)},
                              {"licensePoolId", ZUVO_COERCE(forceLicensePoolId)},
                              {"licenseKey", ZUVO_COERCE(forceString)}};
  licenseToPool.defaultsAfterBase = {fillBySetter("licenseKey", "")};
  out.push_back(std::move(licenseToPool));

  ClassSpec onClient;
  onClient.name = "LicenseOnClient";
  onClient.base = "Relationship";
  onClient.backendMethodPrefix = "licenseOnClient";
  onClient.foreignIdAttributes = Names{};
  // The same pair of ids as in the class above, extended by the client that uses the licence.
  // clientId is coerced as a host id, since a client is a host.
  setLayout(onClient, {"softwareLicenseId", "licensePoolId", "clientId"},
            {optional("licenseKey"), optional("notes")});
  onClient.attributes = {{"softwareLicenseId", ZUVO_COERCE(forceSoftwareLicenseId)},
                         {"licensePoolId", ZUVO_COERCE(forceLicensePoolId)},
                         {"clientId", ZUVO_COERCE(forceHostId)},
                         {"licenseKey", ZUVO_COERCE(forceString)},
                         {"notes", ZUVO_COERCE(forceString)}};
  onClient.defaultsAfterBase = {fillBySetter("licenseKey", ""), fillBySetter("notes", "")};
  out.push_back(std::move(onClient));
}

}  // namespace zuvo::common::objects_detail

// Class tables of the product records: ProductDependency, ProductOnDepot,
// ProductOnClient.
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

using Names = std::vector<std::string>;

// Limit in code points, not bytes: 250 two-byte characters take 500 bytes and are still kept
// whole.
constexpr std::size_t kMaxActionProgress = 250;

/// Byte offset of the code point `count` of UTF-8 text, or npos when shorter.
std::size_t codePointOffset(const std::string& text, std::size_t count) {
  // Counts the code points that begin before position i. For the bytes 61 C3 A9 ("a" and a
  // two-byte letter), count 1 gives offset 1 and count 2 gives npos.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx and belong to the character before
    // them, so they are not counted. The cast avoids sign extension where char is signed.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before seen is raised, so the result is the first byte of the code point with
    // zero-based number count. Cutting there cannot split a character in valid UTF-8.
    if (seen == count) return i;
    ++seen;
  }
  // Also reached when the text has exactly count code points, so a text that just fits is not
  // reported as too long.
  return std::string::npos;
}

// Shortens text that is too long instead of refusing it, and logs a warning. With 250 characters
// the offset is npos and the text stays complete; with 251 it is the start of the last one, which
// is cut off.
void setActionProgress(BaseObject& object, std::string_view attr, const Value& value) {
  std::string text = forceActionProgress(value);
  std::size_t cut = codePointOffset(text, kMaxActionProgress);
  if (cut != std::string::npos) {
    logging::get_logger("zuvocommon.general").warning("Data truncated for actionProgess");
    text.resize(cut);
  }
  object.store(attr, Value(std::move(text)));
}

// Prints the same five attributes that the layout makes mandatory, so no test for missing values
// is needed. The required versions, action and status do not appear.
std::string dependencyTextForm(const BaseObject& object) {
  TextForm form(object);
  for (const char* attr : {"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"})
    form.quoted(attr);
  return form.str();
}

// installationStatus and actionRequest are optional, but their defaults below fill them, so they
// are written without a condition.
std::string productOnClientTextForm(const BaseObject& object) {
  return TextForm(object)
      .quoted("clientId")
      .quoted("productId")
      .quoted("installationStatus")
      .quoted("actionRequest")
      .str();
}

}  // namespace

// Appends three specs that all derive from Relationship and do not depend on each other.
void addProductStateClasses(std::vector<ClassSpec>& out) {
  ClassSpec dependency;
  dependency.name = "ProductDependency";
  dependency.base = "Relationship";
  dependency.backendMethodPrefix = "productDependency";
  dependency.foreignIdAttributes = Names{};
  // None of the optional parameters gets a default in this spec, so a requirement that was not
  // given stays distinguishable from one that was.
  setLayout(dependency, {"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"},
            {optional("requiredProductVersion"), optional("requiredPackageVersion"), optional("requiredAction"),
             optional("requiredInstallationStatus"), optional("requirementType")});
  // The action and the required action share one coercion, as do both product ids and both pairs
  // of versions. A change to one of these coercions thus affects both sides of the dependency.
  dependency.attributes = {{"productId", ZUVO_COERCE(forceProductId)},
                           {"productVersion", ZUVO_COERCE(forceProductVersion)},
                           {"packageVersion", ZUVO_COERCE(forcePackageVersion)},
                           {"productAction", ZUVO_COERCE(forceActionRequest)},
                           {"requiredProductId", ZUVO_COERCE(forceProductId)},
                           {"requiredProductVersion", ZUVO_COERCE(forceProductVersion)},
                           {"requiredPackageVersion", ZUVO_COERCE(forcePackageVersion)},
                           {"requiredAction", ZUVO_COERCE(forceActionRequest)},
                           {"requiredInstallationStatus", ZUVO_COERCE(forceInstallationStatus)},
                           {"requirementType", ZUVO_COERCE(forceRequirementType)}};
  dependency.hooks.textForm = dependencyTextForm;
  out.push_back(std::move(dependency));

  ClassSpec onDepot;
  onDepot.name = "ProductOnDepot";
  onDepot.base = "Relationship";
  onDepot.backendMethodPrefix = "productOnDepot";
  onDepot.foreignIdAttributes = Names{};
  setLayout(onDepot, {"productId", "productType", "productVersion", "packageVersion", "depotId"},
            {optional("locked")});
  onDepot.attributes = {{"productId", ZUVO_COERCE(forceProductId)},
                        {"productType", ZUVO_COERCE(forceProductType)},
                        {"productVersion", ZUVO_COERCE(forceProductVersion)},
                        {"packageVersion", ZUVO_COERCE(forcePackageVersion)},
                        {"depotId", ZUVO_COERCE(forceHostId)},
                        {"locked", ZUVO_COERCE(forceBool)}};
  // A product on a depot is unlocked unless stated otherwise. The default goes through forceBool
  // like a given value.
  onDepot.defaultsAfterBase = {fillBySetter("locked", false)};
  out.push_back(std::move(onDepot));

  ClassSpec onClient;
  onClient.name = "ProductOnClient";
  onClient.base = "Relationship";
  onClient.backendMethodPrefix = "productOnClient";
  onClient.foreignIdAttributes = Names{};
  // actionSequence carries its default of -1 in the parameter itself, and initialValues below
  // repeats it. Change both together.
  setLayout(onClient, {"productId", "productType", "clientId"},
            {optional("targetConfiguration"), optional("installationStatus"), optional("actionRequest"),
             optional("lastAction"), optional("actionProgress"), optional("actionResult"),
             optional("productVersion"), optional("packageVersion"), optional("modificationTime"),
             optional("actionSequence", -1)});
  // lastAction takes the same coercion as actionRequest, so a finished request can be copied into
  // it. actionProgress needs its own setter because of the length limit.
  onClient.attributes = {{"productId", ZUVO_COERCE(forceProductId)},
                         {"productType", ZUVO_COERCE(forceProductType)},
                         {"clientId", ZUVO_COERCE(forceHostId)},
                         {"targetConfiguration", ZUVO_COERCE(forceProductTargetConfiguration)},
                         {"installationStatus", ZUVO_COERCE(forceInstallationStatus)},
                         {"actionRequest", ZUVO_COERCE(forceActionRequest)},
                         {"lastAction", ZUVO_COERCE(forceActionRequest)},
                         {"actionProgress", nullptr, setActionProgress},
                         {"actionResult", ZUVO_COERCE(forceActionResult)},
                         {"productVersion", ZUVO_COERCE(forceProductVersion)},
                         {"packageVersion", ZUVO_COERCE(forcePackageVersion)},
                         {"modificationTime", ZUVO_COERCE(forceZuvoTimestamp)},
                         {"actionSequence", ZUVO_COERCE(forceInt)}};
  onClient.initialValues = Map{{"actionSequence", -1}};
  // Only the status, the request and the time are filled. Result, progress, last action and
  // versions remain unset until something has happened on the client. The time is generated per
  // object because the function itself is passed.
  onClient.defaultsAfterBase = {fillBySetter("installationStatus", "not_installed"),
                                fillBySetter("actionRequest", "none"),
                                fillGenerated("modificationTime", currentUtcTimestamp)};
  onClient.hooks.textForm = productOnClientTextForm;
  out.push_back(std::move(onClient));
}

}  // namespace zuvo::common::objects_detail

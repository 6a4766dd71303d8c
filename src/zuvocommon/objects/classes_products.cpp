// Class tables of the products: Product, LocalbootProduct, NetbootProduct.
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

using Names = std::vector<std::string>;

// Coerces the elements before sorting, so the order is that of the final strings. Lists with the
// same entries in a different sequence are stored alike.
void setSortedStringList(BaseObject& object, std::string_view attr, const Value& value) {
  List values = forceStringList(value);
  sortValues(values);
  object.store(attr, Value(std::move(values)));
}

// Stores a truthy value as it is, without coercion. Everything falsy becomes a default Value, so
// the parameter default "" given below does not end up as an empty string.
void setPxeConfigTemplate(BaseObject& object, std::string_view attr, const Value& value) {
  object.store(attr, value.truthy() ? value : Value());
}

// All four attributes are quoted without a test: three are mandatory and name has a default.
std::string productTextForm(const BaseObject& object) {
  return TextForm(object).quoted("id").quoted("name").quoted("productVersion").quoted("packageVersion").str();
}

// Drives both the filename setters and the empty defaults of the scripts. The optional names in
// addProductClasses are written out separately, so a new script has to be added there as well.
const Names kScripts = {"setupScript", "uninstallScript", "updateScript", "alwaysScript",
                        "onceScript",  "customScript",    "userLoginScript"};

}  // namespace

// Builds Product first, then reuses its params and keys for NetbootProduct, so a change to those
// two lists reaches both classes.
void addProductClasses(std::vector<ClassSpec>& out) {
  ClassSpec product;
  product.name = "Product";
  product.base = "Entity";
  product.backendMethodPrefix = "product";
  product.foreignIdAttributes = Names{"productId"};
  const Names optionals = {"name",        "licenseRequired", "setupScript",  "uninstallScript", "updateScript",
                           "alwaysScript", "onceScript",     "customScript", "userLoginScript", "priority",
                           "description", "advice",          "changelog",    "productClassIds", "windowsSoftwareIds"};
  // The mandatory parameters come first and the 15 optional ones follow, 18 in all. The key order
  // is the reverse: optional names first, then the three mandatory ones.
  std::vector<Parameter> params = {mandatory("id"), mandatory("productVersion"), mandatory("packageVersion")};
  for (const auto& name : optionals) params.push_back(optional(name));
  product.parameters = params;
  Names keys = optionals;
  keys.insert(keys.end(), {"id", "productVersion", "packageVersion"});
  product.keyOrder = keys;
  product.attributes = {{"id", ZUVO_COERCE(forceProductId)},
                        {"productVersion", ZUVO_COERCE(forceProductVersion)},
                        {"packageVersion", ZUVO_COERCE(forcePackageVersion)},
                        {"name", ZUVO_COERCE(forceString)},
                        {"licenseRequired", ZUVO_COERCE(forceBool)},
                        {"priority", ZUVO_COERCE(forceProductPriority)},
                        {"description", ZUVO_COERCE(forceString)},
                        {"advice", ZUVO_COERCE(forceString)},
                        {"changelog", ZUVO_COERCE(forceString)},
                        {"productClassIds", nullptr, setSortedStringList},
                        {"windowsSoftwareIds", nullptr, setSortedStringList}};
  // Gives each of the seven scripts the same coercion; together with the entries above, all 18
  // parameters have a setter.
  for (const auto& script : kScripts) product.attributes.push_back({script, ZUVO_COERCE(forceFilename)});
  product.defaultsAfterBase = {fillBySetter("name", ""), fillBySetter("licenseRequired", false)};
  // Scripts default to an empty string, which is also sent through forceFilename.
  for (const auto& script : kScripts) product.defaultsAfterBase.push_back(fillBySetter(script, ""));
  for (const auto& text : {"description", "advice", "changelog"})
    product.defaultsAfterBase.push_back(fillBySetter(text, ""));
  product.defaultsAfterBase.push_back(fillBySetter("priority", 0));
  product.defaultsAfterBase.push_back(fillBySetter("productClassIds", Value(List())));
  product.defaultsAfterBase.push_back(fillBySetter("windowsSoftwareIds", Value(List())));
  product.hooks.textForm = productTextForm;
  out.push_back(product);

  // Adds only a name to Product and takes everything else from it.
  ClassSpec localboot;
  localboot.name = "LocalbootProduct";
  localboot.base = "Product";
  out.push_back(std::move(localboot));

  ClassSpec netboot;
  netboot.name = "NetbootProduct";
  netboot.base = "Product";
  std::vector<Parameter> netbootParams;
  // Copies Product's parameters without userLoginScript, which a netboot product does not accept.
  // With pxeConfigTemplate added, the count is 18 again.
  for (const auto& p : params)
    if (p.name != "userLoginScript") netbootParams.push_back(p);
  netbootParams.push_back(optional("pxeConfigTemplate", ""));
  netboot.parameters = netbootParams;
  // Product received its own copy of keys earlier, so this append changes only the netboot order.
  // userLoginScript stays in the list, because only the parameter was dropped.
  keys.push_back("pxeConfigTemplate");
  netboot.keyOrder = keys;
  netboot.attributes = {{"pxeConfigTemplate", nullptr, setPxeConfigTemplate}};
  out.push_back(std::move(netboot));
}

}  // namespace zuvo::common::objects_detail

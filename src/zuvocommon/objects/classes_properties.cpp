// Class tables of the product properties (ProductProperty,
// UnicodeProductProperty, BoolProductProperty) and ProductPropertyState.
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

using Names = std::vector<std::string>;

// Accepts an empty list or a single value. The list true, false has size 2 and throws before
// anything is stored.
void setBoolPropertyDefaultValues(BaseObject& object, std::string_view attr, const Value& value) {
  List values = forceBoolList(value);
  if (values.size() > 1)
    throw BackendBadValueError("Bool product property cannot have multiple default values: " +
                               Value(std::move(values)).str());
  // The checked list is passed to the general setter, so storing works as for other properties.
  setValueList(object, attr, Value(std::move(values)));
}

// Ignores its input, so no assignment can make the attribute true; for that reason the value
// parameter has no name.
void storeFalse(BaseObject& object, std::string_view attr, const Value&) { object.store(attr, Value(false)); }

// Sorts the elements without coercing them to one type, since a state may hold strings or bools
// depending on its property.
void setSortedList(BaseObject& object, std::string_view attr, const Value& value) {
  List values = forceList(value);
  sortValues(values);
  object.store(attr, Value(std::move(values)));
}

// Writes the four identifying items shared by both property text forms. It returns the form it was
// given, so the caller must keep that object alive.
TextForm& identItems(TextForm& form) {
  return form.quoted("productId").quoted("productVersion").quoted("packageVersion").quoted("propertyId");
}

std::string propertyTextForm(const BaseObject& object) {
  TextForm form(object);
  identItems(form);
  for (const char* attr : {"description", "defaultValues", "possibleValues"})
    form.quotedIf(attr, object.get(attr).truthy());
  // Tests for a missing value and not for truth, because false is worth showing here:
  // editable=false would vanish under the test used in the loop above.
  for (const char* attr : {"editable", "multiValue"}) form.quotedIf(attr, !object.get(attr).isNone());
  return form.str();
}

// Leaves out possibleValues, editable and multiValue, which are fixed for a bool property and
// would tell the reader nothing.
std::string boolPropertyTextForm(const BaseObject& object) {
  TextForm form(object);
  identItems(form);
  for (const char* attr : {"description", "defaultValues"}) form.quotedIf(attr, object.get(attr).truthy());
  return form.str();
}

// values is shown even when it is an empty list, because only a missing value is skipped. This
// keeps "no values chosen" apart from "not set".
std::string stateTextForm(const BaseObject& object) {
  return TextForm(object)
      .quoted("productId")
      .quoted("propertyId")
      .quoted("objectId")
      .bareIf("values", !object.get("values").isNone())
      .str();
}

}  // namespace

// Appends ProductProperty before its Unicode and bool variants, which name it as base, and then
// the independent ProductPropertyState.
void addProductPropertyClasses(std::vector<ClassSpec>& out) {
  ClassSpec property;
  property.name = "ProductProperty";
  property.base = "Entity";
  property.backendMethodPrefix = "productProperty";
  property.foreignIdAttributes = Names{};
  property.parameters = {mandatory("productId"),     mandatory("productVersion"), mandatory("packageVersion"),
                         mandatory("propertyId"),    optional("description"),     optional("possibleValues"),
                         optional("defaultValues"),  optional("editable"),        optional("multiValue")};
  property.keyOrder = Names{"description", "possibleValues", "defaultValues", "editable",      "multiValue",
                            "productId",   "productVersion", "packageVersion", "propertyId"};
  property.attributes = {{"productId", ZUVO_COERCE(forceProductId)},
                         {"productVersion", ZUVO_COERCE(forceProductVersion)},
                         {"packageVersion", ZUVO_COERCE(forcePackageVersion)},
                         {"propertyId", ZUVO_COERCE(forceProductPropertyId)},
                         {"description", ZUVO_COERCE(forceString)},
                         {"possibleValues", nullptr, setValueList},
                         {"defaultValues", nullptr, setValueList},
                         {"editable", ZUVO_COERCE(forceBool)},
                         {"multiValue", nullptr, setMultiValueFlag}};
  // Without further details a property is editable, single-valued and has empty lists. Each
  // default goes through the setter named above for its attribute.
  property.defaultsAfterBase = {fillBySetter("description", ""), fillBySetter("possibleValues", Value(List())),
                                fillBySetter("defaultValues", Value(List())), fillBySetter("editable", true),
                                fillBySetter("multiValue", false)};
  property.hooks.textForm = propertyTextForm;
  out.push_back(property);

  ClassSpec unicodeProperty;
  unicodeProperty.name = "UnicodeProductProperty";
  unicodeProperty.base = "ProductProperty";
  // Replaces the setters of the two lists only; parameters, defaults and text form are not
  // redefined for this class.
  unicodeProperty.attributes = {{"possibleValues", nullptr, setUnicodeValueList},
                                {"defaultValues", nullptr, setUnicodeValueList}};
  out.push_back(std::move(unicodeProperty));

  ClassSpec boolProperty;
  boolProperty.name = "BoolProductProperty";
  boolProperty.base = "ProductProperty";
  // Narrower than the base: possibleValues, editable and multiValue are not accepted from the
  // caller and come from fixedArguments instead.
  boolProperty.parameters = {mandatory("productId"),  mandatory("productVersion"), mandatory("packageVersion"),
                             mandatory("propertyId"), optional("description"),     optional("defaultValues")};
  // Names the six parameters and the three fixed arguments, nine in all. possibleValues stands
  // before defaultValues, so the allowed values are set before the default is.
  boolProperty.setterOrder = Names{"productId",      "productVersion", "packageVersion", "propertyId", "description",
                                   "possibleValues", "defaultValues",  "editable",       "multiValue"};
  boolProperty.fixedArguments =
      Map{{"possibleValues", Value::list({true, false})}, {"editable", false}, {"multiValue", false}};
  // Setters are needed besides the fixed arguments because later assignments also pass through
  // them. multiValue has no entry in this list.
  boolProperty.attributes = {{"possibleValues", nullptr, setBoolPossibleValues},
                             {"defaultValues", nullptr, setBoolPropertyDefaultValues},
                             {"editable", nullptr, storeFalse}};
  // Listed before the base defaults because ProductProperty fills defaultValues with an empty
  // list. Applied afterwards, it would find the attribute already filled, and a bool property
  // would have no default instead of false.
  boolProperty.defaultsBeforeBase = {fillDirect("defaultValues", Value::list({false}))};
  boolProperty.hooks.textForm = boolPropertyTextForm;
  out.push_back(std::move(boolProperty));

  ClassSpec state;
  state.name = "ProductPropertyState";
  state.base = "Relationship";
  state.backendMethodPrefix = "productPropertyState";
  state.foreignIdAttributes = Names{};
  // The property, the product and the object that holds the state are mandatory; no product
  // version is part of the record.
  state.parameters = {mandatory("productId"), mandatory("propertyId"), mandatory("objectId"), optional("values")};
  state.keyOrder = Names{"values", "productId", "propertyId", "objectId"};
  state.attributes = {{"productId", ZUVO_COERCE(forceProductId)},
                      {"propertyId", ZUVO_COERCE(forceProductPropertyId)},
                      {"objectId", ZUVO_COERCE(forceObjectId)},
                      {"values", nullptr, setSortedList}};
  // A state created without values gets an empty list, which the text form still prints.
  state.defaultsAfterBase = {fillBySetter("values", Value(List()))};
  state.hooks.textForm = stateTextForm;
  out.push_back(std::move(state));
}

}  // namespace zuvo::common::objects_detail

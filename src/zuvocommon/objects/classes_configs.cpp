// Class tables of the configurations (Config, UnicodeConfig, BoolConfig)
// and of ConfigState.
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

using Names = std::vector<std::string>;

// Duplicates go before the count, so [true, true] is accepted as [true], while [true, false] is
// refused before anything is stored. An accepted list takes the usual path through setValueList
// and is matched against possibleValues.
void setBoolConfigDefaultValues(BaseObject& object, std::string_view attr, const Value& value) {
  List values = uniqueValues(forceBoolList(value));
  if (values.size() > 1) {
    // Sorting makes the message the same whichever order the two values were given in.
    sortValues(values);
    throw BackendBadValueError("Bool config cannot have multiple default values: " + Value(std::move(values)).str());
  }
  setValueList(object, attr, Value(std::move(values)));
}

// None has no order against other values and would make sortValues throw, so such entries are
// counted and set aside first. Duplicates are kept, unlike in the lists of a configuration.
void setStateValues(BaseObject& object, std::string_view attr, const Value& value) {
  List values = forceList(value);
  List present;
  std::size_t absent = 0;
  for (auto& v : values) {
    if (v.isNone()) ++absent;
    else present.push_back(std::move(v));
  }
  sortValues(present);
  // Growing the list puts the counted None entries back at the end: [3, None, 1] becomes [1, 3,
  // None].
  present.resize(present.size() + absent);
  object.store(attr, Value(std::move(present)));
}

std::string configTextForm(const BaseObject& object) {
  return TextForm(object)
      .quoted("id")
      .quoted("description")
      .bare("possibleValues")
      .bare("defaultValues")
      .bare("editable")
      .bare("multiValue")
      .str();
}

std::string boolConfigTextForm(const BaseObject& object) {
  // The possible values, editable and multiValue are left out because they are fixed for this
  // class and would be the same in each text.
  return TextForm(object).quoted("id").quoted("description").bare("defaultValues").str();
}

std::string configStateTextForm(const BaseObject& object) {
  return TextForm(object).quoted("configId").quoted("objectId").bare("values").str();
}

}  // namespace

void addConfigClasses(std::vector<ClassSpec>& out) {
  // Config is added ahead of UnicodeConfig and BoolConfig, which name it as their base and state
  // only what differs.
  ClassSpec config;
  config.name = "Config";
  config.base = "Entity";
  config.backendMethodPrefix = "config";
  config.foreignIdAttributes = Names{"configId"};
  config.parameters = {mandatory("id"),           optional("description"), optional("possibleValues"),
                       optional("defaultValues"), optional("editable"),    optional("multiValue")};
  config.keyOrder = Names{"description", "possibleValues", "defaultValues", "editable", "multiValue", "id"};
  // An entry has either a coercion or a setter. The setter is used where storing one attribute
  // depends on others: the two value lists affect each other and multiValue, and multiValue looks
  // at the defaults.
  config.attributes = {{"id", ZUVO_COERCE(forceConfigId)},
                       {"description", ZUVO_COERCE(forceString)},
                       {"possibleValues", nullptr, setValueList},
                       {"defaultValues", nullptr, setValueList},
                       {"editable", ZUVO_COERCE(forceBool)},
                       {"multiValue", nullptr, setMultiValueFlag}};
  // These defaults already have the form the setters would leave, booleans and empty lists, so
  // they are marked for direct storing.
  config.defaultsAfterBase = {fillDirect("editable", true), fillDirect("multiValue", false),
                              fillDirect("possibleValues", Value(List())), fillDirect("defaultValues", Value(List()))};
  config.hooks.textForm = configTextForm;
  out.push_back(std::move(config));

  ClassSpec unicodeConfig;
  unicodeConfig.name = "UnicodeConfig";
  unicodeConfig.base = "Config";
  // The description defaults to the empty text here, while Config gives it no default in its
  // parameters.
  unicodeConfig.parameters = {mandatory("id"),           optional("description", ""), optional("possibleValues"),
                              optional("defaultValues"), optional("editable"),        optional("multiValue")};
  // Only the two list setters are replaced, so that each element becomes text before duplicates
  // are removed: 1 and "1" end up as one value.
  unicodeConfig.attributes = {{"possibleValues", nullptr, setUnicodeValueList},
                              {"defaultValues", nullptr, setUnicodeValueList}};
  out.push_back(std::move(unicodeConfig));

  ClassSpec boolConfig;
  boolConfig.name = "BoolConfig";
  boolConfig.base = "Config";
  // Only one of the two value lists is offered as a parameter; the rest of what Config takes is
  // supplied by fixedArguments below.
  boolConfig.parameters = {mandatory("id"), optional("description"), optional("defaultValues")};
  // The order names the fixed arguments too. possibleValues comes before defaultValues, so the
  // default is matched against both booleans.
  boolConfig.setterOrder = Names{"id", "description", "possibleValues", "defaultValues", "editable", "multiValue"};
  boolConfig.fixedArguments = Map{
      {"possibleValues", Value::list({true, false})}, {"editable", false}, {"multiValue", false}};
  boolConfig.attributes = {{"possibleValues", nullptr, setBoolPossibleValues},
                           {"defaultValues", nullptr, setBoolConfigDefaultValues}};
  // This default belongs before the base steps because Config has its own step for the same
  // attribute, with an empty list. A BoolConfig without a given default thus has [false].
  boolConfig.defaultsBeforeBase = {fillDirect("defaultValues", Value::list({false}))};
  boolConfig.hooks.textForm = boolConfigTextForm;
  out.push_back(std::move(boolConfig));

  ClassSpec state;
  state.name = "ConfigState";
  state.base = "Relationship";
  state.backendMethodPrefix = "configState";
  state.foreignIdAttributes = Names{};
  state.parameters = {mandatory("configId"), mandatory("objectId"), optional("values")};
  state.keyOrder = Names{"values", "configId", "objectId"};
  state.attributes = {{"configId", ZUVO_COERCE(forceConfigId)},
                      {"objectId", ZUVO_COERCE(forceObjectId)},
                      {"values", nullptr, setStateValues}};
  // The empty default goes through setStateValues, the same path as a given list.
  state.defaultsAfterBase = {fillBySetter("values", Value(List()))};
  state.hooks.textForm = configStateTextForm;
  out.push_back(std::move(state));
}

}  // namespace zuvo::common::objects_detail

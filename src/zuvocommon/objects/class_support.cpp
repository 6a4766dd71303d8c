// Helpers of the class tables: value ordering and the value-list rules,
// text-form building; timestamps and host keys from the shared helpers.
#include "zuvocommon/objects/class_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common::objects_detail {
namespace {

/// a < b as the dynamic language orders them; TypeError without an order.
bool lessThan(const Value& a, const Value& b) {
  // Numbers are tried first, then texts, then lists of one kind; any other pairing, such as a
  // number with a text, falls through to the TypeError at the end.
  if (a.isNumber() && b.isNumber()) {
    // Whole numbers are compared as int64 because doubles cannot tell 9007199254740992 from
    // 9007199254740993. A boolean counts as 0 or 1, so true comes before 2. With a double on
    // either side, both are compared as doubles.
    if ((a.isInt() || a.isBool()) && (b.isInt() || b.isBool())) {
      auto ai = a.isBool() ? std::int64_t(a.asBool()) : a.asInt();
      auto bi = b.isBool() ? std::int64_t(b.asBool()) : b.asInt();
      return ai < bi;
    }
    return a.asDouble() < b.asDouble();
  }
  if (a.isText() && b.isText()) return a.asText() < b.asText();  // UTF-8 bytes order as code points
  if (a.isList() && b.isList() && a.asList().kind == b.asList().kind) {
    const List& la = a.asList();
    const List& lb = b.asList();
    // The first unequal pair decides, so [1, 2] comes before [1, 3]. Equal elements are skipped
    // without being asked for an order. When one list is a prefix of the other the shorter comes
    // first: [1] before [1, 0].
    for (std::size_t i = 0; i < la.size() && i < lb.size(); ++i) {
      if (la[i] == lb[i]) continue;
      return lessThan(la[i], lb[i]);
    }
    return la.size() < lb.size();
  }
  throw TypeError(fmt::format("'<' not supported between instances of '{}' and '{}'", a.kindName(), b.kindName()));
}

}  // namespace

void setLayout(ClassSpec& layout, const std::vector<std::string>& mandatoryNames,
               const std::vector<Parameter>& optionals) {
  std::vector<Parameter> params;
  std::vector<std::string> keys;
  for (const auto& name : mandatoryNames) params.push_back(mandatory(name));
  for (const auto& p : optionals) {
    params.push_back(p);
    keys.push_back(p.name);
  }
  keys.insert(keys.end(), mandatoryNames.begin(), mandatoryNames.end());
  layout.parameters = params;
  layout.keyOrder = keys;
}

Value currentUtcTimestamp() { return Value(utc_timestamp()); }

Value newHostKey() { return Value(generate_zuvo_host_key()); }

// Items appear in the order of the calls, and returning *this lets them be chained. The form keeps
// only a reference to the object, which has to outlive it.
TextForm& TextForm::quoted(std::string_view attr) {
  items_.push_back(fmt::format("{}='{}'", attr, object_.get(attr).str()));
  return *this;
}

TextForm& TextForm::bare(std::string_view attr) {
  items_.push_back(fmt::format("{}={}", attr, object_.get(attr).str()));
  return *this;
}

TextForm& TextForm::raw(std::string item) {
  items_.push_back(std::move(item));
  return *this;
}

std::string TextForm::str() const {
  std::string out = "<" + object_.getType() + "(";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += items_[i];
  }
  return out + ")>";
}

// The stable sort keeps equal values such as 1 and true in the order they came in.
void sortValues(List& values) { std::stable_sort(values.begin(), values.end(), lessThan); }

// The first of several equal values is kept, so [2, 1, 2] gives [2, 1]. Each value is looked up by
// a linear search of the result, so the cost grows with the square of the length.
List uniqueValues(const List& values) {
  List out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (v.isList() || v.isMap()) throw TypeError(fmt::format("unhashable type: '{}'", v.kindName()));
    if (!containsValue(out, v)) out.push_back(v);
  }
  return out;
}

bool containsValue(const List& values, const Value& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

void updateValueLists(BaseObject& object) {
  Value possible = object.get("possibleValues");
  if (possible.isNone()) possible = Value(List());
  Value defaults = object.get("defaultValues");
  // p refers into possible, so all work on it has to be done before possible is moved into the
  // object below.
  List& p = possible.asList();
  const bool haveDefaults = defaults.isList() && !defaults.asList().empty();
  // With both lists filled, defaults that are not possible are dropped: possible [a, b] with
  // defaults [b, c] leaves [b]. With no possible values the defaults become the possible ones.
  // Without defaults the possible values stay as they are.
  if (!p.empty() && haveDefaults) {
    List kept;
    for (auto& d : defaults.asList())
      if (containsValue(p, d)) kept.push_back(std::move(d));
    defaults = Value(std::move(kept));
  } else if (p.empty() && haveDefaults) {
    p = defaults.asList();
  }
  // The count is taken after the filtering above. The flag is only raised here: going back to one
  // default does not clear it.
  if (defaults.isList() && defaults.asList().size() > 1) object.store("multiValue", Value(true));
  sortValues(p);
  object.store("possibleValues", std::move(possible));
  if (defaults.isList()) sortValues(defaults.asList());
  if (!defaults.isNone()) object.store("defaultValues", std::move(defaults));
}

void setValueList(BaseObject& object, std::string_view attr, const Value& value) {
  // The new list has to be stored first, because updateValueLists reads both lists back from the
  // object. Setting possibleValues to [y] while the default is [x] therefore empties the defaults.
  object.store(attr, Value(uniqueValues(forceList(value))));
  updateValueLists(object);
}

void setUnicodeValueList(BaseObject& object, std::string_view attr, const Value& value) {
  setValueList(object, attr, Value(forceStringList(value)));
}

void setBoolPossibleValues(BaseObject& object, std::string_view attr, const Value&) {
  setValueList(object, attr, Value::list({true, false}));
}

void setMultiValueFlag(BaseObject& object, std::string_view attr, const Value& value) {
  // Together with the raise in updateValueLists, this keeps multiValue true for two or more
  // defaults, whichever of the two is set last.
  bool flag = forceBool(value);
  const Value& defaults = object.get("defaultValues");
  if (defaults.isList() && defaults.asList().size() > 1) flag = true;
  object.store(attr, Value(flag));
}

void storeEmptyOr(BaseObject& object, std::string_view attr, const Value& value, Coerce coerce) {
  // A false value never reaches coerce, so the checks made there do not apply to it; a numeric 0
  // is stored as the empty text too.
  object.store(attr, value.truthy() ? coerce(value) : Value(std::string()));
}

}  // namespace zuvo::common::objects_detail

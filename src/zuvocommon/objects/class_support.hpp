// Helpers shared by the class tables (classes_*.cpp); not part of the
// object model's public interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::objects_detail {

inline Value toValue(Value v) { return v; }
inline Value toValue(std::string v) { return Value(std::move(v)); }
inline Value toValue(bool v) { return Value(v); }
inline Value toValue(std::int64_t v) { return Value(v); }
inline Value toValue(double v) { return Value(v); }
inline Value toValue(List v) { return Value(std::move(v)); }

/// The coerced text as a value: the input itself when it is that text
/// already (a copy of a long text shares its storage).
inline Value toValueFrom(const Value& input, std::string v) {
  if (input.isText() && input.asText() == std::string_view(v)) return input;
  return Value(std::move(v));
}
template <class T>
Value toValueFrom(const Value&, T v) {
  return toValue(std::move(v));
}

/// A Coerce made from a coercion function of any return type.
#define ZUVO_COERCE(fn) \
  [](const ::zuvo::Value& v) -> ::zuvo::Value { return ::zuvo::common::objects_detail::toValueFrom(v, fn(v)); }

inline Parameter mandatory(std::string name) { return Parameter{std::move(name), true, Value()}; }
inline Parameter optional(std::string name, Value defaultValue = Value()) {
  return Parameter{std::move(name), false, std::move(defaultValue)};
}
inline DefaultStep fillDirect(std::string attr, Value value) {
  return DefaultStep{std::move(attr), std::move(value), nullptr, DefaultStep::Store::direct};
}
inline DefaultStep fillBySetter(std::string attr, Value value) {
  return DefaultStep{std::move(attr), std::move(value), nullptr, DefaultStep::Store::setter};
}
inline DefaultStep fillGenerated(std::string attr, Value (*generate)(),
                                 DefaultStep::Store store = DefaultStep::Store::setter) {
  return DefaultStep{std::move(attr), Value(), generate, store};
}

/// Parameters: the mandatory ones, then the optional ones; hash-form key
/// order: the optional ones, then the mandatory ones (the layout of most classes).
void setLayout(ClassSpec& layout, const std::vector<std::string>& mandatoryNames,
               const std::vector<Parameter>& optionals);

/// Current UTC time as "YYYY-MM-DD HH:MM:SS".
Value currentUtcTimestamp();
/// 16 random bytes from a cryptographic source as 32 lower-case hex digits.
Value newHostKey();

/// Builds a text form "<Class(item, item)>".
class TextForm {
 public:
  explicit TextForm(const BaseObject& object) : object_(object) {}
  /// name='<display form>'
  TextForm& quoted(std::string_view attr);
  /// name=<display form>
  TextForm& bare(std::string_view attr);
  TextForm& quotedIf(std::string_view attr, bool condition) { return condition ? quoted(attr) : *this; }
  TextForm& bareIf(std::string_view attr, bool condition) { return condition ? bare(attr) : *this; }
  TextForm& raw(std::string item);
  std::string str() const;

 private:
  const BaseObject& object_;
  std::vector<std::string> items_;
};

/// Sorts ascending as the dynamic language does: numbers (and booleans) by
/// value, texts by code point; values without an order between them throw TypeError.
void sortValues(List& values);
/// Distinct values (1, 1.0 and True are one value); lists and maps throw TypeError.
List uniqueValues(const List& values);
/// Whether `values` holds a value equal to `v`.
bool containsValue(const List& values, const Value& v);

/// The value rules of configurations and product properties, run after
/// every change of possibleValues or defaultValues.
void updateValueLists(BaseObject& object);
/// Setter of possibleValues/defaultValues: forceList, duplicates removed, rules.
void setValueList(BaseObject& object, std::string_view attr, const Value& value);
/// setValueList after every element is made text (forceStringList).
void setUnicodeValueList(BaseObject& object, std::string_view attr, const Value& value);
/// Setter of possibleValues of the boolean kinds: always true and false.
void setBoolPossibleValues(BaseObject& object, std::string_view attr, const Value& ignored);
/// Setter of multiValue: forceBool, then true while more than one default is held.
void setMultiValueFlag(BaseObject& object, std::string_view attr, const Value& value);
/// Setter for values that may be empty: any false value gives the empty
/// text, anything else goes through `coerce`.
void storeEmptyOr(BaseObject& object, std::string_view attr, const Value& value, Coerce coerce);

/// Setters of name, version, subVersion, language and architecture, which
/// identify a software; with `emptyVersions` a false version is the empty text.
std::vector<AttributeSpec> softwareIdentSetters(bool emptyVersions);

// The class tables, in registry order.
void addCoreClasses(std::vector<ClassSpec>& out);
void addHostClasses(std::vector<ClassSpec>& out);
void addConfigClasses(std::vector<ClassSpec>& out);
void addProductClasses(std::vector<ClassSpec>& out);
void addProductPropertyClasses(std::vector<ClassSpec>& out);
void addProductStateClasses(std::vector<ClassSpec>& out);
void addGroupClasses(std::vector<ClassSpec>& out);
void addLicenseClasses(std::vector<ClassSpec>& out);
void addSoftwareAuditClasses(std::vector<ClassSpec>& out);
void addHardwareAuditClasses(std::vector<ClassSpec>& out);

}  // namespace zuvo::common::objects_detail

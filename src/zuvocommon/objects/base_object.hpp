// The one object type of the object model.
//
// A BaseObject is an ObjectClass plus an ordered attribute map. Objects are
// plain values owned through ObjectHandle (shared, as zuvo::Value carries
// them); nothing tracks an object after it is built, and no object is
// thread-safe on its own: callers that share one guard it themselves.
//
// Equality is asymmetric (a Host equals a ZuvoClient with the same id, not
// the other way round), so objects are never keys of std containers: key by
// the text ident instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/objects/object_attributes.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

/// The attribute name of the generated-default marker.
inline constexpr std::string_view kGeneratedDefaultKey = "_is_generated_default";

/// Whether construction ignores arguments that are no possible attribute
/// of the class (fromHash) or rejects them (a constructor call).
enum class IgnoreUnknown { no, yes };

class BaseObject final : public zuvo::ValueObject, public std::enable_shared_from_this<BaseObject> {
  struct Key {};

 public:
  BaseObject(Key, const ObjectClass& cls);

  /// Constructs an object of `cls` from named arguments, as the class's
  /// constructor does. Throws TypeError for an argument the constructor does
  /// not have or a missing mandatory one; coercion failures propagate.
  static ObjectHandle create(const ObjectClass& cls, Map arguments = {});
  static ObjectHandle create(std::string_view className, Map arguments = {});
  /// Positional arguments fill the parameters in order, then the named ones.
  static ObjectHandle create(const ObjectClass& cls, const List& positional, Map named);

  const ObjectClass& objectClass() const { return *cls_; }
  /// The class name.
  std::string getType() const { return cls_->name(); }
  /// True when the object's class is `className` or derives from it.
  bool isA(std::string_view className) const;

  // Attributes by name.
  /// The stored value (absent when the object does not hold the attribute).
  const Value& get(std::string_view attr) const;
  /// Runs the class's setter. Throws TypeError when the class has no such
  /// attribute (the hardware-inventory classes accept any name, stored as given).
  void set(std::string_view attr, const Value& value);
  /// Stores a value as it is, without the setter (what update() does).
  void store(std::string_view attr, Value value);
  bool has(std::string_view attr) const { return attrs_.contains(attr); }
  /// The attribute map in its order.
  const Map& attributes() const { return attrs_; }

  // Identity.
  const std::string& getBackendMethodPrefix() const { return cls_->backendMethodPrefix; }
  const std::vector<std::string>& getForeignIdAttributes() const { return cls_->foreignIdAttributes; }
  std::vector<std::string> getIdentAttributes() const;
  /// The ident in the shape `returnType` names (case-insensitive): "list",
  /// "tuple", "dict"/"hash" (a map), anything else the text joined by ";".
  Value getIdent(std::string_view returnType = "unicode") const;
  /// The text ident.
  std::string identText() const;
  /// Hash value, consistent with equality (equal objects hash alike).
  std::size_t hashValue() const;

  // Life cycle.
  void setDefaults();
  /// Sets every attribute but `keepAttributes` (a list of names, or absent),
  /// the ident attributes and "type" to absent.
  void emptyValues(const Value& keepAttributes = Value());
  /// Copies `updateObject`'s attributes in (no setters). Throws TypeError when
  /// its class is neither this class nor derived from it.
  void update(const BaseObject& updateObject, bool updateWithNoneValues = true);
  void setGeneratedDefault(const Value& flag = Value(true));
  bool isGeneratedDefault() const;
  /// A new object through fromHash of the hash form (only "type" and the
  /// ident attributes with identOnly). Throws NotImplementedError for the
  /// root class BaseObject.
  ObjectHandle clone(bool identOnly = false) const;

  // Forms.
  /// The attributes in order, then "type".
  Map to_hash() const;
  Map toHash() const { return to_hash(); }
  /// Hash form with dates as ISO text, then "ident".
  Map serialize() const;
  std::string to_json() const;
  std::string toJson() const { return to_json(); }
  /// Text form ("<ZuvoClient(id='client.domain.test')>"); also the debug form.
  std::string textForm() const;

  /// Asymmetric equality (see the file comment).
  bool operator==(const BaseObject& other) const;
  bool operator!=(const BaseObject& other) const { return !(*this == other); }

  /// `version` of products and product records: productVersion "-" packageVersion.
  std::string version() const;
  /// `toAuditHardware` of an AuditHardwareOnHost record.
  ObjectHandle toAuditHardware() const;

  // zuvo::ValueObject
  std::string className() const override { return cls_->name(); }
  std::string displayText() const override { return textForm(); }
  Value toWireValue() const override;
  bool equals(const zuvo::ValueObject& other) const override;

  // Typed accessors, one pair per attribute (getZuvoHostKey, setIsMasterDepot, ...).
#define ZUVO_DECLARE_ACCESSORS(attr, Attr) \
  const Value& get##Attr() const;          \
  void set##Attr(const Value& value);
  ZUVO_OBJECT_ATTRIBUTES(ZUVO_DECLARE_ACCESSORS)
#undef ZUVO_DECLARE_ACCESSORS

 private:
  friend void constructFromTable(BaseObject& object, const Map& arguments, IgnoreUnknown ignoreUnknown);
  friend ObjectHandle fromHash(const ObjectClass& cls, Map& hashConsumed);
  friend ObjectHandle fromHash(const ObjectClass& cls, Map&& hash);
  /// fromHash on the working map (the caller's, or a copy of it).
  static ObjectHandle fromWorkingMap(const ObjectClass& cls, Map& hash);
  const Value& checkedGet(std::string_view attr) const;
  /// set() of one constructor step, its look-ups made once per class.
  void setByStep(const ObjectClass::ConstructionStep& step, const Value& value);

  const ObjectClass* cls_;
  Map attrs_;
};

/// Builds an object from a map (the class's fromHash): "type" picks the class
/// when it names a registered one, "ident" fills the mandatory parameters,
/// keys that are no parameter of the class or of its registered subclasses
/// are ignored. Without copy_from_hash() the caller's map is consumed: it
/// loses "type" and "ident" and gains the decoded ident attributes.
ObjectHandle fromHash(const ObjectClass& cls, Map& hashConsumed);
/// The same on a map the caller hands over.
ObjectHandle fromHash(const ObjectClass& cls, Map&& hash);

/// `objects_differ`: whether the objects differ in ident or in an attribute
/// not named in `excludeAttributes` (list of names, or absent).
bool objects_differ(const BaseObject& obj1, const BaseObject& obj2, const Value& excludeAttributes = Value());

/// The object a value holds when it is one of the object model, else nullptr.
BaseObject* asBaseObject(const Value& value);

}  // namespace zuvo::common

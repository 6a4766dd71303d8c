// Class descriptors of the object model and the class registry.
//
// The object model has one concrete object type (BaseObject); what makes a
// `ZuvoClient` differ from a `ProductOnClient` is its ObjectClass: the base
// class, the constructor parameters in order, the setter of every attribute,
// the hash-form key order, the defaults, the registered subclasses and a few
// hooks for the classes whose behaviour is not table-shaped (hardware
// inventory, special text forms).
//
// The registry is built once, on first use, from the class tables in
// classes_*.cpp and never changes afterwards; every ObjectClass it hands out
// lives for the whole process. Reading it is thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

class BaseObject;
struct ObjectClass;
using ObjectHandle = std::shared_ptr<BaseObject>;

/// Converts a value for one attribute (the setter's coercion).
using Coerce = Value (*)(const Value& value);
/// A setter that does more than coerce-and-store; stores into `object` itself.
using CustomSetter = void (*)(BaseObject& object, std::string_view attr, const Value& value);

/// One constructor parameter.
struct Parameter {
  std::string name;
  bool mandatory = false;
  /// Used when the caller leaves the parameter out; absent values call no setter.
  Value defaultValue;
};

/// The setter of one attribute: a coercion, or a custom setter, or neither
/// (store unchanged).
struct AttributeSpec {
  std::string name;
  Coerce coerce = nullptr;
  CustomSetter setter = nullptr;
};

/// One step of setDefaults: fills `attribute` while it is absent.
struct DefaultStep {
  enum class Store { direct, setter };
  std::string attribute;
  Value value;
  /// When set, produces the value (current time, new host key) each time.
  Value (*generate)() = nullptr;
  Store store = Store::direct;
};

/// Behaviour that does not fit the tables. A null hook is inherited from the base.
struct ClassHooks {
  std::string (*textForm)(const BaseObject& object) = nullptr;
  /// Replaces the table-driven constructor; receives every named argument.
  void (*construct)(BaseObject& object, Map&& arguments) = nullptr;
  /// Replaces fromHash (the map is the working map: a copy when copy_from_hash is set).
  ObjectHandle (*fromHash)(const ObjectClass& cls, Map& hash) = nullptr;
  /// Replaces the per-class ident attribute list with a per-object one.
  std::vector<std::string> (*identAttributes)(const BaseObject& object) = nullptr;
};

/// What a class table states. Optional members left unset are inherited from
/// the base class.
struct ClassSpec {
  std::string name;
  std::string base;  // empty only for BaseObject
  std::optional<std::string> backendMethodPrefix;
  std::optional<std::vector<std::string>> foreignIdAttributes;
  std::optional<std::vector<Parameter>> parameters;
  /// Hash-form key order without "type": the order in which the constructor
  /// first sets every attribute to absent.
  std::optional<std::vector<std::string>> keyOrder;
  /// Order in which the constructor calls the setters; default: the
  /// mandatory parameters, then the optional ones, in parameter order.
  std::optional<std::vector<std::string>> setterOrder;
  /// Values the constructor passes on whatever the caller gave.
  Map fixedArguments;
  /// Values the constructor stores before any setter runs, where a class
  /// never leaves an attribute absent (the rest start absent).
  Map initialValues;
  /// New attributes, or attributes whose setter this class replaces.
  std::vector<AttributeSpec> attributes;
  std::vector<DefaultStep> defaultsBeforeBase;
  std::vector<DefaultStep> defaultsAfterBase;
  ClassHooks hooks;
};

/// A class of the object model, resolved (inherited values filled in) and
/// with the per-class values that fromHash needs computed once.
struct ObjectClass {
  ClassSpec layout;
  const ObjectClass* base = nullptr;
  /// The class's own `sub_classes` registry: its registered direct subclasses.
  std::vector<const ObjectClass*> subClasses;
  std::string backendMethodPrefix;
  std::vector<std::string> foreignIdAttributes;
  std::vector<Parameter> parameters;
  std::vector<std::string> keyOrder;
  std::vector<std::string> setterOrder;
  std::vector<AttributeSpec> attributes;  // own and inherited, overrides applied
  ClassHooks hooks;
  std::vector<std::string> mandatoryConstructorArgs;
  std::vector<std::string> identAttributes;
  /// Keys fromHash passes on: own and registered subclasses' parameters and "type".
  std::vector<std::string> possibleAttributes;

  /// One setter call of the table-driven constructor, looked up once: the
  /// fixed argument (or nullptr), the parameter and the attribute setter
  /// (nullptr when the class has none), and the attribute's position in
  /// startAttributes (npos when it has none there).
  struct ConstructionStep {
    Key name;
    const Value* fixed = nullptr;
    const Parameter* parameter = nullptr;
    const AttributeSpec* attribute = nullptr;
    std::size_t slot = static_cast<std::size_t>(-1);
  };
  /// The attributes every object of the class starts with (keyOrder, with
  /// the initial values, the rest absent).
  Map startAttributes;
  /// The constructor's setter calls in setterOrder.
  std::vector<ConstructionStep> constructionSteps;

  // Lookup indexes over the vectors above (views into their strings).
  std::unordered_map<std::string_view, const AttributeSpec*> attributeIndex;
  std::unordered_map<std::string_view, const Parameter*> parameterIndex;
  std::unordered_set<std::string_view> possibleIndex;

  const std::string& name() const { return layout.name; }
  std::string_view identSeparator() const { return ";"; }
  /// True when this class is `other` or derives from it.
  bool derivesFrom(const ObjectClass& other) const;
  const AttributeSpec* attribute(std::string_view attr) const;
  const Parameter* parameter(std::string_view param) const;
  bool isPossibleAttribute(std::string_view key) const;
};

/// `OBJECT_CLASSES`: class name to class for all 41 classes. A constant
/// facade over the registry, usable at any time (the registry is built on
/// first use).
class ObjectClassRegistry {
 public:
  constexpr ObjectClassRegistry() = default;
  /// The class of that name, or nullptr.
  const ObjectClass* find(std::string_view name) const;
  /// The class of that name; throws KeyError when not registered.
  const ObjectClass& at(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const;
  /// Every class in definition order (BaseObject first).
  const std::vector<const ObjectClass*>& classes() const;
  auto begin() const { return classes().begin(); }
  auto end() const { return classes().end(); }
};
inline constexpr ObjectClassRegistry OBJECT_CLASSES{};

// Module-level functions of the object module. Results are computed once per class.

/// Names of the class's constructor parameters without default, in order.
const std::vector<std::string>& mandatory_constructor_args(const ObjectClass& cls);
/// The mandatory constructor parameters without "hardwareClass".
const std::vector<std::string>& get_ident_attributes(const ObjectClass& cls);
const std::vector<std::string>& get_foreign_id_attributes(const ObjectClass& cls);
const std::string& get_backend_method_prefix(const ObjectClass& cls);
/// The keys fromHash passes on for this class.
const std::vector<std::string>& get_possible_class_attributes(const ObjectClass& cls);
/// The class named `name`; throws KeyError when it is not registered.
const ObjectClass& get_object_type(std::string_view name);
/// Replaces the "ident" entry of `hash` by the attributes it stands for and
/// returns `hash`. Throws ValueError when a text or list ident has another
/// number of values than the class has mandatory parameters.
Map& decode_ident(const ObjectClass& cls, Map& hash);

/// The process-wide flag `copy_from_hash` (false at start): whether fromHash
/// works on a copy of the caller's map.
bool copy_from_hash();
void set_copy_from_hash(bool copy);

}  // namespace zuvo::common

// The object type: construction from the class table, attributes, ident,
// equality, defaults, update, clone, hash and wire forms, fromHash.
#include "zuvocommon/objects/base_object.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common {
namespace {

// Builds objects from their class tables, then reads, changes, compares and converts them.
// Construction starts in create() or fromHash(), runs constructFromTable() unless a class hook
// takes over, and passes each value through setByStep() into the ordered map attrs_. Later changes
// take one of two ways: set() applies the class's setter or coercion, store() writes the value as
// it is. Equality, hashing and the text forms all rest on the ident attributes, while clone() goes
// out through to_hash() and back through fromHash().
const Value kNone;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void runDefaults(BaseObject& object, const ObjectClass* cls);

// Fills only attributes that are absent or none, so false or empty text already set is kept. An
// earlier step that fills an attribute makes later steps for it do nothing.
void runSteps(BaseObject& object, const std::vector<DefaultStep>& steps) {
  for (const auto& step : steps) {
    if (!object.get(step.attribute).isNone()) continue;
    Value v = step.generate ? step.generate() : step.value;
    if (step.store == DefaultStep::Store::setter) object.set(step.attribute, v);
    else object.store(step.attribute, std::move(v));
  }
}

// For a class C on base B the order is C's before-steps, B's before-steps, B's after-steps, C's
// after-steps. As the first value wins, C overrides B's default in its before-steps and fills what
// B left open in its after-steps.
void runDefaults(BaseObject& object, const ObjectClass* cls) {
  if (!cls) return;
  runSteps(object, cls->layout.defaultsBeforeBase);
  runDefaults(object, cls->base);
  runSteps(object, cls->layout.defaultsAfterBase);
}

}  // namespace

void constructFromTable(BaseObject& object, const Map& arguments, IgnoreUnknown ignoreUnknown) {
  const ObjectClass& cls = object.objectClass();
  const auto& steps = cls.constructionSteps;
  // The argument of each step, found in one pass over the arguments.
  constexpr std::size_t kStackSteps = 64;
  // Up to 64 steps use the stack array and the vector stays empty; with 65 the vector holds the
  // pointers. They point into `arguments`, which must stay unchanged until the last step has run.
  std::array<const Value*, kStackSteps> stackGiven{};
  std::vector<const Value*> heapGiven(steps.size() > kStackSteps ? steps.size() : 0, nullptr);
  const Value** given = steps.size() > kStackSteps ? heapGiven.data() : stackGiven.data();
  std::size_t mandatoryGiven = 0;
  for (const auto& [key, value] : arguments) {
    if (const Parameter* p = cls.parameter(key)) {
      if (p->mandatory) ++mandatoryGiven;
      // No break after a match: several steps may read the same parameter, and each needs the
      // pointer.
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].parameter == p) given[i] = &value;
      continue;
    }
    // fromHash drops keys that are no parameter of the class or its registered subclasses.
    if (ignoreUnknown == IgnoreUnknown::yes && !cls.isPossibleAttribute(key)) continue;
    // Reached even with IgnoreUnknown::yes when the key is a possible attribute of a registered
    // subclass but no parameter of this class.
    throw TypeError(fmt::format("{}.__init__() got an unexpected keyword argument '{}'", cls.name(), key));
  }
  // Counts keys, not values, so a mandatory argument given as none passes. The slower search by
  // name runs only to find which one to report.
  if (mandatoryGiven != cls.mandatoryConstructorArgs.size()) {
    for (const auto& name : cls.mandatoryConstructorArgs) {
      if (!arguments.contains(name))
        throw TypeError(fmt::format("{}.__init__() missing required argument: '{}'", cls.name(), name));
    }
  }
  // Must come before the steps: it lays down the class's key order, which the slots in setByStep()
  // rely on.
  object.attrs_ = cls.startAttributes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    // A fixed value beats the caller's argument, which beats the parameter's default. An argument
    // given as none still counts as given and does not fall back to the default.
    const Value* v = step.fixed;
    if (!v) v = step.parameter ? given[i] : arguments.find(step.name);
    if (!v) v = step.parameter ? &step.parameter->defaultValue : &kNone;
    // Mandatory parameters always pass their setter, absent values included.
    if (!v->isNone() || (step.parameter && step.parameter->mandatory)) object.setByStep(step, *v);
  }
}

// Key is private, so outside code can't call this constructor, though it is public for
// make_shared. The object keeps only a pointer to the class, which must outlive it.
BaseObject::BaseObject(Key, const ObjectClass& cls) : cls_(&cls) {}

ObjectHandle BaseObject::create(const ObjectClass& cls, Map arguments) {
  auto object = std::make_shared<BaseObject>(Key{}, cls);
  // A construct hook replaces the table-driven path entirely, including its checks for unknown and
  // missing arguments.
  if (cls.hooks.construct) cls.hooks.construct(*object, std::move(arguments));
  else constructFromTable(*object, arguments, IgnoreUnknown::no);
  return object;
}

ObjectHandle BaseObject::create(std::string_view className, Map arguments) {
  return create(OBJECT_CLASSES.at(className), std::move(arguments));
}

ObjectHandle BaseObject::create(const ObjectClass& cls, const List& positional, Map named) {
  if (positional.size() > cls.parameters.size())
    throw TypeError(fmt::format("{}.__init__() takes {} positional arguments but {} were given", cls.name(),
                                cls.parameters.size(), positional.size()));
  Map arguments;
  for (std::size_t i = 0; i < positional.size(); ++i) arguments.append(cls.parameters[i].name, positional[i]);
  for (auto& [key, value] : named) {
    // A parameter filled by position may not be named again: with two positional values, naming
    // the second parameter throws.
    if (arguments.contains(key))
      throw TypeError(fmt::format("{}.__init__() got multiple values for argument '{}'", cls.name(), key));
    arguments.append(key, std::move(value));
  }
  return create(cls, std::move(arguments));
}

// An unregistered class name gives false rather than an error.
bool BaseObject::isA(std::string_view className) const {
  const ObjectClass* other = OBJECT_CLASSES.find(className);
  return other && cls_->derivesFrom(*other);
}

// Returns a reference to the shared kNone for a missing attribute, so a caller can't tell it from
// a stored none; has() can.
const Value& BaseObject::get(std::string_view attr) const {
  const Value* v = attrs_.find(attr);
  return v ? *v : kNone;
}

void BaseObject::set(std::string_view attr, const Value& value) {
  const AttributeSpec* layout = cls_->attribute(attr);
  if (!layout) {
    if (cls_->hooks.construct) {  // hardware inventory: attributes of any name
      store(attr, value);
      return;
    }
    throw TypeError(fmt::format("'{}' object has no attribute '{}'", cls_->name(), attr));
  }
  // A setter is responsible for storing the result itself and gets the attribute name, so one
  // function can serve several attributes. Coercion applies only where there is no setter.
  if (layout->setter) layout->setter(*this, attr, value);
  else if (layout->coerce) store(attr, layout->coerce(value));
  else store(attr, value);
}

void BaseObject::store(std::string_view attr, Value value) { attrs_.set(attr, std::move(value)); }

void BaseObject::setByStep(const ObjectClass::ConstructionStep& step, const Value& value) {
  const AttributeSpec* layout = step.attribute;
  // Steps without a layout also go to set(), which decides between storing under a free name and
  // throwing.
  if (!layout || layout->setter) {
    set(step.name, value);
    return;
  }
  Value stored = layout->coerce ? layout->coerce(value) : value;
  // The attribute sits where the class's key order put it, unless a setter
  // before this one changed the map's shape.
  if (step.slot < attrs_.size()) {
    // The slot is only a shortcut past the key look-up, so the name is compared before the entry
    // is overwritten.
    Map::Entry& entry = attrs_.begin()[step.slot];
    if (entry.first.sameText(step.name)) {
      entry.second = std::move(stored);
      return;
    }
  }
  attrs_.set(step.name, std::move(stored));
}

// Unlike get(), throws for a name the class does not declare; a declared attribute that is not set
// still gives none.
const Value& BaseObject::checkedGet(std::string_view attr) const {
  if (!cls_->attribute(attr))
    throw TypeError(fmt::format("'{}' object has no attribute '{}'", cls_->name(), attr));
  return get(attr);
}

// Each pair turns its attribute name into text and goes through checkedGet() and set(), so typed
// access follows the same setters and errors as access by name.
#define ZUVO_DEFINE_ACCESSORS(attr, Attr)                                             \
  const Value& BaseObject::get##Attr() const { return checkedGet(#attr); }             \
  void BaseObject::set##Attr(const Value& value) { set(#attr, value); }
ZUVO_OBJECT_ATTRIBUTES(ZUVO_DEFINE_ACCESSORS)
#undef ZUVO_DEFINE_ACCESSORS

std::vector<std::string> BaseObject::getIdentAttributes() const {
  // The hook sees the object, so the ident attributes can depend on its current values.
  if (cls_->hooks.identAttributes) return cls_->hooks.identAttributes(*this);
  return cls_->identAttributes;
}

Value BaseObject::getIdent(std::string_view returnType) const {
  // The default "unicode" skips the lower-casing and matches no shape below, so it ends at the
  // joined text.
  std::string shape = returnType == "unicode" ? std::string() : forceStringLower(Value(returnType));
  const auto attrs = getIdentAttributes();
  if (shape == "dict" || shape == "hash") {
    Map m;
    for (const auto& a : attrs) {
      const Value& v = get(a);
      m.append(a, Value(v.isNone() ? std::string() : forceString(v)));
    }
    return Value(std::move(m));
  }
  List values;
  values.reserve(attrs.size());
  for (const auto& a : attrs) {
    // None becomes empty text instead of being dropped, which keeps positions fixed: "a", none,
    // "b" joined by ";" gives "a;;b".
    const Value& v = get(a);
    if (v.isText()) values.push_back(v);
    else values.emplace_back(v.isNone() ? std::string() : forceString(v));
  }
  if (shape == "list") return Value(std::move(values));
  if (shape == "tuple") {
    values.kind = ListKind::tuple;
    return Value(std::move(values));
  }
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += cls_->identSeparator();
    text += values[i].asText();
  }
  return Value(std::move(text));
}

std::string BaseObject::identText() const { return getIdent().asText(); }

// Follows the current ident values, so changing an ident attribute changes the hash.
std::size_t BaseObject::hashValue() const { return std::hash<std::string>{}(identText()); }

void BaseObject::setDefaults() { runDefaults(*this, cls_); }

void BaseObject::emptyValues(const Value& keepAttributes) {
  std::vector<std::string> keep;
  if (!keepAttributes.isNone())
    for (const auto& v : forceStringList(keepAttributes)) keep.push_back(v.asText());
  const auto ident = getIdentAttributes();
  // Keys stay in the map and only their values are cleared, so the attribute order survives. The
  // generated-default marker is cleared too unless it is named in `keepAttributes`.
  for (auto& [key, value] : attrs_) {
    if (contains(keep, key) || contains(ident, key) || key == "type") continue;
    value = Value();
  }
}

void BaseObject::update(const BaseObject& updateObject, bool updateWithNoneValues) {
  // A Host can be updated from a ZuvoClient, not the reverse. The Host may then hold attributes
  // its own class does not declare, because store() checks no names.
  if (!updateObject.cls_->derivesFrom(*cls_))
    throw TypeError(fmt::format("Cannot update instance of {} with instance of {}", cls_->name(),
                                updateObject.cls_->name()));
  for (const auto& [key, value] : updateObject.attrs_) {
    if (!updateWithNoneValues && value.isNone()) continue;
    store(key, value);
  }
}

// Uses store() because set() can throw for a name that the class does not declare.
void BaseObject::setGeneratedDefault(const Value& flag) { store(kGeneratedDefaultKey, Value(forceBool(flag))); }

bool BaseObject::isGeneratedDefault() const {
  const Value& v = get(kGeneratedDefaultKey);
  return v.isBool() && v.asBool();
}

ObjectHandle BaseObject::clone(bool identOnly) const {
  if (!cls_->base) throw NotImplementedError("Method clone not implemented");
  Map hash = to_hash();
  if (identOnly) {
    const auto ident = getIdentAttributes();
    Map kept;
    for (auto& [key, value] : hash)
      if (key == "type" || contains(ident, key)) kept.append(key, std::move(value));
    hash = std::move(kept);
  }
  // The copy is built anew, so setters and coercions run again on the stored values. The local map
  // is handed over and may be consumed.
  return fromHash(*cls_, std::move(hash));
}

Map BaseObject::to_hash() const {
  Map hash;
  hash.reserve(attrs_.size() + 2);
  for (const auto& [key, value] : attrs_) hash.append(key, value);
  // Set, not appended, since the object may already hold a "type" attribute; the class name
  // replaces its value.
  hash.set("type", Value(cls_->name()));
  return hash;
}

Map BaseObject::serialize() const {
  Map hash = to_hash();
  // Only top-level values are converted; a date inside a list or map stays a date.
  for (auto& [key, value] : hash) {
    if (value.isDateTime()) value = Value(isoFormat(value.asDateTime()));
    else if (value.isDate()) value = Value(isoFormat(value.asDate()));
  }
  hash.set("ident", getIdent());
  return hash;
}

std::string BaseObject::to_json() const { return json_encode(Value(serialize())); }

Value BaseObject::toWireValue() const { return Value(serialize()); }

std::string BaseObject::textForm() const {
  if (cls_->hooks.textForm) return cls_->hooks.textForm(*this);
  std::string out = "<" + cls_->name() + "(";
  bool first = true;
  for (const auto& attr : getIdentAttributes()) {
    // Attributes the object does not hold are left out, but one stored as none is printed.
    const Value* v = attrs_.find(attr);
    if (!v) continue;
    if (!first) out += ", ";
    first = false;
    out += attr + "='" + v->str() + "'";
  }
  return out + ")>";
}

bool BaseObject::operator==(const BaseObject& other) const {
  // The other object's class must be this class or derive from it, which makes the comparison
  // one-way.
  if (!other.cls_->derivesFrom(*cls_)) return false;
  // An object marked as a generated default equals nothing, itself included.
  if (isGeneratedDefault() || other.isGeneratedDefault()) return false;
  return identText() == other.identText();
}

bool BaseObject::equals(const zuvo::ValueObject& other) const {
  const auto* o = dynamic_cast<const BaseObject*>(&other);
  return o && *this == *o;
}

std::string BaseObject::version() const {
  if (!cls_->attribute("productVersion") || !cls_->attribute("packageVersion"))
    throw TypeError(fmt::format("'{}' object has no attribute 'version'", cls_->name()));
  return get("productVersion").str() + "-" + get("packageVersion").str();
}

/// fromHash on the working map (the caller's, or a copy of it). The map
/// loses "type" and "ident"; its values are read, not taken.
ObjectHandle BaseObject::fromWorkingMap(const ObjectClass& cls, Map& hash) {
  const ObjectClass* target = &cls;
  // A registered name switches the target class; an unknown or non-text one leaves `cls` in place.
  // Either way "type" is removed before the arguments are checked.
  if (Value* type = hash.find("type")) {
    if (type->isText())
      if (const ObjectClass* named = OBJECT_CLASSES.find(type->asText())) target = named;
    hash.erase("type");
  }
  // The hardware-inventory classes build their own class whatever "type" names.
  if (cls.hooks.fromHash) return cls.hooks.fromHash(cls, hash);
  if (target->hooks.fromHash) return target->hooks.fromHash(*target, hash);
  // Has to run before construction, as the ident may supply the mandatory parameters that
  // constructFromTable() would otherwise report missing.
  decode_ident(*target, hash);
  auto object = std::make_shared<BaseObject>(Key{}, *target);
  constructFromTable(*object, hash, IgnoreUnknown::yes);
  return object;
}

ObjectHandle fromHash(const ObjectClass& cls, Map& hashConsumed) {
  if (copy_from_hash()) {
    Map copy = hashConsumed;
    return BaseObject::fromWorkingMap(cls, copy);
  }
  return BaseObject::fromWorkingMap(cls, hashConsumed);
}

// Never consults copy_from_hash(), since the caller has given the map up.
ObjectHandle fromHash(const ObjectClass& cls, Map&& hash) { return BaseObject::fromWorkingMap(cls, hash); }

namespace {

bool valuesDiffer(const Value& a, const Value& b) {
  // No conversion between kinds: the integer 1 and the text "1" differ.
  if (a.kind() != b.kind()) return true;
  if (a.isMap()) {
    const Map& ma = a.asMap();
    const Map& mb = b.asMap();
    if (ma.size() != mb.size()) return true;
    for (const auto& [key, value] : ma) {
      const Value* other = mb.find(key);
      if (!other || *other != value) return true;
    }
    return false;
  }
  if (a.isList()) {
    const List& la = a.asList();
    const List& lb = b.asList();
    if (la.size() != lb.size()) return true;
    // Tests membership, so order and repeat counts don't matter: [1, 2] matches [2, 1], and [1, 1,
    // 2] matches [1, 2, 2].
    for (const auto& v : la)
      if (std::find(lb.begin(), lb.end(), v) == lb.end()) return true;
    return false;
  }
  return a != b;
}

}  // namespace

bool objects_differ(const BaseObject& obj1, const BaseObject& obj2, const Value& excludeAttributes) {
  std::vector<std::string> exclude;
  if (!excludeAttributes.isNone())
    for (const auto& v : forceStringList(excludeAttributes)) exclude.push_back(v.asText());
  // The exclusions don't reach this test: a different ident, a generated default or an `obj2`
  // whose class does not derive from that of `obj1` counts as differing.
  if (!(obj1 == obj2)) return true;
  const Map h1 = obj1.to_hash();
  const Map h2 = obj2.to_hash();
  // Walks the attributes of `obj1` only, so extra ones in `obj2` go unnoticed. "type" is among
  // them, so a Host and a ZuvoClient with the same id differ unless "type" is excluded.
  for (const auto& [key, value] : h1) {
    if (contains(exclude, key)) continue;
    // An attribute missing from `obj2` is treated as none and matches a none in `obj1`.
    if (valuesDiffer(value, h2.get(key, kNone))) return true;
  }
  return false;
}

// The pointer does not own the object; it is valid only while the value or another handle keeps
// the object alive.
BaseObject* asBaseObject(const Value& value) {
  if (!value.isObject()) return nullptr;
  return dynamic_cast<BaseObject*>(value.asObject().get());
}

}  // namespace zuvo::common

// The class registry: resolves the class tables into ObjectClass values once,
// on first use, and answers the module-level class questions from them.
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/objects/object_class.hpp"

namespace zuvo::common {
namespace {

// The `sub_classes` registry of every class that has one. ZuvoConfigserver
// derives from ZuvoDepotserver and is registered under Host as well.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kSubClasses = {
    {"BaseObject", {"Entity", "Relationship"}},
    {"Entity",
     {"Object", "User", "Config", "Product", "ProductProperty", "LicenseContract", "SoftwareLicense", "LicensePool",
      "AuditSoftware", "AuditHardware"}},
    {"Relationship",
     {"ConfigState", "ProductDependency", "ProductOnDepot", "ProductOnClient", "ProductPropertyState",
      "ObjectToGroup", "AuditSoftwareToLicensePool", "SoftwareLicenseToLicensePool", "LicenseOnClient",
      "AuditSoftwareOnClient", "AuditHardwareOnHost"}},
    {"Object", {"Host", "Group"}},
    {"Host", {"ZuvoClient", "ZuvoDepotserver", "ZuvoConfigserver"}},
    {"ZuvoDepotserver", {"ZuvoConfigserver"}},
    {"Config", {"UnicodeConfig", "BoolConfig"}},
    {"Product", {"LocalbootProduct", "NetbootProduct"}},
    {"ProductProperty", {"UnicodeProductProperty", "BoolProductProperty"}},
    {"Group", {"HostGroup", "ProductGroup"}},
    {"SoftwareLicense",
     {"RetailSoftwareLicense", "OEMSoftwareLicense", "VolumeSoftwareLicense", "ConcurrentSoftwareLicense"}},
};

// `owned` keeps the classes alive; the other two members point into it. The keys of `byName` are
// views of the name inside each ObjectClass. Both stay valid when the vectors grow or the Registry
// is moved, because each class has its own heap allocation.
struct Registry {
  std::vector<std::unique_ptr<ObjectClass>> owned;
  std::vector<const ObjectClass*> ordered;
  std::unordered_map<std::string_view, const ObjectClass*> byName;
};

// Keeps the order of first appearance, which a set would lose. Parent and subclass parameter lists
// overlap, so duplicates are normal here.
void appendUnique(std::vector<std::string>& out, const std::string& name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

// Fills a fresh `c` from its spec and its base. The base must be resolved already: its values then
// include those of its own ancestors, so looking one level up is enough. Vectors are appended to,
// so a second call on the same class would duplicate entries. Indexes and construction steps are
// left to buildRegistry.
void resolve(ObjectClass& c, const ObjectClass* base) {
  const ClassSpec& s = c.layout;
  c.base = base;
  c.backendMethodPrefix = s.backendMethodPrefix ? *s.backendMethodPrefix : (base ? base->backendMethodPrefix : "");
  c.foreignIdAttributes =
      s.foreignIdAttributes ? *s.foreignIdAttributes : (base ? base->foreignIdAttributes : std::vector<std::string>{});
  c.parameters = s.parameters ? *s.parameters : (base ? base->parameters : std::vector<Parameter>{});
  c.keyOrder = s.keyOrder ? *s.keyOrder : (base ? base->keyOrder : std::vector<std::string>{});
  // The base's order is reused just when the parameters are inherited too; with own parameters it
  // could miss new ones. Otherwise mandatory parameters go first: a (optional), b (mandatory), c
  // (optional) gives b, a, c.
  if (s.setterOrder) {
    c.setterOrder = *s.setterOrder;
  } else if (!s.parameters && base) {
    c.setterOrder = base->setterOrder;
  } else {
    for (const auto& p : c.parameters)
      if (p.mandatory) c.setterOrder.push_back(p.name);
    for (const auto& p : c.parameters)
      if (!p.mandatory) c.setterOrder.push_back(p.name);
  }
  // An override takes the inherited entry's position and replaces it whole, coercion and custom
  // setter alike; nothing of the base's entry is merged in.
  if (base) c.attributes = base->attributes;
  for (const auto& a : s.attributes) {
    auto it = std::find_if(c.attributes.begin(), c.attributes.end(), [&](const auto& x) { return x.name == a.name; });
    if (it != c.attributes.end()) *it = a;
    else c.attributes.push_back(a);
  }
  // Hooks are inherited one by one, so a class can replace textForm and keep its base's construct.
  // Since null means "inherit", a class cannot switch off an inherited hook by leaving it null.
  c.hooks = s.hooks;
  if (base) {
    if (!c.hooks.textForm) c.hooks.textForm = base->hooks.textForm;
    if (!c.hooks.construct) c.hooks.construct = base->hooks.construct;
    if (!c.hooks.fromHash) c.hooks.fromHash = base->hooks.fromHash;
    if (!c.hooks.identAttributes) c.hooks.identAttributes = base->hooks.identAttributes;
  }
  for (const auto& p : c.parameters)
    if (p.mandatory) c.mandatoryConstructorArgs.push_back(p.name);
  for (const auto& name : c.mandatoryConstructorArgs)
    if (name != "hardwareClass") c.identAttributes.push_back(name);
  logging::get_logger("zuvocommon.general")
      .trace(fmt::format("mandatory_constructor_args for {}: {}", c.name(),
                         Value(List(c.mandatoryConstructorArgs.begin(), c.mandatoryConstructorArgs.end())).str()));
}

// Works in passes: collect the specs, resolve each in order, link the subclasses, then compute
// indexes and construction steps. The last pass needs the parameters of the subclasses and stores
// pointers into the vectors, so those vectors must not change afterwards.
Registry buildRegistry() {
  using namespace objects_detail;
  std::vector<ClassSpec> specs;
  // A base must be added before the classes derived from it, across these calls as well. The
  // sequence is also the iteration order of OBJECT_CLASSES.
  addCoreClasses(specs);
  addHostClasses(specs);
  addConfigClasses(specs);
  addProductClasses(specs);
  addProductPropertyClasses(specs);
  addProductStateClasses(specs);
  addGroupClasses(specs);
  addLicenseClasses(specs);
  addSoftwareAuditClasses(specs);
  addHardwareAuditClasses(specs);

  Registry r;
  for (auto& layout : specs) {
    auto c = std::make_unique<ObjectClass>();
    c->layout = std::move(layout);
    const ObjectClass* base = nullptr;
    if (!c->layout.base.empty()) {
      auto it = r.byName.find(c->layout.base);
      // Also reached when the base name is misspelled or belongs to no class at all.
      if (it == r.byName.end()) throw RuntimeError("class table of " + c->layout.name + " precedes its base");
      base = it->second;
    }
    resolve(*c, base);
    r.ordered.push_back(c.get());
    // Must run before `c` is moved into `owned`, as both the key and the pointer are taken through
    // it.
    r.byName.emplace(c->name(), c.get());
    r.owned.push_back(std::move(c));
  }
  for (const auto& [name, subs] : kSubClasses) {
    // The objects were created non-const, so casting the const away is well defined. A name in
    // kSubClasses that no table defines makes at() throw std::out_of_range and ends the build.
    auto* cls = const_cast<ObjectClass*>(r.byName.at(name));
    for (auto sub : subs) cls->subClasses.push_back(r.byName.at(sub));
  }
  for (auto& c : r.owned) {
    for (const auto& p : c->parameters) appendUnique(c->possibleAttributes, p.name);
    // Goes one level down: parameters of Host are added to the list of Object, but Entity takes in
    // those of Object, not those of Host.
    for (const auto* sub : c->subClasses)
      for (const auto& p : sub->parameters) appendUnique(c->possibleAttributes, p.name);
    appendUnique(c->possibleAttributes, "type");
    // These indexes hold views and pointers into the vectors, so possibleAttributes has to be
    // complete first; growing it later could leave possibleIndex with dangling views.
    for (const auto& a : c->attributes) c->attributeIndex.emplace(a.name, &a);
    for (const auto& p : c->parameters) c->parameterIndex.emplace(p.name, &p);
    for (const auto& name : c->possibleAttributes) c->possibleIndex.insert(name);
    for (const auto& name : c->keyOrder) {
      // An initial value whose name is missing from keyOrder is never looked up and has no effect.
      const Value* initial = c->layout.initialValues.find(name);
      c->startAttributes.append(name, initial ? *initial : Value());
    }
    for (const auto& name : c->setterOrder) {
      ObjectClass::ConstructionStep step;
      step.name = Key(name);
      // Points into the class's own layout, which must therefore keep its fixedArguments
      // unchanged. The next two lookups use the indexes filled above and give nullptr for an
      // unknown name.
      step.fixed = c->layout.fixedArguments.find(name);
      step.parameter = c->parameter(name);
      step.attribute = c->attribute(name);
      const auto* entries = c->startAttributes.begin();
      // The position found here equals the one in keyOrder, since startAttributes was appended in
      // that order. A name without a start attribute keeps npos.
      for (std::size_t i = 0; i < c->startAttributes.size(); ++i)
        if (entries[i].first == std::string_view(name)) step.slot = i;
      c->constructionSteps.push_back(std::move(step));
    }
  }
  return r;
}

const Registry& registry() {
  // The language guarantees a single initialization even with concurrent first calls. If the build
  // throws, the next call tries again. Nothing on the build path may call registry(), because
  // re-entering this initialization is undefined.
  static const Registry r = buildRegistry();
  return r;
}

std::atomic<bool> gCopyFromHash{false};

}  // namespace

bool ObjectClass::derivesFrom(const ObjectClass& other) const {
  // Follows the base pointers, not the subClasses lists. Comparing addresses suffices because the
  // registry holds one descriptor per class.
  for (const ObjectClass* c = this; c; c = c->base)
    if (c == &other) return true;
  return false;
}

const AttributeSpec* ObjectClass::attribute(std::string_view attr) const {
  // The index covers inherited attributes too, so no walk up the base chain is needed.
  auto it = attributeIndex.find(attr);
  return it == attributeIndex.end() ? nullptr : it->second;
}

const Parameter* ObjectClass::parameter(std::string_view param) const {
  auto it = parameterIndex.find(param);
  return it == parameterIndex.end() ? nullptr : it->second;
}

bool ObjectClass::isPossibleAttribute(std::string_view key) const { return possibleIndex.contains(key); }

const ObjectClass* ObjectClassRegistry::find(std::string_view name) const {
  const auto& r = registry();
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

const ObjectClass& ObjectClassRegistry::at(std::string_view name) const {
  if (const ObjectClass* c = find(name)) return *c;
  throw KeyError(quoteText(name));
}

std::size_t ObjectClassRegistry::size() const { return registry().ordered.size(); }

const std::vector<const ObjectClass*>& ObjectClassRegistry::classes() const { return registry().ordered; }

const std::vector<std::string>& mandatory_constructor_args(const ObjectClass& cls) {
  return cls.mandatoryConstructorArgs;
}
const std::vector<std::string>& get_ident_attributes(const ObjectClass& cls) { return cls.identAttributes; }
const std::vector<std::string>& get_foreign_id_attributes(const ObjectClass& cls) { return cls.foreignIdAttributes; }
const std::string& get_backend_method_prefix(const ObjectClass& cls) { return cls.backendMethodPrefix; }
const std::vector<std::string>& get_possible_class_attributes(const ObjectClass& cls) {
  return cls.possibleAttributes;
}
const ObjectClass& get_object_type(std::string_view name) { return OBJECT_CLASSES.at(name); }

Map& decode_ident(const ObjectClass& cls, Map& hash) {
  if (!hash.contains("ident")) return hash;
  // The entry is removed before any check, so after a ValueError the caller's map has already lost
  // its "ident".
  Value ident = hash.pop("ident");
  // A map ident names its own keys, so its entries are taken over without checking their names or
  // number.
  if (ident.isMap()) {
    for (auto& [k, v] : ident.asMap()) hash.set(k, std::move(v));
    return hash;
  }
  const auto& keys = cls.mandatoryConstructorArgs;
  List values;
  if (ident.isText() && ident.asText().empty() && keys.empty()) {
    // The wire form of a class without ident attributes carries the empty
    // text: it stands for no values, not for one empty value.
  } else if (ident.isText()) {
    std::string_view text = ident.asText();
    // Empty parts count as values: "a;;b" gives "a", "" and "b", and "a;" gives "a" and "". A text
    // without a separator gives one value.
    for (std::size_t start = 0;;) {
      std::size_t pos = text.find(';', start);
      values.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
      if (pos == std::string_view::npos) break;
      start = pos + 1;
    }
  } else if (ident.isList()) {
    // Copied rather than moved, because the error message below still prints `ident`.
    values = ident.asList();
  }
  // An ident that is neither text, list nor map leaves `values` empty, so it passes just for a
  // class without mandatory parameters.
  if (values.size() != keys.size()) {
    throw ValueError(fmt::format("Ident {} does not match class '{}' constructor arguments {}", ident.str(),
                                 cls.name(), Value(List(keys.begin(), keys.end())).str()));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) hash.set(keys[i], std::move(values[i]));
  return hash;
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
bool copy_from_hash() { return gCopyFromHash.load(std::memory_order_relaxed); }
void set_copy_from_hash(bool copy) { gCopyFromHash.store(copy, std::memory_order_relaxed); }

}  // namespace zuvo::common

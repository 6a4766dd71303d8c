/*
 * Turns a table of object-type descriptions into callable backend methods and carries them out
 * through the primitives `<prefix>_getObjects`, `_insertObject`, `_updateObject` and
 * `_deleteObjects`. The class table is built once, and its handlers hold pointers into the static
 * family table, so the rows must stay in place. Objects to create or update are coerced to a list,
 * written one by one through this layer's own methods and, if the option asks for it, read back
 * from the wrapped backend. Ident reads also pass through this layer, whereas deletes go straight
 * to the wrapped backend.
 */
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_internal.hpp"

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

using common::asBaseObject;
using extended::logger;
using extended::objectValue;
using extended::self;
using common::BaseObject;

// Every option starts as false, so with no options given a create or update returns an empty list
// and adds no dependent products.
Map extendedOptionDefaults() {
  Map defaults;
  for (const char* name : {"addProductOnClientDefaults", "addProductPropertyStateDefaults", "addConfigStateDefaults",
                           "deleteConfigStateIfDefault", "returnObjectsOnUpdateAndCreate",
                           "addDependentProductOnClients", "processProductOnClientSequence"})
    defaults.append(name, false);
  return defaults;
}

// Builds an equality filter from the object's current values; a ConfigState with attributes
// configId and objectId gives {configId: c, objectId: o}. An attribute holding None goes into the
// filter as None.
Map filterOf(const BaseObject& object, const std::vector<std::string>& attributes) {
  Map filter;
  for (const std::string& a : attributes) filter.set(a, object.get(a));
  return filter;
}

List namesOf(const std::vector<std::string>& names) {
  List out;
  for (const std::string& n : names) out.emplace_back(n);
  return out;
}

}  // namespace

// Forwarder building is deferred by DeferMethods because it has to run last, once the options and
// the wrapped backend are set.
ExtendedConfigDataBackend::ExtendedConfigDataBackend(Backend& configDataBackend, bool overwrite, const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, configDataBackend, overwrite, kwargs, extendedOptionDefaults()) {
  // A wrapped backend without this method leaves the process-wide hardware configuration as it
  // was. Both classes get the same answer, so hardware and hardware on hosts agree on their
  // attributes.
  if (configDataBackend.hasMethod("auditHardware_getConfig")) {
    List config = common::forceList(configDataBackend.call("auditHardware_getConfig"));
    common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardware"), config);
    common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardwareOnHost"), config);
  }
  _createInstanceMethods();
}

std::string ExtendedConfigDataBackend::textForm() const {
  return fmt::format("<{}(configDataBackend={})>", className(), wrappedBackend()->textForm());
}

void ExtendedConfigDataBackend::addFamilyMethods(ClassMethodEntries& entries, const Family& family) {
  // The handlers outlive this call, so they capture a pointer to the row and not the reference
  // parameter's copy; the row must therefore come from families().
  const Family* f = &family;
  const std::string& cls = family.cls->name();
  entries.push_back(MethodSpec(family.prefix + "_getIdents")
                        .arg("returnType", "unicode")
                        .keywords("filter")
                        .doc(fmt::format("Returns the idents of the {} objects that match the filter.", cls))
                        .handler([f](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).getIdents(*f, a.positional[0], a.keywords));
                        }));
  entries.push_back(MethodSpec(family.prefix + "_createObjects")
                        .arg(family.listParam)
                        .doc(fmt::format("Inserts {} objects.", cls))
                        .handler([f](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).createObjects(*f, a.positional[0]));
                        }));
  entries.push_back(MethodSpec(family.prefix + "_updateObjects")
                        .arg(family.listParam)
                        .doc(fmt::format("Updates the {} objects that exist and inserts the others.", cls))
                        .handler([f](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).updateObjects(*f, a.positional[0]));
                        }));
  for (const Creator& creator : family.creators) {
    MethodSpec method(creator.name);
    // Required parameters are declared before optional ones, and the handler below reads the
    // positional values back in exactly this order.
    for (const std::string& p : creator.required) method.arg(p);
    for (const std::string& p : creator.optional) method.arg(p, Value());
    if (creator.keywords) method.keywords("kwargs");
    const Creator* c = &creator;
    entries.push_back(method.doc(fmt::format("Creates one {} object from the given attributes.", creator.className))
                          .handler([f, c](Backend& b, rpc::BoundArguments& a) {
                            Map hash;
                            std::size_t i = 0;
                            for (const auto* names : {&c->required, &c->optional})
                              for (const std::string& name : *names) {
                                // The index advances for skipped values too, which keeps names and
                                // values aligned. None is left out of the hash:
                                // config_createBool("x", None, [true]) gives {id: x,
                                // defaultValues: [true]} with no description.
                                Value& v = a.positional[i++];
                                if (!v.isNone()) hash.set(name, std::move(v));
                              }
                            // Keyword entries come last, so one that shares a name with a
                            // parameter would overwrite it.
                            for (auto& [key, value] : a.keywords) hash.set(key, std::move(value));
                            common::ObjectHandle object = common::fromHash(common::OBJECT_CLASSES.at(c->className), std::move(hash));
                            // Going through createObjects gives the single object the same option
                            // handling and return rule as a list.
                            return Value(self(b).createObjects(*f, Value(std::static_pointer_cast<ValueObject>(object))));
                          }));
  }
  MethodSpec remove(family.prefix + "_delete");
  for (const std::string& p : family.deleteRequired) remove.arg(p);
  for (const std::string& p : family.deleteOptional) remove.arg(p, Value());
  if (family.deleteKeywords) remove.keywords("kwargs");
  entries.push_back(remove.doc(fmt::format("Deletes the {} objects with the given ident values; an absent value "
                                           "matches every value.",
                                           cls))
                        .handler([f](Backend& b, rpc::BoundArguments& a) {
                          Map filter;
                          std::size_t i = 0;
                          // Unlike the creators, this keeps None values in the filter, because
                          // deleteMatching turns them into empty lists.
                          for (const auto* names : {&f->deleteRequired, &f->deleteOptional})
                            for (const std::string& name : *names) filter.set(name, std::move(a.positional[i++]));
                          for (auto& [key, value] : a.keywords) filter.set(key, std::move(value));
                          return self(b).deleteMatching(*f, std::move(filter));
                        }));
}

const ClassMethodTable& ExtendedConfigDataBackend::classMethodTable() {
  // The function-local static is filled on the first call and shared by all instances. Families
  // come before the host, product and licence entries so that those can replace a generated entry
  // by name.
  static const ClassMethodTable table([] {
    ClassMethodEntries entries = backendMethodEntries();
    for (const Family& family : families()) addFamilyMethods(entries, family);
    addHostMethods(entries);
    addProductMethods(entries);
    addLicenseMethods(entries);
    return entries;
  }());
  return table;
}

// Fetches only the ident attributes and lets each object form its own ident. The call goes to this
// layer, so objects that an own `_getObjects` adds are included; a returnType of None means
// "unicode".
List ExtendedConfigDataBackend::getIdents(const Family& family, const Value& returnType, const Map& filter) {
  std::string form = returnType.isNone() ? "unicode" : common::forceUnicode(returnType);
  List objects =
      common::forceList(call(family.prefix + "_getObjects", List{Value(namesOf(family.identAttributes))}, filter));
  List idents;
  idents.reserve(objects.size());
  for (const Value& v : objects) idents.push_back(asBaseObject(v)->getIdent(form));
  return idents;
}

// Searches the rows in order and throws KeyError for an unknown prefix, so a mistyped prefix fails
// at once.
const ExtendedConfigDataBackend::Family& ExtendedConfigDataBackend::family(std::string_view prefix) {
  for (const Family& f : families())
    if (f.prefix == prefix) return f;
  throw KeyError(quoteText(prefix));
}

List ExtendedConfigDataBackend::getObjects(std::string_view prefix, List attributes, Map filter) {
  return common::forceList(call(std::string(prefix) + "_getObjects", List{Value(std::move(attributes))}, std::move(filter)));
}

// Bypasses this layer's own `_getObjects`, for callers that need only what the wrapped backend
// answers.
List ExtendedConfigDataBackend::wrappedObjects(std::string_view prefix, List attributes, Map filter) {
  return common::forceList(
      wrappedBackend()->call(std::string(prefix) + "_getObjects", List{Value(std::move(attributes))}, std::move(filter)));
}

Value ExtendedConfigDataBackend::wrappedCall(std::string_view method, Value argument) {
  return wrappedBackend()->call(method, List{std::move(argument)});
}

List ExtendedConfigDataBackend::idents(std::string_view prefix, Map filter) {
  return getIdents(family(prefix), "unicode", filter);
}

// Passes no attribute list, so the wrapped method's own default for it applies.
List ExtendedConfigDataBackend::readWrapped(const Family& family, Map filter) {
  return common::forceList(wrappedBackend()->call(family.prefix + "_getObjects", List{}, std::move(filter)));
}

// With the option off or the rule none, the result is an empty list. Rule each hands back what was
// gathered during writing; rule once makes a single read for all ids, so hosts a and b are fetched
// with {id: [a, b]}.
List ExtendedConfigDataBackend::returnObjects(const Family& family, const List& objects, List eachResults) {
  if (family.returnRule == ReturnRule::none || !option("returnObjectsOnUpdateAndCreate").truthy()) return {};
  if (family.returnRule == ReturnRule::each) return eachResults;
  List ids;
  for (const Value& v : objects) ids.push_back(asBaseObject(v)->get("id"));
  return readWrapped(family, Map{{"id", Value(std::move(ids))}});
}

List ExtendedConfigDataBackend::createObjects(const Family& family, const Value& objects) {
  return writeObjects(family, objects, false);
}

List ExtendedConfigDataBackend::updateObjects(const Family& family, const Value& objects) {
  return writeObjects(family, objects, true);
}

// Decides between update and insert for one object. The two hardware types are settled first
// because their rows have no existence attributes; the others count as existing when at least one
// ident matches.
bool ExtendedConfigDataBackend::exists(const Family& family, const BaseObject& object) {
  if (family.prefix == "auditHardware") return false;  // the device update inserts
  if (family.prefix == "auditHardwareOnHost") return !matchingHardwareOnHost(object).empty();
  const std::vector<std::string> attributes =
      family.existenceAttributes.empty() ? object.getIdentAttributes() : family.existenceAttributes;
  return !getIdents(family, "unicode", filterOf(object, attributes)).empty();
}

// Writes in list order and tests existence just before each write, so an update list naming a new
// object twice inserts it first and then finds it. An exception ends the loop, and the objects
// already written stay written.
List ExtendedConfigDataBackend::writeObjects(const Family& family, const Value& objects, bool update) {
  List coerced = common::forceObjectClassList(objects, *family.cls);
  // Dependencies are added before the loop, so the added objects are written, and reported by the
  // return rule, like those passed in. The answer is coerced again because the call returns a
  // plain value.
  if (family.prefix == "productOnClient" && option("addDependentProductOnClients").truthy())
    coerced = common::forceObjectClassList(call("productOnClient_addDependencies", List{Value(std::move(coerced))}),
                                           *family.cls);
  bool collect = family.returnRule == ReturnRule::each && option("returnObjectsOnUpdateAndCreate").truthy();
  List each;
  for (const Value& v : coerced) {
    const BaseObject& object = *asBaseObject(v);
    logger().info(fmt::format("{} object: {}", update ? "Updating" : "Creating", object.textForm()));
    if (update && exists(family, object)) {
      // Called on this layer and not on the wrapped backend, so that an own `_updateObject` or
      // `_insertObject` with extra rules takes effect.
      call(family.prefix + "_updateObject", List{v});
    } else {
      if (update)
        logger().info(fmt::format("{} {} does not exist, creating",
                                  family.prefix == "auditHardwareOnHost" ? "AuditHardwareOnHost" : "Object",
                                  object.textForm()));
      call(family.prefix + "_insertObject", List{v});
    }
    // Reads back right after the write, so each result shows the stored state before the next
    // object is handled.
    if (collect)
      for (Value& found : readWrapped(family, filterOf(object, family.returnAttributes))) each.push_back(std::move(found));
  }
  return returnObjects(family, coerced, std::move(each));
}

Value ExtendedConfigDataBackend::deleteMatching(const Family& family, Map filter) {
  // An empty list stands for "any value". productOnDepot_delete(p, d) thus filters with
  // {productId: p, depotId: d, productVersion: [], packageVersion: []} and reaches every version.
  for (auto& [key, value] : filter)
    if (value.isNone()) value = Value(List{});
  // The matches are read first because `_deleteObjects` takes objects, not a filter. Both calls
  // skip this layer's own methods, so defaults generated by this layer are not selected.
  List objects = readWrapped(family, std::move(filter));
  return wrappedBackend()->call(family.prefix + "_deleteObjects", List{Value(std::move(objects))});
}

}  // namespace zuvo::legacy::backend

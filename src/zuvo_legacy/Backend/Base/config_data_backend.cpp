/*
 * Registers the callable methods of a data-holding backend and carries out the storage-independent
 * half of its object operations. A static table is built once from hand-written entries plus five
 * generated ones per data type, and its handlers cast the Backend they receive back to
 * ConfigDataBackend. Insert, update and delete handlers first run the base step, which coerces,
 * checks and cascades, then pass its result to a virtual store hook, so an exception in the base
 * step keeps the store untouched. Reads run the other way round: names are checked and the store
 * hook is called from inside getObjects. Lookups and deletions that concern other types go through
 * the context backend by method name.
 */
#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {

namespace {

/// Refuses an object holding a text that is not UTF-8 (a script's text with
/// surrogate escapes, a file name): every store keeps texts, and such bytes
/// would be stored as they are and read back differently by each reader.
/// BackendBadValueError names the attribute, the object and the text.
void refuseTextsThatAreNotUtf8(const BaseObject& object) {
  // The hash is kept in a local because the work stack below holds pointers into it; walking a
  // temporary would leave them dangling.
  const Map hash = object.to_hash();
  for (const auto& [attribute, top] : hash) {
    // Lists and maps of texts (default values, property values) are walked
    // with a stack of their own.
    std::vector<const Value*> pending{&top};
    // An explicit stack replaces recursion, so deep nesting cannot exhaust the call stack. Values
    // that are neither text, list nor map add nothing and are simply dropped.
    while (!pending.empty()) {
      const Value* value = pending.back();
      pending.pop_back();
      std::vector<std::string_view> texts;
      if (value->isText()) {
        texts.push_back(value->asText());
      } else if (value->isList()) {
        for (const Value& item : value->asList()) pending.push_back(&item);
      } else if (value->isMap()) {
        // Keys are checked as well as values. The error still names the top-level attribute: a bad
        // key inside a map held by "defaultValues" would be reported under "defaultValues".
        for (const auto& [key, item] : value->asMap()) {
          texts.push_back(key.str());
          pending.push_back(&item);
        }
      }
      for (std::string_view text : texts)
        if (first_invalid_utf8(text) != std::string_view::npos)
          throw BackendBadValueError(fmt::format("Refusing {} '{}': its attribute '{}' holds a text that is not UTF-8: '{}'",
                                                 object.getType(), escaped_utf8(object.identText()), attribute,
                                                 escaped_utf8(text)));
    }
  }
}

// The caller's entries are set after the built-in one, so a subclass that passes
// additionalReferentialIntegrityChecks as false keeps false, while one that passes nothing gets
// true.
Map withIntegrityDefault(Map more) {
  Map defaults{{"additionalReferentialIntegrityChecks", true}};
  for (auto& [key, value] : more) defaults.set(key, std::move(value));
  return defaults;
}

// The cast gives an empty handle when the value's object is not a BaseObject, so callers pass in
// only what forceObjectClass has returned.
ObjectHandle handleOf(const Value& value) { return std::dynamic_pointer_cast<BaseObject>(value.asObject()); }

// The cast is unchecked. It holds as long as the handlers are run only on instances of
// ConfigDataBackend or its subclasses, so entries from this table must not be put into the table
// of an unrelated Backend.
ConfigDataBackend& self(Backend& b) { return static_cast<ConfigDataBackend&>(b); }

/// The class's name qualified by the package of the object model.
std::string classText(const common::ObjectClass& cls) {
  return fmt::format("<class 'zuvocommon.objects.{}'>", cls.name());
}

}  // namespace

// Method names are the type's prefix plus a suffix: the prefix "host" gives host_insertObject,
// host_updateObject, host_getObjects, host_getHashes and host_deleteObjects.
void ConfigDataBackend::addPrimitives(ClassMethodEntries& entries, const DataType& type) {
  // The handlers capture this pointer and use it on every later call, so the DataType must live at
  // least as long as the method table and must not move.
  const DataType* t = &type;
  const std::string& cls = type.cls->name();
  entries.push_back(MethodSpec(type.method("_insertObject"))
                        .arg(type.objectParam)
                        .doc(fmt::format("Inserts one {} object (or its hash form) into the backend.", cls))
                        .handler([t](Backend& b, rpc::BoundArguments& a) {
                          // The argument is moved out of the bound arguments, so it is spent
                          // afterwards. The hook gets the returned object, which holds the coerced
                          // form and whatever the insert test changed, not the caller's value.
                          ObjectHandle object = self(b).insertObject(*t, std::move(a.positional[0]));
                          self(b).storeInsert(*t, object);
                          return Value();
                        }));
  entries.push_back(MethodSpec(type.method("_updateObject"))
                        .arg(type.objectParam)
                        .doc(fmt::format("Updates one {} object in the backend.", cls))
                        .handler([t](Backend& b, rpc::BoundArguments& a) {
                          ObjectHandle object = self(b).updateObject(*t, std::move(a.positional[0]));
                          self(b).storeUpdate(*t, object);
                          return Value();
                        }));
  entries.push_back(MethodSpec(type.method("_getObjects"))
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc(fmt::format("Returns the {} objects that match the filter, with the asked attributes.",
                                         cls))
                        .handler([t](Backend& b, rpc::BoundArguments& a) {
                          // Keyword arguments that name no declared parameter are gathered as the
                          // filter, so a call with type="x" filters on the attribute "type". An
                          // attribute called "attributes" could not be filtered this way, because
                          // that name binds to the parameter.
                          return Value(self(b).getObjects(*t, common::forceList(a.positional[0]), a.keywords));
                        }));
  entries.push_back(MethodSpec(type.method("_getHashes"))
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc(fmt::format("Returns the hash forms of the {} objects that match the filter.", cls))
                        .handler([t](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).getHashes(*t, common::forceList(a.positional[0]), a.keywords));
                        }));
  entries.push_back(MethodSpec(type.method("_deleteObjects"))
                        .arg(type.listParam)
                        .doc(fmt::format("Deletes the given {} objects and what depends on them.", cls))
                        .handler([t](Backend& b, rpc::BoundArguments& a) {
                          // Dependent objects are deleted before the objects themselves. If the
                          // cascade throws, storeDelete is not reached and the given objects stay,
                          // though dependents already deleted are not brought back.
                          List objects = self(b).deleteObjects(*t, a.positional[0]);
                          self(b).storeDelete(*t, objects);
                          return Value();
                        }));
}

// The file paths start from their defaults below the system root, and a matching option then
// overwrites them. Names are compared without case and underscores, so "depotId", "depot_id" and
// "DEPOTID" all arrive as "depotid".
ConfigDataBackend::ConfigDataBackend(const Map& kwargs, Map optionDefaults)
    : Backend(kwargs, withIntegrityDefault(std::move(optionDefaults))),
      auditHardwareConfigFile_(common::systemPath("/etc/zuvo/hwaudit/zuvohwaudit.conf")),
      auditHardwareConfigLocalesDir_(common::systemPath("/etc/zuvo/hwaudit/locales")),
      passwdFile_(common::systemPath("/etc/zuvo/passwd")) {
  // The id is only collected in the loop and converted after it, so the host name is looked up
  // just when neither spelling gave a usable value. With both depotid and serverid present, the
  // one iterated last wins.
  Value depot;
  for (const auto& [key, value] : normalizedOptions(kwargs, true)) {
    if (key == "audithardwareconfigfile")
      auditHardwareConfigFile_ = common::forceFilename(value);
    else if (key == "audithardwareconfiglocalesdir")
      auditHardwareConfigLocalesDir_ = common::forceFilename(value);
    else if (key == "zuvopasswdfile")
      passwdFile_ = common::forceFilename(value);
    else if (key == "depotid" || key == "serverid")
      depot = value;
    else if (key == "maxlogsize")
      maxLogSize_ = common::forceInt(value);
    else if (key == "keeprotatedlogs")
      keepRotatedLogs_ = common::forceInt(value);
  }
  if (!depot.truthy()) depot = Value(legacy::getfqdn());
  // The fallback takes the same check as a configured id, so a machine whose own name is not a
  // valid host id fails construction too.
  depotId_ = common::forceHostId(depot);
}

// The prefix must match exactly, including case: "productOnClient" is found, "productonclient"
// ends in the KeyError.
const DataType& ConfigDataBackend::dataType(std::string_view prefix) {
  for (const DataType& t : dataTypes())
    if (t.prefix == prefix) return t;
  throw KeyError(quoteText(prefix));
}

// The list begins with the base entries, and a later entry of the same name replaces an earlier
// one, so a subclass extends this result by appending to it. Handlers for virtual methods such as
// getData reach a subclass's override without a new entry.
ClassMethodEntries ConfigDataBackend::configDataMethodEntries() {
  ClassMethodEntries entries = backendMethodEntries();
  // The helper captures the local list by reference and is used only while this function runs.
  auto noArgs = [&](const char* name, const char* doc, ClassHandler h) {
    entries.push_back(MethodSpec(name).doc(doc).handler(std::move(h)));
  };
  noArgs("backend_createBase", "Creates the storage of the backend.", [](Backend& b, rpc::BoundArguments&) {
    self(b).backend_createBase();
    return Value();
  });
  noArgs("backend_deleteBase", "Removes the storage of the backend.", [](Backend& b, rpc::BoundArguments&) {
    self(b).backend_deleteBase();
    return Value();
  });
  noArgs("getZuvoCACert", "Returns the CA certificate of the configuration service as PEM text.",
         [](Backend& b, rpc::BoundArguments&) { return self(b).getZuvoCACert(); });
  entries.push_back(MethodSpec("host_getTLSCertificate")
                        .typedArg("hostId", "str")
                        .doc("Returns a TLS certificate for the host.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).host_getTLSCertificate(common::forceUnicode(a.positional[0]));
                        }));
  entries.push_back(MethodSpec("getData")
                        .arg("query")
                        .doc("Runs a query on the data store and returns the rows.")
                        .handler([](Backend& b, rpc::BoundArguments& a) { return self(b).getData(a.positional[0]); }));
  entries.push_back(MethodSpec("getRawData")
                        .arg("query")
                        .doc("Runs a query on the data store and returns the raw rows.")
                        .handler([](Backend& b, rpc::BoundArguments& a) { return self(b).getRawData(a.positional[0]); }));
  noArgs("backend_getSystemConfiguration", "Returns the log settings of the backend.",
         [](Backend& b, rpc::BoundArguments&) { return Value(self(b).backend_getSystemConfiguration()); });
  // Handlers read arguments by position in the order of declaration: logType is 0, data 1,
  // objectId 2 and append 3. Inserting a parameter in the middle shifts the later indexes, which
  // must then be changed with it.
  entries.push_back(MethodSpec("log_write")
                        .arg("logType")
                        .arg("data")
                        .arg("objectId", Value())
                        .arg("append", false)
                        .doc("Writes data to the log of an object, rotating the log first.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).log_write(common::forceUnicode(a.positional[0]), common::forceUnicode(a.positional[1]),
                                            a.positional[2], common::forceBool(a.positional[3]));
                          return Value();
                        }));
  entries.push_back(MethodSpec("log_read")
                        .arg("logType")
                        .arg("objectId", Value())
                        .arg("maxSize", 0)
                        .doc("Returns the log of an object, its end only when maxSize is greater than 0.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).log_read(common::forceUnicode(a.positional[0]), a.positional[1],
                                                        a.positional[2]));
                        }));
  entries.push_back(MethodSpec("user_getCredentials")
                        .arg("username", "fennick")
                        .arg("hostId", Value())
                        .doc("Returns the password of a service user (and the private key of the depot user), "
                             "encrypted with the key of the given host.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(self(b).user_getCredentials(a.positional[0], a.positional[1]));
                        }));
  entries.push_back(MethodSpec("user_setCredentials")
                        .arg("username")
                        .arg("password")
                        .doc("Stores the password of a service user.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          self(b).user_setCredentials(a.positional[0], a.positional[1]);
                          return Value();
                        }));
  entries.push_back(MethodSpec("auditHardware_getConfig")
                        .arg("language", Value())
                        .doc("Returns the hardware-audit configuration with display names in the given language.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return self(b).auditHardware_getConfig(a.positional[0]);
                        }));
  // Iterating by reference matters here: addPrimitives stores the address of its argument, and a
  // copy would be gone after each round.
  for (const DataType& type : dataTypes()) addPrimitives(entries, type);
  return entries;
}

// The static local is built on the first call, once even when threads race for it. This function
// is not virtual, so a subclass with entries of its own needs both its own table function and an
// override of classMethods().
const ClassMethodTable& ConfigDataBackend::classMethodTable() {
  static const ClassMethodTable table(configDataMethodEntries());
  return table;
}

// Without an override the answer is an empty value for whatever host id, not an error.
Value ConfigDataBackend::host_getTLSCertificate(const std::string&) { return Value(); }

// Defaults are filled first so that the checks and the insert test see the object as it will be
// stored. Both refusals come before the insert test, because a test may act on other objects and a
// refused insert should leave no trace.
ObjectHandle ConfigDataBackend::insertObject(const DataType& type, Value object) {
  ObjectHandle obj = handleOf(common::forceObjectClass(std::move(object), *type.cls));
  obj->setDefaults();
  refuseTextsThatAreNotUtf8(*obj);
  refuseUnstorable(type, *obj);
  if (type.insertTest) type.insertTest(*this, *obj);
  return obj;
}

// Unlike an insert, no defaults are filled in: an attribute the caller left out would otherwise
// look like a value the caller asked for.
ObjectHandle ConfigDataBackend::updateObject(const DataType& type, Value object) {
  ObjectHandle obj = handleOf(common::forceObjectClass(std::move(object), *type.cls));
  refuseTextsThatAreNotUtf8(*obj);
  refuseUnstorable(type, *obj);
  if (type.updateTest) type.updateTest(*this, *obj);
  return obj;
}

// Names are checked before the store is asked, so one unknown name fails the whole read instead of
// giving an empty result. With neither attributes nor filter there is nothing to check.
List ConfigDataBackend::getObjects(const DataType& type, const List& attributes, const Map& filter) {
  if (type.validateNames && !(attributes.empty() && filter.empty())) {
    auto check = [&](const std::string& name) {
      if (!type.cls->isPossibleAttribute(name))
        throw BackendBadValueError(fmt::format("Class {} has no attribute '{}'", classText(*type.cls), name));
    };
    if (checksAttributeNames(type))
      for (const Value& a : attributes) check(common::forceUnicode(a));
    // These names are checked even when checksAttributeNames turns the attribute check off, since
    // that hook covers the attribute list only.
    for (const auto& [name, value] : filter) check(name);
  }
  return storeRead(type, attributes, filter);
}

List ConfigDataBackend::getHashes(const DataType& type, const List& attributes, const Map& filter) {
  // The read goes through call by name rather than straight to getObjects, so an instance entry or
  // a subclass's own entry for T_getObjects also decides what the hashes show. The attributes are
  // wrapped in a second list because the outer one holds positional arguments: ["id", "type"] must
  // arrive as one argument, not two.
  Value result = call(type.method("_getObjects"), List{Value(attributes)}, filter);
  List hashes;
  for (const Value& v : common::forceList(result)) {
    const BaseObject* object = common::asBaseObject(v);
    // An item that is not an object, such as one already in hash form, is passed on unchanged.
    hashes.emplace_back(object ? Value(object->to_hash()) : v);
  }
  return hashes;
}

// The whole list is coerced before the cascade starts, so one bad element stops the call before
// any dependent object is deleted.
List ConfigDataBackend::deleteObjects(const DataType& type, const Value& objects) {
  List coerced = common::forceObjectClassList(objects, *type.cls);
  if (type.deleteCascade) type.deleteCascade(*this, coerced);
  return coerced;
}

void ConfigDataBackend::_checkHardwareClass(const BaseObject& object) const {
  auto table = common::hardware_attributes(common::OBJECT_CLASSES.at("AuditHardware"));
  const Value& hardwareClass = object.get("hardwareClass");
  std::string name = common::forceUnicode(hardwareClass);
  auto it = table->find(name);
  // A class that is listed but has no attributes is refused just like one that is missing.
  if (it == table->end() || it->second.empty())
    throw ValueError(fmt::format("Attributes for hardware class '{}' not found, please check hwaudit.conf", name));
}

// The call starts at the context, not at this backend, so layers above it can take part. With the
// prefix "host" it runs host_getObjects, taking the attributes as the single positional argument
// and the filter as keywords.
List ConfigDataBackend::contextGetObjects(std::string_view prefix, List attributes, Map filter) {
  return common::forceList(_getContext().call(std::string(prefix) + "_getObjects", List{Value(std::move(attributes))},
                                              std::move(filter)));
}

void ConfigDataBackend::contextDeleteObjects(std::string_view prefix, const List& objects) {
  // A cascade that found no dependents ends here, without sending an empty deletion through the
  // stack.
  if (objects.empty()) return;
  _getContext().call(std::string(prefix) + "_deleteObjects", List{Value(objects)});
}

// These hooks do nothing, so a backend that overrides none of them still coerces, tests and
// cascades, while its reads give an empty list.
void ConfigDataBackend::storeInsert(const DataType&, const ObjectHandle&) {}
void ConfigDataBackend::storeUpdate(const DataType&, const ObjectHandle&) {}
List ConfigDataBackend::storeRead(const DataType&, const List&, const Map&) { return {}; }
void ConfigDataBackend::storeDelete(const DataType&, const List&) {}

}  // namespace zuvo::legacy::backend

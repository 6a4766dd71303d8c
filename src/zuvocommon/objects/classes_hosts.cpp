// Class tables of the hosts (Host, ZuvoClient, ZuvoDepotserver,
// ZuvoConfigserver) and of User.
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

using Names = std::vector<std::string>;

// Accepts either a single address or a list of addresses. From a list only the first element is
// used; the others are dropped without a message. A ValueError from the coercion is not caught
// here, unlike in setIpAddress, so a malformed address reaches the caller and nothing is stored.
void setHardwareAddress(BaseObject& object, std::string_view attr, const Value& value) {
  if (value.isList()) {
    // This check has to come before front(), which needs at least one element. An empty list
    // clears the attribute to a default Value.
    if (value.asList().empty()) {
      object.store(attr, Value());
      return;
    }
    object.store(attr, Value(forceHardwareAddress(value.asList().front())));
    return;
  }
  object.store(attr, Value(forceHardwareAddress(value)));
}

// Lets a host be created even if its address is unusable: a ValueError is logged and replaced by a
// fallback value. Other exception types still propagate.
void setIpAddress(BaseObject& object, std::string_view attr, const Value& value) {
  try {
    object.store(attr, Value(forceIPAddress(value)));
  } catch (const ValueError& e) {
    // The message reads id from the object, so it can name the host only if id was stored before
    // this setter runs.
    logging::get_logger("zuvocommon.general")
        .error(fmt::format("Failed to set ip address '{}' for host {}: {}", value.str(), object.get("id").str(),
                           e.message()));
    // Rejected empty text stays an empty string, so "" is kept as "", while a rejected "abc"
    // becomes a default Value. The isText() test guards asText() against values of another type.
    object.store(attr, value.isText() && value.asText().empty() ? Value(std::string()) : Value());
  }
}

// A falsy value becomes the empty string without reaching forceUUIDString. Any other value must
// pass that coercion, and its errors go to the caller.
void setSystemUUID(BaseObject& object, std::string_view attr, const Value& value) {
  object.store(attr, value.truthy() ? Value(forceUUIDString(value)) : Value(std::string()));
}

// Handles errors as setIpAddress does, by logging and carrying on, but has a single fallback:
// rejected input, empty text included, is stored as a default Value.
void setNetworkAddress(BaseObject& object, std::string_view attr, const Value& value) {
  try {
    object.store(attr, Value(forceNetworkAddress(value)));
  } catch (const ValueError& e) {
    logging::get_logger("zuvocommon.general")
        .error(fmt::format("Failed to set network address '{}' for depot {}: {}", value.str(),
                           object.get("id").str(), e.message()));
    object.store(attr, Value());
  }
}

// Coerces first and removes duplicates second, so entries that turn into the same string count as
// one.
void setGroups(BaseObject& object, std::string_view attr, const Value& value) {
  object.store(attr, Value(uniqueValues(forceStringList(value))));
}

std::string depotTextForm(const BaseObject& object) {
  TextForm form(object);
  form.quoted("id");
  const Value& master = object.get("isMasterDepot");
  // isBool() is tested first because the attribute may hold something other than a bool, which
  // asBool() should not be asked to read. The item is fixed text, so a depot that is not a master
  // shows nothing here instead of a false flag.
  if (master.isBool() && master.asBool()) form.raw("isMasterDepot=True");
  form.quotedIf("masterDepotId", object.get("masterDepotId").truthy());
  return form.str();
}

// Serves as Host's complete key order and as the leading part of the order of its subclasses. It
// is filled during static initialisation, so addHostClasses must not be called from a static
// initialiser in another source file.
const Names kHostKeys = {"description", "notes", "id", "hardwareAddress", "ipAddress", "inventoryNumber",
                         "systemUUID"};

// Works on a copy, so kHostKeys stays unchanged between calls. The seven host keys come first and
// the extra ones follow: ZuvoClient adds 4 and gets 11, ZuvoDepotserver adds 12 and gets 19.
Names withHostKeys(const Names& more) {
  Names keys = kHostKeys;
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

}  // namespace

// Appends one ClassSpec per class to out and leaves entries already there untouched. Classes refer
// to their base by name, and each base defined here is appended before the class that names it:
// Host before ZuvoClient and ZuvoDepotserver, and the latter before ZuvoConfigserver.
void addHostClasses(std::vector<ClassSpec>& out) {
  ClassSpec user;
  user.name = "User";
  user.base = "Entity";
  user.backendMethodPrefix = "user";
  user.foreignIdAttributes = Names{"userId"};
  // Holds the same nine names as keyOrder below but in another sequence, with id first here and
  // last there. A new attribute has to be entered in both lists.
  user.parameters = {mandatory("id"),          optional("created"),           optional("lastLogin"),
                     optional("mfaState"),     optional("otpSecret"),         optional("passwordHash"),
                     optional("encryptedPassword"), optional("tokenHash"),    optional("groups")};
  user.keyOrder = Names{"created", "lastLogin", "mfaState", "otpSecret", "passwordHash", "encryptedPassword",
                        "tokenHash", "groups", "id"};
  // mfaState, otpSecret, passwordHash, encryptedPassword and tokenHash are stored unchanged.
  user.attributes = {{"id", ZUVO_COERCE(forceUserId)},
                     {"created", ZUVO_COERCE(forceZuvoTimestamp)},
                     {"lastLogin", ZUVO_COERCE(forceZuvoTimestamp)},
                     {"mfaState"},
                     {"otpSecret"},
                     {"passwordHash"},
                     {"encryptedPassword"},
                     {"tokenHash"},
                     {"groups", nullptr, setGroups}};
  // currentUtcTimestamp is passed as a function, not called, so the table does not freeze one
  // creation time for all users.
  user.defaultsAfterBase = {fillGenerated("created", currentUtcTimestamp), fillDirect("mfaState", "inactive"),
                            fillDirect("groups", Value(List()))};
  // The spec is moved into the table, so user must not be read after this line. The same holds for
  // the other specs below.
  out.push_back(std::move(user));

  ClassSpec host;
  host.name = "Host";
  host.base = "Object";
  host.backendMethodPrefix = "host";
  // Subclasses repeat this list in full and append their own name, e.g. ZuvoClient adds clientId.
  // A name added here must therefore also be added to the three lists below.
  host.foreignIdAttributes = Names{"objectId", "hostId"};
  host.parameters = {mandatory("id"),       optional("description"), optional("notes"),
                     optional("hardwareAddress"), optional("ipAddress"), optional("inventoryNumber"),
                     optional("systemUUID")};
  host.keyOrder = kHostKeys;
  // An entry has either a coercion in the second place or a custom setter in the third, with
  // nullptr holding the place of the coercion. The custom setters are used where one coercion is
  // not enough: lists, logged fallbacks and empty values. description and notes are parameters
  // without an entry of their own here.
  host.attributes = {{"id", ZUVO_COERCE(forceHostId)},
                     {"hardwareAddress", nullptr, setHardwareAddress},
                     {"ipAddress", nullptr, setIpAddress},
                     {"inventoryNumber", ZUVO_COERCE(forceString)},
                     {"systemUUID", nullptr, setSystemUUID}};
  host.defaultsAfterBase = {fillDirect("inventoryNumber", "")};
  out.push_back(std::move(host));

  ClassSpec client;
  client.name = "ZuvoClient";
  client.base = "Host";
  client.foreignIdAttributes = Names{"objectId", "hostId", "clientId"};
  client.parameters = {mandatory("id"),        optional("zuvoHostKey"),     optional("description"),
                       optional("notes"),      optional("hardwareAddress"), optional("ipAddress"),
                       optional("inventoryNumber"), optional("oneTimePassword"), optional("created"),
                       optional("lastSeen"),   optional("systemUUID")};
  // Has to cover the same names as the parameters above, 11 in each list, although their order
  // differs.
  client.keyOrder = withHostKeys({"zuvoHostKey", "created", "lastSeen", "oneTimePassword"});
  client.attributes = {{"zuvoHostKey", ZUVO_COERCE(forceZuvoHostKey)},
                       {"oneTimePassword", ZUVO_COERCE(forceString)},
                       {"created", ZUVO_COERCE(forceZuvoTimestamp)},
                       {"lastSeen", ZUVO_COERCE(forceZuvoTimestamp)}};
  // Generator functions are passed instead of values. Calling newHostKey here would put a single
  // key into the table, and every client created without one would share it.
  client.defaultsAfterBase = {fillGenerated("zuvoHostKey", newHostKey),
                              fillGenerated("created", currentUtcTimestamp),
                              fillGenerated("lastSeen", currentUtcTimestamp)};
  out.push_back(std::move(client));

  ClassSpec depot;
  depot.name = "ZuvoDepotserver";
  depot.base = "Host";
  depot.foreignIdAttributes = Names{"objectId", "hostId", "depotId"};
  depot.parameters = {mandatory("id"),           optional("zuvoHostKey"),       optional("depotLocalUrl"),
                      optional("depotRemoteUrl"), optional("depotWebdavUrl"),   optional("repositoryLocalUrl"),
                      optional("repositoryRemoteUrl"), optional("description"), optional("notes"),
                      optional("hardwareAddress"), optional("ipAddress"),       optional("inventoryNumber"),
                      optional("networkAddress"), optional("maxBandwidth"),     optional("isMasterDepot"),
                      optional("masterDepotId"),  optional("workbenchLocalUrl"), optional("workbenchRemoteUrl"),
                      optional("systemUUID")};
  depot.keyOrder = withHostKeys({"zuvoHostKey", "depotLocalUrl", "depotRemoteUrl", "depotWebdavUrl",
                                 "repositoryLocalUrl", "repositoryRemoteUrl", "networkAddress", "maxBandwidth",
                                 "isMasterDepot", "masterDepotId", "workbenchLocalUrl", "workbenchRemoteUrl"});
  depot.attributes = {{"zuvoHostKey", ZUVO_COERCE(forceZuvoHostKey)},
                      {"depotLocalUrl", ZUVO_COERCE(forceUrl)},
                      {"depotRemoteUrl", ZUVO_COERCE(forceUrl)},
                      {"depotWebdavUrl", ZUVO_COERCE(forceUrl)},
                      {"repositoryLocalUrl", ZUVO_COERCE(forceUrl)},
                      {"repositoryRemoteUrl", ZUVO_COERCE(forceUrl)},
                      {"networkAddress", nullptr, setNetworkAddress},
                      {"maxBandwidth", ZUVO_COERCE(forceInt)},
                      {"isMasterDepot", ZUVO_COERCE(forceBool)},
                      {"masterDepotId", ZUVO_COERCE(forceHostId)},
                      {"workbenchLocalUrl", ZUVO_COERCE(forceUrl)},
                      {"workbenchRemoteUrl", ZUVO_COERCE(forceUrl)}};
  // A depot counts as a master unless told otherwise, so its text form shows isMasterDepot=True by
  // default.
  depot.defaultsAfterBase = {fillGenerated("zuvoHostKey", newHostKey), fillDirect("isMasterDepot", true)};
  depot.hooks.textForm = depotTextForm;
  out.push_back(std::move(depot));

  ClassSpec configserver;
  configserver.name = "ZuvoConfigserver";
  configserver.base = "ZuvoDepotserver";
  configserver.foreignIdAttributes = Names{"objectId", "hostId", "depotId", "serverId"};
  // Apart from its name, base and foreign ids, this default is all the class defines; parameters,
  // key order, setters and text form are not set here. It has the same value as the depot default,
  // but is listed among those applied before the base.
  configserver.defaultsBeforeBase = {fillDirect("isMasterDepot", true)};
  out.push_back(std::move(configserver));
}

}  // namespace zuvo::common::objects_detail

/*
 * Puts access control in front of another backend: it logs a caller in, then lets calls through
 * according to acl rules. The constructor builds a forwarder for the wrapped backend's exported
 * methods, and those with protected names run through checkedCall. There grantFor picks the rule
 * for the method, filterParams reduces the arguments, the backend is called, and filterResult
 * reduces the answer. The link between login and check is the UserStore: authenticate fills it,
 * and the checks read user name, groups and host from it. A provider may supply that store, so the
 * caller can differ from call to call.
 */
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The keys whose value names an object's owner, for "self" entries.
const char* const kOwnerKeys[] = {"id", "objectId", "hostId", "clientId", "depotId", "serverId"};

// Carries a C++ value (store provider, module) inside keyword options.
template <class T>
class Held final : public ValueObject {
 public:
  // The name serves for className and for the display text, so the held value itself does not show
  // up in texts or on the wire.
  Held(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}
  const T& value() const { return value_; }
  std::string className() const override { return name_; }
  std::string displayText() const override { return "<" + name_ + ">"; }
  Value toWireValue() const override { return Value(displayText()); }
  bool equals(const ValueObject& other) const override { return this == &other; }

 private:
  std::string name_;
  T value_;
};

template <class T>
const T* heldIn(const Value& value) {
  // Gives null for a value that is no object or that holds another type, so the constructor
  // ignores such an option instead of failing. The pointer is valid as long as the Value's object
  // lives.
  if (!value.isObject()) return nullptr;
  auto* held = dynamic_cast<const Held<T>*>(value.asObject().get());
  return held ? &held->value() : nullptr;
}

/// Equal secrets, compared in constant time for texts of one length.
bool sameSecret(const std::string& given, const Value& expected) {
  if (!expected.isText()) return false;
  std::string_view stored = expected.asText();
  // An empty stored secret matches nothing, not even an empty password, so a cleared one-time
  // password cannot be used. The sizes must be equal before the comparison, which reads
  // given.size() bytes from both texts.
  return !stored.empty() && stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
}

std::string lower(std::string_view text) { return common::forceUnicodeLower(Value(text)); }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> textList(const Value& value) {
  std::vector<std::string> out;
  if (value.isNone()) return out;
  for (const Value& v : common::forceList(value)) out.push_back(common::forceUnicode(v));
  return out;
}

// Turns option data of the form [[pattern, [entry, ...]], ...] into rules, keeping their order,
// which grantFor depends on.
AclRules parseAclValue(const Value& value) {
  AclRules rules;
  for (const Value& rule : common::forceList(value)) {
    const List& pair = rule.asList();
    if (pair.size() != 2) throw BackendConfigurationError(fmt::format("Invalid acl rule {}", rule.repr()));
    std::vector<AclEntry> entries;
    for (const Value& e : common::forceList(pair[1])) {
      const Map& m = e.asMap();
      // A missing type becomes an empty text, which grantFor logs as unhandled and which grants
      // nothing. Missing lists become empty ones, which there mean "no restriction".
      entries.push_back({common::forceUnicode(m.get("type", Value(""))), textList(m.get("ids", Value())),
                         textList(m.get("allowAttributes", Value())), textList(m.get("denyAttributes", Value()))});
    }
    rules.emplace_back(common::forceUnicode(pair[0]), std::move(entries));
  }
  return rules;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : std::string(separator)) + name;
  return out;
}

std::string pyBool(bool value) { return value ? "True" : "False"; }

// Shared by all instances in the process, because two layers over the same backend could otherwise
// accept one password twice.
std::mutex oneTimePasswordMutex;

// Unchecked cast: valid because the handlers that use it are registered in this class's own method
// table.
BackendAccessControl& self(Backend& b) { return static_cast<BackendAccessControl&>(b); }

}  // namespace

// What a rule gives to a caller: `any` if at least one entry applies, `full` if one applies
// without restrictions. Otherwise `entries` holds the applying entries that the filters must use.
struct BackendAccessControl::Grant {
  bool any = false;
  bool full = false;
  std::vector<AclEntry> entries;
};

Value userStoreValue(std::shared_ptr<UserStore> store) {
  // Wraps a fixed store as a provider that returns the same store each time, so the constructor
  // has a single form to look for. The lambda shares ownership of the store.
  return userStoreValue(UserStoreProvider([store] { return store; }));
}

Value userStoreValue(UserStoreProvider provider) {
  return Value(ObjectPtr(std::make_shared<Held<UserStoreProvider>>("UserStore", std::move(provider))));
}

Value authModuleValue(std::shared_ptr<AuthenticationModule> module) {
  return Value(ObjectPtr(
      std::make_shared<Held<std::shared_ptr<AuthenticationModule>>>("AuthenticationModule", std::move(module))));
}

// Gathers the method names of the five backend classes once, on first use. A method whose name is
// in none of these tables is forwarded without an acl check, so a new method that needs one must
// appear in one of them.
const std::set<std::string, std::less<>>& protectedMethodNames() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const ClassMethodTable* table : {&ConfigDataBackend::classMethodTable(),
                                          &ExtendedConfigDataBackend::classMethodTable(),
                                          &HostControlBackend::classMethodTable(),
                                          &HostControlSafeBackend::classMethodTable(),
                                          &DepotserverBackend::classMethodTable()})
      for (const auto& entry : table->entries()) out.insert(entry.signature.name);
    return out;
  }();
  return names;
}

AclRules loadAclFile(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, AclRules, std::less<>> cache;
  // Held while the file is parsed too, so threads asking for the same path at once parse it a
  // single time.
  std::lock_guard lock(mutex);
  // Rules stay cached by path for the life of the process; a later change to the file is not
  // picked up. A failed load is not cached and is tried again on the next call.
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  try {
    if (!std::filesystem::exists(path)) throw IOError(fmt::format("Acl file '{}' not found", path));
    AclRules rules = BackendACLFile(path).parse();
    cache.emplace(path, rules);
    return rules;
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to load acl file '{}': {}", path, errorMessageOf(e)));
    throw BackendConfigurationError(fmt::format("Failed to load acl file '{}': {}", path, errorMessageOf(e)));
  }
}

BackendAccessControl::BackendAccessControl(Backend* backend, const Map& kwargs)
    : Backend(kwargs), backend_(backend), context_(backend) {
  if (!backend) throw BackendAuthenticationError("No backend specified");
  // Refuses nesting, which would put each call through two checks with two user stores.
  if (dynamic_cast<BackendAccessControl*>(backend))
    throw BackendConfigurationError("Cannot use BackendAccessControl instance as backend");
  std::optional<std::string> pamService, username, password;
  Value forceGroups, aclValue;
  for (const auto& [key, value] : normalizedOptions(kwargs)) {
    if (key == "acl") {
      aclValue = value;
    } else if (key == "aclfile" && !value.isNone()) {
      aclFile_ = common::forceUnicode(value);
    } else if (key == "pamservice" && !value.isNone()) {
      pamService = common::forceUnicode(value);
      logger().debug(fmt::format("Using PAM service {}", *pamService));
    } else if ((key == "context" || key == "accesscontrolcontext") && backendFrom(value)) {
      // The context is the backend asked for hosts and credentials during login. It is the wrapped
      // backend unless this option names another.
      context_ = backendFrom(value);
    } else if (key == "user_store" || key == "userstore") {
      if (auto* provider = heldIn<UserStoreProvider>(value)) storeProvider_ = *provider;
    } else if (key == "auth_module" || key == "authmodule") {
      if (auto* module = heldIn<std::shared_ptr<AuthenticationModule>>(value)) authModule_ = *module;
    } else if (key == "username" && !value.isNone()) {
      username = common::forceUnicode(value);
    } else if (key == "password" && !value.isNone()) {
      password = common::forceUnicode(value);
    } else if (key == "forcegroups") {
      forceGroups = value;
    }
  }
  // Must come before the acl is set up, because the default rule asks the module for its admin
  // group.
  if (!authModule_) authModule_ = systemAuthenticationModule(pamService);
  // Without a provider the layer keeps one store of its own, so all its callers share a single
  // login.
  if (!storeProvider_) store_ = std::make_shared<UserStore>();
  createForwarders();
  // An acl file takes precedence over rules passed in the "acl" option.
  if (aclFile_) acl_ = loadAclFile(*aclFile_);
  else if (!aclValue.isNone()) acl_ = parseAclValue(aclValue);
  // With no rules at all, one is made that matches by ".*" and grants to members of the admin
  // group alone, without restrictions.
  if (acl_.empty()) acl_ = {{".*", {AclEntry{"sys_group", {authModule_->get_admin_groupname()}, {}, {}}}}};
  // patterns_ runs parallel to acl_: grantFor uses one index for both, so neither may change
  // without the other.
  for (const auto& rule : acl_) patterns_.emplace_back(rule.first);
  // Comes last because it needs the module, the store and the context. A failed login throws out
  // of the constructor, so no object comes into being.
  if (username && password) authenticate(Value(*username), Value(*password), forceGroups);
}

const ClassMethodTable& BackendAccessControl::classMethodTable() {
  static const ClassMethodTable table([] {
    ClassMethodEntries entries;
    entries.push_back(MethodSpec("authenticate")
                          .arg("username")
                          .arg("password")
                          .arg("forceGroups", Value())
                          .arg("auth_type", Value())
                          .doc("Authenticates the caller and fills its user store.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            // The positions follow the order of the arg() calls above; the two
                            // must be changed together.
                            self(b).authenticate(a.positional[0], a.positional[1], a.positional[2], a.positional[3]);
                            return Value();
                          }));
    entries.push_back(MethodSpec("accessControl_authenticated")
                          .doc("Whether the caller is authenticated.")
                          .handler([](Backend& b, rpc::BoundArguments&) {
                            return Value(self(b).user_store()->authenticated);
                          }));
    entries.push_back(MethodSpec("accessControl_userIsAdmin")
                          .doc("Whether the caller is an administrator.")
                          .handler([](Backend& b, rpc::BoundArguments&) { return Value(self(b).user_store()->isAdmin); }));
    entries.push_back(MethodSpec("accessControl_userIsReadOnlyUser")
                          .doc("Whether the caller may only read.")
                          .handler([](Backend& b, rpc::BoundArguments&) {
                            return Value(self(b).user_store()->isReadOnly);
                          }));
    entries.push_back(MethodSpec("accessControl_getUserGroups")
                          .doc("The caller's group names.")
                          .handler([](Backend& b, rpc::BoundArguments&) {
                            List groups;
                            for (const std::string& g : self(b).user_store()->userGroups) groups.push_back(Value(g));
                            return Value(std::move(groups));
                          }));
    return entries;
  }());
  return table;
}

std::shared_ptr<UserStore> BackendAccessControl::user_store() const {
  // The provider is asked anew each time. Methods that need a consistent view fetch the store once
  // and keep the pointer for the whole call.
  std::shared_ptr<UserStore> store = storeProvider_ ? storeProvider_() : store_;
  if (!store) throw RuntimeError("User store provider gave no store");
  return store;
}

// Makes the wrapped backend's methods callable on this layer. The handlers capture `this`, so they
// are valid only while this object stays in place.
void BackendAccessControl::createForwarders() {
  std::vector<rpc::Signature> methods = backend_->methodSignatures();
  std::sort(methods.begin(), methods.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<InstanceMethodTable::Entry> entries;
  for (rpc::Signature& method : methods) {
    // Names in this class's own table are skipped, so that `authenticate` and the accessControl
    // methods act on this layer and are not replaced by forwarders.
    if (!method.exported || method.name.starts_with('_') || classMethods().find(method.name)) continue;
    auto [signature, forward] = get_function_signature_and_args(method);
    std::string name = signature.name;
    // A copy for the handler to name its arguments with; the signature itself is moved into the
    // entry.
    rpc::Signature description = signature;
    if (protectedMethodNames().contains(name)) {
      entries.push_back({std::move(signature), [this, name, description](rpc::BoundArguments& bound) {
                           return checkedCall(name, namedArguments(description, bound));
                         }});
    } else {
      entries.push_back({std::move(signature), [this, name, description](rpc::BoundArguments& bound) {
                           return backend_->callNamed(name, namedArguments(description, bound));
                         }});
    }
  }
  setInstanceMethods(std::make_shared<InstanceMethodTable>(std::move(entries)));
}

// ---- Authentication ----

void BackendAccessControl::authenticate(const Value& usernameValue, const Value& passwordValue,
                                        const Value& forceGroupsValue, const Value& authTypeValue) {
  static const common::Regex hostName(R"(^[^.]+\.[^.]+\.\S+$)");
  static const common::Regex hardwareAddress(R"(^[a-fA-F0-9]{2}(:[a-fA-F0-9]{2}){5}$)");
  std::shared_ptr<UserStore> store = user_store();
  std::string username = usernameValue.isNone() ? std::string() : common::forceUnicode(usernameValue);
  std::string password = passwordValue.isNone() ? std::string() : common::forceUnicode(passwordValue);
  std::string type;
  // A given type wins; otherwise the form of the name decides. "pc1.example.org" has three parts
  // and a hardware address has six hex pairs, so both use the host key; "anna" or "pc1.local" goes
  // to the authentication module.
  if (!authTypeValue.isNone())
    type = common::forceUnicode(authTypeValue);
  else if (hostName.matches(username) || hardwareAddress.matches(username))
    type = "zuvo-hostkey";
  else
    type = "auth-module";

  // Done before any check, so a new attempt ends the previous login even when it fails.
  store->clear();
  if (!usernameValue.isNone()) store->username = username;
  if (!passwordValue.isNone()) store->password = password;
  authType_ = type;
  if (username.empty()) {
    store->clear();
    throw BackendAuthenticationError("No username specified");
  }
  if (password.empty()) {
    store->clear();
    throw BackendAuthenticationError("No password specified");
  }
  try {
    if (type == "zuvo-hostkey") {
      authenticateHost(*store, username, password);
    } else if (type == "zuvo-passwd") {
      authenticateServiceUser(*store, username, password);
    } else if (type == "auth-module") {
      std::optional<std::vector<std::string>> forced;
      // An empty list is not the same as no value: it still replaces the groups from the module,
      // leaving the user with none.
      if (!forceGroupsValue.isNone()) forced = textList(forceGroupsValue);
      authenticateByModule(*store, username, password, forced);
    } else {
      throw BackendAuthenticationError(fmt::format("Invalid auth type {}", type));
    }
  } catch (const std::exception& e) {
    // Nothing of a failed login stays behind to grant on.
    store->clear();
    std::string message = fmt::format("{} (auth_type={})", errorMessageOf(e), type);
    logger().debug(message);
    // Failures of all three ways end as one exception type, with the type of login added to the
    // message.
    throw BackendAuthenticationError(message);
  }
  // Reached only when none of the checks threw; checkedCall refuses a store without this mark.
  store->authenticated = true;
}

// Tries the host key first and the one-time password second. It writes to the store before the
// secret is checked and relies on authenticate() to clear it on failure.
void BackendAccessControl::authenticateHost(UserStore& store, const std::string& username,
                                            const std::string& password) {
  static const common::Regex hardwareAddress(R"(^[a-fA-F0-9]{2}(:[a-fA-F0-9]{2}){5}$)");
  std::string user = lower(username);
  Map filter;
  if (hardwareAddress.matches(user)) {
    logger().debug("Trying to authenticate by mac address and zuvo host key");
    filter.set("hardwareAddress", Value(user));
  } else {
    // A fully qualified name may end in a dot: "PC1.example.org." is looked up as
    // "pc1.example.org".
    if (user.ends_with('.')) user.pop_back();
    logger().debug("Trying to authenticate by host id and zuvo host key");
    filter.set("id", Value(user));
  }
  if (!context_->hasMethod("host_getObjects"))
    throw BackendUnaccomplishableError(
        fmt::format("Passed backend has no method 'host_getObjects', cannot authenticate host '{}'", user));
  List hosts = common::forceList(context_->call("host_getObjects", List{}, filter));
  if (hosts.empty() || !common::asBaseObject(hosts.front()))
    throw BackendMissingDataError(fmt::format("Host '{}' not found in backend {}", user, context_->textForm()));
  const common::BaseObject* host = common::asBaseObject(hosts.front());
  std::string hostId = common::forceUnicode(host->get("id"));
  store.host = hosts.front();
  // The id replaces what the caller typed, so after a login by hardware address the "self" entries
  // still compare with the host id.
  store.username = hostId;
  // A host without a stored key is refused here, before the one-time password is considered.
  if (!host->get("zuvoHostKey").isText() || host->get("zuvoHostKey").asText().empty())
    throw BackendMissingDataError(fmt::format("ZuvoHostKey not found for host '{}'", hostId));
  if (sameSecret(password, host->get("zuvoHostKey"))) {
    logger().info(fmt::format("Host '{}' authenticated by host key", hostId));
  } else {
    // Check and clear under one lock, on a fresh read: the password serves once.
    std::lock_guard lock(oneTimePasswordMutex);
    // The object read earlier may be stale by now: another login could have used up the password
    // between that read and the lock.
    List fresh = common::forceList(context_->call("host_getObjects", List{}, Map{{"id", Value(hostId)}}));
    const common::BaseObject* current = fresh.empty() ? nullptr : common::asBaseObject(fresh.front());
    // One-time passwords work for ZuvoClient objects only. An empty stored one, as left by an
    // earlier use, matches nothing.
    if (!current || !current->isA("ZuvoClient") || !sameSecret(password, current->get("oneTimePassword")))
      throw BackendAuthenticationError(fmt::format("Authentication of host '{}' failed", hostId));
    logger().info(fmt::format("Host '{}' authenticated by onetime password", hostId));
    // Works on a clone, so the object handed out by the backend is left unchanged.
    common::ObjectHandle cleared = current->clone();
    cleared->set("oneTimePassword", Value(""));
    context_->call("host_updateObject", List{Value(ObjectPtr(cleared))});
    // The store gets the cleared object, so the used password does not linger there.
    store.host = Value(ObjectPtr(cleared));
  }
  // A depot server counts as an administrator; a client does not.
  store.isAdmin = host->isA("ZuvoDepotserver");
  store.isReadOnly = false;
}

void BackendAccessControl::authenticateServiceUser(UserStore& store, const std::string& username,
                                                   const std::string& password) {
  Value credentials = context_->call("user_getCredentials", List{Value(username)});
  // An answer that is no map, or one without a password, becomes none, which sameSecret refuses.
  // An unknown user therefore fails with the same message as a wrong password.
  Value stored = credentials.isMap() ? credentials.asMap().get("password", Value()) : Value();
  if (!sameSecret(password, stored))
    throw BackendAuthenticationError(fmt::format("Authentication failed for user {}", username));
  store.isAdmin = false;
  store.isReadOnly = false;
}

void BackendAccessControl::authenticateByModule(UserStore& store, const std::string& username,
                                                const std::string& password,
                                                const std::optional<std::vector<std::string>>& forceGroups) {
  // Checks through the module's get_instance(), not through authModule_ itself; the groups and
  // flags below are read from that same instance.
  std::shared_ptr<AuthenticationModule> module = authModule_ ? authModule_->get_instance() : nullptr;
  if (!module) throw BackendAuthenticationError("Authentication module unavailable");
  try {
    module->authenticate(username, password);
  } catch (const std::exception& e) {
    throw BackendAuthenticationError(
        fmt::format("Authentication failed for user '{}': {}", username, errorMessageOf(e)));
  }
  if (forceGroups) {
    store.userGroups = *forceGroups;
    logger().info(fmt::format("Forced groups for user {}: {}", username, joined(*forceGroups, ", ")));
  } else {
    store.userGroups = module->get_groupnames(username);
  }
  // Forced groups are not passed to this question; they count for the read-only check and for
  // "sys_group" entries.
  store.isAdmin = module->user_is_admin(username);
  store.isReadOnly = module->user_is_read_only(username, forceGroups);
  logger().info(fmt::format(
      "Authentication successful for user '{}', groups '{}', admin group is '{}', admin: {}, readonly groups {}, "
      "readonly: {}",
      username, joined(store.userGroups, ","), module->get_admin_groupname(), pyBool(store.isAdmin),
      joined(module->get_read_only_groupnames(), ","), pyBool(store.isReadOnly)));
}

// ---- Access checks ----

BackendAccessControl::Grant BackendAccessControl::grantFor(const std::string& methodName,
                                                           const UserStore& store) const {
  Grant grant;
  for (std::size_t i = 0; i < acl_.size(); ++i) {
    if (!patterns_[i].matches(methodName)) continue;
    const common::BaseObject* host = common::asBaseObject(store.host);
    std::string hostId = host ? common::forceUnicode(host->get("id")) : std::string();
    for (const AclEntry& entry : acl_[i].second) {
      bool grants = false;
      bool perObject = false;
      if (entry.type == "all") {
        grants = true;
      } else if (entry.type == "zuvo_depotserver") {
        // An empty id list admits any host of the type; a list admits only the hosts named in it.
        grants = host && host->isA("ZuvoDepotserver") && (entry.ids.empty() || contains(entry.ids, hostId));
      } else if (entry.type == "zuvo_client") {
        grants = host && host->isA("ZuvoClient") && (entry.ids.empty() || contains(entry.ids, hostId));
      } else if (entry.type == "sys_group") {
        // Here an empty id list grants nothing, unlike for hosts. The ids are put in lower case
        // but the stored groups are compared as they are; "sys_user" below does the same with the
        // user name.
        for (const std::string& id : entry.ids) grants = grants || contains(store.userGroups, lower(id));
      } else if (entry.type == "sys_user") {
        for (const std::string& id : entry.ids) grants = grants || (store.username && *store.username == lower(id));
      } else if (entry.type == "self") {
        // Whether "self" applies depends on the object, not on the method, so the grant is given
        // here and filterObjects tests the owner later.
        grants = perObject = true;
      } else {
        logger().error(fmt::format("Unhandled acl entry type: {}", entry.type));
        continue;
      }
      if (!grants) continue;
      grant.any = true;
      grant.entries.push_back(entry);
      // An unrestricted entry ends the search and makes the others irrelevant. For example, a
      // "sys_group" entry with denyAttributes followed by a plain "all" gives full access.
      grant.full = !perObject && entry.allowAttributes.empty() && entry.denyAttributes.empty();
      if (grant.full) break;
    }
    // Because of this, narrow patterns must stand before general ones: if the first match grants
    // nothing, a later rule that would grant is not looked at.
    break;  // only the first matching rule counts
  }
  return grant;
}

// The gate for protected methods. A full grant passes arguments and result through untouched; a
// restricted one filters both with the same entries.
Value BackendAccessControl::checkedCall(const std::string& methodName, Map namedArguments) {
  std::shared_ptr<UserStore> store = user_store();
  std::string user = store->username.value_or("");
  std::string denied = fmt::format("Access to method '{}' denied for user '{}'", methodName, user);
  if (!store->authenticated) throw BackendPermissionDeniedError(denied);
  Grant grant = grantFor(methodName, *store);
  if (!grant.any) throw BackendPermissionDeniedError(denied);
  if (grant.full) return backend_->callNamed(methodName, std::move(namedArguments));
  Map params;
  try {
    params = filterParams(std::move(namedArguments), grant.entries, *store);
    // Under a restricted grant a call without arguments is refused, since there is nothing by
    // which to restrict it.
    if (params.empty()) throw BackendPermissionDeniedError("No allowed param supplied");
  } catch (const std::exception& e) {
    throw BackendPermissionDeniedError(fmt::format("{}: {}", denied, errorMessageOf(e)));
  }
  // Outside the try block, so errors of the backend itself reach the caller unchanged and are not
  // reported as a denied access.
  return filterResult(backend_->callNamed(methodName, std::move(params)), grant.entries, *store);
}

// This method and the two below put direct C++ calls through the same check as calls by name.
void BackendAccessControl::backend_setOptions(const Value& options) {
  checkedCall("backend_setOptions", Map{{"options", options}});
}

Map BackendAccessControl::backend_getOptions() const {
  // The check reads the caller's store only; the layer itself does not change.
  Value options = const_cast<BackendAccessControl*>(this)->checkedCall("backend_getOptions", Map{});
  return options.isMap() ? options.asMap() : Map{};
}

// Has no arguments, like backend_getOptions, so it needs an unrestricted grant: a restricted one
// ends in "No allowed param supplied".
void BackendAccessControl::backend_exit() { checkedCall("backend_exit", Map{}); }

// Reduces each object or map to the attributes that the entries permit together, and drops those
// with none permitted. Plain values in the list are kept as they are.
List BackendAccessControl::filterObjects(const List& objects, const std::vector<AclEntry>& entries,
                                         const UserStore& store, bool failWhenAllDropped) const {
  List kept;
  std::size_t dropped = 0;
  for (const Value& value : objects) {
    const common::BaseObject* object = common::asBaseObject(value);
    if (!object && !value.isMap()) {
      kept.push_back(value);
      continue;
    }
    Map hash = object ? object->toHash() : value.asMap();
    std::set<std::string, std::less<>> permitted;
    for (const AclEntry& entry : entries) {
      if (entry.type == "self") {
        const Value* owner = nullptr;
        // The first of these keys that the object has names the owner, even if others follow: with
        // both "id" and "clientId" present, "id" decides.
        for (const char* key : kOwnerKeys)
          if ((owner = hash.find(key))) break;
        if (!owner || !owner->isText() || owner->asText().empty() || !store.username ||
            owner->asText() != *store.username)
          continue;
      }
      // Within one entry an allow list takes precedence and the deny list is then not read. A deny
      // list restricts its own entry alone: an attribute denied by one entry is still permitted if
      // another entry permits it.
      if (!entry.allowAttributes.empty()) {
        permitted.insert(entry.allowAttributes.begin(), entry.allowAttributes.end());
      } else {
        // With attributes id, notes and zuvoHostKey and a deny list of zuvoHostKey, id and notes
        // are permitted.
        for (const auto& [key, v] : hash)
          if (!contains(entry.denyAttributes, key)) permitted.insert(key);
      }
    }
    if (permitted.empty()) {
      ++dropped;
      continue;
    }
    if (object) {
      // The type and the mandatory constructor arguments are added whatever the entries say,
      // because fromHash must be able to build an object of the same class from what is left.
      permitted.insert("type");
      for (const std::string& name : common::mandatory_constructor_args(object->objectClass())) permitted.insert(name);
    }
    Map reduced;
    for (auto& [key, v] : hash)
      if (permitted.contains(key)) reduced.append(key, v);
    if (object)
      kept.push_back(Value(ObjectPtr(common::fromHash(object->objectClass(), std::move(reduced)))));
    else
      kept.push_back(Value(std::move(reduced)));
  }
  if (dropped) logger().warning(fmt::format("{} objects removed by acl, {} objects left", dropped, kept.size()));
  // For arguments, losing everything is an error, so the backend is not called with an emptied
  // list. An input that was empty from the start passes.
  if (failWhenAllDropped && kept.empty() && !objects.empty()) throw BackendPermissionDeniedError("Access denied");
  return kept;
}

Map BackendAccessControl::filterParams(Map params, const std::vector<AclEntry>& entries,
                                       const UserStore& store) const {
  auto objectLike = [](const Value& v) { return v.isMap() || common::asBaseObject(v) != nullptr; };
  Map filtered;
  for (auto& [key, value] : params) {
    if (objectLike(value)) {
      // Filtering as a list of one. It throws when that one is dropped, so front() has an element
      // to return.
      List one = filterObjects(List{value}, entries, store, true);
      filtered.append(key, one.front());
    } else if (value.isList() && !value.asList().empty() && objectLike(value.asList().front())) {
      // A list is taken as a list of objects by its first element.
      filtered.append(key, Value(filterObjects(value.asList(), entries, store, true)));
    } else {
      filtered.append(key, std::move(value));
    }
  }
  return filtered;
}

Value BackendAccessControl::filterResult(const Value& result, const std::vector<AclEntry>& entries,
                                         const UserStore& store) const {
  auto objectLike = [](const Value& v) { return v.isMap() || common::asBaseObject(v) != nullptr; };
  if (result.isList()) {
    // An empty list or one that begins with a plain value, such as a list of ids, is returned
    // unchanged.
    if (result.asList().empty() || !objectLike(result.asList().front())) return result;
    return Value(filterObjects(result.asList(), entries, store, false));
  }
  if (!objectLike(result)) return result;
  List one = filterObjects(List{result}, entries, store, false);
  // Where an argument would be refused, a single result that is dropped becomes none, and a list
  // of results just gets shorter: the call has already been carried out.
  return one.empty() ? Value() : one.front();
}

}  // namespace zuvo::legacy::backend

// The access-control layer: authenticates one caller and checks every call
// of a protected method against the access-control list.
//
// Protected are the methods of the extended config-data backend (with the
// config-data and base methods), of the depot layer and of both
// host-control layers; their forwarders run the ACL check, the others pass
// on unchecked. A protected call is refused unless the caller's store is
// authenticated. The first rule whose pattern matches the method name
// decides: a full grant passes the call unchanged, a partial one (entries
// with attribute lists, or "self") filters the object parameters and the
// result.
//
// The caller's record lives in a UserStore reached through `user_store()`:
// one store given at construction, or a provider that yields the store of
// the current caller (so one layer can serve several callers). Host keys,
// one-time passwords and service-user passwords are compared in constant
// time and never logged; a one-time password is checked and cleared under
// one lock, so it serves once even for parallel logins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"
#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_acl_file.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend {

/// The record of one caller.
struct UserStore {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::vector<std::string> userGroups;
  Value host;  // the authenticated host object, or none
  bool authenticated = false;
  bool isAdmin = false;
  bool isReadOnly = false;

  /// Back to the initial state.
  void clear() { *this = UserStore(); }
};
using UserStoreProvider = std::function<std::shared_ptr<UserStore>()>;

/// Values that carry a store, a store provider or a module inside keyword options.
Value userStoreValue(std::shared_ptr<UserStore> store);
Value userStoreValue(UserStoreProvider provider);
Value authModuleValue(std::shared_ptr<AuthenticationModule> module);

/// The method names the layer protects.
const std::set<std::string, std::less<>>& protectedMethodNames();

/// The rules of an ACL file, read once per path for the whole process.
/// Throws BackendConfigurationError "Failed to load acl file '<file>': <error>".
AclRules loadAclFile(const std::string& path);

class BackendAccessControl : public Backend {
 public:
  /// Options (lower-cased): acl, aclfile, pamservice, context /
  /// accesscontrolcontext, user_store / userstore, auth_module /
  /// authmodule, username, password, forcegroups. Throws
  /// BackendAuthenticationError "No backend specified" for a null backend.
  BackendAccessControl(Backend* backend, const Map& kwargs = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "BackendAccessControl"; }
  Backend* wrappedBackend() const override { return backend_; }

  /// The current caller's store.
  std::shared_ptr<UserStore> user_store() const;
  const AclRules& acl() const { return acl_; }
  const std::optional<std::string>& authType() const { return authType_; }

  /// Fills the store. Throws BackendAuthenticationError "<error> (auth_type=<type>)".
  void authenticate(const Value& username, const Value& password, const Value& forceGroups = Value(),
                    const Value& authType = Value());

  /// The protected call: the ACL check, then the wrapped method.
  Value checkedCall(const std::string& methodName, Map namedArguments);

  /// The layer keeps no options and holds nothing of its own: these are
  /// protected calls of the wrapped backend's methods, also when a layer
  /// above calls them directly.
  void backend_setOptions(const Value& options) override;
  Map backend_getOptions() const override;
  void backend_exit() override;

 private:
  struct Grant;
  void authenticateHost(UserStore& store, const std::string& username, const std::string& password);
  void authenticateServiceUser(UserStore& store, const std::string& username, const std::string& password);
  void authenticateByModule(UserStore& store, const std::string& username, const std::string& password,
                            const std::optional<std::vector<std::string>>& forceGroups);
  void createForwarders();
  Grant grantFor(const std::string& methodName, const UserStore& store) const;
  List filterObjects(const List& objects, const std::vector<AclEntry>& entries, const UserStore& store,
                     bool failWhenAllDropped) const;
  Map filterParams(Map params, const std::vector<AclEntry>& entries, const UserStore& store) const;
  Value filterResult(const Value& result, const std::vector<AclEntry>& entries, const UserStore& store) const;

  Backend* backend_;
  Backend* context_;
  AclRules acl_;
  std::vector<common::Regex> patterns_;  // one per rule
  std::optional<std::string> aclFile_;
  std::shared_ptr<AuthenticationModule> authModule_;
  std::shared_ptr<UserStore> store_;
  UserStoreProvider storeProvider_;
  std::optional<std::string> authType_;
};

}  // namespace zuvo::legacy::backend

// What scripts reach as ZUVO.Backend.Manager.AccessControl and
// ZUVO.Backend.Manager.Authentication: the access-control layer over a
// script's backend, the system authentication module of this platform (PAM)
// and the module base class, from which a script derives its own module and
// hands it to the layer as `auth_module`. The Windows module is not offered:
// asking for it says why.
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using backend::AuthenticationModule;
using backend::Backend;

/// A script's own authentication module: every operation the layer uses
/// is the script's method of that name.
class ScriptAuthentication final : public AuthenticationModule {
 public:
  // Shares ownership of the script's object, which therefore lives at least as long as this
  // adapter.
  explicit ScriptAuthentication(std::shared_ptr<Foreign> module) : module_(std::move(module)) {}
  std::shared_ptr<AuthenticationModule> get_instance() const override;
  void authenticate(const std::string& username, const std::string& password) override {
    // The method's return value is dropped, so a script rejects a login by raising; returning
    // False counts as success.
    module_->callMethod("authenticate", {Value(username), Value(password)});
  }
  std::vector<std::string> get_groupnames(const std::string& username) override {
    return textList(module_->callMethod("get_groupnames", {Value(username)}));
  }
  std::string get_admin_groupname() override {
    return common::forceUnicode(module_->callMethod("get_admin_groupname", {}));
  }
  std::vector<std::string> get_read_only_groupnames() override {
    // user_is_admin and user_is_read_only are not virtual, so calls through the base type run the
    // C++ versions over the methods forwarded here and do not reach a script's own versions of
    // those two.
    return textList(module_->callMethod("get_read_only_groupnames", {}));
  }

 private:
  std::shared_ptr<Foreign> module_;
};

/// The module a script passed: one of the library's, or the script's own.
std::shared_ptr<AuthenticationModule> authenticationModuleOf(const Value& v) {
  if (v.isObject()) {
    // A library module is unwrapped and used directly, which avoids a detour through the script. A
    // foreign object is wrapped, and its methods are only looked up when they are called.
    if (auto held = std::dynamic_pointer_cast<Held<AuthenticationModule>>(v.asObject())) return held->object();
    if (auto own = std::dynamic_pointer_cast<Foreign>(v.asObject())) return std::make_shared<ScriptAuthentication>(own);
  }
  throw TypeError("Not an authentication module: " + v.repr());
}

std::shared_ptr<AuthenticationModule> ScriptAuthentication::get_instance() const {
  // The script's result goes through the same conversion as a module passed in, so get_instance
  // may return a library module or another script object; other values raise TypeError.
  return authenticationModuleOf(module_->callMethod("get_instance", {}));
}

std::optional<std::vector<std::string>> forcedGroups(const Call& a) {
  // An absent argument must stay distinct from an empty list: nullopt makes user_is_read_only look
  // up the user's groups, while an empty list replaces them with none.
  if (!a.given("forced_groups")) return std::nullopt;
  return a.texts("forced_groups");
}

/// The defaults of every module, written against the operations a module
/// overrides.
constexpr const char* kAuthenticationModule = R"PY(
    def get_instance(self):
        import copy
        return copy.copy(self)

    def authenticate(self, username, password):
        from ZUVO.Exceptions import BackendAuthenticationError
        raise BackendAuthenticationError("Not implemented")

    def get_groupnames(self, username):
        return set()

    def get_admin_groupname(self):
        return _configured_admin_groupname()

    def get_read_only_groupnames(self):
        return set(_configured_read_only_groupnames())

    def user_is_admin(self, username):
        return self.get_admin_groupname() in self.get_groupnames(username)

    def user_is_read_only(self, username, forced_groups=None):
        groups = self.get_groupnames(username) if forced_groups is None else set(forced_groups)
        return any(group in groups for group in self.get_read_only_groupnames())
)PY";

}  // namespace

// Builds the script module from a base class written in Python and a PAM class bound to native
// methods. The two underscore functions give the Python base the configured group names from the
// C++ base, so both sides read the same settings. Their names must match the calls in the Python
// source.
Module backendAuthenticationModule() {
  Module m;
  m.functions = {
      function("_configured_admin_groupname", {}, [](const Call&) { return Value(AuthenticationModule().get_admin_groupname()); }),
      function("_configured_read_only_groupnames", {},
               [](const Call&) { return texts(AuthenticationModule().get_read_only_groupnames()); }),
  };
  // Because the base's methods are Python and call each other through self, a script subclass that
  // overrides get_groupnames also changes what user_is_admin and user_is_read_only answer.
  Class base("AuthenticationModule", {}, kAuthenticationModule);
  Class pam("PAMAuthentication", "AuthenticationModule");
  pam.constructor = function("PAMAuthentication", {{"pam_service", Value()}}, [](const Call& a) {
    // Held under the base type on purpose: authenticationModuleOf casts to
    // Held<AuthenticationModule>, which an object held as PAMAuthentication would not match.
    return hold<AuthenticationModule>("PAMAuthentication",
                                      std::make_shared<backend::PAMAuthentication>(a.optionalText("pam_service")));
  });
  using A = AuthenticationModule;
  // The bindings call through the base reference, and virtual dispatch leads to the PAM overrides.
  pam.methods = {
      method<A>("get_instance", {}, [](A& m, const Call&) { return hold<A>("PAMAuthentication", m.get_instance()); }),
      method<A>("authenticate", {"username", "password"},
                [](A& m, const Call& a) { return none([&] { m.authenticate(a.text("username"), a.text("password")); }); }),
      method<A>("get_groupnames", {"username"}, [](A& m, const Call& a) { return texts(m.get_groupnames(a.text("username"))); }),
      method<A>("get_admin_groupname", {}, [](A& m, const Call&) { return Value(m.get_admin_groupname()); }),
      method<A>("get_read_only_groupnames", {}, [](A& m, const Call&) { return texts(m.get_read_only_groupnames()); }),
      method<A>("user_is_admin", {"username"}, [](A& m, const Call& a) { return Value(m.user_is_admin(a.text("username"))); }),
      method<A>("user_is_read_only", {"username", {"forced_groups", Value()}},
                [](A& m, const Call& a) { return Value(m.user_is_read_only(a.text("username"), forcedGroups(a))); }),
  };
  // The cast is unchecked and relies on this class holding only PAMAuthentication objects, as its
  // constructor does. Holding another module kind under this class name would break it.
  pam.properties = {method<A>("service", {}, [](A& m, const Call&) {
    return Value(static_cast<backend::PAMAuthentication&>(m).service());
  })};
  // The Python source needs these classes to exist, since it replaces two PAMAuthentication
  // methods with wrappers that return sets. The outer lambda is called at once to bind each native
  // method; without it both wrappers would look up the loop's last value. The module-level
  // __getattr__ runs only for names not found normally, so asking for NTAuthentication raises
  // ImportError with a reason instead of a plain missing attribute.
  m.classes = {base, pam};
  // Group names are sets, as the module base gives them.
  m.pythonSource = R"PY(
for _name in ("get_groupnames", "get_read_only_groupnames"):
    setattr(PAMAuthentication, _name,
            (lambda native: lambda self, *args, **kwargs: set(native(self, *args, **kwargs)))(getattr(PAMAuthentication, _name)))
del _name


def __getattr__(name):
    if name == "NTAuthentication":
        raise ImportError("NTAuthentication needs the Windows API, which this build does not have")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
)PY";
  return m;
}

// Exposes the access-control layer as a class that scripts can construct with or without an inner
// backend. Authentication modules among the keywords are converted to C++ modules before the layer
// sees its options.
Module backendAccessControlModule() {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c("BackendAccessControl", "Backend.Backend");
  c.constructor = function("BackendAccessControl", {{"backend", Value()}, "**kwargs"}, [](const Call& a) {
    // A copy is edited while the loop reads the call's own keywords, so replacing a value does not
    // disturb the iteration.
    Map options = a.keywords();
    for (const auto& [key, value] : a.keywords()) {
      // Lower-casing serves only the comparison: "Auth_Module" becomes "auth_module" and matches,
      // yet the option is stored back under the key as given. A None value is left untouched.
      const std::string name = common::forceUnicodeLower(Value(key.str()));
      if ((name == "auth_module" || name == "authmodule") && !value.isNone())
        options.set(key.str(), backend::authModuleValue(authenticationModuleOf(value)));
    }
    if (!a.given("backend")) return hold<Backend>("BackendAccessControl",
                                                  std::make_shared<backend::BackendAccessControl>(nullptr, options));
    // The layer is given a plain pointer to the inner backend, not ownership of it.
    return holdLayer<backend::BackendAccessControl>(
        "BackendAccessControl", backendOf(a["backend"]),
        [&](Backend& inner) { return std::make_unique<backend::BackendAccessControl>(&inner, options); });
  });
  // The replaced __init__ wraps instances of PAMAuthentication subclasses in _OwnModule, since
  // unwrapping them natively would lose the script's overrides. An exact PAMAuthentication passes
  // through unchanged. _OwnModule copies the script object when get_instance is the inherited
  // native one, which would return a bare PAM module. The original __init__ is saved first, as the
  // replacement calls it.
  m.classes = {c};
  // A script's subclass of the library's PAM module keeps its own methods:
  // the layer sees it as a module of the script's.
  m.pythonSource = R"PY(
import copy as _copy


class _OwnModule:
    def __init__(self, module):
        self._module = module

    def get_instance(self):
        from ZUVO.Backend.Manager.Authentication import PAMAuthentication
        if type(self._module).get_instance is PAMAuthentication.get_instance:
            return _OwnModule(_copy.copy(self._module))
        return self._module.get_instance()

    def __getattr__(self, name):
        # Not the module's handle: the layer is to call this object's methods.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._module, name)


_native_init = BackendAccessControl.__init__


def __init__(self, backend=None, **kwargs):
    from ZUVO.Backend.Manager.Authentication import PAMAuthentication
    for key, value in list(kwargs.items()):
        if key.lower() in ("auth_module", "authmodule") and isinstance(value, PAMAuthentication) \
                and type(value) is not PAMAuthentication:
            kwargs[key] = _OwnModule(value)
    _native_init(self, backend, **kwargs)


BackendAccessControl.__init__ = __init__
del __init__
)PY";
  return m;
}

}  // namespace zuvo::legacy::scripts

// The access-control layer on the in-memory store: authentication types,
// host keys and one-time passwords, service users, the ACL walk and the
// filtering of parameters and results.
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/HostControl/host_store.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

// Three different 32-digit hex keys, so that one host's key can serve as a well-formed but wrong
// password for another. The depot key also encrypts the password in the passwd file test.
constexpr const char* kClientKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherKey = "fedcba9876543210fedcba9876543210";
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

Value json(std::string_view text) { return zuvo::json_decode(text); }

// System users of a table; groups as given (no lower-casing).
class TableModule : public AuthenticationModule {
 public:
  struct User {
    std::string password;
    std::vector<std::string> groups;
  };
  explicit TableModule(std::map<std::string, User> users) : users_(std::move(users)) {}
  // Hands out a new module holding a copy of the table, so the instances share no state.
  std::shared_ptr<AuthenticationModule> get_instance() const override { return std::make_shared<TableModule>(users_); }
  // An unknown name and a wrong password raise the same error. Its text turns up inside the
  // layer's message, as in "Authentication failed for user 'plain': bad credentials
  // (auth_type=auth-module)".
  void authenticate(const std::string& user, const std::string& password) override {
    auto it = users_.find(user);
    if (it == users_.end() || it->second.password != password) throw BackendAuthenticationError("bad credentials");
  }
  // at() throws std::out_of_range for a name that is not in the table, so ask for groups of listed
  // users only.
  std::vector<std::string> get_groupnames(const std::string& user) override { return users_.at(user).groups; }
  // Written in lower case on purpose of the comparison tests: a forced group "ZuvoAdmin" must not
  // match it, "zuvoadmin" must.
  std::string get_admin_groupname() override { return "zuvoadmin"; }
  std::vector<std::string> get_read_only_groupnames() override { return {"readers"}; }

 private:
  std::map<std::string, User> users_;
};

// Serialises the calls into the (single-threaded) memory store.
class SerialBackend : public ExtendedBackend {
 public:
  explicit SerialBackend(Backend& backend) : ExtendedBackend(backend) {}
  // The lock is held until the base class has answered, so two threads take turns call by call.
  // std::mutex is not recursive: a call that came back into this method on the same thread would
  // block itself.
  Value _executeMethod(const std::string& methodName, Map namedArguments) override {
    std::lock_guard lock(mutex_);
    return ExtendedBackend::_executeMethod(methodName, std::move(namedArguments));
  }

 private:
  std::mutex mutex_;
};

// Gives every test a store with four hosts (one client with each client key, a depot and a config
// server) and a module with three users. The store `data` and addHost come from HostStore, and
// GoogleTest builds a new fixture for each test, so changes to hosts do not carry over.
class AccessControl : public ::testing::Test, public testing::HostStore {
 protected:
  AccessControl() {
    addHost("c1.domain.test", "00:11:22:33:44:55", "10.0.0.1", kClientKey);
    addHost("c2.domain.test", "00:11:22:33:44:66", "10.0.0.2", kOtherKey);
    // The two servers have no hardware or IP address and share one key. With the two clients they
    // make up the 4 objects that an unfiltered host_getObjects is expected to return.
    addHost("depot.domain.test", nullptr, nullptr, kDepotKey, "ZuvoDepotserver");
    addHost("config.domain.test", nullptr, nullptr, kDepotKey, "ZuvoConfigserver");
    // One user for each role: "admin" is in the module's admin group, "reader" in its read-only
    // group, and "plain" in a group that gives no rights.
    module = std::make_shared<TableModule>(std::map<std::string, TableModule::User>{
        {"admin", {"admin-pass", {"zuvoadmin"}}},
        {"reader", {"reader-pass", {"readers"}}},
        {"plain", {"plain-pass", {"users"}}}});
  }
  // Builds a layer over the fixture's store. "authModule" is overwritten even when the options
  // bring one; without `acl` the option stays unset and the layer's own default rules apply. The
  // layer is given a plain pointer to `data`, so it must not outlive the fixture.
  std::unique_ptr<BackendAccessControl> layer(const char* acl = nullptr, Map options = {}) {
    options.set("authModule", authModuleValue(module));
    if (acl) options.set("acl", json(acl));
    return std::make_unique<BackendAccessControl>(&data, options);
  }
  // Writes straight to the store and not through a layer, so no login or ACL rule stands in the
  // way.
  void setOneTimePassword(const char* id, const char* password) {
    data.call("host_updateObject", List{Value(Map{{"type", "ZuvoClient"}, {"id", id}, {"oneTimePassword", password}})});
  }
  // Returns the message of the expected error type E, or "no error" when the body ends normally,
  // which then fails the text comparison. An exception of another type is not caught here and
  // fails the test.
  template <class E = BackendAuthenticationError>
  std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const E& e) {
      return e.message();
    }
    return "no error";
  }
  // Keeps the order of the result, and so compares equal to a literal list when the answer holds
  // one host.
  std::vector<std::string> hostIds(const Value& hosts) {
    std::vector<std::string> ids;
    for (const Value& h : hosts.asList()) ids.push_back(common::forceUnicode(common::asBaseObject(h)->get("id")));
    return ids;
  }
  std::shared_ptr<TableModule> module;
};

// The password is wrong in each case, because the test is about the type chosen, which must still
// be readable after a failed login. Three-part names and hardware addresses in either letter case
// are hosts; "host.domain", with two parts, goes to the module.
TEST_F(AccessControl, AuthenticationTypeFromTheUserName) {
  auto acl = layer();
  struct Case {
    const char* user;
    const char* type;
  } cases[] = {{"c1.domain.test", "zuvo-hostkey"},
               {"c1.domain.test.", "zuvo-hostkey"},
               {"00:11:22:33:44:55", "zuvo-hostkey"},
               {"AA:bb:CC:dd:EE:ff", "zuvo-hostkey"},
               {"admin", "auth-module"},
               {"host.domain", "auth-module"},
               {"-rf", "auth-module"}};
  for (const Case& c : cases) {
    try {
      acl->authenticate(Value(c.user), Value("wrong"));
    } catch (const BackendAuthenticationError&) {
    }
    EXPECT_EQ(acl->authType().value_or(""), c.type) << c.user;
  }
}

TEST_F(AccessControl, HostKeyByIdTrailingDotOrHardwareAddress) {
  auto acl = layer();
  // Three spellings of one host: the exact id, mixed case with a trailing dot, and the hardware
  // address. The stored user name must come out as the plain id for each of them.
  for (const char* user : {"c1.domain.test", "C1.Domain.Test.", "00:11:22:33:44:55"}) {
    acl->authenticate(Value(user), Value(kClientKey));
    auto store = acl->user_store();
    EXPECT_TRUE(store->authenticated) << user;
    EXPECT_EQ(store->username.value_or(""), "c1.domain.test");
    EXPECT_FALSE(store->isAdmin);
  }
  // The same kind of login makes a depot server an administrator, while the client above is not
  // one.
  acl->authenticate(Value("depot.domain.test"), Value(kDepotKey));
  EXPECT_TRUE(acl->user_store()->isAdmin);
  EXPECT_EQ(acl->call("accessControl_userIsAdmin"), Value(true));

  // The other client's key has the right form but belongs to c2. The depot was logged in until
  // now, so the checks that follow also show that a failed login clears the earlier one.
  EXPECT_EQ(failure([&] { acl->authenticate(Value("c1.domain.test"), Value(kOtherKey)); }),
            "Authentication of host 'c1.domain.test' failed (auth_type=zuvo-hostkey)");
  auto store = acl->user_store();
  EXPECT_FALSE(store->authenticated);
  EXPECT_FALSE(store->username.has_value());  // nothing claimed stays behind
  EXPECT_TRUE(store->host.isNone());
  EXPECT_EQ(failure([&] { acl->authenticate(Value("gone.domain.test"), Value(kOtherKey)); }),
            "Host 'gone.domain.test' not found in backend " + data.textForm() + " (auth_type=zuvo-hostkey)");
  // An empty password and a missing user name are refused with messages that carry no auth_type
  // suffix, unlike the errors around them.
  EXPECT_EQ(failure([&] { acl->authenticate(Value("c1.domain.test"), Value("")); }), "No password specified");
  EXPECT_EQ(failure([&] { acl->authenticate(Value(), Value("x")); }), "No username specified");
  // The fourth argument names the authentication type outright instead of having it derived from
  // the user name; the third, left empty here, is for forced groups.
  EXPECT_EQ(failure([&] { acl->authenticate(Value("x"), Value("y"), Value(), Value("kerberos")); }),
            "Invalid auth type kerberos (auth_type=kerberos)");
}

TEST_F(AccessControl, OneTimePasswordServesOnce) {
  auto acl = layer();
  setOneTimePassword("c1.domain.test", "once-only");
  // This login uses the password up. Repeating it must fail with the ordinary host key message, as
  // the text is then just a wrong key.
  acl->authenticate(Value("c1.domain.test"), Value("once-only"));
  EXPECT_TRUE(acl->user_store()->authenticated);
  EXPECT_EQ(failure([&] { acl->authenticate(Value("c1.domain.test"), Value("once-only")); }),
            "Authentication of host 'c1.domain.test' failed (auth_type=zuvo-hostkey)");

  // Two logins at once with the same password: one succeeds.
  setOneTimePassword("c1.domain.test", "once-again");
  std::atomic<int> successes = 0;
  // Both threads share this one wrapper, since separate ones would have separate mutexes and not
  // protect the store. It locks single calls, not a whole login, so the two logins may still
  // interleave between calls.
  SerialBackend serial(data);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      // Each thread has its own layer and so its own login state; what they compete for is the
      // password in the store.
      BackendAccessControl own(&serial, Map{{"authModule", authModuleValue(module)}});
      // The losing login is expected to end in this error. Any other exception would leave the
      // thread function and end the process through std::terminate.
      try {
        own.authenticate(Value("c1.domain.test"), Value("once-again"));
        ++successes;
      } catch (const BackendAuthenticationError&) {
      }
    });
  // The threads use locals of this test by reference, so they must be joined before the count is
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
}

TEST_F(AccessControl, ServiceUserAgainstThePasswdFile) {
  test::TempDir dir;
  std::string passwd = dir.path() + "/passwd";
  // The line has the form name, colon, encrypted password. The key used here must equal the
  // zuvoHostKey of the depot inserted below, or the correct password would not be recognised.
  std::ofstream(passwd) << "fennick:" << blowfishEncrypt(kDepotKey, "depot-secret") << "\n";
  // A store of its own, because depotId and the path of the passwd file are given as constructor
  // options, which the fixture's store was built without.
  testing::MemoryConfigDataBackend withPasswd(Map{{"depotId", "depot.domain.test"}, {"zuvoPasswdFile", passwd}});
  withPasswd.call("host_insertObject", List{Value(Map{{"type", "ZuvoDepotserver"},
                                                      {"id", "depot.domain.test"},
                                                      {"zuvoHostKey", kDepotKey}})});
  BackendAccessControl acl(&withPasswd, Map{{"authModule", authModuleValue(module)}});
  // The type has to be named: a bare user name such as "fennick" would otherwise be sent to the
  // authentication module.
  acl.authenticate(Value("fennick"), Value("depot-secret"), Value(), Value("zuvo-passwd"));
  EXPECT_TRUE(acl.user_store()->authenticated);
  // Differs from the right password in the case of its last letter, which must be enough to refuse
  // it.
  EXPECT_EQ(failure([&] { acl.authenticate(Value("fennick"), Value("depot-secreT"), Value(), Value("zuvo-passwd")); }),
            "Authentication failed for user fennick (auth_type=zuvo-passwd)");
}

TEST_F(AccessControl, ModuleUsersGroupsAdminAndReadOnly) {
  auto acl = layer();
  // One layer serves the three logins in turn; each new login replaces the user before it.
  acl->authenticate(Value("admin"), Value("admin-pass"));
  EXPECT_EQ(acl->call("accessControl_getUserGroups"), json(R"(["zuvoadmin"])"));
  EXPECT_EQ(acl->call("accessControl_userIsAdmin"), Value(true));
  acl->authenticate(Value("reader"), Value("reader-pass"));
  EXPECT_EQ(acl->call("accessControl_userIsReadOnlyUser"), Value(true));
  EXPECT_EQ(failure([&] { acl->authenticate(Value("plain"), Value("nope")); }),
            "Authentication failed for user 'plain': bad credentials (auth_type=auth-module)");
}

TEST_F(AccessControl, DefaultAclRefusesNonAdminsButAnswersTheirOwnMethods) {
  auto acl = layer();
  acl->authenticate(Value("plain"), Value("plain-pass"));
  for (const char* method : {"host_getObjects", "backend_getInterface", "backend_exit", "hostControl_start"}) {
    // Names the layer does not offer are skipped. The others are called without arguments and must
    // be refused for lack of permission, not for a missing argument.
    if (!acl->hasMethod(method)) continue;
    EXPECT_EQ(failure<BackendPermissionDeniedError>([&] { acl->call(method); }),
              std::string("Access to method '") + method + "' denied for user 'plain'");
  }
  // A method of the layer itself answers the same user who was just refused the store's methods.
  EXPECT_EQ(acl->call("accessControl_authenticated"), Value(true));
  acl->authenticate(Value("admin"), Value("admin-pass"));
  EXPECT_EQ(acl->call("host_getObjects").asList().size(), 4u);
}

TEST_F(AccessControl, OnlyTheFirstMatchingRuleCounts) {
  // "host_getObjects" matches both patterns. The first rule admits just "nobody", and the search
  // must not go on to the second, which would let admin in.
  auto acl = layer(R"([["^host_", [{"type": "sys_user", "ids": ["nobody"]}]], [".*", [{"type": "all"}]]])");
  acl->authenticate(Value("admin"), Value("admin-pass"));
  EXPECT_EQ(failure<BackendPermissionDeniedError>([&] { acl->call("host_getObjects"); }),
            "Access to method 'host_getObjects' denied for user 'admin'");
  // Does not match "^host_", so the second rule applies. The list is empty because the store holds
  // no such objects.
  EXPECT_EQ(acl->call("config_getObjects"), Value(List{}));
}

TEST_F(AccessControl, SelfSeesItsOwnHostAndMayNotWriteAnother) {
  auto acl = layer(R"([["^host_", [{"type": "self"}]]])");
  acl->authenticate(Value("c1.domain.test"), Value(kClientKey));
  // Reading is filtered rather than refused: of the four hosts, the caller gets its own.
  Value hosts = acl->call("host_getObjects");
  EXPECT_EQ(hostIds(hosts), std::vector<std::string>{"c1.domain.test"});
  EXPECT_EQ(common::asBaseObject(hosts.asList().front())->get("ipAddress"), Value("10.0.0.1"));  // all attributes

  // Writing to another host is refused as a whole, with the reason appended to the message,
  // instead of being filtered down to nothing.
  Value other(Map{{"type", "ZuvoClient"}, {"id", "c2.domain.test"}, {"description", "mine now"}});
  EXPECT_EQ(failure<BackendPermissionDeniedError>([&] { acl->call("host_updateObject", List{other}); }),
            "Access to method 'host_updateObject' denied for user 'c1.domain.test': Access denied");
  // Passes by not throwing: the same method is allowed for the caller's own host.
  acl->call("host_updateObject", List{Value(Map{{"type", "ZuvoClient"}, {"id", "c1.domain.test"}, {"notes", "ok"}})});
}

TEST_F(AccessControl, AllowedAttributesKeepTypeAndIdent) {
  auto acl = layer(R"([[".*", [{"type": "all", "allowAttributes": ["description"]}]]])");
  acl->authenticate(Value("plain"), Value("plain-pass"));
  testing::LogCapture log;
  Value hosts = acl->call("host_getObjects", List{}, Map{{"id", "c1.domain.test"}});
  ASSERT_EQ(hosts.asList().size(), 1u);
  Map hash = common::asBaseObject(hosts.asList().front())->toHash();
  // The fixture gave c1 an IP address, so an unfiltered object would have a value here. Attributes
  // that are not allowed must come back as None; type and id survive without being listed.
  for (const auto& [key, value] : hash)
    if (key != "type" && key != "id" && key != "description") { EXPECT_TRUE(value.isNone()) << key; }
  EXPECT_EQ(hash.get("type", Value()), Value("ZuvoClient"));
  // Without parameters there is nothing to allow.
  EXPECT_EQ(failure<BackendPermissionDeniedError>([&] { acl->call("backend_getInterface"); }),
            "Access to method 'backend_getInterface' denied for user 'plain': No allowed param supplied");
}

TEST_F(AccessControl, ForcedGroupsAreComparedAsGiven) {
  auto acl = layer();
  // The third argument replaces the groups from the module, so "plain" has "ZuvoAdmin" in place of
  // "users". It differs from "zuvoadmin" in case and must give no admin rights.
  acl->authenticate(Value("plain"), Value("plain-pass"), json(R"(["ZuvoAdmin"])"));
  EXPECT_EQ(acl->call("accessControl_getUserGroups"), json(R"(["ZuvoAdmin"])"));
  EXPECT_THROW(acl->call("host_getObjects"), BackendPermissionDeniedError);
  acl->authenticate(Value("plain"), Value("plain-pass"), json(R"(["zuvoadmin"])"));
  EXPECT_EQ(acl->call("host_getObjects").asList().size(), 4u);
}

TEST_F(AccessControl, DepotEntryWithoutIdsAdmitsDepotsAndConfigServer) {
  // Without "ids" the entry stands for the whole class of servers. The client at the end matches
  // the pattern ".*" but not the entry.
  auto acl = layer(R"([[".*", [{"type": "zuvo_depotserver"}]]])");
  for (const char* depot : {"depot.domain.test", "config.domain.test"}) {
    acl->authenticate(Value(depot), Value(kDepotKey));
    EXPECT_EQ(acl->call("host_getObjects").asList().size(), 4u) << depot;
  }
  acl->authenticate(Value("c1.domain.test"), Value(kClientKey));
  EXPECT_THROW(acl->call("host_getObjects"), BackendPermissionDeniedError);
}

TEST_F(AccessControl, FailedLoginLeavesNothingToGrantOn) {
  // The rule would let the depot in by name and others through "all". The good login comes first,
  // so anything left over from it would show after the failed one.
  auto acl = layer(R"([[".*", [{"type": "zuvo_depotserver", "ids": ["depot.domain.test"]}, {"type": "all"}]]])");
  acl->authenticate(Value("depot.domain.test"), Value(kDepotKey));
  acl->call("host_getObjects");
  EXPECT_THROW(acl->authenticate(Value("depot.domain.test"), Value(kClientKey)), BackendAuthenticationError);
  // Even an "all" entry grants nothing to a caller who is not authenticated.
  EXPECT_EQ(failure<BackendPermissionDeniedError>([&] { acl->call("host_getObjects"); }),
            "Access to method 'host_getObjects' denied for user ''");
  EXPECT_EQ(acl->call("accessControl_authenticated"), Value(false));
}

TEST_F(AccessControl, AclFileErrors) {
  test::TempDir dir;
  std::string broken = dir.path() + "/broken.conf";
  // The parenthesis is left open, so the file exists but cannot be parsed.
  std::ofstream(broken) << "host_getObjects: all(\n";
  // rfind with position 0 finds the prefix at the very start or not at all, so 0 means "starts
  // with". The parser's own wording after the prefix is left open.
  EXPECT_EQ(failure<BackendConfigurationError>([&] { layer(nullptr, Map{{"aclFile", broken}}); })
                .rfind("Failed to load acl file '" + broken + "': ", 0),
            0u);
  std::string missing = dir.path() + "/missing.conf";
  EXPECT_EQ(failure<BackendConfigurationError>([&] { layer(nullptr, Map{{"aclFile", missing}}); }),
            "Failed to load acl file '" + missing + "': Acl file '" + missing + "' not found");

  std::string good = dir.path() + "/acl.conf";
  // Each line becomes one rule, and their order matters: with ".*: all" first, c1 would see every
  // host.
  std::ofstream(good) << "host_.*: self\n.*: all\n";
  auto acl = layer(nullptr, Map{{"aclFile", good}});
  ASSERT_EQ(acl->acl().size(), 2u);
  acl->authenticate(Value("c1.domain.test"), Value(kClientKey));
  EXPECT_EQ(hostIds(acl->call("host_getObjects")), std::vector<std::string>{"c1.domain.test"});
}

TEST_F(AccessControl, ConstructionChecks) {
  // A null backend raises the default error type of failure(), while a layer put on top of another
  // layer is a configuration error.
  EXPECT_EQ(failure([&] { BackendAccessControl(nullptr); }), "No backend specified");
  auto inner = layer();
  EXPECT_EQ(failure<BackendConfigurationError>([&] { BackendAccessControl(inner.get()); }),
            "Cannot use BackendAccessControl instance as backend");
  // A user name and password among the options log the user in during construction. With a wrong
  // password the constructor throws, and no layer comes into being.
  auto loggedIn = layer(nullptr, Map{{"username", "admin"}, {"password", "admin-pass"}});
  EXPECT_TRUE(loggedIn->user_store()->isAdmin);
  EXPECT_THROW(layer(nullptr, Map{{"username", "admin"}, {"password", "wrong"}}), BackendAuthenticationError);
}

TEST_F(AccessControl, StoreProviderGivesEachCallerItsOwnRecord) {
  auto first = std::make_shared<UserStore>(), second = std::make_shared<UserStore>();
  // The provider captures this pointer by reference and follows it at every call, so moving it
  // changes the caller without touching the layer.
  std::shared_ptr<UserStore>* current = &first;
  auto acl = layer(nullptr, Map{{"userStore", userStoreValue(UserStoreProvider([&] { return *current; }))}});
  acl->authenticate(Value("admin"), Value("admin-pass"));
  current = &second;
  // The second record has seen no login, and the admin's login in the first must not show through.
  // Switching back finds that login still in place.
  EXPECT_EQ(acl->call("accessControl_authenticated"), Value(false));
  EXPECT_THROW(acl->call("host_getObjects"), BackendPermissionDeniedError);
  current = &first;
  EXPECT_EQ(acl->call("host_getObjects").asList().size(), 4u);
}

}  // namespace
}  // namespace zuvo::legacy::backend

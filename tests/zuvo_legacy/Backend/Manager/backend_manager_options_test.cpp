// Options and the end of the stack through the whole manager, with and
// without the access-control layer in it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"

namespace zuvo::legacy::backend {
namespace {

constexpr const char* kClient = "c1.domain.test";
// Stored as the client's zuvoHostKey and given as the password at login, so both places must use
// the same value.
constexpr const char* kClientKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kDepot = "depot.domain.test";

// The manager is built directly over one memory store, without dispatch rules or backend files.
// The store has one client, one depot and one product on that depot, but no productOnClient
// object. A product on the client is therefore seen only when a layer above fills in defaults,
// which makes its count a probe for the addProductOnClientDefaults option.
class ManagerStack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inserts go straight to the store, below the manager, so they need no login and no ACL entry.
    // The prefix picks the method: "host" calls host_insertObject.
    auto insert = [&](const char* prefix, Map object) { store.call(std::string(prefix) + "_insertObject", List{Value(std::move(object))}); };
    insert("host", {{"type", "ZuvoDepotserver"}, {"id", kDepot}});
    insert("host", {{"type", "ZuvoClient"}, {"id", kClient}, {"zuvoHostKey", kClientKey}});
    // Its default value assigns the client to the depot, since the client has no config state of
    // its own.
    insert("config", {{"type", "UnicodeConfig"},
                      {"id", "clientconfig.depot.id"},
                      {"possibleValues", Value::list({kDepot})},
                      {"defaultValues", Value::list({kDepot})}});
    insert("product", {{"type", "LocalbootProduct"}, {"id", "firefox"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
    // Repeats the product's versions, 1.0 and 1, and ties it to the depot. This single entry is
    // why the count with defaults is exactly 1.
    insert("productOnDepot", {{"type", "ProductOnDepot"},
                              {"productId", "firefox"},
                              {"productType", "LocalbootProduct"},
                              {"productVersion", "1.0"},
                              {"packageVersion", "1"},
                              {"depotId", kDepot}});
  }
  void TearDown() override { common::resetHardwareConfigForTests(); }

  virtual bool withAcl() const = 0;
  /// A manager over the store, logged in as the client by its host key.
  std::unique_ptr<BackendManager> manager(const std::string& acl = ".*: all\n") {
    // The manager is handed the fixture's own store, so the tests can read its exit count
    // afterwards; the store must outlive the manager.
    Map options{{"backend", backendValue(store)}, {"extend", true}};
    if (withAcl()) {
      // The acl text matters only with the access-control layer; without it neither the file nor
      // the login is passed on.
      test::writeFile(dir / "acl.conf", acl);
      options.set("aclFile", Value(dir / "acl.conf"));
      options.set("username", kClient);
      options.set("password", kClientKey);
    }
    return std::make_unique<BackendManager>(options);
  }
  std::size_t productsOnClient(BackendManager& m) {
    return m.call("productOnClient_getObjects", List{}, Map{{"clientId", kClient}}).asList().size();
  }

  test::TempDir dir;
  testing::MemoryConfigDataBackend store{Map{{"auditHardwareConfigFile", "/nonexistent.json"}, {"depotId", kDepot}}};
};

// With and without the access-control layer.
class ManagerOptions : public ManagerStack, public ::testing::WithParamInterface<bool> {
 protected:
  bool withAcl() const override { return GetParam(); }
};

// What only the access-control layer decides.
class ManagerAccessControl : public ManagerStack {
 protected:
  bool withAcl() const override { return true; }
};

// Sets the option once through the typed method and once by name through call, and checks each
// time that the product count follows. The ACL lets everything pass, so the results must be the
// same with and without that layer.
TEST_P(ManagerOptions, OptionsReachEveryLayer) {
  auto m = manager();
  const Map options = m->backend_getOptions();
  EXPECT_TRUE(options.contains("addProductOnClientDefaults"));
  // The typed method and the call by name have to report the same set of options.
  EXPECT_EQ(m->call("backend_getOptions").asMap().keys(), options.keys());
  EXPECT_EQ(options.get("addProductOnClientDefaults", Value()), Value(false));

  EXPECT_EQ(productsOnClient(*m), 0u);
  m->backend_setOptions(Value(Map{{"addProductOnClientDefaults", true}}));
  EXPECT_EQ(m->backend_getOptions().get("addProductOnClientDefaults", Value()), Value(true));
  // The store still holds no productOnClient; the one counted is made up from the product on the
  // client's depot.
  EXPECT_EQ(productsOnClient(*m), 1u);
  m->call("backend_setOptions", List{Value(Map{{"addProductOnClientDefaults", false}})});
  EXPECT_EQ(productsOnClient(*m), 0u);

  m->backend_exit();
  // The end travels through the layers and reaches the store once.
  EXPECT_EQ(store.exitCount(), 1);
}

TEST_F(ManagerAccessControl, DecidesOverOptionsAndTheEnd) {
  // The first pattern admits a system group the client is not in. The later ".*: all" also matches
  // the backend_ methods but does not rescue them, while it does admit the productOnClient query
  // below.
  auto m = manager("backend_.*: sys_group(nobody)\n.*: all\n");
  for (const char* method : {"backend_setOptions", "backend_getOptions", "backend_exit"}) {
    try {
      // The typed methods are used on purpose of the check: they have to be subject to the ACL
      // just as calls by name are.
      if (std::string_view(method) == "backend_setOptions") m->backend_setOptions(Value(Map{{"addProductOnClientDefaults", true}}));
      else if (std::string_view(method) == "backend_getOptions") m->backend_getOptions();
      else m->backend_exit();
      ADD_FAILURE() << method << " passed";
    } catch (const BackendPermissionDeniedError& e) {
      EXPECT_EQ(e.message(), fmt::format("Access to method '{}' denied for user '{}'", method, kClient));
    }
  }
  // A refused call must have no effect: the option is still off, and the store below was not
  // ended.
  EXPECT_EQ(productsOnClient(*m), 0u);
  EXPECT_EQ(store.exitCount(), 0);
}

// Differs from its base in the reported name alone, which is enough to recognise it in the layer
// names and in the log.
class NamedAccessControl : public BackendAccessControl {
 public:
  using BackendAccessControl::BackendAccessControl;
  std::string className() const override { return "NamedAccessControl"; }
};

TEST_F(ManagerAccessControl, ClassChoosesTheLayer) {
  // The factory receives the stack built so far and the manager's options, and the manager looks
  // it up by the name in accessControlClass.
  registerAccessControlClass("NamedAccessControl", [](Backend* stack, const Map& options) {
    return std::make_unique<NamedAccessControl>(stack, options);
  });
  test::writeFile(dir / "acl.conf", ".*: all\n");
  auto build = [&](const Value& accessControlClass) {
    Map options{{"backend", backendValue(store)},
                {"extend", true},
                {"aclFile", Value(dir / "acl.conf")},
                {"username", kClient},
                {"password", kClientKey}};
    // None leaves the option out altogether, which selects the default class.
    if (!accessControlClass.isNone()) options.set("accessControlClass", accessControlClass);
    return std::make_unique<BackendManager>(options);
  };
  {
    testing::LogCapture log;
    auto m = build(Value("NamedAccessControl"));
    // Names run from the bottom of the stack upwards, so access control comes last. The store
    // itself is not listed.
    EXPECT_EQ(m->layerNames(), (std::vector<std::string>{"ExtendedConfigDataBackend", "NamedAccessControl"}));
    EXPECT_NE(dynamic_cast<NamedAccessControl*>(m->backendAccessControl()), nullptr);
    EXPECT_TRUE(log.contains(common::logging::INFO, "* BackendManager is creating NamedAccessControl")) << log.joined();
    EXPECT_EQ(productsOnClient(*m), 0u) << "the chosen layer serves the calls";
  }
  EXPECT_EQ(build(Value())->layerNames().back(), "BackendAccessControl");
  // The registration belongs to the process and not to this test. Removing it keeps it from other
  // tests and sets up the failure checked next.
  unregisterAccessControlClass("NamedAccessControl");
  try {
    build(Value("NamedAccessControl"));
    ADD_FAILURE() << "an unknown class was built";
  } catch (const BackendConfigurationError& e) {
    EXPECT_EQ(e.message(), "Access control class 'NamedAccessControl' is not available");
  }
}

// Bool() runs each test with false and then true; the function gives the two runs readable names
// in place of numbers.
INSTANTIATE_TEST_SUITE_P(Stacks, ManagerOptions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAccessControl" : "WithoutAccessControl"; });

}  // namespace
}  // namespace zuvo::legacy::backend

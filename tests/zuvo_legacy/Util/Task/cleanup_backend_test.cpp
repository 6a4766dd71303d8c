// The clean-up's steps on the in-memory store under the extended layer,
// behind a layer that records every call that reaches the store.
#include "zuvo_legacy/Util/Task/cleanup_backend.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend.hpp"
#include "support/backend/memory_backend_kind.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {
namespace {

using backend::Backend;
using backend::ExtendedBackend;
using backend::ExtendedConfigDataBackend;
using backend::testing::LogCapture;
using backend::testing::MemoryConfigDataBackend;

/// Records each call as its name, with the number of objects for writes.
class RecordingLayer : public ExtendedBackend {
 public:
  using ExtendedBackend::ExtendedBackend;
  // Overrides the one method through which calls pass by name, so a single override sees calls of
  // different methods, notes them and passes them on unchanged.
  Value _executeMethod(const std::string& methodName, Map named) override {
    std::string entry = methodName;
    // Reads also end in "Objects", so they are excluded by name and stay bare. A
    // "product_deleteObjects" call whose list holds one object becomes "product_deleteObjects(1)",
    // and "auditSoftware_delete" gets no count because its name does not end in "Objects".
    if (methodName.ends_with("Objects") && !methodName.ends_with("_getObjects"))
      for (const auto& [name, value] : named)
        if (value.isList()) entry += fmt::format("({})", value.asList().size());
    // The entry is stored before the call goes on, so a call that throws further down is still
    // listed. The sizes have to be read by now as well, because the next line moves `named` away.
    calls.push_back(entry);
    return ExtendedBackend::_executeMethod(methodName, std::move(named));
  }
  // Entries in order of arrival. Nothing clears the list, so it covers the whole life of the
  // layer.
  std::vector<std::string> calls;
};

// Gives a plain map whose "type" attribute names the class, not a ready object. `attributes` is
// taken by value, so callers can reuse their own map afterwards.
Value obj(const char* type, Map attributes) {
  attributes.set("type", type);
  return Value(std::move(attributes));
}

// Stacks three backends: the recorder calls the extended layer, which calls the store. Tests fill
// the store through the layer and check it directly, so neither shows up in the recorder's list.
class Cleanup : public ::testing::Test {
 protected:
  // The tests store objects that point to missing ones, such as a group with the parent "missing",
  // so the store's additional integrity checks are switched off before anything is created.
  void SetUp() override { store.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", false}})); }
  // Builds the method name from the prefix, so "host" calls "host_createObjects". The call enters
  // at `layer`, below the recorder, which keeps `recorder.calls` empty until the clean-up starts.
  void create(const char* prefix, List objects) { layer.call(std::string(prefix) + "_createObjects", List{Value(std::move(objects))}); }
  // Reads one attribute of each stored object as text, in the store's order and with repeats, so
  // comparing with a one-element vector also proves that a single object is left.
  std::vector<std::string> ids(const char* prefix, std::string_view attribute = "id") {
    std::vector<std::string> out;
    for (const Value& v : store.stored(prefix)) out.push_back(common::asBaseObject(v)->get(attribute).str());
    return out;
  }

  // The order of these three members matters: each later one is constructed from the one before it
  // and must be destroyed first.
  MemoryConfigDataBackend store{Map{{"depotId", "cfg.test.local"}, {"auditHardwareConfigFile", "/nonexistent.json"}}};
  ExtendedConfigDataBackend layer{store};
  RecordingLayer recorder{layer};
};

TEST_F(Cleanup, EveryStepInOrderWithBatchesOf500) {
  // "c1.test.local" is the one known client, and "cfg.test.local" serves as the existing depot.
  // Other host ids used below count as missing.
  create("host", {obj("ZuvoConfigserver", {{"id", "cfg.test.local"}}), obj("ZuvoClient", {{"id", "c1.test.local"}})});
  create("group", {obj("HostGroup", {{"id", "g1"}, {"parentGroupId", "missing"}})});
  // 1201 products on depots that do not exist.
  List products, pods;
  // 1201 is two full batches of 500 and a rest of 201, so both the full and the partial batch are
  // exercised. Each entry has its own depot id, from "gone0" to "gone1200", and so its own
  // identity.
  for (int i = 0; i < 1201; ++i)
    pods.push_back(obj("ProductOnDepot", {{"productId", "kept"}, {"productType", "LocalbootProduct"}, {"productVersion", "1"},
                                          {"packageVersion", "1"}, {"depotId", fmt::format("gone{}.test.local", i)}}));
  // No product on depot names "orphan", which makes it the single product to be deleted. "kept" is
  // referenced below.
  products.push_back(obj("LocalbootProduct", {{"id", "orphan"}, {"productVersion", "1"}, {"packageVersion", "1"}}));
  products.push_back(obj("LocalbootProduct", {{"id", "kept"}, {"productVersion", "1"}, {"packageVersion", "1"}}));
  // The one entry on an existing depot, and so the one that must outlive the 1201 others.
  pods.push_back(obj("ProductOnDepot", {{"productId", "kept"}, {"productType", "LocalbootProduct"}, {"productVersion", "1"},
                                        {"packageVersion", "1"}, {"depotId", "cfg.test.local"}}));
  create("product", products);
  create("productOnDepot", pods);
  auto poc = [](const char* product, const char* client) {
    return obj("ProductOnClient", {{"productId", product}, {"productType", "LocalbootProduct"}, {"clientId", client},
                                   {"installationStatus", "installed"}, {"productVersion", "1"}, {"packageVersion", "1"}});
  };
  // One entry per outcome: the first falls in the pass that checks clients, the second in the pass
  // that checks products, and the third survives both. That is why two separate deletions of one
  // object are expected.
  create("productOnClient", {poc("kept", "unknown.test.local"), poc("vanished", "c1.test.local"), poc("kept", "c1.test.local")});
  // "flag" belongs to an existing product and stays. "x" belongs to "old", which was never
  // created, so it is deleted.
  create("productProperty", {obj("BoolProductProperty", {{"productId", "kept"}, {"productVersion", "1"}, {"packageVersion", "1"},
                                                          {"propertyId", "flag"}, {"defaultValues", List{false}}}),
                             obj("UnicodeProductProperty", {{"productId", "old"}, {"productVersion", "1"},
                                                            {"packageVersion", "1"}, {"propertyId", "x"}})});
  // The first state holds the text "true" for a boolean property, which the step per depot has to
  // correct. The second loses its property "old;x" in the step just before and must then go too.
  create("productPropertyState", {obj("ProductPropertyState", {{"productId", "kept"}, {"propertyId", "flag"},
                                                                {"objectId", "cfg.test.local"}, {"values", List{"true"}}}),
                                  obj("ProductPropertyState", {{"productId", "old"}, {"propertyId", "x"},
                                                                {"objectId", "cfg.test.local"}, {"values", List{"a"}}})});
  create("config", {obj("UnicodeConfig", {{"id", "kept.config"}})});
  create("configState", {obj("ConfigState", {{"configId", "kept.config"}, {"objectId", "c1.test.local"}}),
                         obj("ConfigState", {{"configId", "gone.config"}, {"objectId", "c1.test.local"}})});
  // These five fields identify a piece of software and appear in log messages joined by
  // semicolons. The empty subVersion leaves two semicolons in a row, as in "unused;1;;de;x64".
  auto software = [](const char* name) {
    return Map{{"name", name}, {"version", "1"}, {"subVersion", ""}, {"language", "de"}, {"architecture", "x64"}};
  };
  create("auditSoftware", {obj("AuditSoftware", software("used")), obj("AuditSoftware", software("unused"))});
  // "used" exists as software and on the client, so both records stay. "unknown" is on the client
  // without a software record and is deleted there, while "unused" is a software record that no
  // client has.
  Map onClient = software("used"), unknown = software("unknown");
  onClient.set("clientId", "c1.test.local");
  unknown.set("clientId", "c1.test.local");
  create("auditSoftwareOnClient", {obj("AuditSoftwareOnClient", onClient), obj("AuditSoftwareOnClient", unknown)});

  LogCapture log;
  cleanupBackend(&recorder);

  // Compared as a whole, so an extra read or a changed order fails the test. The second
  // "product_getObjects" follows the deletion, which keeps the orphan out of the product idents
  // that later steps compare against.
  const std::vector<std::string> expected{
      // groups
      "group_getObjects", "group_createObjects(1)",
      // products, then depot ids and product idents
      "productOnDepot_getObjects", "product_getObjects", "product_deleteObjects(1)", "host_getObjects",
      "product_getObjects",
      // products on depots
      "productOnDepot_getObjects", "productOnDepot_deleteObjects(500)", "productOnDepot_deleteObjects(500)",
      "productOnDepot_deleteObjects(201)",
      // products on clients, two passes
      "host_getObjects", "productOnClient_getObjects", "productOnClient_deleteObjects(1)", "product_getObjects",
      "productOnClient_getObjects", "productOnClient_deleteObjects(1)",
      // properties and property states
      "productProperty_getObjects", "productProperty_deleteObjects(1)", "productPropertyState_getObjects",
      "productPropertyState_deleteObjects(1)",
      // property values per depot
      "host_getObjects", "configState_getClientToDepotserver", "productOnDepot_getObjects",
      "productPropertyState_getObjects", "productPropertyState_updateObjects(1)",
      // config states
      "config_getIdents", "configState_getObjects", "configState_deleteObjects(1)",
      // audit software, audit software on clients
      "auditSoftwareOnClient_getHashes", "auditSoftwareToLicensePool_getHashes", "auditSoftware_getHashes",
      "auditSoftware_delete", "auditSoftware_getHashes", "auditSoftwareOnClient_getHashes",
      "auditSoftwareOnClient_delete"};
  EXPECT_EQ(recorder.calls, expected);

  // Has to stop the test on failure, because the next check indexes the first element.
  ASSERT_EQ(store.stored("group").size(), 1u);
  // The group itself survives. It is written back through "group_createObjects(1)" with its parent
  // removed.
  EXPECT_TRUE(common::asBaseObject(store.stored("group")[0])->get("parentGroupId").isNone())
      << common::asBaseObject(store.stored("group")[0])->textForm();
  EXPECT_EQ(store.stored("productOnDepot").size(), 1u);
  EXPECT_EQ(ids("product"), std::vector<std::string>{"kept"});
  EXPECT_EQ(ids("productOnClient", "clientId"), std::vector<std::string>{"c1.test.local"});
  EXPECT_EQ(ids("productProperty", "propertyId"), std::vector<std::string>{"flag"});
  ASSERT_EQ(store.stored("productPropertyState").size(), 1u);
  // The text "true" has become the boolean, not merely stayed in place.
  EXPECT_EQ(common::asBaseObject(store.stored("productPropertyState")[0])->get("values"), Value(List{true}));
  EXPECT_EQ(ids("configState", "configId"), std::vector<std::string>{"kept.config"});
  EXPECT_EQ(ids("auditSoftware", "name"), std::vector<std::string>{"used"});
  EXPECT_EQ(ids("auditSoftwareOnClient", "name"), std::vector<std::string>{"used"});

  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Cleaning backend chunk size: 500")) << log.joined();
  EXPECT_TRUE(log.any("Removing parent group id 'missing' from group 'g1' because parent group does not exist"));
  EXPECT_TRUE(log.any("Marking unreferenced product orphan;1;1 for deletion"));
  // "gone1200" is the last of the 1201 entries, so the message shows that the loop reached the end
  // of the list.
  EXPECT_TRUE(log.any("because zuvo depot Server 'gone1200.test.local' not found"));
  EXPECT_TRUE(log.any("client doesn't exists"));
  EXPECT_TRUE(log.any("of non existent product 'old;1;1' for deletion"));
  EXPECT_TRUE(log.any("of non existent productProperty 'old;x' for deletion"));
  // The property was created without possible values, hence the empty list in the message.
  EXPECT_TRUE(log.any("for update: values not in possible values: [], values corrected: [True]")) << log.joined();
  EXPECT_TRUE(log.any("of non existent config 'gone.config' for deletion"));
  EXPECT_TRUE(log.any("Deleting unreferenced audit software unused;1;;de;x64"));
  EXPECT_TRUE(log.any("Deleting audit software on client 'unknown;1;;de;x64;c1.test.local'"));
  // A given backend: no dispatch rules read, no MySQL clean-up.
  EXPECT_FALSE(log.any("Parsing dispatch.conf"));
  EXPECT_FALSE(log.any("Mysql-backend detected"));
}

TEST_F(Cleanup, AFailingStepStopsTheRest) {
  create("host", {obj("ZuvoConfigserver", {{"id", "cfg.test.local"}})});
  create("product", {obj("LocalbootProduct", {{"id", "orphan"}, {"productVersion", "1"}, {"packageVersion", "1"}})});
  // A layer whose product deletion fails: the groups stay cleaned, nothing after runs.
  struct Failing : RecordingLayer {
    using RecordingLayer::RecordingLayer;
    Value _executeMethod(const std::string& name, Map named) override {
      // Throws before the recording layer is reached, so the failed call itself is missing from
      // the list checked below.
      if (name == "product_deleteObjects") throw BackendIOError("disk gone");
      return RecordingLayer::_executeMethod(name, std::move(named));
    }
  } failing{layer};
  EXPECT_THROW(cleanupBackend(&failing), BackendIOError);
  // No group exists here, so the group step is a single read. The list ends with the read that
  // found the orphan.
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"group_getObjects", "productOnDepot_getObjects", "product_getObjects"}));
  EXPECT_EQ(store.stored("product").size(), 1u);
}

TEST(CleanupMySQLPreStep, RunsOnlyForDispatchRulesThatSendCreateBaseToMySQL) {
  // Without a backend the clean-up builds its own manager from the system's
  // configuration; the MySQL step's failure (no mysql.conf) is a warning.
  backend::testing::registerTestBackendKinds();
  test::TempDir root;
  common::setSystemRootForTests(root.path());
  // Puts the system root back however the test ends. Declared after `root`, it is destroyed first,
  // so the setting never points to a deleted directory.
  struct Reset {
    ~Reset() { common::setSystemRootForTests(""); }
  } reset;
  std::filesystem::create_directories(root / "etc/zuvo/backends");
  std::filesystem::create_directories(root / "etc/zuvo/backendManager/extend.d");
  test::writeFile(root / "etc/zuvo/backends/plain.conf", "module = 'Plain'\nconfig = {}\n");
  test::writeFile(root / "etc/zuvo/backends/hostcontrol.conf", "module = 'HostControl'\nconfig = {}\n");
  // The second rule set routes the creating of the base to MySQL and triggers the step. The third
  // uses MySQL too, but just for host methods, so it must not.
  for (const auto& [rules, detected] : std::vector<std::pair<std::string, bool>>{
           {"backend_.*: plain\n.*: plain\n", false},
           {"backend_create.* : mysql\n.*: plain\n", true},
           {"host_.* : mysql\n.*: plain\n", false}}) {
    test::writeFile(root / "etc/zuvo/backendManager/dispatch.conf", rules);
    // A new capture per round keeps messages of one rule set from satisfying the checks of the
    // next.
    LogCapture log;
    try {
      cleanupBackend();
    } catch (const std::exception&) {
      // The bare backend offers no data methods; only the pre-step matters here.
    }
    EXPECT_TRUE(log.any("Parsing dispatch.conf")) << rules;
    EXPECT_EQ(log.any("Mysql-backend detected. Trying to cleanup mysql-backend first"), detected) << rules;
    // No mysql.conf is written above, so the warning about it must appear exactly when the step
    // was tried.
    EXPECT_EQ(log.contains(common::logging::WARNING, "mysql.conf"), detected) << rules << log.joined();
  }
}

}  // namespace
}  // namespace zuvo::legacy

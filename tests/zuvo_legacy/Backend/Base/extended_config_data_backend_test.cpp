// The extended layer's families on the in-memory store.
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::MemoryConfigDataBackend;

// The map is taken by value, so adding the type does not touch the caller's attributes.
Value obj(const char* type, Map attributes) {
  attributes.set("type", type);
  return Value(std::move(attributes));
}

// forceList lets this work on a single object as well as on a list. The order is kept, so the
// tests can also check the order of an answer.
std::vector<std::string> identsOf(const Value& objects) {
  std::vector<std::string> out;
  for (const Value& v : common::forceList(objects)) out.push_back(common::asBaseObject(v)->identText());
  return out;
}

// The layer is built directly on the in-memory store. Tests call the layer and then look into the
// store, which separates what a call answers from what it has written.
class ExtendedLayer : public ::testing::Test {
 protected:
  // The hardware configuration is held outside the layer and would carry over to later tests, so
  // it is reset after each one.
  void TearDown() override { common::resetHardwareConfigForTests(); }
  void returnObjects(bool on) {
    layer.backend_setOptions(Value(Map{{"returnObjectsOnUpdateAndCreate", on}}));
  }
  // The path names no existing file, which the layer has to tolerate when it is built. The store
  // is declared before the layer because the layer refers to it.
  MemoryConfigDataBackend store{Map{{"depotId", "depot.domain.test"}, {"auditHardwareConfigFile", "/nonexistent.json"}}};
  ExtendedConfigDataBackend layer{store};
};

TEST_F(ExtendedLayer, CreateAndUpdateWithBothReturnRules) {
  EXPECT_EQ(layer.textForm(), "<ExtendedConfigDataBackend(configDataBackend=<MemoryConfigDataBackend()>)>");
  // With the option at its default the answer is an empty list even though the host was written,
  // so the next check looks into the store.
  EXPECT_EQ(layer.call("host_createObjects", List{obj("ZuvoClient", {{"id", "c1.domain.test"}})}), Value(List{}));
  EXPECT_EQ(identsOf(Value(store.stored("host"))), std::vector<std::string>{"c1.domain.test"});

  returnObjects(true);
  Value created = layer.call("host_createObjects", List{Value::list({obj("ZuvoClient", {{"id", "c2.domain.test"}}),
                                                                      obj("ZuvoClient", {{"id", "c3.domain.test"}})})});
  EXPECT_EQ(identsOf(created), (std::vector<std::string>{"c2.domain.test", "c3.domain.test"}));

  // Only c1 exists here. An update of an unknown object creates it, so c4 is both stored and
  // returned.
  Value updated = layer.call("host_updateObjects",
                             List{Value::list({obj("ZuvoClient", {{"id", "c1.domain.test"}, {"description", "new"}}),
                                               obj("ZuvoClient", {{"id", "c4.domain.test"}})})});
  EXPECT_EQ(identsOf(updated), (std::vector<std::string>{"c1.domain.test", "c4.domain.test"}));
  for (const Value& v : store.stored("host"))
    if (common::asBaseObject(v)->get("id") == Value("c1.domain.test")) {
      EXPECT_EQ(common::asBaseObject(v)->get("description"), Value("new"));
    }
  // c1 to c4 are stored once each, so the update of c1 did not add a second entry.
  EXPECT_EQ(store.stored("host").size(), 4u);

  // "each": per object every entry of that product and depot.
  layer.call("product_createObjects", List{obj("LocalbootProduct", {{"id", "p"}, {"productVersion", "1"}, {"packageVersion", "1"}})});
  layer.call("product_createObjects", List{obj("LocalbootProduct", {{"id", "p"}, {"productVersion", "2"}, {"packageVersion", "1"}})});
  // The two entries differ only in their version and belong to the same product and depot, so they
  // compete for one place in the store.
  auto pod = [](const char* version) {
    return obj("ProductOnDepot", {{"productId", "p"},
                                  {"productType", "LocalbootProduct"},
                                  {"productVersion", version},
                                  {"packageVersion", "1"},
                                  {"depotId", "depot.domain.test"}});
  };
  Value pods = layer.call("productOnDepot_createObjects", List{Value::list({pod("1"), pod("2")})});
  // Each write answers every entry of its product and depot; the second
  // version replaced the first.
  EXPECT_EQ(identsOf(pods), (std::vector<std::string>{"p;LocalbootProduct;1;1;depot.domain.test",
                                                      "p;LocalbootProduct;2;1;depot.domain.test"}));

  // The rule is read at each call and not fixed when the layer is built: after switching it off,
  // the same method answers an empty list again.
  returnObjects(false);
  EXPECT_EQ(layer.call("host_updateObjects", List{obj("ZuvoClient", {{"id", "c5.domain.test"}})}), Value(List{}));
}

TEST_F(ExtendedLayer, IdentsCreatorsAndDeletes) {
  // Creators take the identifying values by position and any other attribute as a keyword.
  layer.call("host_createZuvoClient", List{"c1.domain.test"}, Map{{"description", "first"}});
  layer.call("host_createZuvoDepotserver", List{"depot2.domain.test"});
  EXPECT_EQ(layer.call("host_getIdents"), Value::list({"c1.domain.test", "depot2.domain.test"}));
  // The name of the form is accepted in upper case, and the filter on the type leaves out the
  // depot server.
  EXPECT_EQ(layer.call("host_getIdents", List{"DICT"}, Map{{"type", "ZuvoClient"}}),
            Value::list({Value::map({{"id", "c1.domain.test"}})}));
  // The filter may contain a wildcard. In the list form each ident is itself a list, so one match
  // gives a list within a list.
  EXPECT_EQ(layer.call("host_getIdents", List{"list"}, Map{{"id", "c1*"}}), Value::list({Value::list({"c1.domain.test"})}));
  const BaseObject* client = common::asBaseObject(store.stored("host").at(0));
  EXPECT_EQ(client->get("description"), Value("first"));
  EXPECT_TRUE(client->get("zuvoHostKey").truthy());  // defaults filled when stored

  layer.call("config_createBool", List{"flag"}, Map{{"defaultValues", Value::list({true})}});
  layer.call("configState_create", List{"flag", "c1.domain.test"}, Map{{"values", Value::list({false})}});
  // The repr is compared because it shows the round brackets that set the tuple form apart from
  // the list form.
  EXPECT_EQ(layer.call("configState_getIdents", List{"tuple"}).repr(), "[('flag', 'c1.domain.test')]");
  // None stands for any value, so this deletes the states of "flag" for all objects.
  layer.call("configState_delete", List{"flag", Value()});
  EXPECT_TRUE(store.stored("configState").empty());

  // The same rule for None applies to the only argument here, so both hosts are deleted.
  layer.call("host_delete", List{Value()});
  EXPECT_TRUE(store.stored("host").empty());
  // The id has no default, so leaving it out is refused when the arguments are bound.
  EXPECT_THROW(layer.call("host_createZuvoClient"), TypeError);
}

TEST_F(ExtendedLayer, InterfaceForwardsWhatTheLayerDoesNotOwn) {
  List description = layer.backend_getInterface();
  std::vector<std::string> names;
  for (const Value& e : description) names.push_back(e.asMap().at("name").asText());
  // The names are a mixture of methods the layer adds and methods of the store. Each must be
  // listed exactly once, even where both levels have it, as with backend_setOptions.
  for (const char* name : {"host_getIdents", "host_insertObject", "host_createZuvoClient", "auditHardware_delete",
                           "log_read", "productOnDepot_delete", "backend_setOptions"})
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  // The forwarded primitive keeps the store's description.
  for (const Value& e : description)
    if (e.asMap().at("name") == Value("host_getObjects")) {
      EXPECT_EQ(e.asMap().at("params"), Value::list({"*attributes", "**filter"}));
    }
  EXPECT_EQ(layer.backend_getOptions().at("additionalReferentialIntegrityChecks"), Value(true));
  EXPECT_EQ(layer.backend_getOptions().at("addConfigStateDefaults"), Value(false));
}

TEST_F(ExtendedLayer, InfoLinesShowTextFormsNotHashes) {
  testing::LogCapture log;
  // The host key is given explicitly so that the test knows which text to search the log for.
  layer.call("host_createObjects",
             List{obj("ZuvoClient", {{"id", "c1.domain.test"}, {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}})});
  EXPECT_TRUE(log.contains(common::logging::INFO, "<ZuvoClient(id='c1.domain.test'"));
  // This looks for the key in lines of every level, not only in those at INFO.
  EXPECT_FALSE(log.any("0123456789abcdef0123456789abcdef"));
}

// This test needs a store that points to a real configuration file, so it does not use the fixture
// and has to do its own resets and removal of files.
TEST(ExtendedLayerHardware, ConfigurationIsInstalledAndUpdatesReturnNothing) {
  char pattern[] = "/tmp/zuvo-extended-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern);
  std::ofstream(dir / "hw.json")
      << R"json([{"Class": {"Zuvo": "MEMORY", "UI": "Memory"}, "Values": [
             {"Zuvo": "name", "Type": "varchar(50)", "Scope": "g", "UI": "Name"},
             {"Zuvo": "slot", "Type": "varchar(10)", "Scope": "i", "UI": "Slot"}]}])json";
  MemoryConfigDataBackend store(
      Map{{"depotId", "depot.domain.test"}, {"auditHardwareConfigFile", (dir / "hw.json").string()}});
  // The reset comes before the layer is built, because building the layer is what installs the
  // configuration. Afterwards it would remove what is about to be checked.
  common::resetHardwareConfigForTests();
  ExtendedConfigDataBackend layer(store);
  // The file defines two values, but only "name", with scope "g", belongs to AuditHardware. "slot"
  // has scope "i" and is used below with AuditHardwareOnHost, hence a size of one.
  EXPECT_EQ(common::hardware_attributes(common::OBJECT_CLASSES.at("AuditHardware"))->at("MEMORY").size(), 1u);
  layer.backend_setOptions(Value(Map{{"returnObjectsOnUpdateAndCreate", true}}));
  Value device = obj("AuditHardware", {{"hardwareClass", "MEMORY"}, {"name", "DIMM"}});
  // Even with returnObjectsOnUpdateAndCreate switched on, the hardware methods answer an empty
  // list. The update also stores the unknown device, and the create after it finds the same
  // device, so one entry remains.
  EXPECT_EQ(layer.call("auditHardware_updateObjects", List{device}), Value(List{}));
  EXPECT_EQ(layer.call("auditHardware_createObjects", List{device}), Value(List{}));
  EXPECT_EQ(store.stored("auditHardware").size(), 1u);
  layer.call("auditHardwareOnHost_create", List{"c1.domain.test", "MEMORY"}, Map{{"name", "DIMM"}, {"slot", "A"}});
  EXPECT_EQ(store.stored("auditHardwareOnHost").size(), 1u);
  // The stored entry has slot "A" and class MEMORY, yet None for both matches it: None widens the
  // deletion and does not look for entries without a value.
  layer.call("auditHardwareOnHost_delete", List{"c1.domain.test", Value()}, Map{{"slot", Value()}});
  EXPECT_TRUE(store.stored("auditHardwareOnHost").empty());
  common::resetHardwareConfigForTests();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::legacy::backend

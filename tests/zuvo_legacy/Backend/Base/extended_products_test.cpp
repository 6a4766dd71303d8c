// Products on depots and clients and property states of the extended layer.
#include <gtest/gtest.h>

#include "managed_network.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

using common::asBaseObject;
using testing::identTexts;
using testing::ManagedNetwork;

// Tests how the layer keeps products on depots and clients consistent, and how it adds generated
// product and property states to what it returns. The helpers build plain objects, which the tests
// send through the layer. Results are then read in two ways: from the store, to see what was
// really written, and through the layer, where generated defaults can appear as well. Options
// switched on in a test decide whether such defaults are added. Several tests make calls that
// build on each other, so their order matters.
Value pod(const char* productId, const char* version, const char* depotId) {
  return Value(Map{{"type", "ProductOnDepot"},
                   {"productId", productId},
                   {"productType", "LocalbootProduct"},
                   {"productVersion", version},
                   {"packageVersion", "1"},
                   {"depotId", depotId}});
}

// Fixed attributes are set last and win over the extra ones. No version is set unless the test
// passes one, which the tests of version filling depend on.
Value poc(const char* productId, const char* clientId, Map attributes = {}) {
  attributes.set("type", "ProductOnClient");
  attributes.set("productId", productId);
  attributes.set("productType", "LocalbootProduct");
  attributes.set("clientId", clientId);
  return Value(std::move(attributes));
}

class ExtendedProducts : public ManagedNetwork {
 protected:
  // Reads the store, so a generated default is not found and gives a null handle, as does a
  // missing entry. The handle is fetched again after each write to see the new values.
  common::ObjectHandle stateOf(const char* productId, const char* clientId) {
    List found = storedWhere("productOnClient", Map{{"productId", productId}, {"clientId", clientId}});
    return found.empty() ? nullptr : std::dynamic_pointer_cast<BaseObject>(found.front().asObject());
  }
  // Reads through the layer, so generated states are included when the option is on. The results
  // have the form product;type;client.
  std::vector<std::string> read(Map filter) {
    return identTexts(layer.call("productOnClient_getObjects", List{}, std::move(filter)));
  }
};

TEST_F(ExtendedProducts, OneVersionPerDepot) {
  // The product version is created before a depot entry refers to it.
  layer.call("product_createLocalboot", List{"p1", "2.0", "1"});
  Value newer = pod("p1", "2.0", "depot.example.org");
  // Sent with the new version to show that replacing the old entry keeps the attributes of the new
  // one.
  newer.asMap().set("locked", true);
  layer.call("productOnDepot_createObjects", List{newer});
  List onDepot = storedWhere("productOnDepot", Map{{"productId", "p1"}, {"depotId", "depot.example.org"}});
  // Stops the test unless exactly one entry is left, so front() below is not called on an empty
  // list.
  ASSERT_EQ(onDepot.size(), 1u);
  EXPECT_EQ(asBaseObject(onDepot.front())->get("productVersion"), Value("2.0"));
  EXPECT_EQ(asBaseObject(onDepot.front())->get("locked"), Value(true));
  // An update in a version the depot does not hold replaces the entry too.
  layer.call("productOnDepot_updateObjects", List{pod("p1", "1.0", "depot.example.org")});
  onDepot = storedWhere("productOnDepot", Map{{"productId", "p1"}, {"depotId", "depot.example.org"}});
  ASSERT_EQ(onDepot.size(), 1u);
  EXPECT_EQ(asBaseObject(onDepot.front())->get("productVersion"), Value("1.0"));
}

TEST_F(ExtendedProducts, DeletingTheLastEntryRemovesTheProductVersion) {
  struct Case {
    const char* name;
    const char* method;
    // Already the list of objects to delete. It is wrapped once more at the call, because the
    // method takes that list as a single argument.
    Value argument;
    bool p3Remains, p2Remains;
  };
  const Case cases[] = {
      {"last holder of p3", "productOnDepot_deleteObjects", Value(List{pod("p3", "2.0", "mydepot.example.org")}), false,
       true},
      // The cases run in turn on the same store.
      {"one of three holders of p2", "productOnDepot_deleteObjects", Value(List{pod("p2", "1.0", "config.net.test")}),
       false, true},
  };
  for (const Case& c : cases) {
    layer.call(c.method, List{c.argument});
    // The second case expects p3 to be gone because the first one removed it. p2 stays, since
    // other depots still hold it after one entry is deleted.
    EXPECT_EQ(!storedWhere("product", Map{{"id", "p3"}}).empty(), c.p3Remains) << c.name;
    EXPECT_EQ(!storedWhere("product", Map{{"id", "p2"}}).empty(), c.p2Remains) << c.name;
  }
  // The delete family never removes a product.
  layer.call("productOnDepot_delete", List{"p1", Value()});
  // The none value given as depot matches every depot, so no entry of p1 is left anywhere, yet the
  // product itself stays.
  EXPECT_TRUE(storedWhere("productOnDepot", Map{{"productId", "p1"}}).empty());
  EXPECT_EQ(storedWhere("product", Map{{"id", "p1"}}).size(), 1u);
}

TEST_F(ExtendedProducts, GeneratedProductStates) {
  setOption("addProductOnClientDefaults", true);
  // c1 is served by the config server (p1 stored, p2 generated).
  List states = common::forceList(layer.call("productOnClient_getObjects", List{}, Map{{"clientId", "c1.net.test"}}));
  // The stored state comes first and the generated one second, which the index below relies on.
  ASSERT_EQ(states.size(), 2u);
  const BaseObject& generated = *asBaseObject(states[1]);
  EXPECT_TRUE(generated.isGeneratedDefault());
  EXPECT_EQ(generated.get("productId"), Value("p2"));
  EXPECT_EQ(generated.get("installationStatus"), Value("not_installed"));
  EXPECT_EQ(generated.get("actionRequest"), Value("none"));

  struct Case {
    Map filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Map{{"clientId", "c1.net.test"}, {"installationStatus", "installed"}}, {"p1;LocalbootProduct;c1.net.test"}},
      {Map{{"clientId", "c1.net.test"}, {"installationStatus", "not_installed"}}, {"p2;LocalbootProduct;c1.net.test"}},
      {Map{{"clientId", "c2.net.test"}, {"productId", "p2"}}, {"p2;LocalbootProduct;c2.net.test"}},
      // c3 is served by the depot that holds only p1.
      {Map{{"clientId", "c3.net.test"}}, {"p1;LocalbootProduct;c3.net.test"}},
  };
  // The filter applies to generated states too: p2 on c1 is not stored, but is found by
  // not_installed and left out for installed. The filter is printed to identify a failing case.
  for (const Case& c : cases) EXPECT_EQ(read(c.filter), c.expected) << Value(c.filter).repr();
  setOption("addProductOnClientDefaults", false);
  // With the option off nothing is returned for c2, so the p2 state found for it above was
  // generated and not stored.
  EXPECT_TRUE(read(Map{{"clientId", "c2.net.test"}}).empty());
}

TEST_F(ExtendedProducts, UpdateFillsInOrClearsVersions) {
  // The update says installed but gives no version, so the layer takes 1.0 and 1 from the product
  // on the client's depot.
  layer.call("productOnClient_updateObjects", List{poc("p2", "c2.net.test", {{"installationStatus", "installed"}})});
  auto state = stateOf("p2", "c2.net.test");
  EXPECT_EQ(state->get("productVersion"), Value("1.0"));
  EXPECT_EQ(state->get("packageVersion"), Value("1"));

  // Names only the action request, so the stored status and version must remain as they were.
  layer.call("productOnClient_updateObjects", List{poc("p2", "c2.net.test", {{"actionRequest", "setup"}})});
  state = stateOf("p2", "c2.net.test");
  EXPECT_EQ(state->get("installationStatus"), Value("installed"));
  EXPECT_EQ(state->get("productVersion"), Value("1.0"));
  EXPECT_EQ(state->get("actionRequest"), Value("setup"));

  // A product that is not installed has no version, so both version fields are cleared although
  // the update does not mention them.
  layer.call("productOnClient_updateObjects",
             List{poc("p2", "c2.net.test", {{"installationStatus", "not_installed"}})});
  state = stateOf("p2", "c2.net.test");
  EXPECT_TRUE(state->get("productVersion").isNone());
  EXPECT_TRUE(state->get("packageVersion").isNone());
}

TEST_F(ExtendedProducts, VersionFillInFailures) {
  // c4 is assigned to a client, so the mapping has no depot for it.
  layer.call("host_createZuvoClient", List{"c4.net.test"});
  // Written to the store directly and not through the layer, with the id of a client where a depot
  // id belongs.
  store.call("configState_insertObject",
             List{Value(Map{{"type", "ConfigState"}, {"configId", "clientconfig.depot.id"}, {"objectId", "c4.net.test"},
                            {"values", Value::list({"c1.net.test"})}})});
  struct Case {
    const char* clientId;
    const char* message;
  };
  // The first client has no usable depot at all. The second has one, but it does not hold p2, so
  // there is no version to take and the message names the depot.
  const Case cases[] = {
      {"c4.net.test",
       "Cannot set productInstallationStatus 'installed' for product 'p2' on client 'c4.net.test': product/package "
       "version not set and depot for client not found"},
      {"c3.net.test",
       "Cannot set productInstallationStatus 'installed' for product 'p2' on client 'c3.net.test': product/package "
       "version not set and product not found on depot 'slave.example.org'"},
  };
  for (const Case& c : cases) {
    try {
      layer.call("productOnClient_createObjects", List{poc("p2", c.clientId, {{"installationStatus", "installed"}})});
      // Reached only if the call did not throw, which counts as a failure.
      ADD_FAILURE() << c.message;
    } catch (const BackendError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The failed create must leave no entry behind, so the version has to be settled before
    // anything is stored.
    EXPECT_EQ(stateOf("p2", c.clientId), nullptr);
  }
}

TEST_F(ExtendedProducts, CreateOverwritesWithNullsAndEveryWriteSetsTheTime) {
  // Unlike an update, a create does not keep stored values that the new object leaves out. The
  // status therefore falls back to not_installed and the version becomes none.
  layer.call("productOnClient_createObjects",
             List{poc("p1", "c1.net.test", {{"actionRequest", "setup"}, {"modificationTime", "1999-01-01 00:00:00"}})});
  auto state = stateOf("p1", "c1.net.test");
  EXPECT_EQ(state->get("installationStatus"), Value("not_installed"));
  EXPECT_EQ(state->get("actionRequest"), Value("setup"));
  EXPECT_TRUE(state->get("productVersion").isNone());
  // The time sent by the caller is not kept; the layer sets its own on writing.
  EXPECT_NE(state->get("modificationTime"), Value("1999-01-01 00:00:00"));
  EXPECT_NE(state->get("modificationTime"), Value("2000-01-01 00:00:00"));
}

TEST_F(ExtendedProducts, HooksPassListsThrough) {
  Value states = Value::list({poc("p1", "c2.net.test")});
  EXPECT_EQ(layer.call("productOnClient_generateSequence", List{states}), states);
  EXPECT_EQ(layer.call("productOnClient_addDependencies", List{states}), states);
  // With both options on, the create passes through the two hooks as well. Exactly one state with
  // a setup request must result, so nothing is added or lost.
  setOption("processProductOnClientSequence", true);
  setOption("addDependentProductOnClients", true);
  layer.call("productOnClient_createObjects", List{poc("p2", "c1.net.test", {{"actionRequest", "setup"}})});
  EXPECT_EQ(read(Map{{"clientId", "c1.net.test"}, {"actionRequest", "setup"}}),
            std::vector<std::string>{"p2;LocalbootProduct;c1.net.test"});
}

TEST_F(ExtendedProducts, PropertyStatesFromTheDepot) {
  // Collects the values of each p1 property state as text, read through the layer so that
  // generated states count.
  auto valuesFor = [&](const char* objectId) {
    std::vector<std::string> out;
    for (const Value& v : common::forceList(
             layer.call("productPropertyState_getObjects", List{}, Map{{"objectId", objectId}, {"productId", "p1"}})))
      out.push_back(asBaseObject(v)->get("values").repr());
    return out;
  };
  EXPECT_TRUE(valuesFor("c2.net.test").empty());
  setOption("addProductPropertyStateDefaults", true);
  // c2 has no state of its own, so it gets the one from its depot.
  EXPECT_EQ(valuesFor("c2.net.test"), std::vector<std::string>{"['depot.example.org']"});
  // A state stored for the client wins over the depot's and is not listed a second time.
  EXPECT_EQ(valuesFor("c1.net.test"), std::vector<std::string>{"['own']"});
  // No state for p1 is found for c3 or its depot, so the option adds nothing.
  EXPECT_TRUE(valuesFor("c3.net.test").empty());
  // The generated state is only part of the answer and must not have been written to the store.
  EXPECT_TRUE(storedWhere("productPropertyState", Map{{"objectId", "c2.net.test"}}).empty());
}

}  // namespace
}  // namespace zuvo::legacy::backend

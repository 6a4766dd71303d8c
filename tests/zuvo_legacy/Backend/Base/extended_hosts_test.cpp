// Renames, generated config states, delete-if-default, the depot assignment
// check and the client-to-depot mapping of the extended layer.
#include <map>

#include <gtest/gtest.h>

#include "managed_network.hpp"
#include "support/backend/log_capture.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

using common::asBaseObject;
using testing::identTexts;
using testing::ManagedNetwork;

using Mapping = std::map<std::string, std::pair<std::string, std::vector<std::string>>>;

// The result is keyed by client, so the order of the entries does not matter for the comparison,
// while the order of the alternative depots within an entry still does.
Mapping mappingOf(const Value& entries) {
  Mapping out;
  for (const Value& e : entries.asList()) {
    const Map& m = e.asMap();
    std::vector<std::string> alternatives;
    for (const Value& a : m.at("alternativeDepotIds").asList()) alternatives.push_back(a.str());
    out[m.at("clientId").str()] = {m.at("depotId").str(), alternatives};
  }
  return out;
}

// Builds a list value from plain texts, so that expected values can be compared directly with
// attributes that hold several values.
Value list(std::initializer_list<const char*> items) {
  List out;
  for (const char* i : items) out.emplace_back(i);
  return Value(std::move(out));
}

// The tests call methods of the extended layer on the network set up by ManagedNetwork and then
// read the stored objects back. Checks on the stored state matter here because a rename has to
// touch many object types that refer to a host by its id.
class ExtendedHosts : public ManagedNetwork {
 protected:
  /// The object a value holds, kept alive by the handle.
  common::ObjectHandle object(const Value& v) { return std::dynamic_pointer_cast<BaseObject>(v.asObject()); }
  // None means that no state was found, which lets a test tell a missing state from one that holds
  // an empty list.
  Value valuesOf(const char* configId, const char* objectId) {
    List states = storedWhere("configState", Map{{"configId", configId}, {"objectId", objectId}});
    return states.empty() ? Value() : object(states.front())->get("values");
  }
};

TEST_F(ExtendedHosts, ClientToDepotMapping) {
  // A client assigned to a host that is no depot server->
  store.call("configState_insertObject",
             List{Value(Map{{"type", "ConfigState"}, {"configId", "clientconfig.depot.id"}, {"objectId", "c3.net.test"},
                            {"values", list({"c1.net.test"})}})});
  // The four values are the arguments in the order of the call, and None sets no restriction. With
  // masterOnly true the alternatives stay empty; with false they are worked out from the products
  // each depot holds.
  struct Case {
    const char* name;
    Value depotIds, clientIds, masterOnly, productIds;
    Mapping expected;
  };
  const std::vector<std::string> none;
  // c3 is absent even where no client filter is given, because it is assigned to c1, which is a
  // client and cannot serve as its depot. The last two cases show the effect of productIds:
  // compared on all products, only depot.example.org matches the depot of c1, but on p1 alone
  // mydepot and slave match as well.
  const Case cases[] = {
      {"default depot and stored assignment", Value(), Value(), true, Value(),
       {{"c1.net.test", {"config.net.test", none}}, {"c2.net.test", {"depot.example.org", none}}}},
      {"depot outside depotIds", list({"depot.example.org"}), Value(), true, Value(),
       {{"c2.net.test", {"depot.example.org", none}}}},
      {"one client", Value(), "c1.net.test", true, Value(), {{"c1.net.test", {"config.net.test", none}}}},
      {"alternatives hold the same products", Value(), Value(), false, Value(),
       {{"c1.net.test", {"config.net.test", {"depot.example.org"}}}, {"c2.net.test", {"depot.example.org", {"config.net.test"}}}}},
      {"alternatives compared on p1 only", Value(), "c1.net.test", false, "p1",
       {{"c1.net.test", {"config.net.test", {"depot.example.org", "mydepot.example.org", "slave.example.org"}}}}},
  };
  for (const Case& c : cases) {
    Value entries = layer.call("configState_getClientToDepotserver",
                               List{c.depotIds, c.clientIds, c.masterOnly, c.productIds});
    EXPECT_EQ(mappingOf(entries), c.expected) << c.name;
  }
  // The entries' keys in their order.
  Value one = layer.call("configState_getClientToDepotserver", List{Value(), "c1.net.test"});
  EXPECT_EQ(one.asList().front().asMap().keys(), (std::vector<std::string>{"depotId", "clientId", "alternativeDepotIds"}));
  // The temporary defaults never reach the shared store.
  EXPECT_EQ(layer.option("addConfigStateDefaults"), Value(false));
}

TEST_F(ExtendedHosts, GeneratedDefaultStates) {
  setOption("addConfigStateDefaults", true);
  // The filter names one config, so the answer has one entry for each of the seven hosts.
  List multi = common::forceList(layer.call("configState_getObjects", List{}, Map{{"configId", "multi"}}));
  ASSERT_EQ(multi.size(), 7u);  // one stored, six hosts without a state
  // The stored state comes first and keeps its own value. Defaults fill gaps only and must not
  // replace what was stored.
  EXPECT_EQ(object(multi.front())->get("values"), list({"c"}));
  EXPECT_FALSE(object(multi.front())->isGeneratedDefault());
  // The loop starts at 1 to skip the stored state. The rest must be marked as generated, so that a
  // caller can tell them from stored ones.
  for (std::size_t i = 1; i < multi.size(); ++i) {
    EXPECT_TRUE(object(multi[i])->isGeneratedDefault());
    EXPECT_EQ(object(multi[i])->get("values"), list({"a", "b"}));
  }
  // The filter on the object also limits which defaults are generated: c1 has a stored state, c2
  // gets a generated one, and no other host appears.
  List two = common::forceList(
      layer.call("configState_getObjects", List{}, Map{{"configId", "multi"}, {"objectId", list({"c1.net.test", "c2.net.test"})}}));
  EXPECT_EQ(identTexts(Value(two)), (std::vector<std::string>{"multi;c1.net.test", "multi;c2.net.test"}));
  // Without a config filter every config gets defaults: 3 configs x 7 hosts.
  EXPECT_EQ(common::forceList(layer.call("configState_getObjects")).size(), 21u);
  setOption("addConfigStateDefaults", false);
  // Four states are really stored, so 17 of the 21 above were generated. The generated ones were
  // not written to the store by being read.
  EXPECT_EQ(common::forceList(layer.call("configState_getObjects")).size(), 4u);
}

TEST_F(ExtendedHosts, StatesEqualToTheirDefaultsAreNotStored) {
  setOption("deleteConfigStateIfDefault", true);
  auto state = [](const char* objectId, Value values) {
    return Value(Map{{"type", "ConfigState"}, {"configId", "multi"}, {"objectId", objectId}, {"values", values}});
  };
  // The default is a, b and the order of the values does not matter, so b, a counts as equal and
  // nothing is stored.
  layer.call("configState_createObjects", List{state("c2.net.test", list({"b", "a"}))});
  EXPECT_TRUE(valuesOf("multi", "c2.net.test").isNone());
  // One of the two default values is missing, so this state differs from the default and has to be
  // kept.
  layer.call("configState_createObjects", List{state("c3.net.test", list({"a"}))});
  EXPECT_EQ(valuesOf("multi", "c3.net.test"), list({"a"}));
  // c1 already has the state c. Skipping the write would leave that old value in force, so the
  // stored state has to be deleted for the default to apply again.
  layer.call("configState_updateObjects", List{state("c1.net.test", list({"a", "b"}))});
  EXPECT_TRUE(valuesOf("multi", "c1.net.test").isNone());
}

TEST_F(ExtendedHosts, DepotAssignmentMustNameAMasterDepot) {
  struct Case {
    Value values;
    const char* message;
  };
  // slave.example.org is a depot but has a master itself, and c2.net.test is a client; both are
  // refused with the same message. An empty list is refused too and is not taken as a way to clear
  // the assignment.
  const Case cases[] = {
      {list({"slave.example.org"}), "Depot 'slave.example.org' does not exist or is not a master depot"},
      {list({"c2.net.test"}), "Depot 'c2.net.test' does not exist or is not a master depot"},
      {list({""}), "No valid depot id given"},
      {Value(List{}), "No valid depot id given"},
  };
  for (const Case& c : cases) {
    try {
      layer.call("configState_create", List{"clientconfig.depot.id", "c1.net.test", c.values});
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The check runs before the write, so none of the refused values may have left a state behind.
  EXPECT_TRUE(valuesOf("clientconfig.depot.id", "c1.net.test").isNone());
  layer.call("configState_create", List{"clientconfig.depot.id", "c1.net.test", list({"mydepot.example.org"})});
  EXPECT_EQ(valuesOf("clientconfig.depot.id", "c1.net.test"), list({"mydepot.example.org"}));
}

TEST_F(ExtendedHosts, DepotRenameRewritesWholeHostNamesOnly) {
  // The old id is also the end of mydepot.example.org. A plain text replacement would turn that
  // name into mynewdepot.example.org, so the checks below look at both depots.
  layer.call("host_renameZuvoDepotserver", List{"depot.example.org", "newdepot.example.org"});
  EXPECT_TRUE(host("depot.example.org").isNone());
  auto depot = object(host("newdepot.example.org"));
  EXPECT_EQ(depot->getType(), "ZuvoDepotserver");
  EXPECT_EQ(depot->get("hardwareAddress"), Value("00:11:22:33:44:55"));
  // The share address uses the short host name. Only the host part changes to newdepot, while the
  // path "depot" stays, although it reads the same as the old short name.
  EXPECT_EQ(depot->get("depotRemoteUrl"), Value("smb://newdepot/depot"));
  EXPECT_EQ(depot->get("depotWebdavUrl"), Value("webdavs://newdepot.example.org:4447/depot"));
  EXPECT_EQ(depot->get("repositoryRemoteUrl"), Value("webdavs://newdepot.example.org:4447/repository"));
  EXPECT_EQ(object(host("mydepot.example.org"))->get("depotRemoteUrl"), Value("smb://mydepot/depot"));
  // Other hosts refer to the depot as well; without this change the slave would point to a master
  // that no longer exists.
  EXPECT_EQ(object(host("slave.example.org"))->get("masterDepotId"), Value("newdepot.example.org"));

  auto depotConfig = object(storedWhere("config", Map{{"id", "clientconfig.depot.id"}}).front());
  // The renamed depot takes the place of the old id in the possible values, and the similar name
  // mydepot.example.org is left alone.
  EXPECT_EQ(depotConfig->get("possibleValues"), list({"config.net.test", "mydepot.example.org", "newdepot.example.org"}));
  auto urlConfig = object(storedWhere("config", Map{{"id", "clientconfig.configserver.url"}}).front());
  // The object model keeps these lists sorted.
  EXPECT_EQ(urlConfig->get("defaultValues"),
            list({"https://mydepot.example.org:4447/rpc", "https://newdepot.example.org:4447/rpc"}));
  // States are rewritten just as the defaults of a config are. The first address has no port and
  // belongs to the other depot, so it must stay exactly as it was.
  EXPECT_EQ(valuesOf("clientconfig.configserver.url", "c2.net.test"),
            list({"https://mydepot.example.org/rpc", "https://newdepot.example.org:4447/rpc"}));
  EXPECT_EQ(valuesOf("clientconfig.depot.id", "c2.net.test"), list({"newdepot.example.org"}));

  auto property = object(storedWhere("productProperty").front());
  // A product property can hold a depot id among other values. Only the value that is the old id
  // changes, and "x" is kept.
  EXPECT_EQ(property->get("possibleValues"), list({"newdepot.example.org", "x"}));
  EXPECT_EQ(property->get("defaultValues"), list({"newdepot.example.org"}));
  // The depot id is part of the ident of these entries, so the rename has to yield entries under
  // the new id and remove those under the old one, which the next check confirms.
  EXPECT_EQ(identTexts(Value(storedWhere("productOnDepot", Map{{"depotId", "newdepot.example.org"}}))),
            (std::vector<std::string>{"p1;LocalbootProduct;1.0;1;newdepot.example.org",
                                      "p2;LocalbootProduct;1.0;1;newdepot.example.org"}));
  EXPECT_TRUE(storedWhere("productOnDepot", Map{{"depotId", "depot.example.org"}}).empty());
  // Products do not belong to a depot, so their number must not change.
  EXPECT_EQ(storedWhere("product").size(), 3u);
  // The depot id appears twice in this state, as the object it belongs to and as its value, and
  // both have to be changed.
  EXPECT_EQ(object(storedWhere("productPropertyState", Map{{"objectId", "newdepot.example.org"}}).front())->get("values"),
            list({"newdepot.example.org"}));
}

TEST_F(ExtendedHosts, ConfigServerRenameKeepsSharePaths) {
  // The config server is renamed by the same method as a depot server, and its own type has to
  // survive.
  layer.call("host_renameZuvoDepotserver", List{"config.net.test", "server.net.test"});
  auto server = object(host("server.net.test"));
  EXPECT_EQ(server->getType(), "ZuvoConfigserver");
  // The share path zuvo_depot differs from the one used by the other depots. It must be taken over
  // from the old address and not be rebuilt from a standard path.
  EXPECT_EQ(server->get("depotRemoteUrl"), Value("smb://server/zuvo_depot"));
  EXPECT_EQ(server->get("repositoryRemoteUrl"), Value("webdavs://server.net.test:4447/repository"));
  auto depotConfig = object(storedWhere("config", Map{{"id", "clientconfig.depot.id"}}).front());
  // The config server is the default depot, so clients without a stored assignment depend on this
  // default following the rename.
  EXPECT_EQ(depotConfig->get("defaultValues"), list({"server.net.test"}));
}

class ClientRename : public ExtendedHosts {
 protected:
  // The calls follow the references between the objects: the license needs its contract, the pool
  // entry needs license and pool, and the use on the client needs them all. The base fixture is
  // constructed before this body runs, so the layer can already be used.
  ClientRename() {
    layer.call("licenseContract_create", List{"contract"});
    // The license is bound to the client that will be renamed, so the binding has to move together
    // with the use of the license.
    layer.call("softwareLicense_createRetail", List{"bound", "contract"}, Map{{"boundToHost", "c1.net.test"}});
    layer.call("licensePool_create", List{"pool"});
    layer.call("softwareLicenseToLicensePool_create", List{"bound", "pool", "KEY-1"});
    layer.call("licenseOnClient_create", List{"bound", "pool", "c1.net.test", "KEY-1"});
  }
};

TEST_F(ClientRename, CarriesEverythingThatRefersToTheClient) {
  layer.call("host_renameZuvoClient", List{"c1.net.test", "c9.net.test"});
  EXPECT_TRUE(host("c1.net.test").isNone());
  auto client = object(host("c9.net.test"));
  // The key is kept, so the client can go on using the one it already has.
  EXPECT_EQ(client->get("zuvoHostKey"), Value("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(identTexts(Value(storedWhere("objectToGroup"))), (std::vector<std::string>{"HostGroup;g1;c9.net.test"}));
  auto state = object(storedWhere("productOnClient").front());
  EXPECT_EQ(state->get("clientId"), Value("c9.net.test"));
  // The state of the installation is carried over, but its modification time is set anew, as the
  // check against the old time shows.
  EXPECT_EQ(state->get("installationStatus"), Value("installed"));
  EXPECT_EQ(state->get("productVersion"), Value("1.0"));
  EXPECT_NE(state->get("modificationTime"), Value("2000-01-01 00:00:00"));
  EXPECT_EQ(valuesOf("multi", "c9.net.test"), list({"c"}));
  EXPECT_EQ(storedWhere("productPropertyState", Map{{"objectId", "c9.net.test"}}).size(), 1u);
  EXPECT_EQ(storedWhere("auditSoftwareOnClient", Map{{"clientId", "c9.net.test"}}).size(), 1u);
  EXPECT_EQ(storedWhere("auditHardwareOnHost", Map{{"hostId", "c9.net.test"}}).size(), 1u);
  // The whole list is compared, so this also shows that the entry under the old client id is gone.
  EXPECT_EQ(identTexts(Value(storedWhere("licenseOnClient"))), (std::vector<std::string>{"bound;pool;c9.net.test"}));
  EXPECT_EQ(object(storedWhere("softwareLicense").front())->get("boundToHost"), Value("c9.net.test"));
  EXPECT_TRUE(storedWhere("configState", Map{{"objectId", "c1.net.test"}}).empty());
}

TEST_F(ClientRename, RefusedRenamesChangeNothing) {
  // c3 is assigned to a depot that is no master depot->
  struct Case {
    const char* id;
    const char* newId;
    const char* message;
  };
  // The first two cases show that a new id may not belong to any existing host, whether client or
  // depot. In the last one the assignment of c3 would have to be written again for c9, where the
  // check for a master depot refuses it. That must come to light before the first change, or the
  // rename would stop halfway.
  const Case cases[] = {
      {"c1.net.test", "c2.net.test", "Cannot rename: host 'c2.net.test' already exists"},
      {"c1.net.test", "mydepot.example.org", "Cannot rename: host 'mydepot.example.org' already exists"},
      {"nobody.net.test", "c9.net.test", "Cannot rename: client 'nobody.net.test' not found"},
      {"c3.net.test", "c9.net.test", "Depot 'slave.example.org' does not exist or is not a master depot"},
  };
  for (const Case& c : cases) {
    // The idents are noted before each call. Since they contain the host id, a host, state or
    // license use that was added, removed or moved would show up in the comparison afterwards.
    std::vector<std::string> before[3] = {identTexts(Value(storedWhere("host"))),
                                          identTexts(Value(storedWhere("configState"))),
                                          identTexts(Value(storedWhere("licenseOnClient")))};
    // The cases can raise different types of error, so the common base class is caught and the
    // message decides.
    try {
      layer.call("host_renameZuvoClient", List{c.id, c.newId});
      ADD_FAILURE() << c.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(identTexts(Value(storedWhere("host"))), before[0]) << c.message;
    EXPECT_EQ(identTexts(Value(storedWhere("configState"))), before[1]) << c.message;
    EXPECT_EQ(identTexts(Value(storedWhere("licenseOnClient"))), before[2]) << c.message;
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend

// The backend replicator, memory store to memory store.
#include "zuvo_legacy/Backend/Replicator/backend_replicator.hpp"

#include <set>

#include <gtest/gtest.h>

#include "../Base/managed_network.hpp"
#include "support/backend/log_capture.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

using common::asBaseObject;
using testing::HardwareConfigDir;
using testing::identTexts;
using testing::LogCapture;
using testing::MemoryConfigDataBackend;

/// A memory store whose reads of one type, or writes of one object, fail.
class FailingStore : public MemoryConfigDataBackend {
 public:
  using MemoryConfigDataBackend::MemoryConfigDataBackend;
  std::string failingPrefix;
  std::string failingIdent;

 protected:
  void storeInsert(const DataType& type, const ObjectHandle& object) override {
    if (object->identText() == failingIdent) throw BackendIOError("injected write failure");
    MemoryConfigDataBackend::storeInsert(type, object);
  }
  List storeRead(const DataType& type, const List& attributes, const Map& filter) override {
    if (type.prefix == failingPrefix) throw BackendIOError("injected read failure");
    return MemoryConfigDataBackend::storeRead(type, attributes, filter);
  }
};

class Replicator : public ::testing::Test {
 protected:
  Replicator() {
    // The layer installs the fixture's hardware table before the seeding needs it.
    ExtendedConfigDataBackend layer(source);
    testing::seedManagedNetwork(source);
    // Licence management and software inventory beside the fixture.
    layer.call("licenseContract_create", List{"contract"});
    layer.call("softwareLicense_createVolume", List{"vol", "contract", 0});
    layer.call("licensePool_create", List{"pool"});
    layer.call("softwareLicenseToLicensePool_create", List{"vol", "pool", "KEY"});
    layer.call("licenseOnClient_create", List{"vol", "pool", "c1.net.test"});
    layer.call("auditSoftware_create", List{"editor", "1", "", "", "x64"});
    layer.call("auditSoftwareToLicensePool_create", List{"editor", "1", "", "", "x64", "pool"});
  }
  ~Replicator() override { common::resetHardwareConfigForTests(); }

  /// Per type, the text forms of the stored hashes.
  static std::map<std::string, std::set<std::string>> contents(MemoryConfigDataBackend& store) {
    std::map<std::string, std::set<std::string>> out;
    for (const DataType& type : ConfigDataBackend::dataTypes())
      for (const Value& v : store.stored(type.prefix)) out[type.prefix].insert(Value(asBaseObject(v)->to_hash()).repr());
    return out;
  }
  List storedWhere(MemoryConfigDataBackend& store, const char* prefix, Map filter = {}) {
    return common::forceList(store.call(std::string(prefix) + "_getObjects", List{}, std::move(filter)));
  }

  HardwareConfigDir hw;
  FailingStore source{testing::storeOptions(hw)};
  FailingStore target{testing::storeOptions(hw)};
};

TEST_F(Replicator, CopiesEverything) {
  BackendReplicator replicator(source, target);
  replicator.replicate();
  EXPECT_EQ(contents(target), contents(source));
  EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 22);
  EXPECT_EQ(replicator.getOverallProgressSubject().getState(), 22);
  EXPECT_EQ(replicator.getOverallProgressSubject().getId(), "overall_replication");
  EXPECT_EQ(replicator.getCurrentProgressSubject().getId(), "current_replication");
  EXPECT_EQ(target.option("additionalReferentialIntegrityChecks"), Value(true));
}

TEST_F(Replicator, AFailedWriteIsLoggedAndSkipped) {
  target.failingIdent = "p2;1.0;1";
  LogCapture log;
  BackendReplicator(source, target).replicate();
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Failed to replicate object <LocalbootProduct(id='p2'"))
      << log.joined();
  EXPECT_EQ(identTexts(Value(target.stored("product"))), (std::vector<std::string>{"p1;1.0;1", "p3;2.0;1"}));
  EXPECT_EQ(target.stored("productOnDepot").size(), source.stored("productOnDepot").size());
}

TEST_F(Replicator, WithoutInventoryAndLicences) {
  BackendReplicator replicator(source, target, Value(), Value(), false);
  replicator.replicate(Value(), Value(), Value(), Value(), Value(), Value(), false, false);
  EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 11);
  for (const char* prefix : {"licenseContract", "softwareLicense", "licensePool", "softwareLicenseToLicensePool",
                             "licenseOnClient", "auditSoftwareToLicensePool", "auditHardware", "auditSoftware",
                             "auditHardwareOnHost", "auditSoftwareOnClient"})
    EXPECT_TRUE(target.stored(prefix).empty()) << prefix;
  EXPECT_EQ(target.stored("host").size(), source.stored("host").size());
}

TEST_F(Replicator, OneClientNarrowsHostsAndProducts) {
  BackendReplicator replicator(source, target);
  replicator.replicate(Value(), Value(), "c2.net.test");
  EXPECT_EQ(identTexts(Value(target.stored("host"))),
            (std::vector<std::string>{"c2.net.test", "config.net.test", "depot.example.org", "mydepot.example.org",
                                      "slave.example.org"}));
  EXPECT_EQ(target.stored("product").size(), 3u);  // every product is on some depot
  EXPECT_TRUE(storedWhere(target, "configState", Map{{"objectId", "c1.net.test"}}).empty());
  EXPECT_EQ(storedWhere(target, "configState", Map{{"objectId", "c2.net.test"}}).size(), 2u);
  EXPECT_TRUE(target.stored("productOnClient").empty());
  EXPECT_TRUE(storedWhere(target, "productPropertyState", Map{{"objectId", "c1.net.test"}}).empty());
  EXPECT_EQ(storedWhere(target, "productPropertyState", Map{{"objectId", "depot.example.org"}}).size(), 1u);
  EXPECT_TRUE(target.stored("licenseOnClient").empty());
}

TEST_F(Replicator, DepotsNarrowTheProductSelection) {
  BackendReplicator replicator(source, target);
  replicator.replicate(Value(), "depot.example.org", Value(), Value(), Value::list({"p1", "p3"}));
  EXPECT_EQ(identTexts(Value(target.stored("product"))), std::vector<std::string>{"p1;1.0;1"});
  EXPECT_EQ(target.stored("productProperty").size(), 1u);
  EXPECT_EQ(identTexts(Value(target.stored("productOnDepot"))),
            std::vector<std::string>{"p1;LocalbootProduct;1.0;1;depot.example.org"});
}

TEST_F(Replicator, GroupsWithoutTheirParentAreNotWritten) {
  source.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", false}}));
  source.call("group_insertObject", List{Value(Map{{"type", "HostGroup"}, {"id", "orphan"}, {"parentGroupId", "missing"}})});
  source.call("group_insertObject", List{Value(Map{{"type", "HostGroup"}, {"id", "g0"}, {"parentGroupId", "g2"}})});
  {
    LogCapture log;
    BackendReplicator(source, target).replicate();
    EXPECT_TRUE(log.contains(common::logging::ERROR, "Failed to add group: ")) << log.joined();
    EXPECT_EQ(identTexts(Value(target.stored("group"))), (std::vector<std::string>{"g0", "g1", "g2"}));
  }
  MemoryConfigDataBackend second{testing::storeOptions(hw)};
  BackendReplicator(source, second).replicate(Value(), Value(), Value(), "g2");
  EXPECT_TRUE(second.stored("group").empty());
}

TEST_F(Replicator, NewServerIdPromotesAndDemotes) {
  source.call("host_insertObject", List{Value(Map{{"type", "ZuvoConfigserver"}, {"id", "config2.net.test"}})});
  BackendReplicator replicator(source, target, "server.net.test");
  replicator.replicate();
  EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 23);
  EXPECT_EQ(replicator.getOverallProgressSubject().getState(), 23);
  EXPECT_EQ(replicator.oldServerId(), std::optional<std::string>("config.net.test"));
  std::map<std::string, std::string> types;
  for (const Value& v : target.stored("host")) types[asBaseObject(v)->get("id").str()] = asBaseObject(v)->getType();
  EXPECT_FALSE(types.contains("config.net.test"));
  EXPECT_EQ(types["server.net.test"], "ZuvoConfigserver");
  EXPECT_EQ(types["config2.net.test"], "ZuvoDepotserver");
  EXPECT_EQ(types["depot.example.org"], "ZuvoDepotserver");
  EXPECT_EQ(storedWhere(target, "productOnDepot", Map{{"depotId", "server.net.test"}}).size(), 2u);
}

TEST_F(Replicator, IntegrityOptionRestoredAfterAFailedRead) {
  source.failingPrefix = "group";
  for (bool before : {true, false}) {
    target.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", before}}));
    EXPECT_THROW(BackendReplicator(source, target).replicate(), BackendIOError);
    EXPECT_EQ(target.option("additionalReferentialIntegrityChecks"), Value(before));
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend

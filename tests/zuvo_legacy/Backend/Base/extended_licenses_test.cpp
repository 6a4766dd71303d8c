// Licence allocation and the inventory operations of the extended layer, and
// the layer's behaviour under parallel calls.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "managed_network.hpp"
#include "support/backend/log_capture.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

using common::asBaseObject;
using testing::identTexts;
using testing::LogCapture;
using testing::ManagedNetwork;

// Tests licence allocation, parallel calls and the inventory operations by calling the layer's
// methods by name, then comparing the returned object, the error message or what the store holds
// afterwards. The licence tests build their data in a fixed order: contract, licences and pools,
// then the links between them, then uses by other clients. Only then do they ask the layer to pick
// a licence for a client. Log checks run on a capture opened after the setup. The inventory tests
// change hardware and software entries and read them back, and the last test gives the layer a
// store with its own handlers.
class Licenses : public ManagedNetwork {
 protected:
  // The licence helpers below pass "contract" as their contract id, so it has to exist before a
  // test body runs. The fixture is constructed anew for each test.
  Licenses() { layer.call("licenseContract_create", List{"contract"}); }
  /// A volume licence (maxInstallations as given) or, with a host, a retail licence bound to it.
  void license(const char* id, std::int64_t maxInstallations, const char* boundToHost = nullptr) {
    // With a host given, maxInstallations is ignored, so calls for bound licences just pass 0.
    if (boundToHost)
      layer.call("softwareLicense_createRetail", List{id, "contract"}, Map{{"boundToHost", boundToHost}});
    else
      layer.call("softwareLicense_createVolume", List{id, "contract", maxInstallations});
  }
  void pool(const char* id, Value productIds = Value()) {
    layer.call("licensePool_create", List{id}, Map{{"productIds", productIds}});
  }
  void link(const char* licenseId, const char* poolId, const char* key = nullptr) {
    // Both branches must be a Value, and a null key becomes a none value instead of being read as
    // a C string.
    layer.call("softwareLicenseToLicensePool_create", List{licenseId, poolId, key ? Value(key) : Value()});
  }
  // Records a use directly, without the selection that allocate goes through, so a test can use up
  // a licence or fix the count beforehand.
  void inUse(const char* licenseId, const char* poolId, const char* clientId) {
    layer.call("licenseOnClient_create", List{licenseId, poolId, clientId});
  }
  Value allocate(const char* clientId, const char* poolId) {
    return layer.call("licenseOnClient_getOrCreateObject", List{clientId, poolId});
  }
  // Gives only the id of the licence that was picked. An allocation error is not caught here and
  // fails the test.
  std::string allocated(const char* clientId, const char* poolId) {
    return asBaseObject(allocate(clientId, poolId))->get("softwareLicenseId").str();
  }
  // Catches only the Error type named by the caller, so a different exception type escapes and
  // fails the test. If the call succeeds, the text "no failure" matches none of the expected
  // messages.
  template <class Error>
  std::string failure(List args) {
    try {
      layer.call("licenseOnClient_getOrCreateObject", std::move(args));
    } catch (const Error& e) {
      return e.message();
    }
    return "no failure";
  }
};

TEST_F(Licenses, ExistingLicenceOnClientComesBackUnchanged) {
  license("vol", 0);
  pool("pool");
  link("vol", "pool", "KEY");
  inUse("vol", "pool", "c1.net.test");
  // The count is taken after the use was recorded, so a second entry created by the allocation
  // would show as a difference.
  std::size_t before = storedWhere("licenseOnClient").size();
  EXPECT_EQ(asBaseObject(allocate("c1.net.test", "pool"))->identText(), "vol;pool;c1.net.test");
  EXPECT_EQ(storedWhere("licenseOnClient").size(), before);
}

TEST_F(Licenses, BoundLicences) {
  license("free", 0);
  license("mine", 0, "c1.net.test");
  license("theirs", 0, "c2.net.test");
  pool("pool");
  link("free", "pool");
  link("mine", "pool");
  pool("other");
  link("theirs", "other");
  // "free" is linked to the same pool first and has no limit, yet the licence bound to this host
  // is preferred.
  EXPECT_EQ(allocated("c1.net.test", "pool"), "mine");
  // The pool has a licence, but it is bound to c2, so c1 gets an error while c2 succeeds just
  // below.
  EXPECT_EQ(failure<LicenseMissingError>(List{"c1.net.test", "other"}),
            "No license available for pool 'other' and client 'c1.net.test', or all remaining licenses are bound to a "
            "different host.");
  EXPECT_EQ(allocated("c2.net.test", "other"), "theirs");
}

TEST_F(Licenses, MaxInstallationsCountsEveryPool) {
  license("two", 2);
  license("unlimited", 0);
  pool("a");
  pool("b");
  link("two", "a");
  link("two", "b");
  link("unlimited", "a");
  // "two" is used once in pool a and once in pool b. Counted per pool it would have room left in
  // a; counted over both it has reached its limit of 2.
  inUse("two", "a", "c2.net.test");
  inUse("two", "b", "c3.net.test");
  inUse("unlimited", "b", "c2.net.test");
  // "unlimited" is picked although c2 already uses it, because a maximum of 0 means no limit.
  EXPECT_EQ(allocated("c1.net.test", "a"), "unlimited");
  layer.call("licenseOnClient_delete", List{"two", "b", "c3.net.test"});
  // The client's own entry has to go as well, otherwise the next call would return that existing
  // entry instead of choosing again. With one of two installations left in use, "two" can be
  // picked.
  layer.call("licenseOnClient_delete", List{"unlimited", "a", "c1.net.test"});
  EXPECT_EQ(allocated("c1.net.test", "a"), "two");
}

TEST_F(Licenses, KeyPrecedence) {
  struct Case {
    const char* name;
    const char* chosenKey;  // key of the chosen licence's link
    const char* otherKey;   // key of a used-up licence's link, listed first
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"own key wins", "OWN", "OTHER", {"OWN"}},
      {"another link's key", nullptr, "OTHER", {"OTHER"}},
      {"no key at all", nullptr, nullptr, {""}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one store and one client, so each gets its own names, such as used0, chosen0
    // and pool0. In a shared pool the client's earlier allocation would come back.
    std::string suffix = std::to_string(n++);
    std::string used = "used" + suffix, chosen = "chosen" + suffix, poolId = "pool" + suffix;
    // One installation is allowed and c2 takes it below, so this licence cannot be picked, but the
    // key on its link can still be handed out.
    license(used.c_str(), 1);
    license(chosen.c_str(), 0);
    pool(poolId.c_str());
    link(used.c_str(), poolId.c_str(), c.otherKey);
    link(chosen.c_str(), poolId.c_str(), c.chosenKey);
    inUse(used.c_str(), poolId.c_str(), "c2.net.test");
    // The named result keeps the object alive for the reference taken on the next line.
    Value result = allocate("c1.net.test", poolId.c_str());
    const BaseObject& onClient = *asBaseObject(result);
    EXPECT_EQ(onClient.get("softwareLicenseId"), Value(chosen)) << c.name;
    EXPECT_TRUE(c.expected.contains(onClient.get("licenseKey").str())) << c.name << ": " << onClient.get("licenseKey").str();
  }
}

TEST_F(Licenses, RandomKeyIsOneOfTheOtherLinksKeys) {
  license("used1", 1);
  license("used2", 1);
  // The only licence with room left. Its link carries no key, so the key has to come from one of
  // the two used-up licences.
  license("chosen", 0);
  pool("pool");
  link("used1", "pool", "K1");
  link("used2", "pool", "K2");
  link("chosen", "pool");
  inUse("used1", "pool", "c2.net.test");
  inUse("used2", "pool", "c3.net.test");
  // Opened after the setup, so the calls that pass the keys in as arguments are not part of what
  // is checked.
  LogCapture log;
  std::string key = asBaseObject(allocate("c1.net.test", "pool"))->get("licenseKey").str();
  EXPECT_TRUE(key == "K1" || key == "K2") << key;
  // Shows that the capture really received the message about the choice; without it the two checks
  // for absent keys could pass on an empty log.
  EXPECT_TRUE(log.any("Randomly choosing license key"));
  EXPECT_FALSE(log.any("K1")) << log.joined();
  EXPECT_FALSE(log.any("K2")) << log.joined();
}

TEST_F(Licenses, PoolChoiceMessages) {
  license("vol", 0);
  pool("a", Value::list({"p1"}));
  pool("b", Value::list({"p1"}));
  pool("empty", Value::list({"p3"}));
  link("vol", "a");
  // The arguments are client, pool, product id and Windows software id. Pools a and b both list
  // p1, so the product does not settle the pool and both are named in the error.
  EXPECT_EQ(failure<LicenseConfigurationError>(List{"c1.net.test", Value(), "p1", "win-id"}),
            "Multiple license pools for product id 'p1', windowsSoftwareId 'win-id' found: ['a', 'b']");
  EXPECT_EQ(failure<LicenseConfigurationError>(List{"c1.net.test", Value(), "p2"}),
            "No license pool for product id 'p2', windowsSoftwareId 'None' found");
  EXPECT_EQ(failure<LicenseConfigurationError>(List{"c1.net.test", "nope"}), "License pool 'nope' not found");
  EXPECT_EQ(failure<ValueError>(List{"c1.net.test"}),
            "You have to specify one of: licensePoolId, productId, windowsSoftwareId");
  // Here the pool is found through p3 but has no link, which is a missing licence and not a
  // configuration error.
  EXPECT_EQ(failure<LicenseMissingError>(List{"c1.net.test", Value(), "p3"}), "No licenses in pool 'empty'");

  // Two inventoried softwares with one Windows software id, linked to one pool.
  for (const char* language : {"de", "en"}) {
    layer.call("auditSoftware_create", List{"office", "1", "", language, "x64", "win-id"});
    layer.call("auditSoftwareToLicensePool_create", List{"office", "1", "", language, "x64", "a"});
  }
  // Both software entries lead to pool a, so it must count as one pool and not raise the error
  // about multiple pools.
  EXPECT_EQ(asBaseObject(layer.call("licenseOnClient_getOrCreateObject", List{"c1.net.test", Value(), Value(), "win-id"}))
                ->get("licensePoolId"),
            Value("a"));
  EXPECT_EQ(failure<LicenseConfigurationError>(List{"c1.net.test", Value(), Value(), "unknown"}),
            "No license pool for product id 'None', windowsSoftwareId 'unknown' found");
}

TEST_F(Licenses, NoKeyReachesTheLog) {
  license("vol", 0);
  pool("pool");
  link("vol", "pool", "SECRET-KEY-123");
  LogCapture log;
  EXPECT_EQ(asBaseObject(allocate("c1.net.test", "pool"))->get("licenseKey"), Value("SECRET-KEY-123"));
  // The licence id must appear, which proves that the allocation was logged and that the missing
  // key is not just an empty capture.
  EXPECT_TRUE(log.any("vol")) << log.joined();
  EXPECT_FALSE(log.any("SECRET-KEY-123")) << log.joined();
}

TEST_F(Licenses, ParallelAllocationsRespectMaxInstallations) {
  license("single", 1);
  pool("pool");
  link("single", "pool");
  std::atomic<int> granted = 0, missing = 0;
  // Only the expected error is caught. Any other exception leaving the thread function would end
  // the whole test program.
  auto run = [&](const char* clientId) {
    try {
      allocate(clientId, "pool");
      ++granted;
    } catch (const LicenseMissingError&) {
      ++missing;
    }
  };
  // Both clients compete for a single installation. Checking the count and storing the use must
  // act as one step, or both could see the licence as free.
  std::thread a(run, "c1.net.test"), b(run, "c2.net.test");
  a.join();
  b.join();
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(missing, 1);
  // The store is checked too, since the counters show only what the callers were told.
  EXPECT_EQ(storedWhere("licenseOnClient").size(), 1u);
}

TEST_F(ManagedNetwork, MappingNeverShowsItsDefaultsToOtherThreads) {
  std::atomic<bool> done = false;
  // Keeps asking for the mapping while the main thread reads config states, so a default generated
  // only for the mapping would have a chance to show up there.
  std::thread mapper([&] {
    while (!done) layer.call("configState_getClientToDepotserver");
  });
  bool sawGenerated = false;
  for (int i = 0; i < 200; ++i)
    for (const Value& v : common::forceList(layer.call("configState_getObjects")))
      sawGenerated = sawGenerated || asBaseObject(v)->isGeneratedDefault();
  // Now the option is switched on while the mapping still runs. It must still be on at the end, so
  // the mapping may not put back an older value.
  layer.backend_setOptions(Value(Map{{"addConfigStateDefaults", true}}));
  for (int i = 0; i < 50; ++i) layer.call("configState_getObjects", List{}, Map{{"configId", "multi"}});
  // Has to be set before the join, since the mapper loops until it sees it.
  done = true;
  mapper.join();
  EXPECT_FALSE(sawGenerated);
  EXPECT_EQ(layer.option("addConfigStateDefaults"), Value(true));
}

// ---- Inventory ----

Value hardware(const char* hostId, const char* slot, Map more = {}) {
  // The fixed attributes are set last and win over the same names in the extra ones. Entries made
  // here for one host differ by slot.
  more.set("type", "AuditHardwareOnHost");
  more.set("hostId", hostId);
  more.set("hardwareClass", "MEMORY");
  more.set("name", "DIMM");
  more.set("slot", slot);
  return Value(std::move(more));
}

TEST_F(ManagedNetwork, HardwareUpsertMatchesAllButTheTimes) {
  // Slot A matches an entry already stored although its state and lastseen differ, so it is
  // updated, while slot B is added. That makes two entries, not three.
  layer.call("auditHardwareOnHost_updateObjects",
             List{Value::list({hardware("c1.net.test", "A", {{"state", 0}, {"lastseen", "1999-01-01 00:00:00"}}),
                               hardware("c1.net.test", "B")})});
  List entries = storedWhere("auditHardwareOnHost", Map{{"hostId", "c1.net.test"}});
  ASSERT_EQ(entries.size(), 2u);
  for (const Value& v : entries) {
    const BaseObject& entry = *asBaseObject(v);
    if (entry.get("slot") == Value("A")) {
      EXPECT_EQ(entry.get("state"), Value(1));
      EXPECT_EQ(entry.get("firstseen"), Value("2001-01-01 00:00:00"));
      // The new lastseen is neither the stored time nor the one the caller sent, while firstseen
      // above keeps its stored value.
      EXPECT_NE(entry.get("lastseen"), Value("2001-01-01 00:00:00"));
      EXPECT_NE(entry.get("lastseen"), Value("1999-01-01 00:00:00"));
    }
  }
}

TEST_F(ManagedNetwork, SetObsolete) {
  for (const char* method : {"auditHardwareOnHost_setObsolete", "auditSoftwareOnClient_setObsolete"}) {
    // An empty list and a none value both mean no hosts here, not all hosts, so the stored entries
    // must survive both calls.
    EXPECT_TRUE(layer.call(method, List{Value(List{})}).isNone());
    EXPECT_TRUE(layer.call(method, List{Value()}).isNone());
  }
  EXPECT_EQ(storedWhere("auditSoftwareOnClient").size(), 1u);
  EXPECT_EQ(asBaseObject(storedWhere("auditHardwareOnHost").front())->get("state"), Value(1));

  layer.call("auditHardwareOnHost_setObsolete", List{"c1.net.test"});
  Value stored = storedWhere("auditHardwareOnHost").front();
  const BaseObject& entry = *asBaseObject(stored);
  // Hardware entries stay in the store with state 0 and an unchanged lastseen, whereas the
  // software entries below are removed.
  EXPECT_EQ(entry.get("state"), Value(0));
  EXPECT_EQ(entry.get("lastseen"), Value("2001-01-01 00:00:00"));
  layer.call("auditSoftwareOnClient_setObsolete", List{Value::list({"c1.net.test", "c2.net.test"})});
  EXPECT_TRUE(storedWhere("auditSoftwareOnClient").empty());
}

/// A store with inventory operations of its own.
class StoreWithOwnObsolete : public testing::MemoryConfigDataBackend {
 public:
  using MemoryConfigDataBackend::MemoryConfigDataBackend;
  static const ClassMethodTable& classMethodTable() {
    static const ClassMethodTable table([] {
      // Starts from the regular entries so the store still answers its other methods, then appends
      // the two operations. The static table is built once, on first use.
      ClassMethodEntries entries = configDataMethodEntries();
      for (const char* name : {"auditHardwareOnHost_setObsolete", "auditSoftwareOnClient_setObsolete"})
        entries.push_back(MethodSpec(name).arg("id").handler([name](Backend&, rpc::BoundArguments& a) {
          // Returns the method name and the id it received, so the test can tell which handler ran
          // and with what argument.
          return Value(Map{{"own", name}, {"id", a.positional[0]}});
        }));
      return entries;
    }());
    return table;
  }
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
};

TEST(ExtendedInventory, SetObsoleteDelegatesToTheStoresOwnOperation) {
  testing::HardwareConfigDir hw;
  // The store is declared before the layer that refers to it, so it is destroyed after it.
  StoreWithOwnObsolete store(testing::storeOptions(hw));
  ExtendedConfigDataBackend layer(store);
  for (const char* name : {"auditHardwareOnHost_setObsolete", "auditSoftwareOnClient_setObsolete"})
    EXPECT_EQ(layer.call(name, List{"c1.net.test"}), Value(Map{{"own", name}, {"id", "c1.net.test"}}));
  common::resetHardwareConfigForTests();
}

}  // namespace
}  // namespace zuvo::legacy::backend

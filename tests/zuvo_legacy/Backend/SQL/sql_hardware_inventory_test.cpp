// The hardware inventory of the SQL data store, on a real SQLite file and on
// the MariaDB test server, with a hardware-audit configuration of two
// classes: HW_ALPHA has the device attribute "speed" that HW_BETA lacks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::LogCapture;

// Scope "g" marks values of the device itself, kept in the HARDWARE_DEVICE_ tables, and scope "i"
// values of one host's copy, kept in the HARDWARE_CONFIG_ tables. The tests rely on this split
// when they count rows and check which keys a read returns.
constexpr const char* kConfig = R"json([
  {"Class": {"Zuvo": "HW_ALPHA", "UI": "Alpha"},
   "Values": [
     {"Zuvo": "name", "Type": "varchar(100)", "Scope": "i"},
     {"Zuvo": "vendor", "Type": "varchar(50)", "Scope": "g"},
     {"Zuvo": "model", "Type": "varchar(100)", "Scope": "g"},
     {"Zuvo": "speed", "Type": "int", "Scope": "g"},
     {"Zuvo": "serialNumber", "Type": "varchar(50)", "Scope": "i"}]},
  {"Class": {"Zuvo": "HW_BETA", "UI": "Beta"},
   "Values": [
     {"Zuvo": "vendor", "Type": "varchar(50)", "Scope": "g"},
     {"Zuvo": "model", "Type": "varchar(100)", "Scope": "g"},
     {"Zuvo": "serialNumber", "Type": "varchar(50)", "Scope": "i"}]}
])json";

const char* const kHostA = "a.test.local";
const char* const kHostB = "b.test.local";

// Device values only, without a host. The model is a parameter because "X*1" and "X71" tell a
// literal comparison from a wildcard one: read as a pattern, the first also matches the second.
Map alpha(const std::string& model, int speed) {
  return Map{{"type", "AuditHardware"}, {"hardwareClass", "HW_ALPHA"}, {"vendor", "Acme"},
             {"model", Value(model)},   {"speed", speed}};
}

/// A host record: the device's values plus the host's.
Map onHost(Map device, const char* host, const std::string& serial, Map more = {}) {
  // The device map is taken by value, so the type can be replaced here without touching the
  // caller's map, such as the shared kBeta.
  device.set("type", "AuditHardwareOnHost");
  device.set("hostId", host);
  device.set("serialNumber", Value(serial));
  device.set("firstseen", "2024-01-01 10:00:00");
  device.set("lastseen", "2024-01-02 10:00:00");
  device.set("state", 1);
  // Applied last, so these entries override the defaults above: Map{{"state", 0}} replaces the
  // state 1.
  for (auto& [k, v] : more) device.set(k.str(), v);
  return device;
}

const Map kBeta{{"type", "AuditHardware"}, {"hardwareClass", "HW_BETA"}, {"vendor", "Beta Inc"}, {"model", "B"}};

// Runs each test on a freshly prepared store of either dialect. The hardware configuration is also
// put into the object classes, which are shared by the whole process, so TearDown has to undo it.
class HardwareInventory : public ::testing::TestWithParam<const char*> {
 protected:
  bool mysql() const { return std::string_view(GetParam()) == "MySQL"; }
  void SetUp() override {
    const std::string config = dir.path() + "/hwaudit.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store reads it.
    std::ofstream(config) << kConfig;
    Map options;
    if (mysql()) {
      database = std::make_unique<test::TestDatabase>();
      testing::cloneMariaDBSchema(database->name());
      options = testing::mysqlStoreOptions(database->name());
    } else {
      testing::copySQLiteSchema(dir.path() + "/store.sqlite");
      options = testing::sqliteStoreOptions(dir.path() + "/store.sqlite");
    }
    options.set("auditHardwareConfigFile", Value(config));
    // Both arms are converted to the base pointer because the conditional operator needs one
    // common type.
    store = mysql() ? std::unique_ptr<SQLBackend>(std::make_unique<MySQLBackend>(options))
                    : std::unique_ptr<SQLBackend>(std::make_unique<SQLiteBackend>(options));
    // The HARDWARE_ tables depend on the configured classes and attributes, so they are made here,
    // once the store has its configuration file and before the first insert.
    store->_createAuditHardwareTables();
    // The object model takes the same configuration, as the extended backend gives it.
    const List loaded = store->call("auditHardware_getConfig").asList();
    // A fatal check, so a configuration that was not read completely never gets into the shared
    // object classes.
    ASSERT_EQ(loaded.size(), 2u);
    common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardware"), loaded);
    common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardwareOnHost"), loaded);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, so the store may still be null here.
    if (store) store->backend_exit();
    common::resetHardwareConfigForTests();
  }

  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return store->call(method, std::move(args), std::move(kwargs));
  }
  // Queries the tables directly and not through the backend's read methods, so a test can compare
  // what is stored with what the backend reports.
  List rows(const std::string& query) {
    SQL& sql = *store->sql();
    return sql.session([&](Session& s) { return sql.getSet(s, query); });
  }
  // Counts by fetching all rows, which is fine for the handful stored here. The table name goes
  // into the query as it is.
  std::int64_t count(const std::string& table) { return static_cast<std::int64_t>(rows("select * from " + table).size()); }

  /// A1 ("X*1", a literal asterisk) on both hosts, A2 ("X71") on host b,
  /// B1 on host a.
  void seed() {
    call("auditHardwareOnHost_insertObject", {Value(onHost(alpha("X*1", 100), kHostA, "s-a1"))});
    // The same device as in the call before, on another host: this adds a host record but no
    // second device row.
    call("auditHardwareOnHost_insertObject", {Value(onHost(alpha("X*1", 100), kHostB, "s-b1"))});
    call("auditHardwareOnHost_insertObject", {Value(onHost(alpha("X71", 200), kHostB, "s-b2"))});
    call("auditHardwareOnHost_insertObject", {Value(onHost(kBeta, kHostA, "s-a3"))});
  }

  /// "host class model" of each map or object, sorted.
  static std::vector<std::string> summary(const Value& result) {
    std::vector<std::string> out;
    for (const Value& v : result.asList()) {
      // Maps and objects are brought to one form, so the results of a getHashes and a getObjects
      // method can be compared with the same expected list. Devices have no hostId and show "-" in
      // its place.
      const Map hash = v.isMap() ? v.asMap() : common::asBaseObject(v)->toHash();
      std::string host = hash.get("hostId", Value()).isNone() ? "-" : hash.get("hostId", Value()).str();
      out.push_back(fmt::format("{} {} {}", host, hash.get("hardwareClass", Value()).str(),
                                hash.get("model", Value()).str()));
    }
    // Sorting makes the comparison independent of the order in which a store returns classes and
    // rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the database and the
  // directory it works on.
  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<SQLBackend> store;
};

TEST_P(HardwareInventory, IdenticalDevicesShareOneRowThatOutlivesTheirRecords) {
  seed();
  // Four inserts were made: "X*1" twice and "X71" once for HW_ALPHA, which makes two devices and
  // three host records, and one device for HW_BETA.
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 2);
  EXPECT_EQ(count("HARDWARE_CONFIG_HW_ALPHA"), 3);
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_BETA"), 1);

  // Storing a stored device or an identical record writes nothing; a
  // record that differs in state is a further row.
  call("auditHardware_insertObject", {Value(alpha("X*1", 100))});
  call("auditHardwareOnHost_insertObject", {Value(onHost(alpha("X*1", 100), kHostA, "s-a1"))});
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 2);
  EXPECT_EQ(count("HARDWARE_CONFIG_HW_ALPHA"), 3);
  // Every value but the state equals the stored record, so the host records grow from three to
  // four while the device row is reused.
  call("auditHardwareOnHost_insertObject", {Value(onHost(alpha("X*1", 100), kHostA, "s-a1", Map{{"state", 0}}))});
  EXPECT_EQ(count("HARDWARE_CONFIG_HW_ALPHA"), 4);

  // A device whose model holds a literal "*" is no wildcard for the look-up.
  call("auditHardware_insertObject", {Value(alpha("X71", 100))});
  // The stored "X71" has speed 200, so speed 100 makes it a different device. The stored "X*1" has
  // speed 100 and would match as a pattern, yet it must not be taken for this one.
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 3);

  // Deleting one host's record keeps the device.
  const Value records = call("auditHardwareOnHost_getObjects", {Value(List{})},
                             Map{{"hostId", kHostA}, {"hardwareClass", "HW_ALPHA"}});
  // Host a now holds "X*1" twice, once with state 1 and once with state 0.
  ASSERT_EQ(records.asList().size(), 2u);
  call("auditHardwareOnHost_deleteObjects", {records});
  // Two of the four records are gone, and the two left belong to host b.
  EXPECT_EQ(count("HARDWARE_CONFIG_HW_ALPHA"), 2);
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 3);
}

TEST_P(HardwareInventory, ConcurrentInsertsOfOneDeviceMakeOneRow) {
  std::vector<std::thread> threads;
  // The threads share one store and insert the same device at the same time. Even numbers go to
  // host b and odd ones to host a, each with its own serial number, so six host records must point
  // to a single device row.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // The counter is captured by value because the loop goes on changing it while the threads
      // run.
      call("auditHardwareOnHost_insertObject",
           {Value(onHost(alpha("Z", 5), i % 2 ? kHostA : kHostB, fmt::format("s-{}", i)))});
    });
  // All inserts must be finished before the rows are counted, and the threads hold references to
  // this scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 1);
  EXPECT_EQ(count("HARDWARE_CONFIG_HW_ALPHA"), 6);
}

// One read with its filter. The expected lines have the form that summary() returns and must be
// listed in sorted order.
struct ReadCase {
  const char* name;
  bool devices;  // auditHardware_getHashes, else auditHardwareOnHost_getHashes
  Map filter;
  std::vector<std::string> expected;
};

TEST_P(HardwareInventory, ReadsSelectClassesAndValues) {
  seed();
  // Host records and devices treat a filter text differently. For host records the single text
  // "X*1" is literal and finds two records, but inside a list it is a wildcard and also finds
  // "X71"; for devices a single text is already a wildcard. Class patterns know only "*" and must
  // cover the whole name, so "HW_.*" and "HW_" find nothing. A filter on an attribute that a class
  // lacks, such as speed for HW_BETA, leaves that class out of the result.
  const std::vector<ReadCase> cases{
      {"every record", false, {}, {"a.test.local HW_ALPHA X*1", "a.test.local HW_BETA B", "b.test.local HW_ALPHA X*1",
                                   "b.test.local HW_ALPHA X71"}},
      {"class prefix pattern", false, {{"hardwareClass", "HW_A*"}},
       {"a.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X71"}},
      {"patterns in a list", false, {{"hardwareClass", List{"HW_BETA", "*PHA"}}},
       {"a.test.local HW_ALPHA X*1", "a.test.local HW_BETA B", "b.test.local HW_ALPHA X*1",
        "b.test.local HW_ALPHA X71"}},
      {"pattern matching no class", false, {{"hardwareClass", "NONE*"}}, {}},
      {"pattern is no regular expression", false, {{"hardwareClass", "HW_.*"}}, {}},
      {"pattern matches the whole name", false, {{"hardwareClass", "HW_"}}, {}},
      {"key one class lacks", false, {{"speed", 100}}, {"a.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X*1"}},
      {"one text matches literally", false, {{"model", "X*1"}},
       {"a.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X*1"}},
      {"a list holds wildcards", false, {{"model", List{"X*1"}}},
       {"a.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X71"}},
      {"absent device value matches NULL", false, {{"vendor", Value()}}, {}},
      {"host and per-host value", false, {{"hostId", kHostB}, {"serialNumber", "s-b*"}},
       {"b.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X71"}},
      {"device and per-host value", false, {{"model", "X*1"}, {"serialNumber", "s-a1"}},
       {"a.test.local HW_ALPHA X*1"}},
      {"type of the class", false, {{"type", "AuditHardwareOnHost"}, {"hardwareClass", "HW_BETA"}},
       {"a.test.local HW_BETA B"}},
      {"every device", true, {}, {"- HW_ALPHA X*1", "- HW_ALPHA X71", "- HW_BETA B"}},
      {"device filter text is a wildcard", true, {{"model", "X*1"}}, {"- HW_ALPHA X*1", "- HW_ALPHA X71"}},
      {"device key one class lacks", true, {{"speed", 200}}, {"- HW_ALPHA X71"}},
      {"device class pattern", true, {{"hardwareClass", "*BETA"}}, {"- HW_BETA B"}},
      {"devices filtered by a per-host value", true, {{"serialNumber", "s-a1"}}, {}},
  };
  for (const ReadCase& c : cases) {
    // Adds the case name to any failure below, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    const char* method = c.devices ? "auditHardware_getHashes" : "auditHardwareOnHost_getHashes";
    EXPECT_EQ(summary(call(method, {Value(List{})}, c.filter)), c.expected);
    // The objects come from the same maps.
    const char* objects = c.devices ? "auditHardware_getObjects" : "auditHardwareOnHost_getObjects";
    EXPECT_EQ(summary(call(objects, {Value(List{})}, c.filter)), c.expected);
  }
}

TEST_P(HardwareInventory, HashesCarryEveryAttributeOfTheClass) {
  seed();
  const Value hashes = call("auditHardwareOnHost_getHashes", {Value(List{})},
                            Map{{"hostId", kHostB}, {"model", "X71"}});
  ASSERT_EQ(hashes.asList().size(), 1u);
  // A reference into the result, so hashes has to stay alive as long as record is used.
  const Map& record = hashes.asList()[0].asMap();
  for (const char* key : {"hostId", "hardwareClass", "vendor", "model", "speed", "name", "serialNumber", "state",
                          "firstseen", "lastseen"})
    EXPECT_TRUE(record.contains(key)) << key << " in " << hashes.str();
  // The numeric row keys serve only to link the tables and must not appear among the attributes.
  EXPECT_FALSE(record.contains("hardware_id"));
  EXPECT_FALSE(record.contains("config_id"));
  EXPECT_EQ(record.get("speed", Value()), Value(200));
  // The seed never sets a name. The key is still present, with an empty value, so callers can tell
  // an unset attribute from one the class does not have.
  EXPECT_TRUE(record.get("name", Value()).isNone());

  const Value device = call("auditHardware_getHashes", {Value(List{})}, Map{{"hardwareClass", "HW_BETA"}});
  ASSERT_EQ(device.asList().size(), 1u);
  // The comparison includes the order: attributes as configured, then hardwareClass. The per-host
  // serialNumber is missing because no host is involved.
  EXPECT_EQ(device.asList()[0].asMap().keys(), (std::vector<std::string>{"vendor", "model", "hardwareClass"}));
}

TEST_P(HardwareInventory, AttributeListsNeverNarrowARead) {
  seed();
  // Device attributes asked of host records come from the device row, also
  // for a class that lacks one of them.
  const Value records = call("auditHardwareOnHost_getObjects", {Value(List{"speed", "model"})}, Map{{"hostId", kHostA}});
  // The HW_BETA record is returned although its class has no speed. An attribute list chooses
  // values, whereas the same key in a filter would drop the class.
  ASSERT_EQ(summary(records), (std::vector<std::string>{"a.test.local HW_ALPHA X*1", "a.test.local HW_BETA B"}));
  for (const Value& v : records.asList()) {
    const BaseObject& o = *common::asBaseObject(v);
    if (o.get("hardwareClass") == Value("HW_ALPHA")) {
      EXPECT_EQ(o.get("speed"), Value(100));
    }
    // The host id is filled in although the attribute list did not name it.
    EXPECT_EQ(o.get("hostId"), Value(kHostA));
  }
  // Per-host attributes asked of devices come back absent.
  const Value devices = call("auditHardware_getHashes", {Value(List{"serialNumber", "speed"})});
  // Asking for serialNumber, which no device has, still returns all three devices.
  ASSERT_EQ(devices.asList().size(), 3u);
  for (const Value& v : devices.asList()) EXPECT_FALSE(v.asMap().contains("serialNumber")) << v.str();
}

TEST_P(HardwareInventory, UpdatesChangeOnlyStateAndTimes) {
  seed();
  // The fixed order lets the rows before and after an update be compared by index.
  const std::string query = "select * from HARDWARE_CONFIG_HW_ALPHA order by config_id";
  const List before = rows(query);
  // Without a state or a time nothing is written.
  Map record = onHost(alpha("X*1", 100), kHostA, "s-a1");
  // What remains only identifies the record: the device, the host and the serial number.
  for (const char* key : {"state", "firstseen", "lastseen"}) record.erase(key);
  call("auditHardwareOnHost_updateObject", {Value(record)});
  EXPECT_EQ(rows(query), before);

  record.set("state", 0);
  record.set("lastseen", "2024-03-04 05:06:07");
  record.set("name", "renamed");  // part of the look-up, never written
  call("auditHardwareOnHost_updateObject", {Value(record)});
  // The stored name is NULL, so "renamed" finds no row. An update without a match passes silently
  // and leaves the table unchanged.
  EXPECT_EQ(rows(query), before) << "the name is no stored one: nothing matches";
  record.erase("name");
  // The record now says state 0 while the stored row has state 1, and the row is still found:
  // state and times are values to write, not part of the look-up.
  call("auditHardwareOnHost_updateObject", {Value(record)});
  const List after = rows(query);
  ASSERT_EQ(after.size(), before.size());
  int changed = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Copies, because keys are erased from them below and the lists should keep the rows as they
    // were read.
    Map was = before[i].asMap(), now = after[i].asMap();
    if (Value(was) == Value(now)) continue;
    ++changed;
    EXPECT_EQ(now.get("state", Value()), Value(0));
    EXPECT_EQ(now.get("lastseen", Value()).str(), Value(DateTime{2024, 3, 4, 5, 6, 7}).str());
    // With the two written values removed, the rest must be equal. This covers firstseen too,
    // which the update did not send.
    for (const char* key : {"state", "lastseen"}) {
      was.erase(key);
      now.erase(key);
    }
    EXPECT_EQ(Value(now), Value(was));
  }
  // Only the row of host a with serial "s-a1" may differ. Host b has a record of the same device,
  // which must stay as it was.
  EXPECT_EQ(changed, 1);
}

TEST_P(HardwareInventory, TheExtendedBackendFindsStoredRecordsExactly) {
  seed();
  // A local object, so it is gone before TearDown shuts the store down.
  ExtendedConfigDataBackend extended(*store);
  // A known record (its model holds a literal "*") is seen now, a new one created.
  const Map seen = onHost(alpha("X*1", 100), kHostA, "s-a1");
  const Map fresh = onHost(alpha("X*1", 100), kHostA, "s-new");
  // Unlike the store's own single update, this call creates a record it does not find, so one list
  // can hold a known record and a new one.
  extended.call("auditHardwareOnHost_updateObjects", {Value(List{Value(seen), Value(fresh)})});
  const List records = rows("select serialNumber, lastseen from HARDWARE_CONFIG_HW_ALPHA where hostId = 'a.test.local' "
                            "order by serialNumber");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].asMap().get("serialNumber", Value()), Value("s-a1"));
  // The new time comes from the clock and cannot be predicted, so the test only checks that it is
  // no longer the seeded one.
  EXPECT_NE(records[0].asMap().get("lastseen", Value()).str(), Value(DateTime{2024, 1, 2, 10, 0, 0}).str());
  EXPECT_EQ(records[1].asMap().get("serialNumber", Value()), Value("s-new"));
  // The new record has another serial number but the same device values, so it reuses the device
  // row of "X*1".
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 2);
}

TEST_P(HardwareInventory, DeletingADeviceRemovesItsRecordsOnEveryHost) {
  seed();
  call("auditHardware_deleteObjects", {Value(List{Value(alpha("X*1", 100))})});
  // The device was present on both hosts and both records disappear with it. The other device of
  // the same class and its record on host b stay.
  EXPECT_EQ(summary(call("auditHardwareOnHost_getHashes", {Value(List{})})),
            (std::vector<std::string>{"a.test.local HW_BETA B", "b.test.local HW_ALPHA X71"}));
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_ALPHA"), 1);
}

TEST_P(HardwareInventory, MissingDevicesAndUnknownAttributesAreErrors) {
  seed();
  try {
    call("auditHardware_updateObject", {Value(alpha("Q", 1))});
    // Reached only when the call did not throw. The failure is not fatal, so the remaining checks
    // still run.
    ADD_FAILURE() << "updated";
  } catch (const BackendMissingDataError& e) {
    EXPECT_TRUE(std::string(e.what()).find("AuditHardware '") != std::string::npos) << e.what();
    EXPECT_TRUE(std::string(e.what()).find("' not found") != std::string::npos) << e.what();
  }
  call("auditHardware_updateObject", {Value(alpha("X*1", 100))});  // stored: nothing to do

  // Set up before the call because the message is logged on the way to the exception.
  LogCapture log("zuvo.general", common::logging::ERROR);
  // The device "Q" is not stored, so the host record cannot be tied to a device row. That is
  // reported as a broken reference, whereas updating the device itself reports missing data.
  Map record = onHost(alpha("Q", 1), kHostA, "s");
  try {
    call("auditHardwareOnHost_updateObject", {Value(record)});
    ADD_FAILURE() << "updated";
  } catch (const BackendReferentialIntegrityError& e) {
    EXPECT_TRUE(std::string(e.what()).find("Hardware device '") != std::string::npos) << e.what();
  }
  EXPECT_TRUE(log.any("Building unique AuditHardwareOnHost constraint impossible!")) << log.joined();

  try {
    // Calls the splitting step directly: speed is configured for HW_ALPHA but not for HW_BETA, so
    // it fits neither half and must raise an error instead of being dropped.
    store->_extractAuditHardwareHash(Map{{"hardwareClass", "HW_BETA"}, {"speed", 5}});
    ADD_FAILURE() << "split";
  } catch (const BackendConfigurationError& e) {
    EXPECT_TRUE(std::string(e.what()).find("Attribute 'speed' not found in config of hardware class 'HW_BETA'") !=
                std::string::npos)
        << e.what();
  }
  // The record is split into its device part and its host part. hardwareClass goes into both,
  // since each part needs it to find its table, while type stays with the device. Both parts keep
  // the key order of the input, which the comparisons depend on.
  auto [device, host] = store->_extractAuditHardwareHash(onHost(alpha("X", 1), kHostA, "s"));
  EXPECT_EQ(device.keys(), (std::vector<std::string>{"type", "hardwareClass", "vendor", "model", "speed"}));
  EXPECT_EQ(host.keys(), (std::vector<std::string>{"hardwareClass", "hostId", "serialNumber", "firstseen", "lastseen",
                                                   "state"}));
}

TEST_P(HardwareInventory, ObsoleteHardwareOfAHostGoesInEveryClass) {
  seed();
  if (!mysql()) {
    // The SQLite store does not offer this method at all, so the test checks its absence and ends
    // there.
    EXPECT_EQ(store->classMethods().find("auditHardwareOnHost_setObsolete"), nullptr);
    return;
  }
  call("auditHardwareOnHost_setObsolete", {Value(kHostA)});
  // Host a had "X*1" in HW_ALPHA and "B" in HW_BETA, and neither is returned any more. Only the
  // two records of host b are left.
  EXPECT_EQ(summary(call("auditHardwareOnHost_getHashes", {Value(List{})})),
            (std::vector<std::string>{"b.test.local HW_ALPHA X*1", "b.test.local HW_ALPHA X71"}));
  EXPECT_EQ(count("HARDWARE_DEVICE_HW_BETA"), 1) << "devices stay";
}

// The text selects the dialect in mysql(), where anything but "MySQL" means SQLite, and also
// becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, HardwareInventory, ::testing::Values("SQLite", "MySQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zuvo::legacy::backend

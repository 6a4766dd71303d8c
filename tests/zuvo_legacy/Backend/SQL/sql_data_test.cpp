// The data operations of the SQL data store on a real SQLite file and on the
// real MariaDB test server (schema cloned from the template).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::LogCapture;

// Turns JSON into the plain hash that the backend methods accept as an object; its "type" entry
// decides the class.
Value obj(std::string_view json) { return json_decode(json); }

/// The texts of a list, sorted (for side values, whose order is the database's).
std::vector<std::string> sortedTexts(const Value& list) {
  // Sorting hides the order but not the number of values, so a missing or doubled value still
  // shows.
  std::vector<std::string> texts;
  for (const Value& v : list.asList()) texts.push_back(v.str());
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Gives each test a store on an empty schema of its own, on SQLite and on MariaDB. Tests go
// through the public methods by name with call() and look past them into the tables with count(),
// so that leftover or missing rows show up even where the objects read back look right.
class SQLData : public ::testing::TestWithParam<const char*> {
 protected:
  bool mysql() const { return std::string_view(GetParam()) == "MySQL"; }
  void SetUp() override {
    if (mysql()) {
      database = std::make_unique<test::TestDatabase>();
      testing::cloneMariaDBSchema(database->name());
    } else {
      testing::copySQLiteSchema(dir / "store.sqlite");
    }
    // Has to come last, because open() uses the database name or the file prepared above.
    store = open();
  }
  // Opens a store on the data of the current test. It can be called again to go on with the same
  // rows under other options; entries of "more" replace the defaults. Assigning the result to the
  // member opens the new store before the old one is destroyed.
  std::unique_ptr<SQLBackend> open(Map more = {}) {
    Map options = mysql() ? testing::mysqlStoreOptions(database->name()) : testing::sqliteStoreOptions(dir / "store.sqlite");
    for (auto& [k, v] : more) options.set(k, v);
    if (mysql()) return std::make_unique<MySQLBackend>(options);
    return std::make_unique<SQLiteBackend>(options);
  }
  // Calls a backend method by its name, such as "host_getObjects". Positional arguments go in
  // args; for reads, the first is the attribute list and kwargs is the filter.
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return store->call(method, std::move(args), std::move(kwargs));
  }
  /// The hashes of a read, as JSON text (stable for comparisons).
  std::string hashes(std::string_view prefix, List attributes = {}, Map filter = {}) {
    // The attribute list is wrapped in a Value so that it arrives as one argument and not as one
    // argument per name.
    return json_encode(call(std::string(prefix) + "_getHashes", {Value(std::move(attributes))}, std::move(filter)));
  }
  // Counts the rows of a table directly. The quoting is needed because table names such as GROUP
  // are reserved words in SQL.
  std::int64_t count(std::string_view table) {
    return store->sql()->session([&](Session& s) {
      return store->sql()->getRow(s, "select count(*) from " + quoteName(table)).at(0).asInt();
    });
  }
  void insertClient(std::string_view id, std::string_view mac) {
    // The doubled braces are how fmt writes a literal brace; the single pairs take id and address.
    call("host_insertObject", {obj(fmt::format(R"({{"type":"ZuvoClient","id":"{}","hardwareAddress":"{}"}})", id, mac))});
  }

  // Destroyed in reverse order, so the store goes before the database and the directory it works
  // on. Keep the store last.
  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<SQLBackend> store;
};

// One object type's way through insert, read, partial update and deletion. The object and the
// update must have the same identifying attributes, because both are found again with one filter.
struct RoundTrip {
  const char* prefix;
  const char* object;
  const char* update;  // partial update: only these attributes change
  // The attribute that is compared after the update and asked for by name in the read with an
  // attribute list.
  const char* changedAttribute;
};

// Takes one object of each kind through the store: insert, read complete, read with one attribute,
// update, read again. The deletions come at the end in a second loop, since later cases refer to
// objects of earlier ones.
TEST_P(SQLData, EveryTypeRoundTrips) {
  insertClient("client1.example.org", "aa:bb:cc:dd:ee:01");
  call("host_insertObject", {obj(R"({"type":"ZuvoDepotserver","id":"depot1.example.org"})")});
  call("product_insertObject",
       {obj(R"({"type":"LocalbootProduct","id":"prod","productVersion":"1.0","packageVersion":"1","name":"P"})")});
  // The order matters. The config state needs the config c.one, the dependency and the pool name
  // the product net, and the licence rows build on contract, licence and pool. Updates of configs,
  // properties and pools repeat their value lists, because an update that leaves them out would
  // clear them. ObjectToGroup has nothing but identifying attributes here, so its update equals
  // its object.
  const RoundTrip cases[] = {
      {"host", R"({"type":"ZuvoClient","id":"client2.example.org","description":"äöü","hardwareAddress":"aa:bb:cc:dd:ee:02"})",
       R"({"type":"ZuvoClient","id":"client2.example.org","notes":"n"})", "notes"},
      {"config", R"({"type":"UnicodeConfig","id":"c.one","possibleValues":["a","b"],"defaultValues":["a"],"editable":true,"multiValue":false})",
       R"({"type":"UnicodeConfig","id":"c.one","description":"x","possibleValues":["a","b"],"defaultValues":["b"]})", "description"},
      {"configState", R"({"type":"ConfigState","configId":"c.one","objectId":"client1.example.org","values":["a"]})",
       R"({"type":"ConfigState","configId":"c.one","objectId":"client1.example.org","values":["b"]})", "values"},
      {"product", R"({"type":"NetbootProduct","id":"net","productVersion":"2","packageVersion":"3","name":"N","windowsSoftwareIds":["w1"]})",
       R"({"type":"NetbootProduct","id":"net","productVersion":"2","packageVersion":"3","description":"d","windowsSoftwareIds":["w1"]})", "description"},
      {"productProperty", R"({"type":"UnicodeProductProperty","productId":"prod","productVersion":"1.0","packageVersion":"1","propertyId":"p","possibleValues":["x","y"],"defaultValues":["y"],"editable":false,"multiValue":false})",
       R"({"type":"UnicodeProductProperty","productId":"prod","productVersion":"1.0","packageVersion":"1","propertyId":"p","description":"pd","possibleValues":["x","y"],"defaultValues":["y"]})", "description"},
      {"productDependency", R"({"type":"ProductDependency","productId":"prod","productVersion":"1.0","packageVersion":"1","productAction":"setup","requiredProductId":"net","requiredAction":"setup"})",
       R"({"type":"ProductDependency","productId":"prod","productVersion":"1.0","packageVersion":"1","productAction":"setup","requiredProductId":"net","requirementType":"before"})", "requirementType"},
      {"productOnDepot", R"({"type":"ProductOnDepot","productId":"prod","productType":"LocalbootProduct","productVersion":"1.0","packageVersion":"1","depotId":"depot1.example.org"})",
       R"({"type":"ProductOnDepot","productId":"prod","productType":"LocalbootProduct","productVersion":"1.0","packageVersion":"1","depotId":"depot1.example.org","locked":true})", "locked"},
      {"productOnClient", R"({"type":"ProductOnClient","productId":"prod","productType":"LocalbootProduct","clientId":"client1.example.org","installationStatus":"installed","productVersion":"1.0","packageVersion":"1"})",
       R"({"type":"ProductOnClient","productId":"prod","productType":"LocalbootProduct","clientId":"client1.example.org","actionRequest":"setup"})", "actionRequest"},
      {"productPropertyState", R"({"type":"ProductPropertyState","productId":"prod","propertyId":"p","objectId":"client1.example.org","values":["x"]})",
       R"({"type":"ProductPropertyState","productId":"prod","propertyId":"p","objectId":"client1.example.org","values":["y"]})", "values"},
      {"group", R"({"type":"HostGroup","id":"g1","description":"hosts"})",
       R"({"type":"HostGroup","id":"g1","notes":"nn"})", "notes"},
      {"objectToGroup", R"({"type":"ObjectToGroup","groupType":"HostGroup","groupId":"g1","objectId":"client1.example.org"})",
       R"({"type":"ObjectToGroup","groupType":"HostGroup","groupId":"g1","objectId":"client1.example.org"})", "objectId"},
      {"licenseContract", R"({"type":"LicenseContract","id":"lc","partner":"p"})",
       R"({"type":"LicenseContract","id":"lc","notes":"n"})", "notes"},
      {"softwareLicense", R"({"type":"VolumeSoftwareLicense","id":"sl","licenseContractId":"lc","maxInstallations":5})",
       R"({"type":"VolumeSoftwareLicense","id":"sl","licenseContractId":"lc","maxInstallations":7})", "maxInstallations"},
      {"licensePool", R"({"type":"LicensePool","id":"pool","productIds":["net","prod"]})",
       R"({"type":"LicensePool","id":"pool","description":"d","productIds":["net","prod"]})", "description"},
      {"softwareLicenseToLicensePool", R"({"type":"SoftwareLicenseToLicensePool","softwareLicenseId":"sl","licensePoolId":"pool","licenseKey":"KEY-1"})",
       R"({"type":"SoftwareLicenseToLicensePool","softwareLicenseId":"sl","licensePoolId":"pool","licenseKey":"KEY-2"})", "licenseKey"},
      {"licenseOnClient", R"({"type":"LicenseOnClient","softwareLicenseId":"sl","licensePoolId":"pool","clientId":"client1.example.org"})",
       R"({"type":"LicenseOnClient","softwareLicenseId":"sl","licensePoolId":"pool","clientId":"client1.example.org","notes":"x"})", "notes"},
  };
  // Keeps, for the deletion loop, the method prefix, the object as first read and the filter that
  // finds it.
  std::vector<std::pair<std::string, std::pair<Value, Map>>> stored;
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string prefix = c.prefix;
    const common::ObjectClass& cls = *ConfigDataBackend::dataType(prefix).cls;
    auto expected = common::fromHash(cls, obj(c.object).asMap());
    // The object built here supplies the identifying values for the filter. They come from the
    // given JSON and the class defaults, not from the store under test.
    expected->setDefaults();
    call(prefix + "_insertObject", {obj(c.object)});
    Map ident;
    for (const std::string& name : expected->getIdentAttributes()) ident.set(name, expected->get(name));
    // An empty attribute list asks for all attributes.
    const List read = common::forceList(call(prefix + "_getObjects", {Value(List{})}, ident));
    // An ASSERT and not an EXPECT, as the next lines access the first element. It leaves the whole
    // test, so the remaining types are not run.
    ASSERT_EQ(read.size(), 1u);
    const BaseObject* back = common::asBaseObject(read[0]);
    const Value given = obj(c.object);
    // Goes through the given attributes, so defaults the store adds are not compared. The type is
    // skipped because it is not one of the compared attributes. JSON text makes lists and booleans
    // comparable in one way.
    for (const auto& [name, value] : given.asMap())
      if (name.str() != "type") { EXPECT_EQ(json_encode(back->get(name.str())), json_encode(value)) << name.str(); }
    // With an attribute list: the asked attribute and the idents.
    const List some = common::forceList(call(prefix + "_getObjects", {Value(List{Value(c.changedAttribute)})}, ident));
    ASSERT_EQ(some.size(), 1u);
    // Partial update: the attributes it names change, the others stay.
    call(prefix + "_updateObject", {obj(c.update)});
    const List updated = common::forceList(call(prefix + "_getObjects", {Value(List{})}, ident));
    ASSERT_EQ(updated.size(), 1u);
    // The expected value is taken from the update itself, so a new case needs no further entry.
    EXPECT_EQ(json_encode(common::asBaseObject(updated[0])->get(c.changedAttribute)),
              json_encode(obj(c.update).asMap().get(c.changedAttribute, Value())));
    // This is the state before the update. The deletion has to find the row by its identity, even
    // though other attributes have changed since.
    stored.push_back({prefix, {read[0], ident}});
  }
  // Deleted in reverse order, so that nothing depends on what goes.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    SCOPED_TRACE(it->first);
    call(it->first + "_deleteObjects", {Value(List{it->second.first})});
    EXPECT_TRUE(common::forceList(call(it->first + "_getObjects", {Value(List{})}, it->second.second)).empty());
  }
}

// A second insert of the same host replaces the row as a whole: the address is missing from the
// second object and must not survive from the first. This is the difference from an update, which
// leaves attributes it does not name alone.
TEST_P(SQLData, InsertOverAStoredHostMakesAbsentColumnsNull) {
  call("host_insertObject", {obj(R"({"type":"ZuvoClient","id":"c.example.org","ipAddress":"192.0.2.1","notes":"n"})")});
  call("host_insertObject", {obj(R"({"type":"ZuvoClient","id":"c.example.org","notes":"m"})")});
  const List hosts = common::forceList(call("host_getObjects"));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_TRUE(common::asBaseObject(hosts[0])->get("ipAddress").isNone());
  EXPECT_EQ(common::asBaseObject(hosts[0])->get("notes"), Value("m"));
  // Neither insert gave this attribute, and it must read back as none and not as an empty text.
  EXPECT_TRUE(common::asBaseObject(hosts[0])->get("systemUUID").isNone());
}

// One hardware address may belong to one host. The check must compare with other hosts only, or a
// repeated insert of the same host would be refused.
TEST_P(SQLData, HardwareAddressCheck) {
  insertClient("a.example.org", "aa:bb:cc:dd:ee:01");
  try {
    insertClient("b.example.org", "aa:bb:cc:dd:ee:01");
    ADD_FAILURE() << "inserted";
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Hardware address 'aa:bb:cc:dd:ee:01' is already used by host 'a.example.org'");
  }
  // The refused host must leave no row behind.
  EXPECT_EQ(count("HOST"), 1);
  // The host's own address, addresses of no card, and the option off.
  insertClient("a.example.org", "aa:bb:cc:dd:ee:01");
  insertClient("c.example.org", "00:00:00:00:00:00");
  insertClient("d.example.org", "00:00:00:00:00:00");
  // The option is read at construction, so the test opens a new store on the same data. The
  // address of host a is then accepted for host b as well.
  store = open(Map{{"unique_hardware_addresses", false}});
  insertClient("b.example.org", "aa:bb:cc:dd:ee:01");
  // Hosts a, b, c and d; the repeated insert of a added no row.
  EXPECT_EQ(count("HOST"), 4);
}

// The product and the property are stored first, which leaves the missing host as the sole reason
// for the refusal. The error has to name the object and no row may be written.
TEST_P(SQLData, PropertyStateOfNoHostIsRefused) {
  call("product_insertObject",
       {obj(R"({"type":"LocalbootProduct","id":"p","productVersion":"1","packageVersion":"1","name":"P"})")});
  call("productProperty_insertObject",
       {obj(R"({"type":"UnicodeProductProperty","productId":"p","productVersion":"1","packageVersion":"1","propertyId":"x"})")});
  try {
    call("productPropertyState_insertObject",
         {obj(R"({"type":"ProductPropertyState","productId":"p","propertyId":"x","objectId":"nohost.example.org","values":[]})")});
    ADD_FAILURE() << "inserted";
  } catch (const BackendReferentialIntegrityError& e) {
    EXPECT_EQ(e.message(), "Object 'nohost.example.org' does not exist");
  }
  EXPECT_EQ(count("PRODUCT_PROPERTY_STATE"), 0);
}

TEST_P(SQLData, HostTypeFilters) {
  insertClient("c.example.org", "aa:bb:cc:dd:ee:01");
  call("host_insertObject", {obj(R"({"type":"ZuvoConfigserver","id":"server.example.org"})")});
  call("host_insertObject", {obj(R"({"type":"ZuvoDepotserver","id":"depot.example.org"})")});
  // Two hosts, because the filter also covers derived types: the config server counts as a depot
  // server.
  EXPECT_EQ(common::forceList(call("host_getObjects", {Value(List{})}, Map{{"type", "ZuvoDepotserver"}})).size(), 2u);
  // The base type covers all three hosts.
  EXPECT_EQ(common::forceList(call("host_getObjects", {Value(List{})}, Map{{"type", "Host"}})).size(), 3u);
}

// Possible and default values of a config live in rows of CONFIG_VALUE. The test follows that row
// count through inserts and updates and checks how filters on those values behave.
TEST_P(SQLData, ConfigValues) {
  call("config_insertObject", {obj(R"({"type":"UnicodeConfig","id":"one","possibleValues":["a","b"],"defaultValues":["a"]})")});
  // A BoolConfig has both truth values as possible values without naming them, which makes two
  // rows here.
  call("config_insertObject", {obj(R"({"type":"BoolConfig","id":"flag","defaultValues":[false]})")});
  // An update of a missing config keeps the stored values.
  call("config_updateObject", {obj(R"({"type":"UnicodeConfig","id":"missing","possibleValues":[]})")});
  // Two rows for "one" and two for "flag". The update of the missing config added nothing.
  EXPECT_EQ(count("CONFIG_VALUE"), 4);
  // Filters: [] and false place no condition, [false] does.
  EXPECT_EQ(common::forceList(call("config_getObjects", {Value(List{})}, Map{{"defaultValues", List{}}})).size(), 2u);
  // A bare false counts as no filter, so both configs come back; wrapped in a list, as below, it
  // is a value to look for.
  EXPECT_EQ(common::forceList(call("config_getObjects", {Value(List{})}, Map{{"defaultValues", false}})).size(), 2u);
  // The quotes make sure that the id itself is found in the JSON, not a part of another word.
  EXPECT_EQ(hashes("config", {"id"}, Map{{"defaultValues", List{Value(false)}}}).find("\"flag\"") != std::string::npos,
            true);
  EXPECT_EQ(common::forceList(call("config_getObjects", {Value(List{})}, Map{{"defaultValues", List{Value(false)}}})).size(), 1u);
  // A bare text does set a condition, unlike the bare false above.
  EXPECT_EQ(common::forceList(call("config_getObjects", {Value(List{})}, Map{{"defaultValues", "a"}})).size(), 1u);
  EXPECT_TRUE(common::forceList(call("config_getObjects", {Value(List{})}, Map{{"possibleValues", "zzz"}})).empty());
  // An update without possible values clears them.
  call("config_updateObject", {obj(R"({"type":"UnicodeConfig","id":"one"})")});
  // The two rows of "one" are gone and the two of "flag" remain.
  EXPECT_EQ(count("CONFIG_VALUE"), 2);
}

// Two threads insert the same config state 200 times each through one store. Looking for the row
// and writing it must act as one step, or both threads could find nothing and each add a row.
TEST_P(SQLData, ConcurrentConfigStateInsertsLeaveOneRow) {
  insertClient("c.example.org", "aa:bb:cc:dd:ee:01");
  call("config_insertObject", {obj(R"({"type":"UnicodeConfig","id":"x"})")});
  // Errors are not caught here: an exception that leaves a thread function ends the whole test
  // program.
  auto worker = [&] {
    for (int i = 0; i < 200; ++i)
      call("configState_insertObject",
           {obj(R"({"type":"ConfigState","configId":"x","objectId":"c.example.org","values":[1]})")});
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  // 400 inserts of one identity leave a single row.
  EXPECT_EQ(count("CONFIG_STATE"), 1);
}

TEST_P(SQLData, ConcurrentUpsertsOfDifferentObjectsAllLand) {
  // Each thread writes objects of its own: on SQLite every upsert's look-up
  // and write must not lock the other threads' transactions out.
  call("product_insertObject",
       {obj(R"({"type":"LocalbootProduct","id":"p","productVersion":"1","packageVersion":"1","name":"P"})")});
  constexpr int kThreads = 4;
  constexpr int kObjects = 30;
  // One slot per thread, allocated beforehand. As no two threads write to the same slot, no lock
  // is needed.
  std::vector<std::string> failures(kThreads);
  // Catches errors inside the thread, since an exception may not leave it, and hands the text to
  // the main thread for the check.
  auto worker = [&](int t) {
    try {
      for (int i = 0; i < kObjects; ++i) {
        // Thread number and counter make the id unique, for example t2-7.example.org, so no two
        // threads touch the same host.
        const std::string id = fmt::format("t{}-{}.example.org", t, i);
        call("host_insertObject", {obj(fmt::format(R"({{"type":"ZuvoClient","id":"{}"}})", id))});
        call("productOnClient_insertObject",
             {obj(fmt::format(R"({{"type":"ProductOnClient","productId":"p","productType":"LocalbootProduct","clientId":"{}","installationStatus":"installed","productVersion":"1","packageVersion":"1"}})", id))});
        // Updates a row that the same thread has just inserted, so look-ups are mixed with the
        // writes of the other threads.
        call("host_updateObject", {obj(fmt::format(R"({{"type":"ZuvoClient","id":"{}","notes":"n{}"}})", id, i))});
      }
    } catch (const std::exception& e) {
      failures[t] = e.what();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  // All threads are joined before the results are read; they also use local variables by
  // reference, which must live until then.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  // 4 threads with 30 objects each give 120 rows, in both tables.
  EXPECT_EQ(count("HOST"), kThreads * kObjects);
  EXPECT_EQ(count("PRODUCT_ON_CLIENT"), kThreads * kObjects);
}

TEST_P(SQLData, ReadAndDeleteLogLines) {
  insertClient("c.example.org", "aa:bb:cc:dd:ee:01");
  // Starts after the insert, so the captured lines belong to the read and the deletion.
  LogCapture log("zuvo.general", common::logging::INFO);
  // The log line must show the filter as the caller wrote it, with "id", although the column is
  // called hostId.
  call("host_getObjects", {Value(List{})}, Map{{"id", "c.example.org"}});
  // Type and id are enough to delete a host; the hash need not hold its other attributes.
  call("host_deleteObjects", {Value(List{obj(R"({"type":"ZuvoClient","id":"c.example.org"})")})});
  EXPECT_TRUE(log.contains(common::logging::INFO, "Getting hosts, filter: {'id': 'c.example.org'}")) << log.joined();
  EXPECT_TRUE(log.contains(common::logging::INFO, "Deleting host <ZuvoClient(id='c.example.org')>")) << log.joined();
  EXPECT_EQ(count("HOST"), 0);
}

// Walks through insert, update, read and delete with a host key, one-time passwords and a licence
// key, and then searches the complete log for them.
TEST_P(SQLData, SecretsNeverReachTheLog) {
  // Logs the statements too, which adds the lines most likely to show bound values.
  store = open(Map{{"log_queries", true}});
  // TRACE is the lowest level used in these tests, so statement logging is included in the
  // capture.
  LogCapture log("zuvo.general", common::logging::TRACE);
  const char* host =
      R"({"type":"ZuvoClient","id":"c.example.org","hostKey":"0123456789abcdef0123456789abcdef","oneTimePassword":"otp-Secret-1"})";
  call("host_insertObject", {obj(host)});
  call("host_updateObject", {obj(R"({"type":"ZuvoClient","id":"c.example.org","oneTimePassword":"otp-Secret-2"})")});
  call("host_getObjects", {Value(List{})}, Map{{"id", "c.example.org"}});
  // Contract, licence and pool have to exist before the licence key can be stored for them.
  call("licenseContract_insertObject", {obj(R"({"type":"LicenseContract","id":"lc"})")});
  call("softwareLicense_insertObject", {obj(R"({"type":"RetailSoftwareLicense","id":"sl","licenseContractId":"lc"})")});
  call("licensePool_insertObject", {obj(R"({"type":"LicensePool","id":"pool"})")});
  const char* key = R"({"type":"SoftwareLicenseToLicensePool","softwareLicenseId":"sl","licensePoolId":"pool","licenseKey":"KEY-Secret-3"})";
  call("softwareLicenseToLicensePool_insertObject", {obj(key)});
  call("softwareLicenseToLicensePool_deleteObjects", {Value(List{obj(key)})});
  call("host_deleteObjects", {Value(List{obj(host)})});
  // Shows that the capture did receive lines. Without it, an empty log would pass the search
  // below.
  EXPECT_TRUE(log.contains(common::logging::INFO, "Deleting host <ZuvoClient(id='c.example.org')>")) << log.joined();
  // "otp-Secret" is the common beginning of both one-time passwords, so one search covers the
  // insert and the update.
  for (const char* secret : {"0123456789abcdef0123456789abcdef", "otp-Secret", "KEY-Secret"})
    EXPECT_EQ(log.joined().find(secret), std::string::npos) << secret;
}

// Software ids are kept in a table of their own, under the product id without a version. The test
// follows what this means for reading, filtering and deleting when a product has two versions.
TEST_P(SQLData, ProductsAndTheirSideValues) {
  const char* v1 = R"({"type":"LocalbootProduct","id":"x","productVersion":"1","packageVersion":"1","name":"X","windowsSoftwareIds":["old"]})";
  const char* v2 = R"({"type":"LocalbootProduct","id":"x","productVersion":"2","packageVersion":"1","name":"X","windowsSoftwareIds":["w"]})";
  call("product_insertObject", {obj(v1)});
  // This insert replaces the ids for version 1 as well: "old" is gone and both versions show "w".
  call("product_insertObject", {obj(v2)});
  // Every version shares the ids of the product id.
  for (const Value& p : common::forceList(call("product_getObjects")))
    EXPECT_EQ(json_encode(common::asBaseObject(p)->get("windowsSoftwareIds")), R"(["w"])");
  // Only the ids asked for: idents, type and ids, no other attribute.
  const List some = common::forceList(call("product_getObjects", {Value(List{Value("windowsSoftwareIds")})}));
  ASSERT_EQ(some.size(), 2u);
  const BaseObject* first = common::asBaseObject(some[0]);
  EXPECT_EQ(json_encode(first->get("windowsSoftwareIds")), R"(["w"])");
  EXPECT_EQ(json_encode(first->get("productClassIds")), "[]");
  // The name was stored as "X" but not asked for, so it must read as none.
  EXPECT_TRUE(first->get("name").isNone());
  // The type comes along without being asked for; it is needed to create an object of the right
  // class.
  EXPECT_EQ(first->getType(), "LocalbootProduct");
  // A filter on a value that lives in no column is refused by name.
  for (const char* name : {"windowsSoftwareIds", "productClassIds"}) {
    // The filter must fail and not be ignored, because an ignored filter would return all
    // products.
    try {
      call("product_getObjects", {Value(List{})}, Map{{name, "w"}});
      ADD_FAILURE() << name;
    } catch (const BackendBadValueError& e) {
      EXPECT_NE(e.message().find(name), std::string::npos) << e.message();
    }
  }
  // Version 2 on a depot replaces version 1.
  call("host_insertObject", {obj(R"({"type":"ZuvoDepotserver","id":"depot.example.org"})")});
  // Both inserts name the same product and depot. The version is part of the stored row, yet the
  // second insert must not leave the first one standing beside it.
  for (const char* version : {"1", "2"})
    call("productOnDepot_insertObject",
         {obj(fmt::format(R"({{"type":"ProductOnDepot","productId":"x","productType":"LocalbootProduct","productVersion":"{}","packageVersion":"1","depotId":"depot.example.org"}})", version))});
  const List onDepot = common::forceList(call("productOnDepot_getObjects"));
  ASSERT_EQ(onDepot.size(), 1u);
  EXPECT_EQ(common::asBaseObject(onDepot[0])->get("productVersion"), Value("2"));
  // Deleting one version removes the ids of every version.
  call("productOnDepot_deleteObjects", {Value(onDepot)});
  // Just version 1 is named. Its row goes and version 2 stays, but the shared ids are removed for
  // both.
  call("product_deleteObjects", {Value(List{obj(v1)})});
  EXPECT_EQ(count("WINDOWS_SOFTWARE_ID_TO_PRODUCT"), 0);
  EXPECT_EQ(count("PRODUCT"), 1);
}

// Reads values that lie outside the object's own row: with all attributes, with the attribute
// named, with another one named, and for an object that has none. The line feed and the letter
// outside ASCII test how the values are put together and taken apart again.
TEST_P(SQLData, SideValuesOfProductsAndPropertiesReadBack) {
  call("product_insertObject",
       {obj(R"({"type":"LocalbootProduct","id":"a","productVersion":"1","packageVersion":"1","windowsSoftwareIds":["w2","w1"]})")});
  call("product_insertObject", {obj(R"({"type":"LocalbootProduct","id":"b","productVersion":"1","packageVersion":"1"})")});
  call("productProperty_insertObject",
       {obj(R"({"type":"UnicodeProductProperty","productId":"a","productVersion":"1","packageVersion":"1","propertyId":"p","possibleValues":["z","line\nfeed","ä"],"defaultValues":["ä","line\nfeed"]})")});
  call("productProperty_insertObject",
       {obj(R"({"type":"UnicodeProductProperty","productId":"b","productVersion":"1","packageVersion":"1","propertyId":"p","possibleValues":[],"defaultValues":[]})")});
  // The one-statement reads of MySQL split the concatenated values at line
  // feeds; the per-object side reads of SQLite keep them whole.
  const char* possible = mysql() ? R"(["z","line","feed","ä"])" : R"(["z","line\nfeed","ä"])";
  // The order written here does not matter, as both sides are sorted before the comparison.
  const char* defaults = mysql() ? R"(["line","feed","ä"])" : R"(["line\nfeed","ä"])";
  struct Case {
    const char* filterId;
    List attributes;
    const char* attribute;
    std::string expected;
  };
  // The case that asks for "description" expects an empty list, although product a does have
  // possible values: values not asked for are not read. Property b shows the same result for
  // values that do not exist.
  const Case cases[] = {
      {"a", {}, "possibleValues", possible},
      {"a", {}, "defaultValues", defaults},
      {"a", {Value("defaultValues")}, "defaultValues", defaults},
      {"a", {Value("description")}, "possibleValues", "[]"},
      {"b", {}, "possibleValues", "[]"},
      {"b", {}, "defaultValues", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.filterId, Value(c.attributes).str(), c.attribute));
    // Product id and property id select one property, since both products have a property named p.
    const List read = common::forceList(
        call("productProperty_getObjects", {Value(c.attributes)}, Map{{"productId", c.filterId}, {"propertyId", "p"}}));
    ASSERT_EQ(read.size(), 1u);
    const Value got = common::asBaseObject(read[0])->get(c.attribute);
    // The reads promise no order for the values, so both sides are sorted.
    EXPECT_EQ(sortedTexts(got), sortedTexts(json_decode(c.expected)));
  }
  // One list of ids per product. A product without ids must still appear, with an empty list, and
  // must not take over the ids of the one before it.
  std::vector<std::vector<std::string>> ids;
  for (const Value& p : common::forceList(call("product_getObjects", {Value(List{})}, Map{{"id", List{Value("a"), Value("b")}}}))) {
    ids.emplace_back(sortedTexts(common::asBaseObject(p)->get("windowsSoftwareIds")));
    EXPECT_EQ(json_encode(common::asBaseObject(p)->get("productClassIds")), "[]");
  }
  // The inner lists are sorted but the outer one is not: product a is expected before b.
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"w1", "w2"}, {}}));
  EXPECT_EQ(json_encode(common::asBaseObject(common::forceList(call("product_getObjects", {Value(List{Value("name")})}, Map{{"id", "a"}})).at(0))->get("windowsSoftwareIds")),
            "[]");
}

// Groups are told apart by id and type together. The update of the ProductGroup must leave the
// HostGroup of the same name untouched.
TEST_P(SQLData, GroupsOfOneIdAndStatesWithoutValues) {
  call("group_insertObject", {obj(R"({"type":"HostGroup","id":"same","description":"h"})")});
  call("group_insertObject", {obj(R"({"type":"ProductGroup","id":"same","description":"p"})")});
  call("group_updateObject", {obj(R"({"type":"ProductGroup","id":"same","description":"q"})")});
  // The second insert added a row and did not overwrite the first; the update added none.
  EXPECT_EQ(count("GROUP"), 2);
  const List hostGroups = common::forceList(call("group_getObjects", {Value(List{})}, Map{{"type", "HostGroup"}}));
  ASSERT_EQ(hostGroups.size(), 1u);
  EXPECT_EQ(common::asBaseObject(hostGroups[0])->get("description"), Value("h"));
  // A config state updated without values reads back without values.
  insertClient("c.example.org", "aa:bb:cc:dd:ee:01");
  call("config_insertObject", {obj(R"({"type":"UnicodeConfig","id":"k"})")});
  call("configState_insertObject", {obj(R"({"type":"ConfigState","configId":"k","objectId":"c.example.org","values":["v"]})")});
  // Other attributes keep their stored value when an update leaves them out, but for a config
  // state missing values replace the stored ["v"].
  call("configState_updateObject", {obj(R"({"type":"ConfigState","configId":"k","objectId":"c.example.org"})")});
  const List states = common::forceList(call("configState_getObjects"));
  ASSERT_EQ(states.size(), 1u);
  // None and not an empty list: the state has no values.
  EXPECT_TRUE(common::asBaseObject(states[0])->get("values").isNone());
}

// Follows a contract, a licence and a pool from creation to deletion, with the links between them.
// The second half checks deletions that meet dependent rows, where the dialects differ.
TEST_P(SQLData, LicenceManagement) {
  insertClient("c.example.org", "aa:bb:cc:dd:ee:01");
  for (const char* o : {R"({"type":"LicenseContract","id":"lc"})",
                        R"({"type":"RetailSoftwareLicense","id":"sl","licenseContractId":"lc"})"})
    call(fmt::format("{}_insertObject", std::string_view(o).find("Contract\"") != std::string_view::npos
                                               ? "licenseContract" : "softwareLicense"),
         {obj(o)});
  call("licensePool_insertObject", {obj(R"({"type":"LicensePool","id":"pool","productIds":["a","b"]})")});
  // The product ids lie in a table of their own, so this filter has to be answered through that
  // table.
  EXPECT_EQ(common::forceList(call("licensePool_getObjects", {Value(List{})}, Map{{"productIds", "a"}})).size(), 1u);
  EXPECT_TRUE(common::forceList(call("licensePool_getObjects", {Value(List{})}, Map{{"productIds", "none"}})).empty());
  // An empty list sets no condition and so finds the pool, as for the config filters.
  EXPECT_EQ(common::forceList(call("licensePool_getObjects", {Value(List{})}, Map{{"productIds", List{}}})).size(), 1u);
  // Read without the product ids in the attribute list: none.
  const List some = common::forceList(call("licensePool_getObjects", {Value(List{Value("description")})}));
  // Empty because the ids were not asked for; the filter above has shown that they are stored.
  EXPECT_EQ(json_encode(common::asBaseObject(some.at(0))->get("productIds")), "[]");
  // An update without product ids removes them.
  call("licensePool_updateObject", {obj(R"({"type":"LicensePool","id":"pool"})")});
  // The update empties the list of ids but must leave the pool itself in place.
  EXPECT_EQ(count("LICENSE_POOL"), 1);
  EXPECT_EQ(count("PRODUCT_ID_TO_LICENSE_POOL"), 0);
  // Licences come back as the kind stored.
  EXPECT_EQ(common::asBaseObject(common::forceList(call("softwareLicense_getObjects")).at(0))->getType(),
            "RetailSoftwareLicense");
  // A licence in use cannot be deleted; nothing is deleted.
  call("softwareLicenseToLicensePool_insertObject",
       {obj(R"({"type":"SoftwareLicenseToLicensePool","softwareLicenseId":"sl","licensePoolId":"pool","licenseKey":"SECRET"})")});
  // This row is what puts the licence in use, and it makes the deletion below fail.
  call("licenseOnClient_insertObject",
       {obj(R"({"type":"LicenseOnClient","softwareLicenseId":"sl","licensePoolId":"pool","clientId":"c.example.org"})")});
  EXPECT_THROW(call("softwareLicense_deleteObjects", {Value(List{obj(R"({"type":"RetailSoftwareLicense","id":"sl","licenseContractId":"lc"})")})}),
               BackendReferentialIntegrityError);
  // Both the licence and its link to the pool must still be there: the refusal has to come before
  // any row is removed.
  EXPECT_EQ(count("SOFTWARE_LICENSE"), 1);
  EXPECT_EQ(count("SOFTWARE_LICENSE_TO_LICENSE_POOL"), 1);
  // Deleting the contract: the licences stay (SQLite) or the database refuses (MariaDB).
  // On MariaDB the failure rolls back the deletion of the free contract
  // before it.
  call("licenseContract_insertObject", {obj(R"({"type":"LicenseContract","id":"free"})")});
  // The order is deliberate: "free" can be deleted, "lc" is still referred to by the licence. The
  // failure thus comes after one deletion has succeeded.
  const List contracts{obj(R"({"type":"LicenseContract","id":"free"})"), obj(R"({"type":"LicenseContract","id":"lc"})")};
  if (mysql()) {
    EXPECT_THROW(call("licenseContract_deleteObjects", {Value(contracts)}), DatabaseError);
    // Both contracts are still stored, which shows that the list is deleted in one transaction.
    EXPECT_EQ(count("LICENSE_CONTRACT"), 2);
  } else {
    call("licenseContract_deleteObjects", {Value(contracts)});
    // Here both contracts go, including the one that the licence names.
    EXPECT_EQ(count("LICENSE_CONTRACT"), 0);
  }
  // Holds for both dialects: the licence is not deleted along with its contract.
  EXPECT_EQ(count("SOFTWARE_LICENSE"), 1);
}

// Versions are text columns; a comparison with a number compares them as
// numbers on both dialects.
TEST_P(SQLData, ComparisonsWithNumbersCompareNumerically) {
  call("host_insertObject", {obj(R"({"type":"ZuvoDepotserver","id":"depot.test.local"})")});
  // As texts, "10" and "115.0" would both sort before "2", so a comparison by text would give
  // other results for "<2".
  const std::vector<std::pair<const char*, const char*>> versions{
      {"two", "2"}, {"ten", "10"}, {"big", "115.0"}, {"small", "1.10"}};
  for (const auto& [product, version] : versions) {
    call("product_insertObject",
         {obj(fmt::format(R"({{"type":"LocalbootProduct","id":"{}","productVersion":"{}","packageVersion":"1"}})",
                          product, version))});
    call("productOnDepot_insertObject",
         {obj(fmt::format(R"({{"type":"ProductOnDepot","productId":"{}","productType":"LocalbootProduct",)"
                          R"("productVersion":"{}","packageVersion":"1","depotId":"depot.test.local"}})",
                          product, version))});
  }
  // "1.10" counts as 1.1 and is therefore below 1.5. For ">=10.5" the bound number is 10, which is
  // why "ten" is in the result although 10 is less than 10.5.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {"<2", {"small"}},
      {">=10.5", {"big", "ten"}},  // the number is 10: no point directly after its first digit
      {"<>115.0", {"small", "ten", "two"}},
      {">1.5", {"big", "ten", "two"}},
  };
  for (const auto& [filter, expected] : cases) {
    std::vector<std::string> ids;
    const Value rows = call("productOnDepot_getObjects", {Value(List{})}, {{"productVersion", filter}});
    for (const Value& row : rows.asList()) ids.push_back(common::forceUnicode(common::asBaseObject(row)->get("productId")));
    // The rows come in no fixed order, and the expected ids are written in sorted order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected) << filter;
  }
  // A number as the filter value matches "115.0" as 115.
  std::vector<std::string> ids;
  // As texts, "115" and "115.0" would differ, so the match shows that a plain number is compared
  // as a number too, without an operator in the filter.
  const Value rows = call("productOnDepot_getObjects", {Value(List{})}, {{"productVersion", Value(115)}});
  for (const Value& row : rows.asList()) ids.push_back(common::forceUnicode(common::asBaseObject(row)->get("productId")));
  EXPECT_EQ(ids, std::vector<std::string>{"big"});
}

// Runs all tests of the fixture once per dialect. mysql() compares with exactly "MySQL", so any
// other name added here would use SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, SQLData, ::testing::Values("SQLite", "MySQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zuvo::legacy::backend

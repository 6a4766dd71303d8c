// The SQL data store's construction and object mapping: the hardware map,
// options, attribute adjustment, rows from objects, unique conditions, exit.
#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::backend {
namespace {

using common::BaseObject;
using testing::LogCapture;
using testing::withPlaceholders;

List texts(std::initializer_list<const char*> values) {
  List out;
  for (const char* v : values) out.emplace_back(v);
  return out;
}

// Builds SQLite stores in memory. The fixture creates no tables, so the tests look at what the
// store computes from its options and from objects, and at most run a statement that needs no
// table.
class SQLBackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<SQLiteBackend> store(Map more = {}) {
    Map options = testing::sqliteStoreOptions(":memory:");
    // Options given by the test are set last and so replace defaults of the same name.
    for (auto& [k, v] : more) options.set(k, v);
    return std::make_unique<SQLiteBackend>(options);
  }
  // The store reads the file while it is constructed, so an error in the JSON surfaces from this
  // call. The file name is fixed: a second call in the same test overwrites the first
  // configuration.
  std::unique_ptr<SQLiteBackend> storeWithHardwareConfig(const std::string& json) {
    test::writeFile(dir / "hwaudit.json", json);
    return store(Map{{"auditHardwareConfigFile", Value(dir / "hwaudit.json")}});
  }
  test::TempDir dir;
};

TEST_F(SQLBackendTest, ConstructionLogsAndReadsItsOptions) {
  // Has to stand before the store, because the line it looks for is logged during construction.
  LogCapture log("zuvo.general", common::logging::DEBUG);
  auto s = store(Map{{"name", "sql"}});
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "SQLiteBackend created: <SQLiteBackend(name='sql')>"))
      << log.joined();
  // No option was given for this store, so true is the default.
  EXPECT_TRUE(s->unique_hardware_addresses());
  // The text "no" is accepted as false, not just the boolean.
  EXPECT_FALSE(store(Map{{"unique_hardware_addresses", "no"}})->unique_hardware_addresses());
  // Only the exact spelling counts.
  EXPECT_TRUE(store(Map{{"uniqueHardwareAddresses", false}})->unique_hardware_addresses());
  EXPECT_TRUE(store(Map{{"UNIQUE_HARDWARE_ADDRESSES", false}})->unique_hardware_addresses());
  // The sample configuration's classes, in order.
  ASSERT_FALSE(s->auditHardwareConfig().empty());
  EXPECT_EQ(s->auditHardwareConfig().front().first, "COMPUTER_SYSTEM");
}

// After the exit the store must stay usable: the engine is disposed of, and the final query must
// still succeed on a new connection.
TEST_F(SQLBackendTest, BackendExitDisposesTheEngine) {
  auto s = store(Map{{"name", "sql"}});
  LogCapture log("zuvo.general", common::logging::DEBUG);
  s->backend_exit();
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "<SQLiteBackend(name='sql')> backend_exit")) << log.joined();
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "<SQLiteBackend(name='sql')> dispose engine")) << log.joined();
  // A later operation opens a new connection.
  s->sql()->session([&](Session& session) { EXPECT_EQ(s->sql()->getRow(session, "select 1").at(0), Value(1)); });
}

// The configuration names DISK twice and, within CPU, the value a twice. In both cases the later
// entry replaces the content while the first one keeps its position, so readers of the map see a
// stable order.
TEST_F(SQLBackendTest, HardwareMapRepeatsReplaceAndKeepTheirPlace) {
  auto s = storeWithHardwareConfig(R"json([
    {"Class": {"Zuvo": "DISK"}, "Values": [{"Zuvo": "old", "Type": "int", "Scope": "g"}]},
    {"Class": {"Zuvo": "CPU"}, "Values": [
      {"Zuvo": "a", "Type": "varchar(10)", "Scope": "g"},
      {"Zuvo": "b", "Type": "int", "Scope": "i"},
      {"Zuvo": "a", "Type": "varchar(40)", "Scope": "i"}]},
    {"Class": {"Zuvo": "DISK"}, "Values": [{"Zuvo": "size", "Type": "bigint", "Scope": "g"}]}
  ])json");
  const HardwareMap& map = s->auditHardwareConfig();
  // Three entries give two classes, as the second DISK takes the place of the first.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].first, "DISK");
  ASSERT_EQ(map[0].second.size(), 1u);
  // The later list replaces the earlier one as a whole; "old" is not merged with "size".
  EXPECT_EQ(map[0].second[0].first, "size");
  EXPECT_EQ(map[1].first, "CPU");
  ASSERT_EQ(map[1].second.size(), 2u);
  EXPECT_EQ(map[1].second[0].first, "a");
  // Type and scope both come from the second definition of a, yet it still stands before b.
  EXPECT_EQ(map[1].second[0].second.type, "varchar(40)");
  EXPECT_EQ(map[1].second[0].second.scope, "i");
  EXPECT_EQ(map[1].second[1].first, "b");
}

// Each configuration lacks one required key, and the error must name that key in quotes. The
// quotes matter for the check: they keep 'Type' from being found inside a longer word.
TEST_F(SQLBackendTest, HardwareEntryWithoutAKeyFailsNamingIt) {
  // The first three cases fail at the level of the class, the last two inside an otherwise
  // complete value entry. A "Class" that has just a "UI" name is not enough.
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"json([{"Values": []}])json", "'Class'"},
      {R"json([{"Class": {"UI": "x"}, "Values": []}])json", "'Zuvo'"},
      {R"json([{"Class": {"Zuvo": "CPU"}}])json", "'Values'"},
      {R"json([{"Class": {"Zuvo": "CPU"}, "Values": [{"Zuvo": "a", "Scope": "g"}]}])json", "'Type'"},
      {R"json([{"Class": {"Zuvo": "CPU"}, "Values": [{"Zuvo": "a", "Type": "int"}]}])json", "'Scope'"},
  };
  for (const auto& [json, key] : cases) {
    SCOPED_TRACE(json);
    try {
      // The returned store is dropped at once, since the constructor is expected to throw.
      storeWithHardwareConfig(json);
      ADD_FAILURE() << "constructed";
    } catch (const BackendConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// The expected lists are compared by their text form, so the order of attributes and filter keys
// is part of the expectation.
struct AdjustCase {
  const char* cls;
  List attributes;
  Map filter;
  List expectedAttributes;
  Map expectedFilter;
};

TEST_F(SQLBackendTest, AdjustAttributes) {
  auto s = store();
  // An empty attribute list stays empty, while a list with entries is extended by the type, where
  // the class stores one, and the identifying columns. For ZuvoClient, "id" leaves its place and
  // "hostId" is appended: id, notes becomes notes, hostId, type. A type filter is dropped when it
  // names the class Host itself, alone or in a list, because it would exclude no host;
  // "ZuvoClient" does narrow the result and stays.
  const std::vector<AdjustCase> cases{
      {"Host", texts({"description"}), {}, texts({"description", "type", "hostId"}), {}},
      {"Host", {}, Map{{"type", "Host"}}, {}, {}},
      {"Host", {}, Map{{"type", List{Value("ZuvoClient"), Value("Host")}}}, {}, {}},
      {"Host", {}, Map{{"type", "ZuvoClient"}}, {}, Map{{"type", "ZuvoClient"}}},
      {"ZuvoClient", texts({"id", "notes"}), Map{{"id", "c.domain.test"}, {"notes", "n"}},
       texts({"notes", "hostId", "type"}), Map{{"notes", "n"}, {"hostId", "c.domain.test"}}},
      {"Product", texts({"name"}), {}, texts({"name", "type", "productId", "productVersion", "packageVersion"}), {}},
      {"ProductOnDepot",
       texts({"locked"}),
       {},
       texts({"locked", "productId", "productType", "productVersion", "packageVersion", "depotId"}),
       {}},
  };
  for (const AdjustCase& c : cases) {
    // Several cases share a class name, so the trace narrows a failure to the class and the
    // printed lists show which case it was.
    SCOPED_TRACE(c.cls);
    auto [attributes, filter] = s->_adjustAttributes(common::get_object_type(c.cls), c.attributes, c.filter);
    EXPECT_EQ(Value(attributes).repr(), Value(c.expectedAttributes).repr());
    EXPECT_EQ(Value(filter).repr(), Value(c.expectedFilter).repr());
  }
  const auto& host = common::get_object_type("Host");
  try {
    // A valid name stands before the wrong one, so the check must go through the whole list.
    s->_adjustAttributes(host, texts({"description", "colour"}), {});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid attribute 'colour'");
  }
  try {
    // The attribute list is empty here, which leaves the filter as the sole source of the error;
    // its message differs by the words "in filter".
    s->_adjustAttributes(host, {}, Map{{"colour", "red"}});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid attribute 'colour' in filter");
  }
}

// The way back from column to attribute and the way there. In a result, hostId is taken out and
// its value appended as id, which is why notes comes first in the expected text.
TEST_F(SQLBackendTest, AdjustResultAndIdColumns) {
  auto s = store();
  EXPECT_EQ(
      Value(s->_adjustResult(common::get_object_type("ZuvoClient"), Map{{"hostId", "c.d.e"}, {"notes", "x"}})).repr(),
      "{'notes': 'x', 'id': 'c.d.e'}");
  // configId is an attribute of ConfigState in its own right, so it must not be turned into id.
  EXPECT_EQ(Value(s->_adjustResult(common::get_object_type("ConfigState"), Map{{"configId", "c"}})).repr(),
            "{'configId': 'c'}");
  // Derived classes use the column of their family: NetbootProduct gives productId and
  // VolumeSoftwareLicense gives softwareLicenseId. For ObjectToGroup the name comes back
  // unchanged.
  const std::vector<std::pair<const char*, const char*>> columns{{"NetbootProduct", "productId"},
                                                                 {"ZuvoConfigserver", "hostId"},
                                                                 {"HostGroup", "groupId"},
                                                                 {"BoolConfig", "configId"},
                                                                 {"LicenseContract", "licenseContractId"},
                                                                 {"VolumeSoftwareLicense", "softwareLicenseId"},
                                                                 {"LicensePool", "licensePoolId"},
                                                                 {"ObjectToGroup", "id"}};
  for (const auto& [cls, column] : columns)
    EXPECT_EQ(SQLBackend::_objectAttributeToDatabaseAttribute(common::get_object_type(cls), "id"), column) << cls;
  EXPECT_EQ(SQLBackend::_objectAttributeToDatabaseAttribute(common::get_object_type("Host"), "notes"), "notes");
}

// The condition that finds an object's own row is built from its identifying attributes. The
// "locked" value set below must therefore appear neither in the text nor among the bound values.
TEST_F(SQLBackendTest, UniqueConditions) {
  auto s = store();
  auto pod = BaseObject::create("ProductOnDepot", Map{{"productId", "p"},
                                                      {"productType", "LocalbootProduct"},
                                                      {"productVersion", "1.0"},
                                                      {"packageVersion", "2"},
                                                      {"depotId", "depot.domain.test"},
                                                      {"locked", true}});
  SQLCondition c = s->_uniqueCondition(*pod);
  EXPECT_EQ(
      withPlaceholders(c.text()),
      "`productId` = ? and `productType` = ? and `productVersion` = ? and `packageVersion` = ? and `depotId` = ?");
  List values;
  // The parameter names are dropped; what counts is that the values come in the order of the
  // placeholders.
  for (const auto& [name, value] : c.params()) values.push_back(value);
  EXPECT_EQ(Value(values).repr(), "['p', 'LocalbootProduct', '1.0', '2', 'depot.domain.test']");

  // For a group the type belongs to the condition, since a HostGroup and a ProductGroup may have
  // the same id.
  auto group = BaseObject::create("HostGroup", Map{{"id", "g1"}});
  SQLCondition g = s->_uniqueCondition(*group);
  EXPECT_EQ(withPlaceholders(g.text()), "`groupId` = ? and `type` = ?");
  values.clear();
  for (const auto& [name, value] : g.params()) values.push_back(value);
  EXPECT_EQ(Value(values).repr(), "['g1', 'HostGroup']");
}

// The row must carry column names, not attribute names: id becomes hostId, and a host keeps its
// type because one table holds several kinds of host.
TEST_F(SQLBackendTest, ObjectToRow) {
  auto s = store();
  auto client = BaseObject::create("ZuvoClient", Map{{"id", "c.domain.test"}, {"notes", "n"}});
  Map row = s->_objectToDatabaseHash(*client);
  EXPECT_TRUE(row.contains("hostId"));
  EXPECT_FALSE(row.contains("id"));
  EXPECT_EQ(row.at("type"), Value("ZuvoClient"));

  auto poc = BaseObject::create("ProductOnClient", Map{{"productId", "p"},
                                                       {"productType", "LocalbootProduct"},
                                                       {"clientId", "c.domain.test"},
                                                       {"actionSequence", 3}});
  row = s->_objectToDatabaseHash(*poc);
  // The action sequence was given as 3 but must not reach the row.
  EXPECT_FALSE(row.contains("actionSequence"));
  EXPECT_FALSE(row.contains("type"));  // a relationship
  EXPECT_TRUE(row.contains("clientId"));
}

// The column takes at most 65534 bytes here. The limit counts bytes and not characters, so a plain
// cut could leave half of a UTF-8 character at the end; the incomplete character is dropped
// instead, and the result may be shorter than the limit.
TEST_F(SQLBackendTest, ChangelogIsCutAtAWholeCharacter) {
  auto s = store();
  // Returns the changelog as it would be stored for a product with the given text. Nothing is
  // written to a database.
  auto product = [&](std::string changelog) {
    auto p = BaseObject::create(
        "LocalbootProduct",
        Map{{"id", "p"}, {"productVersion", "1"}, {"packageVersion", "1"}, {"changelog", Value(std::move(changelog))}});
    return s->_objectToDatabaseHash(*p).at("changelog").str();
  };
  EXPECT_EQ(product(std::string(70000, 'a')), std::string(65534, 'a'));
  // "é" takes bytes 65534 and 65535 (1-based): it does not fit and goes.
  EXPECT_EQ(product(std::string(65533, 'a') + "\xc3\xa9" + "tail"), std::string(65533, 'a'));
  // Ending exactly at byte 65534 it stays.
  EXPECT_EQ(product(std::string(65532, 'a') + "\xc3\xa9" + "tail"), std::string(65532, 'a') + "\xc3\xa9");
  // A three-byte character cut after its first byte.
  EXPECT_EQ(product(std::string(65533, 'a') + "\xe2\x82\xac"), std::string(65533, 'a'));
  EXPECT_EQ(product("short"), "short");
  auto none =
      BaseObject::create("LocalbootProduct", Map{{"id", "p"}, {"productVersion", "1"}, {"packageVersion", "1"}});
  // Without a changelog the key is still in the row with a none value, so cutting must cope with a
  // missing text.
  EXPECT_TRUE(s->_objectToDatabaseHash(*none).at("changelog").isNone());
}

}  // namespace
}  // namespace zuvo::legacy::backend

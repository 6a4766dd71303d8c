// The software inventory of the SQL data store and the caller queries, on a
// real SQLite file and on the MariaDB test server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::LogCapture;

// Defaults come first and `more` is applied last with set, so a test can override a default such
// as subVersion as well as add columns like installSize.
Map software(const std::string& name, const std::string& version, Map more = {}) {
  Map m{{"type", "AuditSoftware"}, {"name", Value(name)},  {"version", Value(version)},
        {"subVersion", "1"},       {"language", "de-DE"}, {"architecture", "x64"}};
  for (auto& [k, v] : more) m.set(k, v);
  return m;
}

// Client records get version "1.0" unless `more` overrides it. The type and clientId are set after
// `more` has been merged, so those two cannot be overridden by it.
Map onClient(const std::string& name, const std::string& client, Map more = {}) {
  Map m = software(name, "1.0", std::move(more));
  m.set("type", "AuditSoftwareOnClient");
  m.set("clientId", Value(client));
  return m;
}

// Runs each test once per dialect against a freshly prepared schema. Tests go through call(),
// which names a store method as text, and check the result with count() and rows(), which query
// the tables directly and so do not depend on the method under test.
class Inventory : public ::testing::TestWithParam<const char*> {
 protected:
  // GetParam() is a const char*, so the string_view is needed to compare the text; a plain ==
  // would compare addresses.
  bool mysql() const { return std::string_view(GetParam()) == "MySQL"; }
  void SetUp() override {
    if (mysql()) {
      database = std::make_unique<test::TestDatabase>();
      // The schema must be in place before the store is used, because SetUp never calls
      // backend_createBase. The SQLite branch copies a prepared file for the same reason.
      testing::cloneMariaDBSchema(database->name());
      store = std::make_unique<MySQLBackend>(testing::mysqlStoreOptions(database->name()));
    } else {
      testing::copySQLiteSchema(dir.path() + "/store.sqlite");
      store = std::make_unique<SQLiteBackend>(testing::sqliteStoreOptions(dir.path() + "/store.sqlite"));
    }
    // These two hosts and two pools are the ones the tests name in clientId, hostId and
    // licensePoolId. Tests that count HOST rely on exactly two rows.
    SQL& sql = *store->sql();
    sql.session([&](Session& s) {
      for (const char* id : {"a.test.local", "b.test.local"})
        sql.insert(s, "HOST", Map{{"hostId", id}, {"type", "ZuvoClient"}});
      for (const char* pool : {"pool-1", "pool-2"}) sql.insert(s, "LICENSE_POOL", Map{{"licensePoolId", pool}, {"type", "LicensePool"}});
    });
  }
  // GoogleTest runs TearDown even when SetUp threw, and the store may not exist then, hence the
  // null check.
  void TearDown() override {
    if (store) store->backend_exit();
  }

  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return store->call(method, std::move(args), std::move(kwargs));
  }
  // getSet yields one map per row, keyed by column name, so callers read values with asMap().
  List rows(const std::string& query) {
    SQL& sql = *store->sql();
    return sql.session([&](Session& s) { return sql.getSet(s, query); });
  }
  std::int64_t count(const std::string& table) {
    SQL& sql = *store->sql();
    return sql.session(
        [&](Session& s) { return sql.getRow(s, "select count(*) from " + quoteName(table)).at(0).asInt(); });
  }
  // Sorts the names so that an expectation does not depend on the order in which the database
  // returns its rows.
  static std::vector<std::string> names(const Value& objects) {
    std::vector<std::string> out;
    for (const Value& v : objects.asList()) out.push_back(common::asBaseObject(v)->get("name").str());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the store goes first, then the database and the
  // directory it was working on.
  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<SQLBackend> store;
};

TEST_P(Inventory, AuditSoftwareRoundTripsAndUpserts) {
  // Only this first insert carries windowsDisplayName. The later insert of the same ident omits
  // it, which is how the test sees whether the old value is cleared.
  call("auditSoftware_insertObject", {Value(software("Editor", "2.0", Map{{"windowsDisplayName", "Editör ✓"}}))});
  call("auditSoftware_insertObject", {Value(software("Viewer", "1.*"))});
  // A second insert of the same ident replaces the stored columns.
  call("auditSoftware_insertObject", {Value(software("Editor", "2.0", Map{{"installSize", 42}}))});
  // Three inserts give two rows, because Editor 2.0 was inserted twice under one ident.
  EXPECT_EQ(count("SOFTWARE"), 2);

  // The first argument is the attribute list, empty here for no selection; filters such as name go
  // in the keyword map, as in the next query.
  Value all = call("auditSoftware_getObjects", {Value(List{})});
  EXPECT_EQ(names(all), (std::vector<std::string>{"Editor", "Viewer"}));
  Value editor = call("auditSoftware_getObjects", {Value(List{})}, Map{{"name", "Editor"}});
  ASSERT_EQ(editor.asList().size(), 1u);
  const BaseObject& e = *common::asBaseObject(editor.asList()[0]);
  EXPECT_EQ(e.className(), "AuditSoftware");
  EXPECT_EQ(e.get("installSize"), Value(42));
  EXPECT_TRUE(e.get("windowsDisplayName").isNone()) << "the upsert writes absent values as NULL";

  // An update changes only the values it carries.
  call("auditSoftware_updateObject", {Value(software("Editor", "2.0", Map{{"windowsDisplayName", "Editör ✓"}}))});
  editor = call("auditSoftware_getObjects", {Value(List{})}, Map{{"name", "Editor"}});
  EXPECT_EQ(common::asBaseObject(editor.asList()[0])->get("windowsDisplayName"), Value("Editör ✓"));
  // The update did not mention installSize, so the 42 from the second insert must survive. An
  // insert of the same map would have set it to NULL.
  EXPECT_EQ(common::asBaseObject(editor.asList()[0])->get("installSize"), Value(42));

  // The version "1.*" is stored as written; a filter "1.*" is a wildcard.
  EXPECT_EQ(names(call("auditSoftware_getObjects", {Value(List{})}, Map{{"version", "*"}})).size(), 2u);

  // Capturing starts just before the delete, so a message from the earlier calls cannot satisfy
  // the check.
  LogCapture log("zuvo.general", common::logging::INFO);
  call("auditSoftware_deleteObjects", {Value(List{Value(software("Viewer", "1.*"))})});
  EXPECT_TRUE(log.any("Deleting auditSoftware ")) << log.joined();
  // Viewer is gone and Editor stays: its version "2.0" does not fit "1.*".
  EXPECT_EQ(count("SOFTWARE"), 1);
}

TEST_P(Inventory, SoftwareOnClientHashesAreRawRowsWithTheirIds) {
  call("auditSoftwareOnClient_insertObject", {Value(onClient("Editor", "a.test.local", Map{{"state", 1}}))});
  call("auditSoftwareOnClient_insertObject", {Value(onClient("Editor", "b.test.local"))});
  // The catalogue entry has the same name and version as the client records but lives in SOFTWARE,
  // so the hashes below must still number two and not three.
  call("auditSoftware_insertObject", {Value(software("Editor", "1.0"))});
  Value hashes = call("auditSoftwareOnClient_getHashes", {Value(List{})});
  ASSERT_EQ(hashes.asList().size(), 2u);
  for (const Value& row : hashes.asList()) {
    const Map& m = row.asMap();
    // Fatal on purpose: the next line reads config_id with at(), which needs the key to be there.
    ASSERT_TRUE(m.contains("config_id")) << row.str();
    EXPECT_TRUE(m.at("config_id").isInt());
    EXPECT_FALSE(m.contains("type")) << "raw rows carry no class";
  }
  // An attribute list selects those columns and the ident.
  Value some = call("auditSoftwareOnClient_getHashes", {Value(List{"binaryName"})}, Map{{"clientId", "b.test.local"}});
  ASSERT_EQ(some.asList().size(), 1u);
  // Only binaryName was asked for. clientId is present because it belongs to the ident, while
  // config_id does not and is therefore left out.
  EXPECT_EQ(some.asList()[0].asMap().get("clientId", Value()), Value("b.test.local"));
  EXPECT_FALSE(some.asList()[0].asMap().contains("config_id"));

  Value objects = call("auditSoftwareOnClient_getObjects", {Value(List{})}, Map{{"clientId", "a.test.local"}});
  ASSERT_EQ(objects.asList().size(), 1u);
  EXPECT_EQ(common::asBaseObject(objects.asList()[0])->getType(), "AuditSoftwareOnClient");

  // Deleting the catalogue entry leaves the client records.
  call("auditSoftware_deleteObjects", {Value(List{Value(software("Editor", "1.0"))})});
  EXPECT_EQ(count("SOFTWARE_CONFIG"), 2);
  // The object passed here lacks the state that was stored with it, so the row has to be found by
  // its ident. Only the record of a.test.local goes, taking the count from 2 to 1.
  call("auditSoftwareOnClient_deleteObjects", {Value(List{Value(onClient("Editor", "a.test.local"))})});
  EXPECT_EQ(count("SOFTWARE_CONFIG"), 1);
}

TEST_P(Inventory, OneSoftwareBelongsToOnePoolOnly) {
  // The assignment reuses the software ident and swaps the type, so the pool is the one value that
  // differs between the two inserts below.
  Map toPool = software("Editor", "2.0");
  toPool.set("type", "AuditSoftwareToLicensePool");
  toPool.set("licensePoolId", "pool-1");
  call("auditSoftwareToLicensePool_insertObject", {Value(toPool)});
  Value objects = call("auditSoftwareToLicensePool_getObjects", {Value(List{})});
  ASSERT_EQ(objects.asList().size(), 1u);
  EXPECT_EQ(common::asBaseObject(objects.asList()[0])->get("licensePoolId"), Value("pool-1"));
  toPool.set("licensePoolId", "pool-2");
  // Unlike auditSoftware_insertObject, a second insert for the same software does not replace the
  // row when the pool differs: the database refuses it, and the count stays at 1.
  EXPECT_THROW(call("auditSoftwareToLicensePool_insertObject", {Value(toPool)}), DatabaseError);
  EXPECT_EQ(count("AUDIT_SOFTWARE_TO_LICENSE_POOL"), 1);
}

TEST_P(Inventory, CallerQueriesReturnEveryRowAndNeverWrite) {
  // Two hosts and the literal row make three; ordering by the first column puts a.test.local at
  // index 0. getRawData returns each row as a list of values, getData as a map by column name.
  Value raw = call("getRawData", {Value("select hostId, type from HOST union all select 'c', 'd' order by 1")});
  ASSERT_EQ(raw.asList().size(), 3u);
  EXPECT_EQ(raw.asList()[0], Value(List{Value("a.test.local"), Value("ZuvoClient")}));
  // Leading blanks and upper case must not keep a query from being recognised as a select.
  Value maps = call("getData", {Value("  SELECT hostId FROM HOST order by hostId")});
  ASSERT_EQ(maps.asList().size(), 2u);
  EXPECT_EQ(maps.asList()[1].asMap().get("hostId", Value()), Value("b.test.local"));
  // Date-times come back as text.
  call("auditSoftwareOnClient_insertObject",
       {Value(onClient("Editor", "a.test.local", Map{{"firstseen", "2024-02-03 04:05:06"}}))});
  Value dated = call("getData", {Value("select firstseen from SOFTWARE_CONFIG")});
  EXPECT_EQ(dated.asList()[0].asMap().get("firstseen", Value()), Value("2024-02-03 04:05:06"));

  // The first text does not start as a query. The other two do, but carry a second statement after
  // the ";", once on the same line and once after a line break.
  std::vector<std::string> refused{"delete from HOST", "select 1; delete from HOST",
                                   "select hostId from HOST;\ndelete from HOST"};
  if (mysql()) {
    refused.push_back("select * from HOST into outfile '/tmp/hosts.txt'");
    refused.push_back("SELECT hostId FROM HOST INTO DUMPFILE '/tmp/hosts.bin'");
    // A comment and a line break stand between the two words, so a search for the plain text "into
    // outfile" would miss this one.
    refused.push_back("select hostId from HOST into/**/\n  OUTFILE '/tmp/hosts.txt'");
  } else {
    refused.push_back("pragma user_version=5");
    // The quote sits inside a line comment, which ends at the line break. A scan that took it for
    // the start of a text would swallow the ";" and overlook the delete.
    refused.push_back("select 1 -- '\n; delete from HOST");
  }
  for (const std::string& query : refused) {
    SCOPED_TRACE(query);
    try {
      call("getData", {Value(query)});
      // Reached only when the call returned without throwing. ADD_FAILURE records the failure and
      // lets the remaining queries run.
      ADD_FAILURE() << "ran";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Only queries to SELECT/SHOW/PRAGMA data are allowed.");
    }
  }
  EXPECT_EQ(count("HOST"), 2);
  // A ";" inside a quoted text is no second statement.
  EXPECT_EQ(call("getRawData", {Value("select 'a;b'")}).asList().size(), 1u);
  if (!mysql()) {
    EXPECT_EQ(call("getRawData", {Value("pragma user_version")}).asList()[0], Value(List{Value(0)}));
  } else {
    // A function that writes, called by a select, meets the READ ONLY transaction.
    test::mariadbRoot(
        "DELIMITER //\nCREATE FUNCTION drop_hosts() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM HOST; RETURN 1; "
        "END//",
        database->name());
    // The text is a plain select and passes the check on the wording, so the refusal comes from
    // the database while running it: a DatabaseError here, not the ValueError of the loop above.
    try {
      call("getData", {Value("select drop_hosts()")});
      ADD_FAILURE() << "ran";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("READ ONLY"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count("HOST"), 2);
  }
}

TEST_P(Inventory, OnlyTheMySQLStoreDropsInventoryOfHosts) {
  // find() gives a null pointer for a method the store does not offer, so the presence of the
  // method itself is what differs between the dialects.
  const bool offered = store->classMethods().find("auditSoftwareOnClient_setObsolete") != nullptr;
  EXPECT_EQ(offered, mysql());
  EXPECT_EQ(store->classMethods().find("auditHardwareOnHost_setObsolete") != nullptr, mysql());
  if (!mysql()) return;

  call("auditSoftwareOnClient_insertObject", {Value(onClient("Editor", "a.test.local"))});
  call("auditSoftwareOnClient_insertObject", {Value(onClient("Viewer", "a.test.local"))});
  call("auditSoftwareOnClient_insertObject", {Value(onClient("Editor", "b.test.local"))});
  // Far more ids than one statement may bind.
  List ids;
  // The MySQL protocol counts the parameters of a prepared statement in 16 bits, at most 65535, so
  // 70000 ids cannot all be bound at once.
  for (int i = 0; i < 70000; ++i) ids.emplace_back(fmt::format("client-{}.test.local", i));
  // The one id that matches comes last, so it is missed if only a first portion of the list is
  // handled. Its capital "A" must still match the rows of a.test.local.
  ids.emplace_back("A.test.local");
  LogCapture log("zuvo.general", common::logging::INFO);
  call("auditSoftwareOnClient_setObsolete", {Value(ids)});
  EXPECT_TRUE(log.any("Deleting auditSoftware of clients [")) << log.joined().substr(0, 300);
  // Both records of a.test.local go and the one of b.test.local stays: 3 becomes 1.
  EXPECT_EQ(count("SOFTWARE_CONFIG"), 1);
  // An empty list must select no client at all; dropping the condition instead would delete the
  // remaining record.
  call("auditSoftwareOnClient_setObsolete", {Value(List{})});
  EXPECT_EQ(count("SOFTWARE_CONFIG"), 1);

  // Hardware records of one host go in every class.
  SQL& sql = *store->sql();
  const HardwareMap& classes = store->auditHardwareConfig();
  // Fatal because the loops below index classes 0 and 1 directly.
  ASSERT_GE(classes.size(), 2u);
  sql.session([&](Session& s) {
    for (std::size_t c = 0; c < 2; ++c)
      for (const char* host : {"a.test.local", "b.test.local"})
        sql.insert(s, "HARDWARE_CONFIG_" + classes[c].first,
                   Map{{"hostId", host}, {"hardware_id", 1}, {"state", 1},
                       {"firstseen", "2024-01-01 00:00:00"}, {"lastseen", "2024-01-01 00:00:00"}});
  });
  // Takes a single host id here, where the software call above was given a list.
  call("auditHardwareOnHost_setObsolete", {Value("a.test.local")});
  for (std::size_t c = 0; c < 2; ++c) {
    const List left = rows("select hostId from HARDWARE_CONFIG_" + classes[c].first);
    ASSERT_EQ(left.size(), 1u) << classes[c].first;
    EXPECT_EQ(left[0].asMap().get("hostId", Value()), Value("b.test.local"));
  }
}

// The generator puts the dialect name into the test name in place of a running index.
INSTANTIATE_TEST_SUITE_P(Dialects, Inventory, ::testing::Values("SQLite", "MySQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zuvo::legacy::backend

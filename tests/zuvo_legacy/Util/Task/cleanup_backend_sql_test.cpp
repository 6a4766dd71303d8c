// The clean-up, the MySQL clean-up and the config server rename on the SQL
// data stores, reached through backend managers built from configuration
// files below a test system root.
#include "zuvo_legacy/Util/Task/cleanup_backend.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Util/Task/configure_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {
namespace {

using backend::BackendManager;
using backend::testing::LogCapture;
namespace fs = std::filesystem;

constexpr const char* kDepot = "depot.domain.test";

// Takes the map by value and adds the type, giving the plain map form from which the backend
// creates the object.
Value obj(const char* type, Map attributes) {
  attributes.set("type", type);
  return Value(std::move(attributes));
}

/// A system root whose /etc/zuvo sends every method to one data store.
class StoreRoot {
 public:
  // Writes the configuration first and then makes this directory the system root, so code that
  // looks up its own configuration, such as the rename steps, reaches the same store as manager().
  StoreRoot(const std::string& backendName, const std::string& module, const Map& options) {
    fs::create_directories(root / "etc/zuvo/backends");
    fs::create_directories(root / "etc/zuvo/backendManager/extend.d");
    test::writeFile(root / ("etc/zuvo/backends/" + backendName + ".conf"),
                    "module = '" + module + "'\nconfig = " + backendConfigText(options) + "\n");
    test::writeFile(root / "etc/zuvo/backends/hostcontrol.conf", "module = 'HostControl'\nconfig = {}\n");
    test::writeFile(root / "etc/zuvo/backendManager/dispatch.conf",
                    fmt::format("backend_.* : {0}\n.* : {0}\n", backendName));
    common::setSystemRootForTests(root.path());
  }
  // The system root is a single process-wide setting: the StoreRoot built last is in force, and
  // destroying one clears the setting.
  ~StoreRoot() { common::setSystemRootForTests(""); }
  std::unique_ptr<BackendManager> manager() const {
    return std::make_unique<BackendManager>(Map{{"dispatchConfigFile", Value(root / "etc/zuvo/backendManager/dispatch.conf")},
                                                {"backendConfigDir", Value(root / "etc/zuvo/backends")},
                                                {"extensionConfigDir", Value(root / "etc/zuvo/backendManager/extend.d")},
                                                {"depotBackend", false}});
  }
  test::TempDir root;
};

class SQLiteCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has to be in place before the manager opens the store.
    backend::testing::copySQLiteSchema(file);
    data = root.manager();
  }
  void create(const char* prefix, List objects) {
    data->call(std::string(prefix) + "_createObjects", List{Value(std::move(objects))});
  }
  // The empty list in first place names no particular attributes, and the filter is passed as
  // named arguments.
  List read(const char* prefix, Map filter = {}) {
    return common::forceList(data->call(std::string(prefix) + "_getObjects", List{Value(List{})}, std::move(filter)));
  }
  std::vector<std::string> idents(const char* prefix, Map filter = {}) {
    std::vector<std::string> out;
    for (const Value& v : read(prefix, std::move(filter))) out.push_back(common::asBaseObject(v)->identText());
    // Sorted so that the expectations do not depend on the order in which the store returns its
    // rows.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the values of the first matching state, or the text "deleted" when there is none, which
  // cannot be confused with a list of values.
  Value valuesOf(const char* objectId, const char* propertyId) {
    for (const Value& v : read("productPropertyState", Map{{"objectId", objectId}, {"propertyId", propertyId}}))
      return common::asBaseObject(v)->get("values");
    return Value("deleted");
  }

  // The order of these members matters: file needs dir, and root needs file. Destruction runs
  // backwards, so the manager closes before its configuration and database directory vanish.
  test::TempDir dir;
  std::string file = dir / "zuvo.sqlite";
  StoreRoot root{"sqlite", "SQLite", backend::testing::sqliteStoreOptions(file)};
  std::unique_ptr<BackendManager> data;
};

TEST_F(SQLiteCleanup, EdgeCasesThroughTheBackendManager) {
  create("host", {obj("ZuvoConfigserver", {{"id", kDepot}}), obj("ZuvoDepotserver", {{"id", "depot2.domain.test"}}),
                  obj("ZuvoClient", {{"id", "c1.domain.test"}})});
  // Assigns the depot by default, so c1 takes its products and properties from kDepot.
  create("config", {obj("UnicodeConfig", {{"id", "clientconfig.depot.id"}, {"defaultValues", List{kDepot}}})});
  List products, pods;
  for (const char* id : {"p", "q"}) {
    products.push_back(obj("LocalbootProduct", {{"id", id}, {"productVersion", "1"}, {"packageVersion", "1"}}));
    // Both products are on kDepot only; depot2 gets none, which matters for its property state
    // further down.
    pods.push_back(obj("ProductOnDepot", {{"productId", id}, {"productType", "LocalbootProduct"}, {"productVersion", "1"},
                                          {"packageVersion", "1"}, {"depotId", kDepot}}));
  }
  create("product", products);
  create("productOnDepot", pods);
  // The first possible value doubles as the default, so the list must not be empty.
  auto property = [](const char* type, const char* id, bool editable, List possible) {
    return obj(type, {{"productId", "p"}, {"productVersion", "1"}, {"packageVersion", "1"}, {"propertyId", id},
                      {"editable", editable}, {"possibleValues", Value(possible)}, {"defaultValues", List{possible[0]}}});
  };
  create("productProperty", {property("BoolProductProperty", "flag", false, List{false, true}),
                             property("UnicodeProductProperty", "mode", false, List{"on", "off"}),
                             property("UnicodeProductProperty", "free", true, List{"a"})});
  auto state = [](const char* objectId, const char* propertyId, List values) {
    return obj("ProductPropertyState",
               {{"productId", "p"}, {"propertyId", propertyId}, {"objectId", objectId}, {"values", Value(values)}});
  };
  // On c1 the text "true" becomes the boolean true, and "ON" is matched without regard to case and
  // becomes "on" while "bogus" is dropped. On kDepot "weird" leaves no valid value, so the state
  // is deleted. "zzz" stays because that property is editable, and depot2 keeps its text "true"
  // since the product is not on that depot.
  create("productPropertyState", {state("c1.domain.test", "flag", List{"true"}),
                                  state("c1.domain.test", "mode", List{"ON", "bogus"}),
                                  state(kDepot, "mode", List{"weird"}),
                                  state("c1.domain.test", "free", List{"zzz"}),
                                  state("depot2.domain.test", "flag", List{"true"})});
  auto poc = [](const char* product, const char* action) {
    return obj("ProductOnClient", {{"productId", product}, {"productType", "LocalbootProduct"},
                                   {"clientId", "c1.domain.test"}, {"installationStatus", "not_installed"},
                                   {"actionRequest", action}});
  };
  // The entry for p is neither installed nor has an action requested, so it carries no information
  // and goes; the setup request keeps q.
  create("productOnClient", {poc("p", "none"), poc("q", "setup")});
  create("group", {obj("HostGroup", {{"id", "parent"}}), obj("ProductGroup", {{"id", "pg"}}),
                   obj("HostGroup", {{"id", "child"}, {"parentGroupId", "parent"}})});
  // With the checks on, groups with an unsuitable parent could not be stored. They are off just
  // long enough to create one group below a product group and one below a parent that does not
  // exist.
  data->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", false}}));
  create("group", {obj("HostGroup", {{"id", "under-product-group"}, {"parentGroupId", "pg"}}),
                   obj("HostGroup", {{"id", "orphan"}, {"parentGroupId", "nothere"}})});
  data->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", true}}));

  LogCapture log;
  cleanupBackend(data.get());

  std::vector<std::string> parents;
  for (const Value& v : read("group", Map{{"type", "HostGroup"}})) {
    const auto* group = common::asBaseObject(v);
    // Written as id<parent, with nothing after the sign when there is no parent. Both broken
    // groups survive and lose only their parent.
    parents.push_back(group->get("id").str() + "<" + (group->get("parentGroupId").isNone() ? "" : group->get("parentGroupId").str()));
  }
  std::sort(parents.begin(), parents.end());
  EXPECT_EQ(parents, (std::vector<std::string>{"child<parent", "orphan<", "parent<", "under-product-group<"}));

  EXPECT_EQ(idents("productOnClient"), std::vector<std::string>{"q;LocalbootProduct;c1.domain.test"});
  EXPECT_EQ(valuesOf("c1.domain.test", "flag"), Value(List{true}));
  EXPECT_EQ(valuesOf("c1.domain.test", "mode"), Value(List{"on"}));
  EXPECT_EQ(valuesOf(kDepot, "mode"), Value("deleted"));
  EXPECT_EQ(valuesOf("c1.domain.test", "free"), Value(List{"zzz"}));
  EXPECT_EQ(valuesOf("depot2.domain.test", "flag"), Value(List{"true"}));
  EXPECT_TRUE(log.any("for update: values not in possible values: ['bogus'], values corrected: ['on']")) << log.joined();
  EXPECT_TRUE(log.any("for deletion: no value in possible values (['weird'])")) << log.joined();
}

TEST_F(SQLiteCleanup, RenameAfterTheCleanUpAndTheWrappedErrors) {
  create("host", {obj("ZuvoConfigserver", {{"id", kDepot}}), obj("ZuvoClient", {{"id", "new.domain.test"}})});
  create("config", {obj("UnicodeConfig", {{"id", "clientconfig.depot.id"}, {"defaultValues", List{kDepot}}})});
  // Closes this manager first, because the steps below open the store themselves through the
  // configured system root.
  data.reset();

  const ServerIdChange change = serverIdChangeSteps();
  change.cleanupBackend();
  try {
    // The host to be renamed already holds this id, so the backend refuses. The test pins the full
    // text to show that the backend's message is kept inside the outer one.
    change.renameConfigServer(kDepot, "");
    FAIL() << "renamed to its own id";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), fmt::format("Failed to rename config server to '{0}': Backend error: Cannot rename: host "
                                       "'{0}' already exists",
                                       kDepot));
  }
  // The client that holds the new id gives way.
  change.renameConfigServer("new.domain.test", "");
  // A fresh manager reads what was really stored. One host remains out of two, it is the config
  // server, and the depot id in the config default has followed the rename.
  data = root.manager();
  EXPECT_EQ(idents("host"), std::vector<std::string>{"new.domain.test"});
  EXPECT_EQ(common::asBaseObject(read("host")[0])->getType(), "ZuvoConfigserver");
  EXPECT_EQ(common::asBaseObject(read("config")[0])->get("defaultValues"), Value(List{"new.domain.test"}));
  data.reset();

  // No configuration server at all.
  backend::testing::copySQLiteSchema(dir / "empty.sqlite");
  // Takes over as the system root, so the rename below works on a store that has the schema but no
  // hosts.
  StoreRoot empty{"sqlite", "SQLite", backend::testing::sqliteStoreOptions(dir / "empty.sqlite")};
  try {
    renameConfigServer("x.domain.test");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to rename config server to 'x.domain.test': No config server found in backend");
  }
}

class MySQLCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::testing::cloneMariaDBSchema(db.name());
    test::writeFile(conf, "module = 'MySQL'\nconfig = " + backendConfigText(backend::testing::mysqlStoreOptions(db.name())) + "\n");
  }
  // Foreign key checks are switched off so that a value row can exist without its product
  // property. The id is given explicitly, which lets the tests name the rows they expect to
  // survive.
  void row(int id, const char* packageVersion, const char* value) {
    test::mariadbRoot(fmt::format("SET FOREIGN_KEY_CHECKS=0; INSERT INTO PRODUCT_PROPERTY_VALUE "
                                  "(product_property_id, productId, productVersion, packageVersion, propertyId, value, "
                                  "isDefault) VALUES ({}, 'p', '1', '{}', 'flag', '{}', 1)",
                                  id, packageVersion, value),
                      db.name());
  }
  std::string ids() {
    return test::mariadbRoot("SELECT product_property_id FROM PRODUCT_PROPERTY_VALUE ORDER BY product_property_id",
                             db.name());
  }
  test::TempDir dir;
  std::string conf = dir / "mysql.conf";
  test::TestDatabase db;
};

TEST_F(MySQLCleanup, OnlyDuplicateZeroAndOneDefaultsGo) {
  row(1, "1", "1");
  row(2, "1", "1");  // the same key: goes
  row(3, "2", "1");  // another package version: stays
  row(4, "1", "abc");
  row(5, "1", "abc");  // not a boolean value: stays
  row(6, "1", "0");
  row(7, "1", "0");  // goes
  LogCapture log;
  cleanUpMySQL(conf);
  // Of two equal rows the one with the lower id stays: 2 goes in favour of 1, and 7 in favour of
  // 6.
  EXPECT_EQ(ids(), "1\n3\n4\n5\n6\n");
  EXPECT_TRUE(log.any(fmt::format("Connection to database '{}' on '{}' as user 'root'", db.name(),
                                  test::testMariaDB().socket)))
      << log.joined();
  EXPECT_TRUE(log.any("Deleting PropertyValue id: 2"));
  EXPECT_TRUE(log.any("Deleting PropertyValue id: 7"));
}

TEST_F(MySQLCleanup, AFailingDeletionRollsBackTheOthers) {
  row(1, "1", "1");
  row(2, "1", "1");
  row(6, "1", "0");
  row(7, "1", "0");
  // For id 7 the inner query yields two rows where a single value is needed, which is an error and
  // makes that deletion fail. Any other id takes the 0 branch and can be deleted.
  test::mariadbRoot("CREATE TRIGGER refuse_seven BEFORE DELETE ON PRODUCT_PROPERTY_VALUE FOR EACH ROW "
                    "SET @refused = IF(OLD.product_property_id = 7, (SELECT 1 UNION SELECT 2), 0)",
                    db.name());
  EXPECT_ANY_THROW(cleanUpMySQL(conf));
  // Row 2 is a duplicate that could be deleted on its own, yet it is still there: the deletions
  // share one transaction.
  EXPECT_EQ(ids(), "1\n2\n6\n7\n");
}

TEST_F(MySQLCleanup, AMissingFileOrDatabaseFails) {
  EXPECT_THROW(cleanUpMySQL(dir / "none.conf"), FileNotFoundError);
  // The file is valid this time, but it names a database that was not created, so the failure
  // comes from connecting and not from reading the configuration.
  Map options = backend::testing::mysqlStoreOptions(db.name() + "_missing");
  test::writeFile(conf, "module = 'MySQL'\nconfig = " + backendConfigText(options) + "\n");
  EXPECT_ANY_THROW(cleanUpMySQL(conf));
}

}  // namespace
}  // namespace zuvo::legacy

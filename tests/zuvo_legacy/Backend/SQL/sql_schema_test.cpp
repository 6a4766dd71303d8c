// The SQL schema on a real SQLite file and on the real MariaDB: creation in
// order, repeated runs, older databases, hardware tables, deletion, the
// SQLite recovery, and creation through the backend dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::LogCapture;

// Scope decides the table of a column: "g" values go to HARDWARE_DEVICE_<class>, "i" values to
// HARDWARE_CONFIG_<class>. CHASSIS has no "g" value, so its device table holds just hardware_id,
// which several expectations below depend on.
const char* kHardwareConfig = R"json([
  {"Class": {"Zuvo": "COMPUTER_SYSTEM"}, "Values": [
    {"Zuvo": "name", "Type": "varchar(100)", "Scope": "i"},
    {"Zuvo": "vendor", "Type": "varchar(50)", "Scope": "g"},
    {"Zuvo": "model", "Type": "varchar(100)", "Scope": "g"}]},
  {"Class": {"Zuvo": "CHASSIS"}, "Values": [
    {"Zuvo": "name", "Type": "varchar(100)", "Scope": "i"},
    {"Zuvo": "serialNumber", "Type": "varchar(50)", "Scope": "i"}]}
])json";

std::vector<std::string> fixedTables() { return sqlFixedTables(); }

/// One empty database of a dialect and stores built on it.
class SchemaFixture : public ::testing::Test {
 protected:
  // The dialect is a constructor argument and not a test parameter, so that parameterized tests
  // and tests for a single dialect can share this fixture.
  explicit SchemaFixture(bool mysql) : mysql_(mysql) {}
  bool mysql() const { return mysql_; }
  // Leaves the database empty and builds no store. Tests that want another hardware file or an
  // older schema put it in place first and then call open() or backend_createBase.
  void SetUp() override {
    if (mysql()) database = std::make_unique<test::TestDatabase>();
    hardwareConfig(kHardwareConfig);
  }
  // Overwrites the file that open() names in the store options. Tests that change the
  // configuration write it first and then open a new store.
  void hardwareConfig(const std::string& json) { test::writeFile(dir / "hwaudit.json", json); }
  std::string sqliteFile() const { return dir / "store.sqlite"; }

  /// A new store on the database (log_queries on, so statements can be seen).
  std::unique_ptr<SQLBackend> open() {
    Map options = mysql() ? testing::mysqlStoreOptions(database->name()) : testing::sqliteStoreOptions(sqliteFile());
    options.set("auditHardwareConfigFile", Value(dir / "hwaudit.json"));
    options.set("log_queries", true);
    if (mysql()) return std::make_unique<MySQLBackend>(options);
    return std::make_unique<SQLiteBackend>(options);
  }
  // Maps each table name to its column names in table order, which is why tests may compare whole
  // column lists or look at back().
  SQLTables tables(SQLBackend& store) {
    return store.sql()->session([&](Session& s) { return store.sql()->getTables(&s); });
  }
  // Returns rows as lists of values without column names, so a single version row prints as
  // "[[8]]".
  List rows(SQLBackend& store, const std::string& query) {
    return store.sql()->session([&](Session& s) { return store.sql()->getRows(s, query); });
  }
  // Runs a script written for both dialects in three steps: fill in the dialect tokens, drop the
  // comment lines, then split into statements. All statements run in one session.
  void runScript(SQLBackend& store, std::string script) {
    auto replace = [&](std::string_view token, std::string_view with) {
      // Searches from the beginning again after each replacement and stops when the token is gone,
      // so the replacement text must not contain the token itself.
      for (std::size_t at; (at = script.find(token)) != std::string::npos;) script.replace(at, token.size(), with);
    };
    replace("{AUTOINCREMENT}", store.sql()->AUTOINCREMENT());
    replace("{OPTIONS}", mysql() ? "ENGINE=InnoDB DEFAULT CHARSET utf8" : "");
    // Comment lines go; the statements end with ";" at a line's end.
    std::string text;
    // A last line without a line break ends at the size of the script. Each kept line gets a "\n"
    // of its own, so a final ";" is still followed by one and is found by the split below.
    for (std::size_t start = 0, end; start < script.size(); start = end + 1) {
      end = script.find('\n', start);
      if (end == std::string::npos) end = script.size();
      // Only lines with "--" in the first column are dropped; an indented comment would stay in
      // the statement text.
      if (script.compare(start, 2, "--") != 0) text += script.substr(start, end - start) + "\n";
    }
    store.sql()->session([&](Session& s) {
      std::size_t start = 0;
      // Splits at ";" directly before a line break, so a ";" inside a line does not end a
      // statement. The ";" itself is left out of the executed text, and anything after the last
      // one is not run.
      for (std::size_t end; (end = text.find(";\n", start)) != std::string::npos; start = end + 2)
        store.sql()->execute(s, text.substr(start, end - start));
    });
  }
  /// The statements that log_queries showed, of one kind ("CREATE", "ALTER").
  static std::vector<std::string> statements(const LogCapture& log, std::string_view head) {
    std::vector<std::string> out;
    for (const auto& [level, message] : log.records())
      if (level == common::logging::INFO && message.rfind(head, 0) == 0) out.push_back(message);
    return out;
  }
  // Collects the names in the order of the log, so comparing with fixedTables() checks the order
  // of creation as well. The 15 is the length of "Creating table ".
  static std::vector<std::string> createdTables(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& [level, message] : log.records())
      if (level == common::logging::DEBUG && message.rfind("Creating table ", 0) == 0)
        out.push_back(message.substr(15));
    return out;
  }

  bool mysql_;
  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
};

// Takes WithParamInterface rather than TestWithParam, because SchemaFixture already derives from
// Test and a second Test base would be ambiguous.
class Schema : public SchemaFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  Schema() : SchemaFixture(std::string_view(GetParam()) == "MySQL") {}
};

TEST_P(Schema, EmptyDatabaseGetsEveryTableOnceAndTheVersion) {
  auto store = open();
  LogCapture log("zuvo.general", common::logging::TRACE);
  store->backend_createBase();
  EXPECT_TRUE(log.contains(common::logging::NOTICE, "Creating zuvo base"));
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Processing hardware class 'CHASSIS'"));
  // The per-value message is expected on MySQL and must be absent on SQLite, so the comparison
  // with mysql() checks both directions.
  EXPECT_EQ(log.contains(common::logging::DEBUG, "  Processing value 'serialNumber'"), mysql());
  // The hardware tables and ZUVO_SCHEMA are created too but are not announced by this message, so
  // the list equals the fixed tables exactly.
  EXPECT_EQ(createdTables(log), fixedTables());
  SQLTables all = tables(*store);
  for (const std::string& table : fixedTables()) EXPECT_TRUE(all.contains(table)) << table;
  // 23 fixed tables, 4 hardware tables (a device and a config table for each of the two classes)
  // and the version table make 28.
  EXPECT_EQ(all.size(), 23u + 4u + 1u);
  EXPECT_EQ(all.at("HARDWARE_DEVICE_CHASSIS"), std::vector<std::string>{"hardware_id"});
  EXPECT_EQ(all.at("HARDWARE_DEVICE_COMPUTER_SYSTEM"), (std::vector<std::string>{"hardware_id", "vendor", "model"}));
  EXPECT_EQ(all.at("HARDWARE_CONFIG_COMPUTER_SYSTEM"),
            (std::vector<std::string>{"config_id", "hostId", "hardware_id", "firstseen", "lastseen", "state", "name"}));
  // One row in the result means that the version was written once. The same check after the second
  // run shows that no further row was added.
  EXPECT_EQ(Value(rows(*store, "select `version` from `ZUVO_SCHEMA`")).repr(), "[[8]]");

  // A second run creates nothing and leaves the version alone; on MySQL it
  // redefines the existing attribute columns, on SQLite it runs nothing.
  LogCapture again("zuvo.general", common::logging::TRACE);
  // Run on the same store, with a new capture, so that the statements of the first run cannot be
  // mistaken for those of the second.
  store->backend_createBase();
  EXPECT_TRUE(createdTables(again).empty());
  EXPECT_TRUE(statements(again, "CREATE").empty()) << again.joined();
  EXPECT_TRUE(statements(again, "INSERT").empty()) << again.joined();
  EXPECT_EQ(Value(rows(*store, "select `version` from `ZUVO_SCHEMA`")).repr(), "[[8]]");
  std::vector<std::string> alters = statements(again, "ALTER");
  if (!mysql()) {
    EXPECT_TRUE(alters.empty()) << again.joined();
    return;
  }
  // Four hardware tables but three statements: HARDWARE_DEVICE_CHASSIS has no attribute column, so
  // there is nothing to redefine in it.
  ASSERT_EQ(alters.size(), 3u) << again.joined();
  EXPECT_EQ(alters[0].rfind("ALTER TABLE `HARDWARE_DEVICE_COMPUTER_SYSTEM`", 0), 0u);
  EXPECT_EQ(alters[1].rfind("ALTER TABLE `HARDWARE_CONFIG_COMPUTER_SYSTEM`", 0), 0u);
  EXPECT_EQ(alters[2].rfind("ALTER TABLE `HARDWARE_CONFIG_CHASSIS`", 0), 0u);
  for (const std::string& alter : alters) {
    EXPECT_NE(alter.find("CHANGE"), std::string::npos) << alter;
    EXPECT_EQ(alter.find("ADD"), std::string::npos) << alter;
  }
  // All columns of a table are redefined in one statement, joined by ",\n", even though their
  // types are unchanged.
  EXPECT_NE(alters[0].find("CHANGE `vendor` `vendor` varchar(50) NULL,\nCHANGE `model` `model` varchar(100) NULL ;"),
            std::string::npos)
      << alters[0];
}

TEST_P(Schema, MissingVersionTableAloneIsAdded) {
  auto store = open();
  store->backend_createBase();
  // Removes just the version table, leaving the others complete, to show that it is checked
  // separately from them.
  store->sql()->session([&](Session& s) { store->sql()->execute(s, "DROP TABLE `ZUVO_SCHEMA`"); });
  LogCapture log("zuvo.general", common::logging::TRACE);
  store->backend_createBase();
  EXPECT_TRUE(createdTables(log).empty());
  std::vector<std::string> creates = statements(log, "CREATE");
  // Fatal because creates[0] is read next. Exactly one CREATE means that no existing table was
  // touched by a further statement of that kind.
  ASSERT_EQ(creates.size(), 1u) << log.joined();
  EXPECT_EQ(creates[0].rfind("CREATE TABLE IF NOT EXISTS `ZUVO_SCHEMA`", 0), 0u);
  EXPECT_EQ(Value(rows(*store, "select `version` from `ZUVO_SCHEMA`")).repr(), "[[8]]");
}

TEST_P(Schema, SoftwareConfigTakesTheDialectsColumns) {
  auto store = open();
  store->backend_createBase();
  if (mysql()) {
    std::string columns = test::mariadbRoot(
        "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
        database->name() +
        "' AND TABLE_NAME = 'SOFTWARE_CONFIG' AND COLUMN_NAME IN ('config_id', 'lastseen', 'lastUsed')");
    // The command line client separates the columns with tabs, so the pattern ties the type to its
    // column name.
    EXPECT_NE(columns.find("config_id\tbigint\t"), std::string::npos) << columns;
    EXPECT_NE(columns.find("lastseen\ttimestamp\tcurrent_timestamp()"), std::string::npos) << columns;
    EXPECT_NE(columns.find("lastUsed\ttimestamp\tcurrent_timestamp()"), std::string::npos) << columns;
    std::string engines =
        test::mariadbRoot("SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                          database->name() + "' AND TABLE_NAME IN ('SOFTWARE', 'HOST')");
    // The storage engine is not the same for all tables: SOFTWARE is expected as MyISAM, HOST as
    // InnoDB.
    EXPECT_NE(engines.find("SOFTWARE\tMyISAM"), std::string::npos) << engines;
    EXPECT_NE(engines.find("HOST\tInnoDB"), std::string::npos) << engines;
    return;
  }
  Map byName;
  for (const Value& row : store->sql()->session(
           [&](Session& s) { return store->sql()->getSet(s, "PRAGMA table_info(`SOFTWARE_CONFIG`)"); }))
    byName.set(row.asMap().at("name").str(), row);
  // SQLite reports the type as it was spelled in the CREATE statement, hence the lower-casing.
  EXPECT_EQ(common::toLower(byName.at("config_id").asMap().at("type").str()), "integer");
  // dflt_value is the text of the default expression, so the quotes around the date belong to the
  // expected value.
  EXPECT_EQ(byName.at("lastseen").asMap().at("dflt_value"), Value("'1970-01-01 00:00:00'"));
  EXPECT_EQ(byName.at("lastUsed").asMap().at("dflt_value"), Value("'1970-01-01 00:00:00'"));
}

TEST_P(Schema, OlderDatabaseIsCompletedAndKeepsItsRows) {
  auto store = open();
  // Builds the older schema through the store's own connection, before backend_createBase has run
  // on it.
  runScript(*store,
            test::readFile(std::string(ZUVO_TEST_SOURCE_DIR) + "/zuvo_legacy/Backend/SQL/fixtures/old_schema.sql"));
  LogCapture log("zuvo.general", common::logging::TRACE);
  store->backend_createBase();
  // The set names the tables the old schema already has. What is left of the fixed list, in its
  // order, must be what the run creates.
  std::vector<std::string> missing;
  for (const std::string& table : fixedTables())
    if (!std::set<std::string>{"HOST", "CONFIG", "CONFIG_VALUE", "CONFIG_STATE", "PRODUCT", "PRODUCT_ON_DEPOT",
                               "PRODUCT_ON_CLIENT", "GROUP", "OBJECT_TO_GROUP", "LICENSE_POOL", "SOFTWARE"}
             .contains(table))
      missing.push_back(table);
  EXPECT_EQ(createdTables(log), missing);
  SQLTables all = tables(*store);
  for (const std::string& table : fixedTables()) EXPECT_TRUE(all.contains(table)) << table;
  const auto& software = all.at("SOFTWARE");
  // An existing fixed table is not given columns it lacks. That is why _objectToDatabaseHash at
  // the end of the test has to leave isOperatingSystem out.
  EXPECT_EQ(std::find(software.begin(), software.end(), "isOperatingSystem"), software.end());
  EXPECT_EQ(Value(rows(*store, "select `version` from `ZUVO_SCHEMA`")).repr(), "[[8]]");
  EXPECT_EQ(Value(rows(*store, "select `hostId` from `HOST`")).repr(), "[['old.domain.test']]");
  // The hardware tables of the old class gain the configured columns.
  EXPECT_EQ(all.at("HARDWARE_DEVICE_COMPUTER_SYSTEM"), (std::vector<std::string>{"hardware_id", "vendor", "model"}));
  // A column added to an existing table is appended at its end, so the new attribute is the last
  // one.
  EXPECT_EQ(all.at("HARDWARE_CONFIG_COMPUTER_SYSTEM").back(), "name");
  if (mysql()) {
    EXPECT_EQ(test::mariadbRoot(
                  "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                  database->name() + "' AND TABLE_NAME = 'HARDWARE_DEVICE_COMPUTER_SYSTEM' AND COLUMN_NAME = 'vendor'"),
              "50\n");
  } else {
    // SQLite: both old tables gained a column, so the class's statements
    // were additions only; the new class got its tables.
    EXPECT_TRUE(all.contains("HARDWARE_DEVICE_CHASSIS"));
  }
  // Rows of inventoried software leave out the column the table lacks.
  auto software1 = common::BaseObject::create("AuditSoftware", Map{{"name", "n"},
                                                                   {"version", "1"},
                                                                   {"subVersion", ""},
                                                                   {"language", "en"},
                                                                   {"architecture", "x64"},
                                                                   {"isOperatingSystem", true}});
  EXPECT_FALSE(store->_objectToDatabaseHash(*software1).contains("isOperatingSystem"));
}

TEST_P(Schema, BadHardwareNamesAndTypesAreRefusedBeforeAnyStatement) {
  // Each pair holds a configuration and the rejected text as the error must quote it. The cases
  // are a "-" in a class name, a backtick in a column name, further SQL behind a valid type, and a
  // type that is not accepted.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"json([{"Class": {"Zuvo": "BAD-CLASS"}, "Values": [{"Zuvo": "a", "Type": "int", "Scope": "g"}]}])json",
       "'BAD-CLASS'"},
      {R"json([{"Class": {"Zuvo": "CPU"}, "Values": [{"Zuvo": "a`b", "Type": "int", "Scope": "g"}]}])json", "'a`b'"},
      {R"json([{"Class": {"Zuvo": "CPU"}, "Values": [{"Zuvo": "a", "Type": "varchar(10) NULL, `x` int", "Scope": "g"}]}])json",
       "'varchar(10) NULL, `x` int'"},
      {R"json([{"Class": {"Zuvo": "CPU"}, "Values": [{"Zuvo": "a", "Type": "text", "Scope": "i"}]}])json", "'text'"},
  };
  for (const auto& [json, named] : cases) {
    SCOPED_TRACE(json);
    // The file is rewritten before open(), so each case gets a new store with its own
    // configuration.
    hardwareConfig(json);
    auto store = open();
    LogCapture log("zuvo.general", common::logging::TRACE);
    try {
      store->backend_createBase();
      ADD_FAILURE() << "created";
    } catch (const BackendConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
    // The refusal must come before the fixed tables are created too, not merely before the
    // hardware tables; otherwise a bad file would leave half a schema behind.
    EXPECT_TRUE(statements(log, "CREATE").empty()) << log.joined();
    EXPECT_TRUE(tables(*store).empty());
  }
  // Accepted forms of the types the object model knows.
  hardwareConfig(R"json([{"Class": {"Zuvo": "CPU"}, "Values": [
      {"Zuvo": "a", "Type": "varchar(20)", "Scope": "g"}, {"Zuvo": "b", "Type": "int unsigned", "Scope": "g"},
      {"Zuvo": "c", "Type": "BIGINT", "Scope": "i"}, {"Zuvo": "d", "Type": "double", "Scope": "i"},
      {"Zuvo": "e", "Type": "tinyint(1)", "Scope": "i"}]}])json");
  // "BIGINT" shows that the case of the type does not matter, "int unsigned" and "tinyint(1)" that
  // these additions are allowed.
  EXPECT_NO_THROW(open()->backend_createBase());
}

TEST_P(Schema, DeleteBaseDropsEveryTable) {
  auto store = open();
  if (mysql())
    testing::cloneMariaDBSchema(database->name());
  else
    testing::copySQLiteSchema(sqliteFile());
  // A table the schema does not know: deletion has to go by the tables found in the database and
  // not by a fixed list.
  store->sql()->session([&](Session& s) { store->sql()->execute(s, "CREATE TABLE `extra_table` (`x` integer)"); });
  LogCapture log("zuvo.general", common::logging::DEBUG);
  store->backend_deleteBase();
  EXPECT_TRUE(tables(*store).empty());
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "DROP TABLE `extra_table`;")) << log.joined();
  // The schema can be built again.
  store->backend_createBase();
  // The full count of 28 shows that extra_table is gone and that the hardware tables came back
  // with the fixed ones.
  EXPECT_EQ(tables(*store).size(), 23u + 4u + 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Schema, ::testing::Values("SQLite", "MySQL"),
                         [](const auto& info) { return std::string(info.param); });

// For tests about behaviour of one dialect, which use TEST_F and therefore run once.
class MySQLSchema : public SchemaFixture {
 protected:
  MySQLSchema() : SchemaFixture(true) {}
};
class SQLiteSchema : public SchemaFixture {
 protected:
  SQLiteSchema() : SchemaFixture(false) {}
};

TEST_F(MySQLSchema, WidenedVarcharTakesEffect) {
  open()->backend_createBase();
  // find() stops at the first "varchar(50)", which is the vendor column; serialNumber in CHASSIS
  // has the same type and stays as it is. The 11 is the length of the replaced text.
  std::string json = kHardwareConfig;
  json.replace(json.find("varchar(50)"), 11, "varchar(200)");
  hardwareConfig(json);
  // A second store on the same database reads the changed file and meets a column that already
  // exists with the width of 50.
  open()->backend_createBase();
  EXPECT_EQ(test::mariadbRoot("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                              database->name() +
                              "' AND TABLE_NAME = 'HARDWARE_DEVICE_COMPUTER_SYSTEM' AND COLUMN_NAME = 'vendor'"),
            "200\n");
}

TEST_F(MySQLSchema, DeleteBaseRaisesOnTheHundredthFailure) {
  testing::cloneMariaDBSchema(database->name());
  test::TestDatabase other;
  // The foreign key from another database keeps HOST from being dropped, however often it is
  // tried. Character set and collation are spelled out because they must agree with those of the
  // referenced column.
  test::mariadbRoot(
      "CREATE TABLE `REF` (`hostId` varchar(255) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL, "
      "FOREIGN KEY (`hostId`) REFERENCES `" +
          database->name() + "`.`HOST` (`hostId`)) ENGINE=InnoDB",
      other.name());
  auto store = open();
  LogCapture log("zuvo.general", common::logging::DEBUG);
  EXPECT_THROW(store->backend_deleteBase(), DatabaseError);
  // Tables referencing others fail in the first passes; HOST fails in every pass.
  int failures = 0, host = 0;
  for (const auto& [level, message] : log.records()) {
    if (message.rfind("Failed to drop table '", 0) == 0) ++failures;
    if (message.rfind("Failed to drop table 'HOST': ", 0) == 0) ++host;
  }
  // Failures are counted over all passes and all tables, and the hundredth ends the deletion with
  // the error.
  EXPECT_EQ(failures, 100);
  // HOST fails once in each pass. Other tables use up some of the 100 in the first passes until
  // the ones referring to them are gone, so the share of HOST is below 100 but must stay above 80.
  EXPECT_GT(host, 80);
  // Everything else went; the referenced table stays.
  SQLTables left = tables(*store);
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("HOST"));
}

TEST_F(SQLiteSchema, NewColumnsComeOneStatementEachAndPartnerTablesWait) {
  // Starts with vendor as the single device column, so that model and sku are both new in the
  // second configuration.
  hardwareConfig(
      R"json([{"Class": {"Zuvo": "COMPUTER_SYSTEM"}, "Values": [{"Zuvo": "vendor", "Type": "varchar(50)", "Scope": "g"}]}])json");
  auto store = open();
  store->backend_createBase();
  // Creates the device table of DISK by hand, without its size column and without the
  // HARDWARE_CONFIG_DISK table that belongs to it.
  store->sql()->session([&](Session& s) {
    store->sql()->execute(
        s, "CREATE TABLE `HARDWARE_DEVICE_DISK` (`hardware_id` INTEGER NOT NULL, PRIMARY KEY (`hardware_id`))");
  });
  hardwareConfig(R"json([
    {"Class": {"Zuvo": "COMPUTER_SYSTEM"}, "Values": [
      {"Zuvo": "vendor", "Type": "varchar(50)", "Scope": "g"},
      {"Zuvo": "model", "Type": "varchar(100)", "Scope": "g"},
      {"Zuvo": "sku", "Type": "varchar(30)", "Scope": "g"}]},
    {"Class": {"Zuvo": "DISK"}, "Values": [
      {"Zuvo": "size", "Type": "bigint", "Scope": "g"},
      {"Zuvo": "slot", "Type": "int", "Scope": "i"}]}
  ])json");
  store = open();
  LogCapture log("zuvo.general", common::logging::TRACE);
  store->backend_createBase();
  // SQLite takes one ADD COLUMN per ALTER TABLE, so the two new columns of COMPUTER_SYSTEM need
  // two statements. They follow the order of the configuration, and vendor, which exists, causes
  // none.
  EXPECT_EQ(
      statements(log, "ALTER"),
      (std::vector<std::string>{"ALTER TABLE `HARDWARE_DEVICE_COMPUTER_SYSTEM` ADD COLUMN `model` varchar(100) NULL;",
                                "ALTER TABLE `HARDWARE_DEVICE_COMPUTER_SYSTEM` ADD COLUMN `sku` varchar(30) NULL;",
                                "ALTER TABLE `HARDWARE_DEVICE_DISK` ADD COLUMN `size` bigint NULL;"}));
  EXPECT_TRUE(log.contains(common::logging::TRACE,
                           "Processing statement ALTER TABLE `HARDWARE_DEVICE_DISK` ADD COLUMN `size` bigint NULL;"));
  EXPECT_TRUE(log.contains(common::logging::TRACE, "Done with statement."));
  // The run that adds a column to the device table of DISK does not yet create its config table.
  EXPECT_FALSE(tables(*store).contains("HARDWARE_CONFIG_DISK"));
  // With the size column in place there is nothing left to add for the device table, so this run
  // gets to creating HARDWARE_CONFIG_DISK.
  store->backend_createBase();
  SQLTables all = tables(*store);
  ASSERT_TRUE(all.contains("HARDWARE_CONFIG_DISK"));
  EXPECT_EQ(all.at("HARDWARE_CONFIG_DISK").back(), "slot");
}

TEST_F(SQLiteSchema, DefectiveFileIsMovedAsideAndTheSchemaMadeAgain) {
  testing::copySQLiteSchema(sqliteFile());
  auto store = open();
  // Ends the store's use of the file before it is overwritten. The same store object is used again
  // below and has to open the file anew.
  store->backend_exit();
  // Two blocks of 4096 bytes of "x" lack the header with which an SQLite file begins, so the
  // database cannot be read.
  test::writeFile(sqliteFile(), std::string(8192, 'x'));
  LogCapture log("zuvo.general", common::logging::DEBUG);
  store->backend_createBase();
  EXPECT_TRUE(
      log.contains(common::logging::ERROR, "SQLite database <SQLite(database=" + sqliteFile() + ")> is defective: "))
      << log.joined();
  // The copied schema was destroyed with the file, so the 28 tables must have been made again in a
  // new file at the same path.
  EXPECT_EQ(tables(*store).size(), 23u + 4u + 1u);
  bool movedAside = false;
  // Compares just the beginning of the name, because the part after "defective-" is not fixed by
  // the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    movedAside = movedAside || entry.path().filename().string().rfind("store.sqlite.defective-", 0) == 0;
  EXPECT_TRUE(movedAside);
}

TEST_F(MySQLSchema, DispatcherBuildsBothKindsFromConfigurationFiles) {
  std::filesystem::create_directory(dir / "backends");
  // Both backends share the hardware file that SetUp wrote, so they are expected to end up with
  // the same tables.
  const std::string common =
      "'auditHardwareConfigFile': '" + (dir / "hwaudit.json") + "', 'depotId': 'depot.domain.test'";
  // The file name without ".conf" is the name under which the dispatcher knows the backend, while
  // `module` selects its class.
  test::writeFile(dir / "backends/mysql.conf", "module = 'MySQL'\nconfig = {'address': '" + test::testMariaDB().socket +
                                                   "', 'username': 'root', 'password': '', 'database': '" +
                                                   database->name() + "', " + common + "}\n");
  test::writeFile(dir / "backends/sqlite.conf",
                  "module = 'SQLite'\nconfig = {'database': '" + sqliteFile() + "', " + common + "}\n");
  // The single rule ".*" matches every method name and lists both backends, so one call on the
  // dispatcher reaches the two of them.
  BackendDispatcher dispatcher(
      Map{{"backendConfigDir", Value(dir / "backends")},
          {"dispatchConfig", Value(List{Value::list({Value(".*"), Value(List{Value("mysql"), Value("sqlite")})})})}});
  // The pointer form of dynamic_cast gives null for a wrong type or a missing backend, and the
  // fatal assertion stops the test before the stores are used.
  ASSERT_NE(dynamic_cast<MySQLBackend*>(dispatcher.loadedBackend("mysql")), nullptr);
  ASSERT_NE(dynamic_cast<SQLiteBackend*>(dispatcher.loadedBackend("sqlite")), nullptr);
  // One call through the dispatcher has to build the schema in both databases; the loop then
  // counts the tables of each store directly.
  dispatcher.call("backend_createBase");
  for (const char* name : {"mysql", "sqlite"}) {
    auto& store = dynamic_cast<SQLBackend&>(*dispatcher.loadedBackend(name));
    EXPECT_EQ(tables(store).size(), 23u + 4u + 1u) << name;
  }
  dispatcher.backend_exit();
}

}  // namespace
}  // namespace zuvo::legacy::backend

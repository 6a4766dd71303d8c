// The fixed tables of the SQL schema (version 8) and the operations that
// create and remove the schema.
//
// Each table is one CREATE TABLE statement (columns, primary key, foreign
// keys, then the dialect's table options) followed by its CREATE INDEX
// statements. A generated id column is "integer NOT NULL" followed by the
// dialect's AUTOINCREMENT word (nothing on SQLite, where the integer primary
// key numbers itself).
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// Stands for the generated-id definition in the column tables below.
constexpr std::string_view kGeneratedId = "@id";
/// How often backend_deleteBase tolerates a failed drop.
constexpr int kMaxDropFailures = 100;

// One secondary index of a fixed table. The order of the columns is kept in the CREATE INDEX text,
// and it matters to a database that can use only the leading columns of an index for a lookup.
struct Index {
  std::string name;
  std::vector<std::string> columns;
};

// Describes a table as data, from which createStatement builds the CREATE TABLE text and
// createTable the CREATE INDEX texts. The entries in makeFixedTables are brace-initialised by
// position, so adding or moving a field here means changing every entry there.
struct FixedTable {
  std::string name;
  std::vector<std::pair<std::string, std::string>> columns;  // name, definition
  std::vector<std::string> primaryKey;
  std::vector<std::string> foreignKeys;  // clauses after "FOREIGN KEY "
  std::vector<Index> indexes;
};

// Builds the whole list by value; fixedTables keeps the one copy that the rest of the code reads.
std::vector<FixedTable> makeFixedTables() {
  // Shorthands for column types that recur, each with NOT NULL. Columns that may be null spell out
  // their type in the table entries instead, so replacing a literal "varchar(32)" by v32 would
  // change the schema. V100 and v100 differ in letter case alone, which SQL ignores in type names.
  const std::string v255 = "varchar(255) NOT NULL", v200 = "varchar(200) NOT NULL", v32 = "varchar(32) NOT NULL",
                    v16 = "varchar(16) NOT NULL", v30 = "varchar(30) NOT NULL", V100 = "VARCHAR(100) NOT NULL",
                    v100 = "varchar(100) NOT NULL", id(kGeneratedId);
  // Shared by the tables that point at one exact package of a product. The three columns match the
  // primary key of PRODUCT in full and in order, so a table using this clause needs all three
  // under the same names.
  const std::string productKey =
      "(`productId`, `productVersion`, `packageVersion`) REFERENCES `PRODUCT` "
      "(`productId`, `productVersion`, `packageVersion`)";
  // The order matters because createBase creates the tables in this sequence: a table named in a
  // foreign key stands before the one that refers to it, as HOST and PRODUCT do before
  // PRODUCT_ON_DEPOT. Primary keys also carry rules. PRODUCT_ON_DEPOT is keyed by productId and
  // depotId without the versions, so a depot holds at most one version of a product. Tables with a
  // generated id, such as CONFIG_STATE, do not themselves prevent two rows for the same configId
  // and objectId. Empty braces mean no foreign keys or no indexes.
  return {
      {"HOST",
       {{"hostId", v255},
        {"type", "varchar(30)"},
        {"description", "varchar(100)"},
        {"notes", "varchar(500)"},
        {"hardwareAddress", "varchar(17)"},
        {"ipAddress", "varchar(15)"},
        {"inventoryNumber", "varchar(64)"},
        {"created", "TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
        {"lastSeen", "TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
        {"zuvoHostKey", "varchar(32)"},
        {"oneTimePassword", "varchar(32)"},
        {"maxBandwidth", "integer"},
        {"depotLocalUrl", "varchar(128)"},
        {"depotRemoteUrl", "varchar(255)"},
        {"depotWebdavUrl", "varchar(255)"},
        {"repositoryLocalUrl", "varchar(128)"},
        {"repositoryRemoteUrl", "varchar(255)"},
        {"networkAddress", "varchar(31)"},
        {"isMasterDepot", "bool"},
        {"masterDepotId", "varchar(255)"},
        {"workbenchLocalUrl", "varchar(128)"},
        {"workbenchRemoteUrl", "varchar(255)"}},
       {"hostId"},
       {},
       {{"index_host_type", {"type"}}}},
      {"CONFIG",
       {{"configId", v200},
        {"type", v30},
        {"description", "varchar(256)"},
        {"multiValue", "bool NOT NULL"},
        {"editable", "bool NOT NULL"}},
       {"configId"},
       {},
       {{"index_config_type", {"type"}}}},
      {"CONFIG_VALUE",
       {{"config_value_id", id}, {"configId", v200}, {"value", "TEXT"}, {"isDefault", "bool"}},
       {"config_value_id"},
       {"(`configId`) REFERENCES `CONFIG` (`configId`)"},
       {}},
      {"CONFIG_STATE",
       {{"config_state_id", id}, {"configId", v200}, {"objectId", v255}, {"values", "text"}},
       {"config_state_id"},
       {},
       {{"index_config_state_configId", {"configId"}}, {"index_config_state_objectId", {"objectId"}}}},
      {"PRODUCT",
       {{"productId", v255},
        {"productVersion", v32},
        {"packageVersion", v16},
        {"type", v32},
        {"name", "varchar(128) NOT NULL"},
        {"licenseRequired", "varchar(50)"},
        {"setupScript", "varchar(50)"},
        {"uninstallScript", "varchar(50)"},
        {"updateScript", "varchar(50)"},
        {"alwaysScript", "varchar(50)"},
        {"onceScript", "varchar(50)"},
        {"customScript", "varchar(50)"},
        {"userLoginScript", "varchar(50)"},
        {"priority", "integer"},
        {"description", "TEXT"},
        {"advice", "TEXT"},
        {"pxeConfigTemplate", "varchar(50)"},
        {"changelog", "TEXT"}},
       {"productId", "productVersion", "packageVersion"},
       {},
       {{"index_product_type", {"type"}}, {"index_productId", {"productId"}}}},
      {"WINDOWS_SOFTWARE_ID_TO_PRODUCT",
       {{"windowsSoftwareId", V100}, {"productId", v255}},
       {"windowsSoftwareId", "productId"},
       {},
       {{"index_windows_software_id_to_product_productId", {"productId"}}}},
      {"PRODUCT_ON_DEPOT",
       {{"productId", v255},
        {"productVersion", v32},
        {"packageVersion", v16},
        {"depotId", v255},
        {"productType", v16},
        {"locked", "bool"}},
       {"productId", "depotId"},
       {productKey, "(`depotId`) REFERENCES `HOST` (`hostId`)"},
       {{"index_product_on_depot_productType", {"productType"}}}},
      {"PRODUCT_PROPERTY",
       {{"productId", v255},
        {"productVersion", v32},
        {"packageVersion", v16},
        {"propertyId", v200},
        {"type", v30},
        {"description", "TEXT"},
        {"multiValue", "bool NOT NULL"},
        {"editable", "bool NOT NULL"}},
       {"productId", "productVersion", "packageVersion", "propertyId"},
       {productKey},
       {{"index_product_property_type", {"type"}}}},
      {"PRODUCT_PROPERTY_VALUE",
       {{"product_property_id", id},
        {"productId", v255},
        {"productVersion", v32},
        {"packageVersion", v16},
        {"propertyId", v200},
        {"value", "text"},
        {"isDefault", "bool"}},
       {"product_property_id"},
       {"(`productId`, `productVersion`, `packageVersion`, `propertyId`) REFERENCES `PRODUCT_PROPERTY` "
        "(`productId`, `productVersion`, `packageVersion`, `propertyId`)"},
       {{"index_product_property_value", {"productId", "propertyId", "productVersion", "packageVersion"}}}},
      {"PRODUCT_DEPENDENCY",
       {{"productId", v255},
        {"productVersion", v32},
        {"packageVersion", v16},
        {"productAction", v16},
        {"requiredProductId", v255},
        {"requiredProductVersion", "varchar(32)"},
        {"requiredPackageVersion", "varchar(16)"},
        {"requiredAction", "varchar(16)"},
        {"requiredInstallationStatus", "varchar(16)"},
        {"requirementType", "varchar(16)"}},
       {"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"},
       {productKey},
       {}},
      {"PRODUCT_ON_CLIENT",
       {{"productId", v255},
        {"clientId", v255},
        {"productType", v16},
        {"targetConfiguration", "varchar(16)"},
        {"installationStatus", "varchar(16)"},
        {"actionRequest", "varchar(16)"},
        {"actionProgress", "varchar(255)"},
        {"actionResult", "varchar(16)"},
        {"lastAction", "varchar(16)"},
        {"productVersion", "varchar(32)"},
        {"packageVersion", "varchar(16)"},
        {"modificationTime", "TIMESTAMP"}},
       {"productId", "clientId"},
       {"(`clientId`) REFERENCES `HOST` (`hostId`)"},
       {}},
      {"PRODUCT_PROPERTY_STATE",
       {{"product_property_state_id", id},
        {"productId", v255},
        {"propertyId", v200},
        {"objectId", v255},
        {"values", "text"}},
       {"product_property_state_id"},
       {},
       {{"index_product_property_state_objectId", {"objectId"}}}},
      {"GROUP",
       {{"type", v30},
        {"groupId", v255},
        {"parentGroupId", "varchar(255)"},
        {"description", "varchar(100)"},
        {"notes", "varchar(500)"}},
       {"type", "groupId"},
       {},
       {{"index_group_parentGroupId", {"parentGroupId"}}}},
      {"OBJECT_TO_GROUP",
       {{"object_to_group_id", id}, {"groupType", v30}, {"groupId", v255}, {"objectId", v255}},
       {"object_to_group_id"},
       {"(`groupType`, `groupId`) REFERENCES `GROUP` (`type`, `groupId`)"},
       {{"index_object_to_group_objectId", {"objectId"}}}},
      {"LICENSE_CONTRACT",
       {{"licenseContractId", V100},
        {"type", v30},
        {"description", "varchar(100)"},
        {"notes", "varchar(1000)"},
        {"partner", "varchar(100)"},
        {"conclusionDate", "TIMESTAMP NULL DEFAULT NULL"},
        {"notificationDate", "TIMESTAMP NULL DEFAULT NULL"},
        {"expirationDate", "TIMESTAMP NULL DEFAULT NULL"}},
       {"licenseContractId"},
       {},
       {{"index_license_contract_type", {"type"}}}},
      {"SOFTWARE_LICENSE",
       {{"softwareLicenseId", V100},
        {"licenseContractId", V100},
        {"type", v30},
        {"boundToHost", "varchar(255)"},
        {"maxInstallations", "integer"},
        {"expirationDate", "TIMESTAMP NULL DEFAULT NULL"}},
       {"softwareLicenseId"},
       {"(`licenseContractId`) REFERENCES `LICENSE_CONTRACT` (`licenseContractId`)"},
       {{"index_software_license_type", {"type"}}, {"index_software_license_boundToHost", {"boundToHost"}}}},
      {"LICENSE_POOL",
       {{"licensePoolId", V100}, {"type", v30}, {"description", "varchar(200)"}},
       {"licensePoolId"},
       {},
       {{"index_license_pool_type", {"type"}}}},
      {"AUDIT_SOFTWARE_TO_LICENSE_POOL",
       {{"licensePoolId", V100},
        {"name", v100},
        {"version", v100},
        {"subVersion", v100},
        {"language", "varchar(10) NOT NULL"},
        {"architecture", "varchar(5) NOT NULL"}},
       // Without the pool: one piece of software belongs to at most one pool.
       {"name", "version", "subVersion", "language", "architecture"},
       {"(`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)"},
       {}},
      {"PRODUCT_ID_TO_LICENSE_POOL",
       {{"licensePoolId", V100}, {"productId", "VARCHAR(255) NOT NULL"}},
       {"licensePoolId", "productId"},
       {"(`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)"},
       {}},
      {"SOFTWARE_LICENSE_TO_LICENSE_POOL",
       {{"softwareLicenseId", V100}, {"licensePoolId", V100}, {"licenseKey", "VARCHAR(1024)"}},
       {"softwareLicenseId", "licensePoolId"},
       {"(`softwareLicenseId`) REFERENCES `SOFTWARE_LICENSE` (`softwareLicenseId`)",
        "(`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)"},
       {}},
      {"LICENSE_ON_CLIENT",
       {{"license_on_client_id", id},
        {"softwareLicenseId", V100},
        {"licensePoolId", V100},
        {"clientId", "varchar(255)"},
        {"licenseKey", "VARCHAR(1024)"},
        {"notes", "VARCHAR(1024)"}},
       {"license_on_client_id"},
       {"(`softwareLicenseId`, `licensePoolId`) REFERENCES `SOFTWARE_LICENSE_TO_LICENSE_POOL` "
        "(`softwareLicenseId`, `licensePoolId`)"},
       {{"index_license_on_client_clientId", {"clientId"}}}},
      {"SOFTWARE",
       {{"name", v100},
        {"version", v100},
        {"subVersion", v100},
        {"language", "varchar(10) NOT NULL"},
        {"architecture", "varchar(5) NOT NULL"},
        {"windowsSoftwareId", "varchar(100)"},
        {"windowsDisplayName", "varchar(100)"},
        {"windowsDisplayVersion", "varchar(100)"},
        {"type", v30},
        {"installSize", "BIGINT"},
        {"isOperatingSystem", "bool"}},
       {"name", "version", "subVersion", "language", "architecture"},
       {},
       {{"index_software_windowsSoftwareId", {"windowsSoftwareId"}}, {"index_software_type", {"type"}}}},
      {"SOFTWARE_CONFIG",
       {{"config_id", id},
        {"clientId", v255},
        {"name", v100},
        {"version", v100},
        {"subVersion", v100},
        {"language", "varchar(10) NOT NULL"},
        {"architecture", "varchar(5) NOT NULL"},
        {"uninstallString", "varchar(200)"},
        {"binaryName", "varchar(100)"},
        {"firstseen", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"lastseen", "TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:00'"},
        {"state", "TINYINT NOT NULL"},
        {"usageFrequency", "integer NOT NULL DEFAULT -1"},
        {"lastUsed", "TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:00'"},
        {"licenseKey", "VARCHAR(1024)"}},
       {"config_id"},
       {},
       {{"index_software_config_clientId", {"clientId"}},
        {"index_software_config_nvsla", {"name", "version", "subVersion", "language", "architecture"}}}},
  };
}

const std::vector<FixedTable>& fixedTables() {
  // Built on first use and then shared. Initialisation of a local static runs once even when
  // several threads arrive together, and the references that fixedTable returns stay valid until
  // the program ends.
  static const std::vector<FixedTable> tables = makeFixedTables();
  return tables;
}

// Finds a table by its exact, case-sensitive name, so "host" does not match "HOST". An unknown
// name throws KeyError rather than yielding an empty definition.
const FixedTable& fixedTable(std::string_view name) {
  for (const FixedTable& table : fixedTables())
    if (table.name == name) return table;
  throw KeyError(fmt::format("No fixed table '{}'", name));
}

// Joins the quoted names with a comma and a space, with no brackets around them; the callers add
// those. An empty list gives an empty string, which would make the PRIMARY KEY clause invalid, so
// every table needs at least one key column.
std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += quoteName(name);
  }
  return out;
}

// Composes the statement text without running it. The columns are passed apart from the table so
// that a caller can alter definitions, as mysqlSoftwareConfigStatement does, while name, primary
// key and foreign keys still come from the table.
std::string createStatement(const SQL& db, const FixedTable& table,
                            const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string generatedId = "integer NOT NULL";
  if (!db.AUTOINCREMENT().empty()) generatedId += fmt::format(" {}", db.AUTOINCREMENT());
  std::vector<std::string> parts;
  // The placeholder is replaced only when it is the entire definition. For CONFIG_VALUE,
  // config_value_id becomes "integer NOT NULL" plus the dialect's word if there is one, while
  // configId keeps "varchar(200) NOT NULL" unchanged.
  for (const auto& [column, definition] : columns)
    parts.push_back(fmt::format("{} {}", quoteName(column), definition == kGeneratedId ? generatedId : definition));
  // The constraints join the same list as the columns and come after them, because SQL expects
  // table constraints behind the column definitions.
  parts.push_back(fmt::format("PRIMARY KEY ({})", quotedList(table.primaryKey)));
  for (const std::string& foreignKey : table.foreignKeys) parts.push_back("FOREIGN KEY " + foreignKey);
  std::string body;
  // The separator goes in front of each part except the first, which is recognised by the body
  // still being empty, so no comma is left before the closing bracket.
  for (const std::string& part : parts) body += (body.empty() ? "\n    " : ",\n    ") + part;
  const std::string options = db.getTableCreationOptions(table.name);
  // The leading space is added only when there are options; without them the statement ends
  // directly in ");".
  return fmt::format("CREATE TABLE {} ({}\n){};", quoteName(table.name), body, options.empty() ? "" : " " + options);
}

}  // namespace

// Lists the names in creation order, which createBase depends on. They are copied out once and
// kept, so the returned reference remains valid.
const std::vector<std::string>& sqlFixedTables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const FixedTable& table : fixedTables()) out.push_back(table.name);
    return out;
  }();
  return names;
}

// Returns the CREATE TABLE text alone; the indexes are added by createTable. Throws KeyError for a
// name that is not a fixed table.
std::string SQLBackend::fixedTableStatement(std::string_view table) const {
  const FixedTable& t = fixedTable(table);
  return createStatement(db(), t, t.columns);
}

// Variant of the SOFTWARE_CONFIG statement for MySQL, differing from the shared definition in
// three columns.
std::string mysqlSoftwareConfigStatement(const SQL& db) {
  const FixedTable& table = fixedTable("SOFTWARE_CONFIG");
  // This must be a copy: the table is shared static data, and editing it in place would change the
  // statement for every dialect.
  auto columns = table.columns;
  for (auto& [name, definition] : columns) {
    // The new definition no longer equals the placeholder, so createStatement takes it as it is
    // and adds no AUTOINCREMENT word of its own.
    if (name == "config_id") definition = "bigint NOT NULL AUTO_INCREMENT";
    // MySQL's TIMESTAMP range begins at 1970-01-01 00:00:01 UTC, so the shared default of 00:00:00
    // on that day is out of range in a UTC session.
    if (name == "lastseen" || name == "lastUsed") definition = "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP";
  }
  return createStatement(db, table, columns);
}

// Runs the given statement, then creates the indexes. The statement comes from the caller and may
// be a dialect's own, but the indexes are looked up by name, so the table must be one of the fixed
// tables and must keep the columns that its indexes name.
void SQLBackend::createTable(Session& session, std::string_view table, const std::string& statement) {
  SQL& sql = db();
  logger().debug(fmt::format("Creating table {}", table));
  logger().debug(statement);
  sql.execute(session, statement);
  // The indexes can only follow the CREATE TABLE, since each refers to the table by name. A
  // statement that throws ends the loop and leaves the remaining indexes uncreated.
  for (const Index& index : fixedTable(table).indexes) {
    const std::string text =
        fmt::format("CREATE INDEX {} on {} ({});", quoteName(index.name), quoteName(table), quotedList(index.columns));
    logger().debug(text);
    sql.execute(session, text);
  }
}

// Takes no session from createBase but opens a scope of its own on the same connection object, so
// it can also be called by itself. It does not check whether the table exists.
void SQLBackend::_createTableHost() {
  db().session([&](Session& session) { createTable(session, "HOST", fixedTableStatement("HOST")); });
}

// Works like _createTableHost, with the shared definition rather than the one from
// mysqlSoftwareConfigStatement.
void SQLBackend::_createTableSoftwareConfig() {
  db().session(
      [&](Session& session) { createTable(session, "SOFTWARE_CONFIG", fixedTableStatement("SOFTWARE_CONFIG")); });
}

void SQLBackend::backend_createBase() { createBase(); }

// Creates what is missing and leaves existing tables as they are, so a second run does not repeat
// the fixed tables. It does not bring an older table up to the current columns or indexes. The
// qualified call to the base class bypasses virtual dispatch; an unqualified one would come back
// here through backend_createBase without end.
void SQLBackend::createBase() {
  ConfigDataBackend::backend_createBase();
  // Names and types of the hardware classes go into DDL text: refuse a bad
  // configuration before any statement runs.
  _checkAuditHardwareConfig();
  SQL& sql = db();
  sql.session([&](Session& session) {
    // Read once before anything is created, so the checks below all refer to the state at the
    // start and not to tables made during this run.
    const SQLTables existing = sql.getTables(&session);
    logger().notice("Creating zuvo base");
    // Follows the order of makeFixedTables, so the target of a foreign key is either there already
    // or created earlier in this loop.
    for (const std::string& table : sqlFixedTables()) {
      // Skipping the table skips its indexes as well, because createTable makes both.
      if (existing.contains(table)) continue;
      if (table == "HOST")
        _createTableHost();
      else if (table == "SOFTWARE_CONFIG")
        _createTableSoftwareConfig();
      else
        createTable(session, table, fixedTableStatement(table));
    }
    // Called on every run, outside the check against the existing tables, and only once the fixed
    // tables are in place.
    _createAuditHardwareTables();
    // The version row is written only together with a new version table. A database that already
    // has the table keeps its recorded version, even if some fixed tables were just added.
    if (!existing.contains("ZUVO_SCHEMA")) {
      createSchemaVersionTable(sql, session);
      sql.execute(session, "INSERT INTO `ZUVO_SCHEMA` (`version`, `updateEnded`) VALUES (:version, CURRENT_TIMESTAMP);",
                  Map{{"version", DATABASE_SCHEMA_VERSION}});
    }
  });
}

// Drops every table that getTables reports, not only the fixed ones, so any other table in the
// same database goes too. It repeats whole passes until one finishes without a failed drop, which
// avoids having to work out an order from the foreign keys.
void SQLBackend::backend_deleteBase() {
  ConfigDataBackend::backend_deleteBase();
  SQL& sql = db();
  sql.session([&](Session& session) {
    // Counted across all passes and not reset, so it limits the total number of failed drops
    // rather than the number of passes.
    int failures = 0;
    // Suppose the database enforces foreign keys and lists HOST before PRODUCT_ON_CLIENT. In the
    // first pass HOST fails, which sets failed and brings failures to 1, and PRODUCT_ON_CLIENT is
    // dropped. The second pass reads the list again, drops HOST and leaves failed false, so the
    // loop ends. An empty database ends it after one pass.
    for (bool failed = true; failed;) {
      failed = false;
      // Tables still referenced by others fail in one pass and go in a later one.
      for (const auto& [upperName, columns] : sql.getTables(&session)) {
        // The list is keyed by upperName, so the name is translated back first; the quoted name
        // has to match the real one where table names are case-sensitive.
        const std::string statement = fmt::format("DROP TABLE {};", quoteName(sql.realTableName(upperName)));
        logger().debug(statement);
        try {
          sql.execute(session, statement);
        } catch (const std::exception& e) {
          logger().debug(fmt::format("Failed to drop table '{}': {}", upperName, e.what()));
          failed = true;
          // The hundredth failure is passed on to the caller with its original exception. Without
          // this limit, a table that can never be dropped, for example for lack of rights, would
          // keep the loop running forever.
          if (++failures >= kMaxDropFailures) throw;
        }
      }
    }
  });
}

}  // namespace zuvo::legacy::backend

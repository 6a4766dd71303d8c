// The SQL data store: a ConfigDataBackend that keeps the managed data in the
// tables of the SQL schema, on an `SQL` connection that its dialect form
// (MySQLBackend, SQLiteBackend) installs right after construction.
//
// This file holds what every data operation builds on: the hardware map,
// the translation of filters into bound SQL conditions, select assembly,
// the adjustment of attribute lists and rows, the conversion of objects into
// rows and the unique condition of an object. The schema operations live in
// sql_schema.cpp and sql_hardware_tables.cpp.
//
// Values never enter statement text: every filter value, compared number and
// LIKE pattern is bound to a placeholder; names enter the text only through
// quoteName(). Every LIKE names its escape character (bound, a backslash), so
// that a literal "%", "_" or "\" in a filter value matches only itself on
// both dialects.
//
// Threads: the hardware map is set at construction and read-only after;
// the connection gives each thread its own session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Backend/SQL/sql.hpp"

namespace zuvo::legacy::backend {

/// One attribute of a hardware class: its SQL column type and its scope
/// ("g": of the device, "i": of the device on one host).
struct HardwareAttribute {
  std::string type;
  std::string scope;
};
/// Attribute name to its type and scope, in configuration order.
using HardwareAttributes = std::vector<std::pair<std::string, HardwareAttribute>>;
/// Hardware class name to its attributes, in configuration order.
using HardwareMap = std::vector<std::pair<std::string, HardwareAttributes>>;

/// A select statement with the values bound to its placeholders.
struct SQLQuery {
  std::string text;
  Map params;
};

class SQLBackend : public ConfigDataBackend {
 public:
  /// Options: those of ConfigDataBackend, and "unique_hardware_addresses"
  /// (only in that spelling; forceBool, default true). Loads the hardware
  /// map from auditHardware_getConfig. Throws BackendConfigurationError naming a
  /// key that a hardware class entry lacks ("Class", "Zuvo", "Values", "Type",
  /// "Scope").
  explicit SQLBackend(const Map& kwargs = {});
  ~SQLBackend() override;

  std::string className() const override { return "SQLBackend"; }

  /// The connection; nullptr until the dialect form has set it.
  SQL* sql() const { return _sql.get(); }
  bool unique_hardware_addresses() const { return unique_hardware_addresses_; }
  const HardwareMap& auditHardwareConfig() const { return _auditHardwareConfig; }

  /// Replaces the hardware map from class entries as auditHardware_getConfig
  /// answers them: a repeated class replaces the earlier one; a repeated
  /// attribute keeps its first place and takes the last type and scope.
  void _setAuditHardwareConfig(const List& config);

  /// Fails with BackendConfigurationError naming the class and attribute
  /// unless every class and attribute name matches ^[A-Za-z0-9_]+$ and
  /// every type is a column type the object model accepts (varchar[(N)];
  /// tinyint, smallint, mediumint, int, integer, bigint, each with optional
  /// "(N)" and " unsigned"; double). Names and types go into DDL text.
  void _checkAuditHardwareConfig() const;

  /// The filter as a bound condition (empty when the filter sets none);
  /// with `tableAlias`, columns are written "`alias`.`column`". Throws
  /// BackendBadValueError for a comparison run that is none of "<", "<=",
  /// ">", ">=", "=", "<>", and ValueError for a key that is no SQL name.
  SQLCondition _filterToSql(const Map& filter, std::string_view tableAlias = {}) const;
  /// "select <columns|*> from `<table>`[ where <condition>]", logged at debug.
  SQLQuery _createQuery(std::string_view table, const List& attributes, const Map& filter) const;

  /// The attribute list and filter for a read of `cls` (see the comment in
  /// the implementation). Throws ValueError "Invalid attribute '<name>'" or
  /// "Invalid attribute '<name>' in filter".
  std::pair<List, Map> _adjustAttributes(const common::ObjectClass& cls, const List& attributes,
                                         const Map& filter) const;
  /// The row with the class's id column moved to the key "id".
  Map _adjustResult(const common::ObjectClass& cls, Map row) const;
  /// The object as a row: column name to value.
  Map _objectToDatabaseHash(const BaseObject& object) const;
  /// The column that stores `attribute` of `cls` ("id" of a host is "hostId", ...).
  static std::string _objectAttributeToDatabaseAttribute(const common::ObjectClass& cls, std::string_view attribute);
  /// The condition that selects the object's row (its mandatory attributes).
  SQLCondition _uniqueCondition(const BaseObject& object) const;

  // ---- Schema (sql_schema.cpp, sql_hardware_tables.cpp) ----
  void backend_createBase() override;
  void backend_deleteBase() override;
  virtual void _createTableHost();
  virtual void _createTableSoftwareConfig();
  /// Creates the hardware tables that are missing and, on MySQL, redefines
  /// and extends the existing ones.
  virtual void _createAuditHardwareTables();

  void backend_exit() override;

  // ---- Software inventory and caller queries (sql_inventory.cpp) ----
  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  /// The method entries of the SQL stores (the software hash reads replaced).
  static ClassMethodEntries sqlMethodEntries();
  /// Deletes the rows of `table` whose `column` is among `values`, binding
  /// at most a thousand values per statement (below every driver's
  /// placeholder limit). Returns the number of rows deleted.
  std::int64_t deleteWhereIn(Session& session, std::string_view table, std::string_view column, const List& values);
  /// The rows of a software type's table selected by the adjusted attribute
  /// list and filter, as the database gives them (generated ids included).
  List softwareHashes(const DataType& type, const List& attributes, const Map& filter);
  /// Every row of a read-only caller query: maps (getData) or lists
  /// (getRawData), date-times as "YYYY-MM-DD HH:MM:SS".
  Value getData(const Value& query) override;
  Value getRawData(const Value& query) override;

  // ---- Hardware inventory (sql_hardware_inventory.cpp) ----
  /// The configuration of a hardware class; nullptr when it is none of
  /// the store's classes.
  const HardwareAttributes* hardwareClassConfig(std::string_view hardwareClass) const;
  /// The classes a filter's "hardwareClass" selects (each name a glob
  /// matched against the whole class name); all when it gives none.
  std::vector<const std::pair<std::string, HardwareAttributes>*> hardwareClassesOf(const Map& filter) const;
  /// The device part ("type" AuditHardware, "hardwareClass", the "g"
  /// attributes) and the host part ("hardwareClass", hostId, state,
  /// firstseen, lastseen and the other attributes) of a device on a host.
  /// Throws BackendConfigurationError for a class or an attribute that the
  /// store's configuration lacks.
  std::pair<Map, Map> _extractAuditHardwareHash(const Map& hash) const;
  /// The exact condition of a device: every attribute but hardwareClass and
  /// type equal to its value, an absent value as NULL.
  SQLCondition _uniqueAuditHardwareCondition(const Map& device) const;
  /// The hardware ids of the stored devices equal to `device`.
  List _getHardwareIds(Session& session, const Map& device);
  /// One class of a hardware read: its name and configuration, the filter
  /// without hardwareClass and type, its host-record and device parts, and
  /// the attribute names without hardwareClass.
  struct HardwareClassFilter {
    const std::string& hardwareClass;
    const HardwareAttributes& config;
    const Map& filter;
    const Map& record;
    const Map& device;
    const List& names;
  };
  using HardwareClassRead = std::function<void(Session&, const HardwareClassFilter&, List& result)>;
  /// Runs `read` in one session for each class the filter selects that
  /// has every key of the filter (see splitClassFilter); returns what the
  /// reads added.
  List forEachHardwareClass(const List& attributes, const Map& filter, bool recordColumns,
                            const HardwareClassRead& read);
  /// Device maps (or, with `returnHardwareIds`, their hardware ids) of the
  /// devices that match the filter.
  List _auditHardware_search(bool returnHardwareIds, const List& attributes, const Map& filter);
  /// Host-record maps (device values included) that match the filter.
  List auditHardwareOnHostHashes(const List& attributes, const Map& filter);

  /// A host record's table, its host part (without hardwareClass) and the
  /// hardware ids of its device.
  struct HostRecordKey {
    std::string table;
    Map host;
    List hardwareIds;
  };
  /// Throws BackendReferentialIntegrityError when the device is not stored.
  HostRecordKey hostRecordKey(Session& session, const Map& hash);
  /// The host part compared exactly (state and times only when given) and
  /// the device among the hardware ids.
  SQLCondition _uniqueAuditHardwareOnHostCondition(const HostRecordKey& key) const;
  /// The row of a new host record (the first of the hardware ids).
  Map _auditHardwareOnHostObjectToDatabaseHash(const HostRecordKey& key) const;

 protected:
  // ---- Data operations (sql_data.cpp; the software types in sql_inventory.cpp) ----
  // Each runs after the base part of its primitive, in one database session.
  void storeInsert(const DataType& type, const ObjectHandle& object) override;
  void storeUpdate(const DataType& type, const ObjectHandle& object) override;
  List storeRead(const DataType& type, const List& attributes, const Map& filter) override;
  void storeDelete(const DataType& type, const List& objects) override;
  /// The software-inventory part of each store hook; false when `type` is
  /// none of the software types.
  bool inventoryInsert(const DataType& type, const ObjectHandle& object);
  bool inventoryUpdate(const DataType& type, const ObjectHandle& object);
  std::optional<List> inventoryRead(const DataType& type, const List& attributes, const Map& filter);
  bool inventoryDelete(const DataType& type, const List& objects);
  /// The hardware part of each store hook; false when `type` is neither
  /// hardware type.
  bool hardwareInsert(const DataType& type, const ObjectHandle& object);
  bool hardwareUpdate(const DataType& type, const ObjectHandle& object);
  std::optional<List> hardwareRead(const DataType& type, const List& attributes, const Map& filter);
  bool hardwareDelete(const DataType& type, const List& objects);
  /// Rows of a caller query after the read-only checks.
  List callerQuery(const Value& query, bool asMaps);
  /// The rows of a read of `table` as maps; a dialect may read a type its own way.
  virtual List readRows(Session& session, const DataType& type, std::string_view table, const List& attributes,
                        const Map& filter, bool withSideValues);
  /// Fails with BackendBadValueError when another host holds the host's
  /// hardware address (see the implementation).
  void _host_check_duplicates(Session& session, const BaseObject& host) const;

  /// Installs the connection (the dialect forms call it once, right after
  /// construction).
  void setConnection(std::unique_ptr<SQL> connection) { _sql = std::move(connection); }
  SQL& db() const;
  /// The steps of backend_createBase, for a dialect that wraps them.
  void createBase();
  /// Runs `statement` (the CREATE TABLE of the fixed table `table`) and
  /// then the table's CREATE INDEX statements, each logged at debug level.
  void createTable(Session& session, std::string_view table, const std::string& statement);
  /// The CREATE TABLE statement of a fixed table on this connection.
  virtual std::string fixedTableStatement(std::string_view table) const;

  std::unique_ptr<SQL> _sql;
  HardwareMap _auditHardwareConfig;
  bool unique_hardware_addresses_ = true;
};

/// The in-process lock of an upsert, keyed by table and ident: held from
/// the look-up until the commit, so one process never makes twin rows.
std::mutex& sqlUpsertLock(std::string_view table, const std::string& ident);

/// The 23 fixed tables in creation order.
const std::vector<std::string>& sqlFixedTables();
/// The MySQL form of the CREATE TABLE of `SOFTWARE_CONFIG` (a bigint id,
/// `lastseen` and `lastUsed` defaulting to the current time).
std::string mysqlSoftwareConfigStatement(const SQL& db);

}  // namespace zuvo::legacy::backend

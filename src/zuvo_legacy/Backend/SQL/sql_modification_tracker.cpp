/*
 * Records object changes as rows of one SQL table and reads or deletes those rows by class and
 * date. The listener callbacks all end in _trackModification, which checks the command, turns the
 * object into a row and writes it in one session. Every method that touches the database
 * dereferences _sql, so setConnection must have run first; the MySQL and SQLite constructors see
 * to that. The same call creates the table and its indexes when the table is missing.
 */
#include "zuvo_legacy/Backend/SQL/sql_modification_tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "zuvo_legacy/Backend/MySQL/mysql.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr std::string_view kTable = "OBJECT_MODIFICATION_TRACKER";

std::string lowered(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

// Keys other than this one are passed over without an error, since the derived constructors hand
// the same map to their connection as well.
SQLBackendObjectModificationTracker::SQLBackendObjectModificationTracker(const Map& kwargs) {
  for (const auto& [key, value] : kwargs)
    if (lowered(key) == "lastmodificationonly") _lastModificationOnly = common::forceBool(value);
}

SQLBackendObjectModificationTracker::~SQLBackendObjectModificationTracker() = default;

void SQLBackendObjectModificationTracker::setConnection(std::unique_ptr<SQL> connection) {
  _sql = std::move(connection);
  SQL& db = *_sql;
  db.session([&](Session& session) {
    // An existing table ends the setup here, so its columns are not compared and its indexes are
    // not added.
    if (db.getTables(&session).contains(std::string(kTable))) return;
    logger().debug(fmt::format("Creating table {}", kTable));
    std::string generatedId = "integer NOT NULL";
    if (!db.AUTOINCREMENT().empty()) generatedId += fmt::format(" {}", db.AUTOINCREMENT());
    const std::string options = db.getTableCreationOptions(kTable);
    // varchar(6) is exactly as long as "insert", "update" and "delete", the three commands that
    // _trackModification lets through.
    const std::string create = fmt::format(
        "CREATE TABLE {} (\n    `id` {},\n    `command` varchar(6) NOT NULL,\n    `objectClass` varchar(128) NOT NULL,"
        "\n    `ident` varchar(1024) NOT NULL,\n    `date` TIMESTAMP,\n    PRIMARY KEY (`id`)\n){};",
        quoteName(kTable), generatedId, options.empty() ? "" : " " + options);
    logger().debug(create);
    db.execute(session, create);
    // These are the columns that the lookups and deletes below filter on.
    for (const char* column : {"objectClass", "ident", "date"}) {
      const std::string index =
          fmt::format("CREATE INDEX {} on {} ({});", quoteName(column), quoteName(kTable), quoteName(column));
      logger().debug(index);
      db.execute(session, index);
    }
  });
}

void SQLBackendObjectModificationTracker::_trackModification(const std::string& command, const Value& obj) {
  const std::string cmd = lowered(command);
  if (cmd != "insert" && cmd != "update" && cmd != "delete")
    throw ValueError(fmt::format("Unhandled command '{}'", command));
  const common::BaseObject* object = common::asBaseObject(obj);
  if (!object) throw TypeError(fmt::format("Not an object: {}", obj.str()));
  const std::string objectClass = object->getType();
  // The textual ident, together with the object class, is what identifies an object in the table.
  const std::string ident = common::forceUnicode(object->getIdent("unicode"));
  const Map row{{"command", Value(cmd)},
                {"objectClass", Value(objectClass)},
                {"ident", Value(ident)},
                {"date", Value(common::timestamp())}};
  SQL& db = *_sql;
  const double start = common::clock()->monotonic();
  db.session([&](Session& session) {
    // The delete has to precede the insert, or it would remove the new row too. With the option
    // set, an insert, an update and a delete of one object leave just the "delete" row; without
    // it, all three rows stay.
    if (_lastModificationOnly)
      db.delete_(session, kTable, SQLCondition::of("`objectClass` = ? AND `ident` = ?", {row.at("objectClass"),
                                                                                          row.at("ident")}));
    db.insert(session, kTable, row);
  });
  logger().debug(fmt::format("Took {:0.2f} seconds to track modification of objectClass {}, ident {}",
                             common::clock()->monotonic() - start, objectClass, ident));
}

List SQLBackendObjectModificationTracker::getModifications(const Value& sinceDate) {
  SQL& db = *_sql;
  SQLCondition where;
  if (!sinceDate.isNone())
    where = SQLCondition::of("`date` >= ?", {Value(common::forceZuvoTimestamp(sinceDate))});
  // The query has no ORDER BY, so callers must not rely on the rows coming back in order of time.
  const std::string query =
      "SELECT * FROM " + quoteName(kTable) + (where.empty() ? std::string() : " WHERE " + where.text());
  return db.session([&](Session& session) { return db.getSet(session, query, where.params()); });
}

void SQLBackendObjectModificationTracker::clearModifications(const Value& objectClass, const Value& sinceDate) {
  // A condition that is true for every row gives the filters something to be joined to with AND,
  // and on its own it clears the whole table.
  SQLCondition where("1 = 1");
  if (!objectClass.isNone()) where = where && SQLCondition::of("`objectClass` = ?", {objectClass});
  if (!sinceDate.isNone())
    where = where && SQLCondition::of("`date` >= ?", {Value(common::forceZuvoTimestamp(sinceDate))});
  SQL& db = *_sql;
  db.session([&](Session& session) { db.delete_(session, kTable, where); });
}

void SQLBackendObjectModificationTracker::objectInserted(Backend&, const Value& obj) {
  _trackModification("insert", obj);
}
void SQLBackendObjectModificationTracker::objectUpdated(Backend&, const Value& obj) {
  _trackModification("update", obj);
}
// Each object gets its own session, so one that throws stops the loop after the sessions of those
// before it have ended.
void SQLBackendObjectModificationTracker::objectsDeleted(Backend&, const Value& objs) {
  for (const Value& obj : common::forceList(objs)) _trackModification("delete", obj);
}

MySQLBackendObjectModificationTracker::MySQLBackendObjectModificationTracker(const Map& kwargs)
    : SQLBackendObjectModificationTracker(kwargs) {
  // The connection is installed in the body, after the base constructor has set up the members
  // that setConnection uses.
  setConnection(std::make_unique<MySQL>(kwargs));
}

SQLiteObjectBackendModificationTracker::SQLiteObjectBackendModificationTracker(const Map& kwargs)
    : SQLBackendObjectModificationTracker(kwargs) {
  setConnection(std::make_unique<SQLite>(kwargs));
}

}  // namespace zuvo::legacy::backend

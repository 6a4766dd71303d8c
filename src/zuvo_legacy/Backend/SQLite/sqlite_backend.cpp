/*
 * Sets up the SQL data store on an SQLite connection and creates its schema. The constructor hands
 * the connection to the base class, and sqlite() casts db() back to it. Schema creation runs the
 * inherited steps, with a retry on a fresh file, while the hardware tables are brought up to date
 * by comparing the configuration with the tables found in one session.
 */
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "zuvo_legacy/Backend/SQLite/sqlite.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

void runLogged(SQL& sql, Session& session, const std::string& statement) {
  logger().trace(fmt::format("Processing statement {}", statement));
  sql.execute(session, statement);
  logger().trace("Done with statement.");
}

}  // namespace

SQLiteBackend::SQLiteBackend(const Map& kwargs) : SQLBackend(kwargs) {
  setConnection(std::make_unique<SQLite>(kwargs));
  logger().debug(fmt::format("SQLiteBackend created: {}", textForm()));
}

// The static cast is unchecked; it holds as long as the connection set in the constructor stays in
// place.
SQLite& SQLiteBackend::sqlite() const { return static_cast<SQLite&>(db()); }

void SQLiteBackend::backend_createBase() {
  try {
    createBase();
  } catch (const std::exception& e) {
    if (!SQLite::isDefectiveFileError(e)) throw;
    logger().error(fmt::format("SQLite database {} is defective: {}, recreating", sqlite().repr(), e.what()));
    // Moving the file aside also disconnects, so a new engine is needed: init_connection() opens
    // the path again and SQLite creates the file. The second createBase() runs outside the try, so
    // its failure reaches the caller.
    sqlite().setDefectiveFileAside(e);
    sqlite().init_connection();
    createBase();
  }
}

// Existing columns are never changed. A class whose existing table gained a
// column in this run gets its missing partner table only at the next run.
void SQLiteBackend::_createAuditHardwareTables() {
  _checkAuditHardwareConfig();
  SQL& sql = db();
  sql.session([&](Session& session) {
    // Read once, before any statement runs, so the comparisons below see the tables as they were
    // at the start.
    const SQLTables tables = sql.getTables(&session);
    for (const auto& [hardwareClass, attributes] : _auditHardwareConfig) {
      logger().debug(fmt::format("Processing hardware class '{}'", hardwareClass));
      bool added = false;
      std::vector<std::string> creates;
      for (const char* scope : {"g", "i"}) {
        const bool device = std::string_view(scope) == "g";
        const std::string table = (device ? "HARDWARE_DEVICE_" : "HARDWARE_CONFIG_") + hardwareClass;
        auto existing = tables.find(table);
        std::string create = fmt::format("CREATE TABLE {} (\n", quoteName(table));
        create += device ? "`hardware_id` INTEGER NOT NULL,\n"
                         : "`config_id` INTEGER NOT NULL,\n"
                           "`hostId` varchar(255) NOT NULL,\n"
                           "`hardware_id` INTEGER NOT NULL,\n"
                           "`firstseen` TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:01',\n"
                           "`lastseen` TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:01',\n"
                           "`state` TINYINT NOT NULL,\n";
        for (const auto& [name, attribute] : attributes) {
          if (attribute.scope != scope) continue;
          // Without a table, the column goes into the CREATE text. With one, a column missing from
          // its list is added at once, and the text built so far is dropped after this loop.
          if (existing == tables.end()) {
            create += fmt::format("{} {} NULL,\n", quoteName(name), attribute.type);
          } else if (std::find(existing->second.begin(), existing->second.end(), name) == existing->second.end()) {
            runLogged(sql, session,
                      fmt::format("ALTER TABLE {} ADD COLUMN {} {} NULL;", quoteName(table), quoteName(name),
                                  attribute.type));
            added = true;
          }
        }
        if (existing != tables.end()) continue;
        create += fmt::format("PRIMARY KEY ({})\n)", device ? "`hardware_id`" : "`config_id`");
        const std::string options = sql.getTableCreationOptions(table);
        if (!options.empty()) create += " " + options;
        creates.push_back(create + ";");
      }
      // The CREATE statements wait until both scopes are done, because the second may be the one
      // that gains a column. If the device table is missing and the config table gets a column,
      // the device table's statement is discarded here.
      if (added) continue;
      for (const std::string& create : creates) runLogged(sql, session, create);
    }
  });
}

}  // namespace zuvo::legacy::backend

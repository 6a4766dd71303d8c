// The hardware-inventory tables of the SQL data store, two per hardware
// class of the hardware map:
//
//   HARDWARE_DEVICE_<class>  hardware_id, one column per attribute of scope "g"
//   HARDWARE_CONFIG_<class>  config_id, hostId, hardware_id, firstseen,
//                            lastseen, state, one column per attribute of scope "i"
//
// This is the MySQL form: every run redefines each existing attribute column
// with the configured type (CHANGE), adds the missing ones (ADD) and never
// drops a column. The SQLite form is in sqlite_backend.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// One statement under construction for one table of a class.
struct TableStatement {
  std::string name;
  const std::vector<std::string>* existingColumns = nullptr;  // nullptr: a new table
  std::string text;
  int count = 0;

  bool isNew() const { return existingColumns == nullptr; }
  bool hasColumn(const std::string& column) const {
    return std::find(existingColumns->begin(), existingColumns->end(), column) != existingColumns->end();
  }
};

TableStatement startStatement(const SQLTables& tables, std::string name) {
  TableStatement statement;
  auto it = tables.find(name);  // the hardware class names are upper-case already
  if (it == tables.end()) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    it = tables.find(upper);
  }
  if (it != tables.end()) statement.existingColumns = &it->second;
  statement.name = std::move(name);
  return statement;
}

}  // namespace

void SQLBackend::_createAuditHardwareTables() {
  _checkAuditHardwareConfig();
  SQL& sql = db();
  sql.session([&](Session& session) {
    const SQLTables tables = sql.getTables(&session);
    const std::string autoincrement(sql.AUTOINCREMENT());
    for (const auto& [hardwareClass, attributes] : _auditHardwareConfig) {
      logger().debug(fmt::format("Processing hardware class '{}'", hardwareClass));
      TableStatement device = startStatement(tables, "HARDWARE_DEVICE_" + hardwareClass);
      TableStatement host = startStatement(tables, "HARDWARE_CONFIG_" + hardwareClass);
      for (TableStatement* s : {&device, &host}) {
        if (!s->isNew()) {
          s->text = fmt::format("ALTER TABLE {}\n", quoteName(s->name));
          continue;
        }
        s->text = fmt::format("CREATE TABLE {} (\n", quoteName(s->name));
        if (s == &device) {
          s->text += fmt::format("`hardware_id` INTEGER NOT NULL {},\n", autoincrement);
        } else {
          s->text += fmt::format(
              "`config_id` INTEGER NOT NULL {},\n"
              "`hostId` varchar(255) NOT NULL,\n"
              "`hardware_id` INTEGER NOT NULL,\n"
              "`firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
              "`lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
              "`state` TINYINT NOT NULL,\n",
              autoincrement);
        }
      }
      for (const auto& [name, attribute] : attributes) {
        logger().debug(fmt::format("  Processing value '{}'", name));
        TableStatement* s = attribute.scope == "g" ? &device : attribute.scope == "i" ? &host : nullptr;
        if (!s) continue;
        const std::string column = quoteName(name);
        if (s->isNew()) {
          s->text += fmt::format("{} {} NULL,\n", column, attribute.type);
        } else if (s->hasColumn(name)) {
          if (!sql.ALTER_TABLE_CHANGE_SUPPORTED()) continue;
          s->text += fmt::format("CHANGE {} {} {} NULL,\n", column, column, attribute.type);
        } else {
          s->text += fmt::format("ADD {} {} NULL,\n", column, attribute.type);
        }
        ++s->count;
      }
      for (TableStatement* s : {&device, &host}) {
        if (s->isNew()) s->text += fmt::format("PRIMARY KEY ({})\n", s == &device ? "`hardware_id`" : "`config_id`");
        while (!s->text.empty() && (s->text.back() == '\n' || s->text.back() == ',')) s->text.pop_back();
        if (s->isNew()) {
          const std::string options = sql.getTableCreationOptions(s->name);
          s->text += fmt::format("\n){};", options.empty() ? "" : " " + options);
        } else {
          s->text += " ;";
        }
        if (s->count > 0 || s->isNew()) sql.execute(session, s->text);
      }
    }
  });
}

}  // namespace zuvo::legacy::backend

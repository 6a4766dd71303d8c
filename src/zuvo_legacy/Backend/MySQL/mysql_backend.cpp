#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Backend/MySQL/mysql.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend {

MySQLBackend::MySQLBackend(const Map& kwargs) : SQLBackend(kwargs) {
  setConnection(std::make_unique<MySQL>(kwargs));
  common::logging::get_logger("zuvo.general").debug(fmt::format("MySQLBackend created: {}", textForm()));
}

MySQL& MySQLBackend::mysql() const { return static_cast<MySQL&>(db()); }

void MySQLBackend::_createTableSoftwareConfig() {
  db().session([&](Session& session) { createTable(session, "SOFTWARE_CONFIG", mysqlSoftwareConfigStatement(db())); });
}

}  // namespace zuvo::legacy::backend

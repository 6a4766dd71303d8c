// The SQL data store on MySQL (MariaDB): the SQLBackend with a MySQL
// connection built from the same keyword options, which connects at once.
#pragma once

#include <string>

#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"

namespace zuvo::legacy {
class MySQL;
}

namespace zuvo::legacy::backend {

class MySQLBackend : public SQLBackend {
 public:
  /// The options of SQLBackend and of the MySQL connection. Throws
  /// DatabaseError when the database cannot be reached.
  explicit MySQLBackend(const Map& kwargs = {});
  std::string className() const override { return "MySQLBackend"; }

  MySQL& mysql() const;
  /// Creates `SOFTWARE_CONFIG` in its MySQL form.
  void _createTableSoftwareConfig() override;
};

}  // namespace zuvo::legacy::backend

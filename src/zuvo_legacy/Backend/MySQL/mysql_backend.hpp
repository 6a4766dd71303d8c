// The SQL data store on MySQL (MariaDB): the SQLBackend with a MySQL
// connection built from the same keyword options, which connects at once.
//
// Products and product properties are read with their side values in one
// statement each: the side rows are joined and concatenated with
// GROUP_CONCAT (line feed as separator, the connection raising the length
// limit) and split again, so a value holding a line feed comes back as two.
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

  // ---- Obsolete inventory (mysql_inventory.cpp) ----
  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  /// Deletes every software record of the clients (one id or a list).
  void auditSoftwareOnClient_setObsolete(const Value& clientId);
  /// Deletes every hardware record of the hosts in every configured class.
  void auditHardwareOnHost_setObsolete(const Value& hostId);

 protected:
  List readRows(Session& session, const DataType& type, std::string_view table, const List& attributes,
                const Map& filter, bool withSideValues) override;
};

}  // namespace zuvo::legacy::backend

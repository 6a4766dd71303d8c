// The SQL data store on SQLite: the SQLBackend with an SQLite connection
// built from the same keyword options.
//
// Its schema creation differs in two ways: a database file found defective
// during the creation is moved aside and the creation runs once more on an
// empty database (the data is lost); and existing hardware tables only gain
// columns (SQLite cannot redefine a column), one ALTER TABLE per column.
#pragma once

#include <string>

#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"

namespace zuvo::legacy {
class SQLite;
}

namespace zuvo::legacy::backend {

class SQLiteBackend : public SQLBackend {
 public:
  /// The options of SQLBackend and of the SQLite connection. Throws
  /// DatabaseError when the database cannot be opened.
  explicit SQLiteBackend(const Map& kwargs = {});
  std::string className() const override { return "SQLiteBackend"; }

  SQLite& sqlite() const;
  void backend_createBase() override;
  void _createAuditHardwareTables() override;
};

}  // namespace zuvo::legacy::backend

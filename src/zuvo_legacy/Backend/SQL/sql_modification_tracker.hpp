// A modification listener that records in the SQL table
// OBJECT_MODIFICATION_TRACKER which objects were inserted, updated or
// deleted, so that another party can ask for the changes since a point in
// time and clear them. The dialect forms open their own connection from the
// options they are given and create the table when it is missing.
//
// Threads: each callback runs in its own session scope of the tracker's
// connection, on the thread that made the change.
#pragma once

#include <memory>
#include <string>

#include "zuvo_legacy/Backend/Base/modification_tracking_backend.hpp"
#include "zuvo_legacy/Backend/SQL/sql.hpp"

namespace zuvo::legacy::backend {

class SQLBackendObjectModificationTracker : public BackendModificationListener {
 public:
  /// Options (names compared lower-cased): "lastModificationOnly"
  /// (forceBool, default false): keep only the latest record of an object.
  explicit SQLBackendObjectModificationTracker(const Map& kwargs = {});
  ~SQLBackendObjectModificationTracker() override;

  /// Every recorded row as a map; with `sinceDate` (any timestamp form,
  /// a date alone counting from midnight), those from that time on.
  List getModifications(const Value& sinceDate = Value());
  /// Deletes the recorded rows of `objectClass` and/or from `sinceDate` on;
  /// without either, every row.
  void clearModifications(const Value& objectClass = Value(), const Value& sinceDate = Value());

  void objectInserted(Backend& backend, const Value& obj) override;
  void objectUpdated(Backend& backend, const Value& obj) override;
  void objectsDeleted(Backend& backend, const Value& objs) override;

  bool lastModificationOnly() const { return _lastModificationOnly; }
  SQL* sql() const { return _sql.get(); }

  /// Records one modification. Throws ValueError "Unhandled command
  /// '<command>'" for a command other than insert, update or delete.
  void _trackModification(const std::string& command, const Value& obj);

 protected:
  /// Installs the dialect's connection and creates the table when missing.
  void setConnection(std::unique_ptr<SQL> connection);

  std::unique_ptr<SQL> _sql;
  bool _lastModificationOnly = false;
};

class MySQLBackendObjectModificationTracker : public SQLBackendObjectModificationTracker {
 public:
  /// The tracker's options and those of the MySQL connection.
  explicit MySQLBackendObjectModificationTracker(const Map& kwargs = {});
};

class SQLiteObjectBackendModificationTracker : public SQLBackendObjectModificationTracker {
 public:
  /// The tracker's options and those of the SQLite connection.
  explicit SQLiteObjectBackendModificationTracker(const Map& kwargs = {});
};

}  // namespace zuvo::legacy::backend

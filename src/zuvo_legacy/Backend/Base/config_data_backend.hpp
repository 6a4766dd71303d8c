// The base of every backend that holds managed data (the file and SQL data
// stores, the DHCP and PXE backends).
//
// For each of the 21 object types it offers five primitives, generated from
// one table (dataTypes()): T_insertObject, T_updateObject, T_getObjects,
// T_getHashes and T_deleteObjects, T being the class's backend method prefix.
// The base part of each primitive coerces the argument to the type's class,
// fills defaults, runs the type's integrity tests and, on deletion, deletes
// dependent objects of other types through the context backend, so that
// every layer of the stack sees those deletions. A data store then does its
// own storage work in the store hooks (storeInsert, storeUpdate, storeRead,
// storeDelete), which the generated handlers call after the base part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::backend {

using common::BaseObject;
using common::ObjectHandle;

class ConfigDataBackend;

/// One object type of the data interface.
struct DataType {
  /// The class's backend method prefix ("host", "productOnClient", ...).
  std::string prefix;
  const common::ObjectClass* cls = nullptr;
  /// Parameter names of the primitives that take one object or a list.
  std::string objectParam;
  std::string listParam;
  /// Whether T_getObjects validates attribute and filter names.
  bool validateNames = true;
  /// Tests run after coercion (and defaults, on insert); may change the object.
  void (*insertTest)(ConfigDataBackend& backend, BaseObject& object) = nullptr;
  void (*updateTest)(ConfigDataBackend& backend, BaseObject& object) = nullptr;
  /// Deletes what depends on the given objects, through the context.
  void (*deleteCascade)(ConfigDataBackend& backend, const List& objects) = nullptr;

  std::string method(std::string_view suffix) const { return prefix + std::string(suffix); }
};

class ConfigDataBackend : public Backend {
 public:
  /// Reads, besides the Backend options, with names lower-cased and "_"
  /// removed: "audithardwareconfigfile", "audithardwareconfiglocalesdir",
  /// "zuvopasswdfile", "depotid"/"serverid", "maxlogsize", "keeprotatedlogs".
  /// An absent or empty depot id becomes this host's fully qualified name;
  /// an invalid one throws ValueError.
  explicit ConfigDataBackend(const Map& kwargs = {}, Map optionDefaults = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "ConfigDataBackend"; }

  /// The 21 object types in their fixed order.
  static const std::vector<DataType>& dataTypes();
  /// The type of a prefix; KeyError when there is none.
  static const DataType& dataType(std::string_view prefix);

  // ---- Settings ----
  const std::string& auditHardwareConfigFile() const { return auditHardwareConfigFile_; }
  const std::string& auditHardwareConfigLocalesDir() const { return auditHardwareConfigLocalesDir_; }
  const std::string& passwdFile() const { return passwdFile_; }
  const std::string& depotId() const { return depotId_; }
  std::int64_t maxLogSize() const { return maxLogSize_; }
  std::int64_t keepRotatedLogs() const { return keepRotatedLogs_; }

  // ---- The base part of the primitives ----
  /// Coerces, fills defaults, runs the insert tests; returns the object to store.
  ObjectHandle insertObject(const DataType& type, Value object);
  /// Coerces and runs the update tests; returns the object to store.
  ObjectHandle updateObject(const DataType& type, Value object);
  /// Validates the names, then asks the store.
  List getObjects(const DataType& type, const List& attributes, const Map& filter);
  /// The hash forms of getObjects.
  List getHashes(const DataType& type, const List& attributes, const Map& filter);
  /// Coerces every element and runs the cascade; returns the objects to delete.
  List deleteObjects(const DataType& type, const Value& objects);

  /// Fails with ValueError "Attributes for hardware class '<c>' not found,
  /// please check hwaudit.conf" unless the object's hardware class has
  /// attributes in the loaded hardware-audit table of AuditHardware.
  void _checkHardwareClass(const BaseObject& object) const;

  // ---- Further operations ----
  virtual void backend_createBase() {}
  virtual void backend_deleteBase() {}
  virtual Value getZuvoCACert() { return Value(); }
  virtual Value host_getTLSCertificate(const std::string& hostId);
  virtual Value getData(const Value& query) { return query; }
  virtual Value getRawData(const Value& query) { return query; }

  // ---- Log files (under the system root's "/var/log/zuvo") ----
  /// Writes `data` to the object's log of `logType`, rotating first.
  void log_write(const std::string& logType, const std::string& data, const Value& objectId = Value(),
                 bool append = false);
  /// The log's text (empty when missing), cut to about `maxSize` characters when > 0.
  std::string log_read(const std::string& logType, const Value& objectId = Value(), const Value& maxSize = 0);
  /// {"log": {"size_limit", "keep_rotated", "types"}}.
  Map backend_getSystemConfiguration();

  // ---- Service-user credentials ----
  /// {"password", "rsaPrivateKey"}: the user's password (and, for "fennick",
  /// the private key of its home directory), re-encrypted with the named
  /// host's key when a host id is given.
  Map user_getCredentials(const Value& username = "fennick", const Value& hostId = Value());
  /// Stores the password encrypted with the depot's host key.
  void user_setCredentials(const Value& username, const Value& password);
  // ---- Hardware-audit configuration ----
  /// The class table: a ".json" file as it is; else the script-syntax file's
  /// STRUCTURAL classes, translated into `language` (default "en_US"), with
  /// their super classes merged. An unreadable file gives the empty list.
  Value auditHardware_getConfig(const Value& language = Value());

  /// Replaces the user-database lookup of home directories; nullptr restores it. Tests only.
  static void setHomeDirectoryLookupForTests(std::function<std::optional<std::string>(const std::string&)> lookup);

  // ---- Calls through the context ----
  /// `<prefix>_getObjects` of the context.
  List contextGetObjects(std::string_view prefix, List attributes, Map filter);
  /// `<prefix>_deleteObjects` of the context; nothing for an empty list.
  void contextDeleteObjects(std::string_view prefix, const List& objects);

 protected:
  static ClassMethodEntries configDataMethodEntries();

  /// Whether T_getObjects checks the names of the attribute list too (the
  /// filter's names are checked whenever the type checks names). A store
  /// that reads every attribute of some types anyway may skip the list.
  virtual bool checksAttributeNames(const DataType&) const { return true; }

  /// Refuses an object the store could not keep, before the base's checks
  /// and cascades of an insert or update run (so a refused object leaves
  /// nothing behind). The base refuses nothing.
  virtual void refuseUnstorable(const DataType&, const BaseObject&) const {}

  // Store hooks: a data store keeps and reads objects here. The base keeps nothing.
  virtual void storeInsert(const DataType& type, const ObjectHandle& object);
  virtual void storeUpdate(const DataType& type, const ObjectHandle& object);
  /// Objects matching the filter, with the asked attributes (all when empty).
  virtual List storeRead(const DataType& type, const List& attributes, const Map& filter);
  virtual void storeDelete(const DataType& type, const List& objects);

 private:
  /// The five generated primitives of one type.
  static void addPrimitives(ClassMethodEntries& entries, const DataType& type);

  // Defaults below the system root: "/etc/zuvo/hwaudit/zuvohwaudit.conf",
  // "/etc/zuvo/hwaudit/locales", "/etc/zuvo/passwd".
  std::string auditHardwareConfigFile_;
  std::string auditHardwareConfigLocalesDir_;
  std::string passwdFile_;
  std::string depotId_;
  std::int64_t maxLogSize_ = 5000000;
  std::int64_t keepRotatedLogs_ = 0;
};

}  // namespace zuvo::legacy::backend

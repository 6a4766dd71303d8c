// The file data store: the managed data as INI files, product control files
// and a host-key file under one base directory.
//
//   <baseDir>/clients/<client id>.ini        a client, its config states,
//                                            products and property states
//   <baseDir>/depots/<depot id>.ini          a depot (the configuration
//                                            server too), the same for it
//   <baseDir>/products/<id>_<ver>-<pkg>.localboot|.netboot
//                                            a product with its properties
//                                            and dependencies
//   <baseDir>/config.ini                     one section per config
//   <baseDir>/clientgroups.ini, productgroups.ini
//                                            one section per group, members
//                                            as options with the value 1
//   <baseDir>/audit/, templates/pcproto.ini  inventory files, client templates
//   <hostKeyFile>                            "<host id>:<key>" per host
//
// Which attribute lives where is the mapping table (file_mapping.hpp).
// Reading goes through two engines: the ident scan (`_getIdents`) lists
// directories and sections, the read engine (`_read`) builds the objects.
// Within one call every file is parsed at most once; nothing is cached
// between calls. The store keeps no lock of its own: each file read and
// write takes the file layer's advisory lock.
//
// Every id that becomes a file name must be one path component, and the
// store never writes, creates or changes rights through a symbolic link:
// a link planted in the tree fails the write (naming the path) or is left
// alone, so a root process cannot be turned onto another file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Backend/File/file_mapping.hpp"
#include "zuvo_legacy/Util/File/ini_document.hpp"

namespace zuvo::legacy::backend {

namespace file {
struct ReadCache;
}

class FileBackend : public ConfigDataBackend {
 public:
  static constexpr mode_t kFileMode = 0660;
  static constexpr mode_t kDirectoryMode = 0770;

  /// Options (names in any case): "baseDir" (default
  /// "/var/lib/zuvo/config"), "hostKeyFile" ("/etc/zuvo/pckeys"), both
  /// below the system root; "fileGroupName" (FILE_ADMIN_GROUP),
  /// "fileUserName" (ZUVOCONFD_USER); the rest goes to ConfigDataBackend.
  /// Resolves owner and group once: an unknown name throws KeyError and
  /// nothing is touched. Creates nothing on disk.
  explicit FileBackend(const Map& kwargs = {});

  std::string className() const override { return "FileBackend"; }

  const std::string& baseDir() const { return baseDir_; }
  const std::string& hostKeyFile() const { return hostKeyFile_; }
  uid_t fileUid() const { return fileUid_; }
  gid_t fileGid() const { return fileGid_; }
  /// This host's id: the configuration server's depot file is named after it.
  const std::string& serverId() const { return serverId_; }
  /// Serves the depot file of `id` (coerced as a host id) as the
  /// configuration server from now on, in place of this host's own: the
  /// rename of the configuration server after a restore works whatever the
  /// machine's name.
  void serveConfigServer(const std::string& id);

  /// Creates the directories, then the empty files, each where missing, and
  /// gives each its rights; existing content stays. Fails with the system's
  /// error when the base directory's parent is missing.
  void backend_createBase() override;
  /// Removes the base directory with everything below it and the host-key
  /// file (links are removed as links). Refuses an empty base and "/".
  void backend_deleteBase() override;
  void backend_exit() override {}

  /// The file holding an object of `objType` with the ident map `ident`.
  /// Throws BackendUnaccomplishableError for a group or membership of no
  /// known group type, BackendError "No config-file returned! ..." where no
  /// file fits, BackendIOError "<type> needs existing file ..." for config
  /// states, products on depots and clients and property states of a host
  /// without an INI file, BackendBadValueError for an id that is no single
  /// path component.
  std::string _getConfigFile(std::string_view objType, const Map& ident, file::FileKind kind) const;

  /// Mode 0660 for a regular file, 0770 for a directory; owner and group as
  /// configured when running as root, else the group only. A link or any
  /// other path is left alone. Failures are logged as warnings.
  void _setRights(const std::string& path) const;
  /// Creates one directory and sets its rights.
  void _mkdir(const std::string& path) const;
  /// Creates the file empty (under the exclusive lock, never through a link)
  /// when missing, then sets its rights.
  void _touch(const std::string& path) const;

  /// The ident maps of the objects of `objType` found in the files,
  /// narrowed by the filter (attribute name to a value or a list).
  List _getIdents(std::string_view objType, const Map& filter);
  /// The objects of `objType` (or its subclasses) matching the filter, with
  /// the asked attributes (all when empty) and the idents.
  List _read(std::string_view objType, const List& attributes, const Map& filter);
  /// With a non-empty `attributes`, removes every key of `objHash` that is
  /// neither asked for nor an ident key; returns `objHash`.
  static Map& _adaptObjectHashAttributes(Map& objHash, const Map& ident, const List& attributes);

  /// How the write engine stores an object: "create" replaces what the
  /// object stands for (inserts), "update" changes only the attributes that
  /// have a value.
  enum class WriteMode { create, update };
  /// Stores one object in its files as the mapping table says. Refuses a
  /// configuration server of another id and a class without a mapping list
  /// (BackendUnaccomplishableError).
  void _write(const BaseObject& object, WriteMode mode = WriteMode::create);
  /// Removes a list of objects of one class (the first object's class
  /// decides). The configuration server is never deleted (a warning).
  void _delete(const List& objects);

  /// The file store answers no queries: BackendConfigurationError.
  Value getData(const Value& query) override;
  Value getRawData(const Value& query) override;

  // ---- The inventory files in "audit" ----
  void auditSoftware_insertObject(const BaseObject& object);
  void auditSoftware_updateObject(const BaseObject& object);
  List auditSoftware_getObjects(const Map& filter);
  void auditSoftware_deleteObjects(const List& objects);
  void auditSoftwareOnClient_insertObject(const BaseObject& object);
  void auditSoftwareOnClient_updateObject(const BaseObject& object);
  List auditSoftwareOnClient_getObjects(const Map& filter);
  void auditSoftwareOnClient_deleteObjects(const List& objects);
  void auditHardware_insertObject(const BaseObject& object);
  void auditHardware_updateObject(const BaseObject& object);
  List auditHardware_getObjects(const Map& filter);
  void auditHardware_deleteObjects(const List& objects);
  void auditHardwareOnHost_insertObject(const BaseObject& object);
  void auditHardwareOnHost_updateObject(const BaseObject& object);
  List auditHardwareOnHost_getObjects(const Map& filter);
  void auditHardwareOnHost_deleteObjects(const List& objects);

 protected:
  // The per-type operations: the base part has run (coercion, defaults,
  // checks, cascades); these call one engine.
  void storeInsert(const DataType& type, const ObjectHandle& object) override;
  void storeUpdate(const DataType& type, const ObjectHandle& object) override;
  List storeRead(const DataType& type, const List& attributes, const Map& filter) override;
  void storeDelete(const DataType& type, const List& objects) override;
  /// Only the filter's names are checked for product dependencies, products
  /// on depots and clients, property states, groups, memberships and
  /// software inventory (whose reads take no attribute list).
  bool checksAttributeNames(const DataType& type) const override;
  /// Names and texts the files cannot hold (file_write.cpp).
  void refuseUnstorable(const DataType& type, const BaseObject& object) const override;

 private:
  enum class AuditMode { insert, update, remove };
  std::string inBase(std::string_view relative) const;
  /// The client file, depot file and control file names, ids checked.
  std::string clientFile(const Value& id) const;
  std::string depotFile(const Value& id) const;
  std::string productFile(const Map& ident, std::string_view idKey, std::string_view extension) const;

  List scanIdents(std::string_view objType, const Map& filter, file::ReadCache& cache);
  void scanHosts(std::string_view objType, const Map& filter, file::ReadCache& cache, List& idents);
  void scanProducts(std::string_view objType, const Map& filter, file::ReadCache& cache, List& idents);
  void scanHostStates(std::string_view objType, const Map& filter, file::ReadCache& cache, List& idents);
  void scanGroups(std::string_view objType, const Map& filter, file::ReadCache& cache, List& idents);
  void scanAudit(std::string_view objType, const Map& filter, file::ReadCache& cache, List& idents);

  // Write engine steps (file_write.cpp).
  void writeHostKey(const BaseObject& object, WriteMode mode);
  void writeIni(const BaseObject& object, const std::vector<file::MappingEntry>& entries, WriteMode mode);
  void writeControlFile(const BaseObject& object, WriteMode mode);
  /// Copies the client's template (its own, else the default) into a new
  /// client file; FileNotFoundError when there is no template at all.
  void copyClientTemplate(const std::string& clientId, const std::string& path) const;

  // Delete engine steps (file_delete.cpp).
  void deleteHosts(const List& objects);
  void deleteHostSections(std::string_view objType, const List& objects);
  void deleteControlRecords(std::string_view objType, const List& objects);
  void deleteGroups(const List& objects);

  // Inventory steps (file_audit.cpp).
  void insertSoftware(const BaseObject& object, bool perClient);
  void updateSoftware(const BaseObject& object, bool perClient);
  void writeHardware(const BaseObject& object, AuditMode mode);
  std::string auditFile(const BaseObject& object) const;
  /// The map of one section of a host's inventory file.
  using SectionReader = std::function<Map(const IniDocument& doc, const std::string& section, const std::string& host)>;
  /// The entries of the hosts the ident scan finds, in order of first
  /// appearance, each host's file read when it exists.
  List readHostInventory(std::string_view objType, const Map& filter, const SectionReader& read);

  std::string baseDir_;
  std::string hostKeyFile_;
  uid_t fileUid_ = 0;
  gid_t fileGid_ = 0;
  std::string serverId_;
};

/// Registers the kind "File" (class FileBackend) with the backend registry.
void registerFileBackendKind();

}  // namespace zuvo::legacy::backend

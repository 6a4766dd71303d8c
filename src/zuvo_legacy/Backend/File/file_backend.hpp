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

#include <string>
#include <string_view>
#include <sys/types.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Backend/File/file_mapping.hpp"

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

 private:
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

  std::string baseDir_;
  std::string hostKeyFile_;
  uid_t fileUid_ = 0;
  gid_t fileGid_ = 0;
  std::string serverId_;
};

/// Registers the kind "File" (class FileBackend) with the backend registry.
void registerFileBackendKind();

}  // namespace zuvo::legacy::backend

// The depot-server layer: the operations of a depot server on its own files.
//
// DepotserverBackend wraps the extended layer and uses it, as its context,
// for every data operation. It installs and uninstalls product packages in
// the depot directory (through DepotserverPackageManager) and keeps the
// configuration data in step, answers checksums, librsync signatures,
// deltas and patches, writes checksum, zsync and content-listing side files,
// tells the disk usage and the host's SSH public key, and builds packages in
// the workbench.
//
// Paths are confined: every path argument of the checksum, librsync, side
// file and disk-usage methods must resolve (links and ".." resolved; for a
// file still to be written, its directory) below the depot's depot,
// repository or workbench directory, else the call fails with
// BackendBadValueError naming the path before anything is read or written.
// Package installation keeps the caller's package and temporary paths (the
// package updater passes its own); the access control keeps it to depots and
// administrators.
//
// Side files and built packages get the file administrators' group and the
// mode 0660, changed on the open descriptor, never through a link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvocommon/objects/object_class.hpp"

namespace zuvo::legacy::backend {

class DepotserverBackend;

/// Installs and uninstalls product packages on the depot of its layer.
class DepotserverPackageManager {
 public:
  /// Throws BackendBadValueError "DepotserverPackageManager needs instance of
  /// DepotserverBackend as backend, got <class name>" for any other layer.
  explicit DepotserverPackageManager(Backend& backend);

  /// Installs the package file on the depot. Throws BackendError "Failed to
  /// install package '<file>' on depot '<depot>': <error>".
  void installPackage(const Value& filename, const Value& force = Value(false),
                      const Value& propertyDefaultValues = Value(Map()), const Value& tempDir = Value(),
                      const Value& forceProductId = Value(),
                      const Value& suppressPackageContentFileGeneration = Value(false));
  /// Uninstalls the product from the depot. Throws BackendError "Failed to
  /// uninstall product '<product>' on depot '<depot>': <error>".
  void uninstallPackage(const Value& productId, const Value& force = Value(false),
                        const Value& deleteFiles = Value(true));

  /// Checks the package dependencies of a control file's list against the
  /// products on this depot. Throws BackendUnaccomplishableError.
  void checkDependencies(const List& packageDependencies);

 private:
  void install(const std::string& filename, bool force, Map propertyDefaultValues, const std::string& tempDir,
               const std::string& forceProductId, bool suppressContentFile);
  void uninstall(const std::string& productId, bool force, bool deleteFiles);
  Backend& context();

  DepotserverBackend* backend_;
};

class DepotserverBackend : public ExtendedBackend {
 public:
  /// Throws BackendMissingDataError "Depot '<id>' not found in backend" when
  /// the context has no host of this machine's id.
  explicit DepotserverBackend(Backend& backend, const Map& kwargs = {});
  ~DepotserverBackend() override;

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "DepotserverBackend"; }

  const std::string& depotId() const { return depotId_; }
  DepotserverPackageManager& packageManager() { return *packageManager_; }

  /// The depot server object of the depot id. Throws
  /// BackendMissingDataError "Depot '<id>' not found in backend".
  common::ObjectHandle depot();
  /// The depot directory (depotLocalUrl without "file://").
  std::string depotDirectory();
  /// The workbench directory (workbenchLocalUrl without "file://").
  std::string workbenchDirectory();
  /// The path resolved (links and ".."; a path still to be written through
  /// its directory) when it lies below the depot, repository or workbench
  /// directory. Throws BackendBadValueError naming the path otherwise.
  std::string confinedPath(const std::string& path);

  std::string depot_getHostRSAPublicKey();
  std::string depot_getMD5Sum(const std::string& filename, bool forceCalculation = false);
  std::string depot_librsyncSignature(const std::string& filename);
  void depot_librsyncPatchFile(const std::string& oldfile, const std::string& deltafile, const std::string& newfile);
  /// `signature` is the Base64 text depot_librsyncSignature answers.
  void depot_librsyncDeltaFile(const std::string& filename, const std::string& signature,
                               const std::string& deltafile);
  Map depot_getDiskSpaceUsage(const std::string& path);
  void depot_installPackage(const Value& filename, const Value& force = Value(false),
                            const Value& propertyDefaultValues = Value(), const Value& tempDir = Value(),
                            const Value& forceProductId = Value(),
                            const Value& suppressPackageContentFileGeneration = Value(false));
  void depot_uninstallPackage(const Value& productId, const Value& force = Value(false),
                              const Value& deleteFiles = Value(true));
  void depot_createPackageContentFile(const std::string& productId);
  void depot_createMd5SumFile(const std::string& filename, const std::string& md5sumFilename);
  void depot_createZsyncFile(const std::string& filename, const std::string& zsyncFilename);
  std::string workbench_buildPackage(const std::string& packageDir);
  void workbench_installPackage(const std::string& packageFileOrDir);

 private:
  /// Resolves a workbench path; `what` names it in the error ("dir", "file").
  std::string workbenchPath(const std::string& path, const std::string& what);

  std::string depotId_;
  std::string sshRsaPublicKeyFile_;
  std::unique_ptr<DepotserverPackageManager> packageManager_;
};

/// Gives the file the file administrators' group (owner unchanged) and the
/// mode 0660, on its descriptor without following a link. An unknown group
/// is logged as an error; other failures throw OSError.
void setSideFileRights(const std::string& path);

}  // namespace zuvo::legacy::backend

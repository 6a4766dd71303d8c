// SMB/CIFS shares as repositories: the share is mounted on a local mount
// point at construction and reached as a file repository below it;
// disconnect unmounts it and removes a mount point the repository made.
// On Windows the share is connected as a drive letter, or, without
// mounting, reached directly by its UNC path.
#pragma once

#include <functional>
#include <string>

#include "zuvo_legacy/Util/repository.hpp"

namespace zuvo::legacy {

/// Creates the directory `prefix` + draw() exclusively (mode 0700): while
/// the path exists already, new characters are drawn; an existing path is
/// never used. Returns the path made; other errors of the file system are
/// raised as OSError.
std::string createUniqueDirectory(const std::string& prefix, const std::function<std::string()>& draw);

/// "smb://server/share[/path]" or "cifs://..." (any case).
class CIFSRepository : public FileRepository {
 public:
  /// Options: "mount" (default true), "mountPoint" (default a new
  /// "/tmp/.cifs-mount." directory with 5 random characters; on Windows the
  /// first free drive from "g:" on), "username"
  /// (default "guest"), "password" (default empty, registered as a secret),
  /// "mountOptions" (map, default empty); plus those of every repository.
  /// Throws RepositoryError "Bad smb/cifs url: '<url>'", ValueError "Mount
  /// point not defined" and the errors of the mount.
  explicit CIFSRepository(std::string url, const Map& options = {});
  ~CIFSRepository() override;

  std::string className() const override { return "CIFSRepository"; }
  /// Suspends the limiter, then unmounts the share and removes the mount
  /// point when this repository created it.
  void disconnect() override;
  const std::string& getMountPoint() const { return mountPoint_; }
  bool mounted() const { return mounted_; }

 private:
  void mountShare();
  void umountShare();
  /// Removes the mount point when this repository created it (errors are logged).
  void removeCreatedMountPoint() noexcept;

  /// Chosen at construction from common::SYSTEM().
  bool windows_ = false;
  bool mount_ = true;
  std::string mountPoint_;
  bool mounted_ = false;
  bool createdMountPoint_ = false;
  std::string username_ = "guest";
  std::string password_;
  Map mountOptions_;
};

}  // namespace zuvo::legacy

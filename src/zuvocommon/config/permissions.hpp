// The owners, groups and modes of the server's directories, and their
// application to a path and everything below it.
//
// Changes never follow symbolic links: a link is either left alone or (for
// owner and group) changed itself, so a link planted in a writable directory
// cannot redirect a change to another file.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::config {

/// A rule for one path.
class FilePermission {
 public:
  FilePermission(std::string path, std::optional<std::string> username, std::optional<std::string> groupname,
                 unsigned file_permissions);
  virtual ~FilePermission() = default;

  const std::string& path() const { return path_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& groupname() const { return groupname_; }
  unsigned file_permissions() const { return file_permissions_; }
  /// User id of the owner (-1 when none); throws LookupError for an unknown user.
  long uid() const;
  /// Group id (-1 when none or when no such group exists).
  long gid() const;

  /// Mode, then owner, as asked. The status is read without following a final link.
  void apply(const std::string& path, bool chown = true, bool chmod = true) const;
  virtual void chmod(const std::string& path, const struct stat& st) const;
  virtual void chown(const std::string& path, const struct stat& st) const;
  virtual bool modify_file_exe() const { return true; }

 protected:
  void setMode(const std::string& path, const struct stat& st, unsigned mode) const;
  void setOwner(const std::string& path, const struct stat& st) const;

 private:
  std::string path_;
  std::optional<std::string> username_;
  std::optional<std::string> groupname_;
  unsigned file_permissions_;
};

/// A rule for a directory tree.
class DirPermission : public FilePermission {
 public:
  DirPermission(std::string path, std::optional<std::string> username, std::optional<std::string> groupname,
                unsigned file_permissions, unsigned dir_permissions, bool recursive = true, bool correct_links = false,
                bool modify_file_exe = true);

  unsigned dir_permissions() const { return dir_permissions_; }
  bool recursive() const { return recursive_; }
  bool correct_links() const { return correct_links_; }
  bool modify_file_exe() const override { return modify_file_exe_; }

  void chmod(const std::string& path, const struct stat& st) const override;
  void chown(const std::string& path, const struct stat& st) const override;

 private:
  unsigned dir_permissions_;
  bool recursive_;
  bool correct_links_;
  bool modify_file_exe_;
};

/// The process-wide table of rules, filled with the server defaults the
/// first time it is constructed.
class PermissionRegistry {
 public:
  static PermissionRegistry& instance();
  /// Empties the table and fills the defaults again, reading the configuration anew.
  void reinit();
  void register_permission(std::shared_ptr<FilePermission> rule);
  void remove_permissions();
  void register_default_permissions();
  const std::map<std::string, std::shared_ptr<FilePermission>>& permissions() const { return rules_; }
  static void resetForTests();

 private:
  PermissionRegistry() = default;
  std::map<std::string, std::shared_ptr<FilePermission>> rules_;
};

/// Applies the registered rules at and below `start_path`.
void set_rights(const std::string& start_path = "/");

/// The settings of the local configuration service ("zuvoconfd get-config"),
/// limited to the template's names when a template is given (its values are
/// the defaults). Settings holding pass phrases, passwords or private keys
/// are registered as secrets. With `ignore_error`, failures are logged at
/// debug level and what was collected is returned.
Map get_zuvoconfd_config(const std::optional<Map>& templ = std::nullopt, bool ignore_error = true);
/// Forgets the remembered settings. For tests only.
void resetZuvoconfdConfigForTests();

}  // namespace zuvo::common::config

// The server's backup file: a tar archive (plain, gzip or bzip2) holding
// "/etc/zuvo", the file data stores with their host-key files and the DHCP
// server configuration files under "CONTENT", a SHA-1 line per stored file
// in "CONTROL/checksums" and the system it was taken on in
// "CONTROL/sysinfo".
//
// Writing: the archive is made 0600 in its directory as a file without a
// name (where the file system has none such: under a private name) and
// linked (renamed) to its own name by close(), never over an existing file;
// an archive that was not closed never appears under its name, and a
// killed backup leaves no file. Content is hashed while it streams into the
// archive.
//
// Reading: opening streams the archive once, recording every header (name,
// type, size), the SHA-1 of every content file (which verify() compares)
// and the two control members; each restore step streams it again.
//
// A caller's stream (BackupArchiveOptions::stream): a descriptor of the
// archive's file that the caller opened; the archive reads or writes
// through it, applying the mode's compression itself (reading recognises
// it), and never closes it. Writing through it makes no file of the
// archive's own: the bytes reach the caller's file as they are written,
// close() writes the control members and the end of the compressed stream
// (syncing is the caller's), and an archive discarded before close() stops
// where it was, without its control members or end, so it never reads as a
// complete archive; the name (given or generated) then only names the
// archive. Reading through it starts at the descriptor's position; each
// restore step seeks back there, and fails naming the archive when the
// descriptor cannot seek (a pipe serves opening and verify() alone).
//
// Restoring: each step checks every member it takes with the one
// archive-member validator (backup_restore rules) and extracts into a
// staging directory on the target's file system; the target changes only
// when the step is complete: "/etc/zuvo" and a file store's base directory
// are exchanged whole (entry by entry where they cannot be moved, as a
// mount point), DHCP and host-key files renamed into place. What a killed
// restore left is removed (or, for a file store's host keys, completed) by
// the next restore or backup of the same target. Nothing
// is written through a symbolic link, and modes, owners and times are set
// without following one.
//
// All system paths go through the system-root seam. Not thread-safe: one
// archive belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/types.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::package {
class TarStreamReader;
class TarStreamWriter;
struct TarEntry;
}  // namespace zuvo::common::package

namespace zuvo::legacy {

/// One backend configuration file of the host.
struct BackupBackend {
  std::string name;    // file name up to its first ".", lower case
  std::string module;  // "" when the file sets none
  Map config;          // empty when the file sets none
  bool dispatch = false;
};

/// Ordered key/value lines ("CONTROL/sysinfo").
using SysInfoLines = std::vector<std::pair<std::string, std::string>>;

enum class Auto { no, yes };

/// What an archive is opened with besides name, mode and temporary
/// directory.
struct BackupArchiveOptions {
  /// A descriptor of the archive's file opened by the caller (see above),
  /// or -1: the archive opens the file itself.
  int stream = -1;
  /// Options for the tar format, "[module:]option[=value],...": when
  /// writing module "pax" (e.g. "hdrcharset=BINARY"), when reading module
  /// "tar" (e.g. "tar:read_concatenated_archives"). An unknown one is
  /// refused with a ValueError naming it.
  std::string tarOptions;
};

class ZuvoBackupArchive {
 public:
  /// `mode`: "r" or "w", optionally ":gz" or ":bz2". Without `name` a new
  /// archive with a generated name in `tempdir` is written. Throws
  /// ZuvoBackupFileNotFound, ZuvoBackupFileError or ValueError (the
  /// opening steps' errors, a stream not open for the mode, refused tar
  /// options).
  explicit ZuvoBackupArchive(std::optional<std::filesystem::path> name = std::nullopt, std::string mode = "r",
                             std::optional<std::filesystem::path> tempdir = std::nullopt,
                             BackupArchiveOptions options = {});
  ZuvoBackupArchive(const ZuvoBackupArchive&) = delete;
  ZuvoBackupArchive& operator=(const ZuvoBackupArchive&) = delete;
  /// Closes the archive; one being written while an error unwinds is
  /// discarded instead (it never appears under its name).
  ~ZuvoBackupArchive();

  /// The seven sysinfo keys of the running system, in their order.
  static SysInfoLines getSysInfo();

  const std::filesystem::path& name() const { return name_; }
  bool writing() const { return writing_; }
  const SysInfoLines& sysinfo() const { return sysinfo_; }
  /// Member name to hex SHA-1, in the order the lines were made.
  const std::vector<std::pair<std::string, std::string>>& checksums() const { return checksums_; }
  /// The host's backends in directory-listing order, read when first
  /// needed (and again while the list is empty). Throws ZuvoBackupFileError.
  const std::vector<BackupBackend>& backends();

  /// Writing: appends the control members, finishes the archive and gives
  /// it its name. Reading: nothing to do. Idempotent.
  void close();
  /// True when every content file matches its checksum; throws
  /// ZuvoBackupFileError naming the first that does not.
  bool verify();

  void backupConfiguration();
  bool hasConfiguration() const;
  void restoreConfiguration();

  void backupFileBackend(Auto selection = Auto::no);
  bool hasFileBackend(const std::optional<std::string>& name = std::nullopt) const;
  void restoreFileBackend(Auto selection = Auto::no);

  void backupDHCPBackend(Auto selection = Auto::no);
  bool hasDHCPBackend(const std::optional<std::string>& name = std::nullopt) const;
  void restoreDHCPBackend(Auto selection = Auto::no);

  /// A dump of each selected MySQL store's database, made by the client
  /// program "mysqldump", as "CONTENT/BACKENDS/MYSQL/<name>/database.sql".
  /// Throws ZuvoBackupFileError "MySQL dump failed for backend <name>: ..."
  /// (nothing added), ValueError for a refused setting, which()'s error.
  void backupMySQLBackend(bool flushLogs = false, Auto selection = Auto::no);
  bool hasMySQLBackend(const std::optional<std::string>& name = std::nullopt) const;
  /// Gives each selected store's database the tables of its dump with the
  /// client program "mysql". The dump is checked (checksum, completion line)
  /// and imported into a staging database of the same server; only a
  /// complete import is swapped in, with one atomic RENAME TABLE statement
  /// that also moves the tables the dump does not hold out of the store;
  /// views and triggers, which cannot move between databases, are read
  /// from the import before anything changes and made again in the store
  /// after the swap (the store's own ones dropped), in the same run of the
  /// client. A failed or killed restore leaves the database as it was, or
  /// (killed after the swap) wholly restored. Staging databases are named
  /// "zuvo-restore-<digest of the store's database name>-<random>-new" and
  /// "...-old"; those an earlier run left are dropped first. A store the
  /// archive holds no dump of keeps its database.
  void restoreMySQLBackend(Auto selection = Auto::no);
  /// A client options file that exists only in memory (a memfd of mode
  /// 0600), so no file holding the password is ever on disk: programs read
  /// it as path() ("/dev/fd/<n>"), the descriptor passed to them by number.
  struct MySQLDefaultsFile {
    int fd = -1;
    MySQLDefaultsFile() = default;
    MySQLDefaultsFile(MySQLDefaultsFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    MySQLDefaultsFile& operator=(MySQLDefaultsFile&&) = delete;
    ~MySQLDefaultsFile();
    std::string path() const { return "/dev/fd/" + std::to_string(fd); }
  };
  /// The client options file for `program` with the user name and password.
  /// Throws ValueError for a double quote, line break or NUL in either.
  static MySQLDefaultsFile createMySQLDefaultsFile(const std::string& program, const std::string& username,
                                                   const std::string& password);

  /// Adds `path` (a directory with everything below it) as "CONTENT/" +
  /// `path` with its leading `dir` replaced by `prefix`.
  void addPath(const std::filesystem::path& path, const std::filesystem::path& dir, const std::string& prefix);

  /// The headers read when the archive was opened (or written so far).
  struct Member {
    std::string name;
    common::package::MemberType type;
    std::int64_t size;
  };
  const std::vector<Member>& members() const { return members_; }

  /// What the restores of this archive put in place so far, in order: "the
  /// configuration", "file backend <name>", "mysql backend <name>", "dhcp
  /// backend <name>". A restore that was cut short leaves its part as it
  /// was before, so what is not listed is unchanged.
  const std::vector<std::string>& restored() const { return restored_; }

  /// Ends an archive being written without finishing it: the partial file
  /// is removed and the archive never appears under its name (a scope left
  /// by an error). Reading: closes the archive.
  void discard();

 private:
  friend class BackupRestore;
  void openForWriting(std::optional<std::filesystem::path> name, const std::string& compression);
  void openForReading(const std::string& compression);
  void readBackends();
  std::vector<const BackupBackend*> selected(std::string_view kind, Auto selection, bool backup);
  bool hasPrefix(std::string_view prefix, const std::optional<std::string>& name) const;
  void addEntry(const std::filesystem::path& path, const std::string& member,
                std::vector<std::pair<dev_t, ino_t>>& ancestors);
  /// Adds the regular file open as `fd` (read from its current position)
  /// as `member`; `shown` names it in errors.
  void addFile(int fd, const std::string& shown, const std::string& member);
  void appendControl(const std::string& name, const std::string& text);
  std::string checksumOf(const std::string& member) const;
  /// A new pass over the archive from its start.
  std::unique_ptr<common::package::TarStreamReader> openPass();

  std::filesystem::path name_;
  std::filesystem::path tempdir_;
  bool writing_ = false;
  bool closed_ = false;
  int fd_ = -1;
  std::filesystem::path partial_;  // the private name while writing, if any
  std::unique_ptr<common::package::TarStreamWriter> writer_;
  int stream_ = -1;             // the caller's descriptor, or -1
  off_t streamStart_ = -1;      // where reading it starts; -1: cannot seek
  bool streamRead_ = false;     // a pass has read it
  std::string tarOptions_;
  SysInfoLines sysinfo_;
  int uncaught_ = 0;
  std::vector<std::pair<std::string, std::string>> checksums_;
  std::map<std::string, std::string, std::less<>> checksumIndex_;
  std::vector<Member> members_;
  // Reading: the digest of every content file, taken by the opening pass.
  struct ContentDigest {
    std::string name;
    std::string digest;
    std::int64_t bytes;
  };
  std::vector<ContentDigest> contentDigests_;
  std::optional<std::vector<BackupBackend>> backends_;
  std::vector<std::string> restored_;
};

}  // namespace zuvo::legacy

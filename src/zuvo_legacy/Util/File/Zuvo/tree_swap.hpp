// Putting a directory tree built beside (or inside) a target directory in
// the target's place, for the restore steps of the backup archive and the
// undo of a failed configuration-server rename.
//
// A target that can be renamed is exchanged with the staged tree in one
// rename. A target that cannot (a mount point, a directory an overlay
// refuses to move, a file system without exchange) gets its entries
// exchanged one by one instead: the staged tree must then lie on the
// target's own mount, inside it (makeStagingFor places it so). That
// exchange is journalled (tree_exchange.hpp): a failure puts every entry
// back, and a run killed half way is finished or undone by the next
// removeStale(). Either way the old entries are removed only once every
// new one is in place.
//
// A file system mounted below the target is never moved or emptied: a
// target holding one is refused before anything changes.
//
// Staged trees and files are named ".<stem>.zuvo-<kind>-XXXXXX" (kind
// "restore" or "rename"); removeStale() removes those a killed run left.
#pragma once

#include <time.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zuvo::legacy {

/// Whether `dir` is the root of a mount, a bind mount of its parent's file
/// system included.
bool isMountPoint(const std::filesystem::path& dir);

/// The directory a File store's configured base directory names: the
/// directory a symbolic link there points to (backed up, restored and
/// renamed alike), else the path itself. Throws OSError for a link to
/// nothing.
std::filesystem::path storeBaseDir(const std::filesystem::path& configured);

/// Throws ZuvoBackupFileError naming the first mount point below `target`.
void refuseMountsInside(const std::filesystem::path& target);

/// A new private directory for a tree that is to replace `target`: beside
/// it, or inside it when `target` is a mount point. Refuses a target with
/// a mount point below it (refuseMountsInside).
std::string makeStagingFor(const std::filesystem::path& target, std::string_view kind);

/// A new private directory "<dir>/.<stem>.zuvo-<kind>-XXXXXX".
std::string makeStagingIn(const std::filesystem::path& dir, const std::string& stem, std::string_view kind);

/// Puts the tree `staging` in the place of the directory `target` (created
/// when missing) and removes what it replaced. Where the entries are
/// exchanged one by one, `target` gets the owner, mode and times of
/// `staging`'s root after the staged tree is gone. The staging is gone
/// afterwards, also on failure unless kept; a failure leaves `target` as
/// it was.
/// Throws OSError, or ZuvoBackupFileError for a mount point below `target`.
enum class OnFailure { removeStaging, keepStaging };
void swapTree(const std::string& staging, const std::filesystem::path& target,
              OnFailure onFailure = OnFailure::removeStaging);

/// `from` copied to `to` (which must not exist) with owners, modes and
/// times: a directory with everything below it except an entry named
/// `skip`, a symbolic link as a link. Throws OSError naming the file, e.g.
/// "[Errno 28] No space left on device: '<to>'".
void copyKeepingAttributes(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::string& skip = {});

/// A new file (never over another) holding `line` and a line feed, on disk
/// when this returns. Throws OSError.
void writeLineFile(const std::filesystem::path& file, const std::string& line);
/// The first line of a small file ("" when it cannot be read).
std::string readLineFile(const std::filesystem::path& file);

/// Marks `staging`, a copy of `target` taken before a rename of the config
/// server from `fromId` to `toId` changes it (with the copy `keyCopy` of a
/// host-key file, when not empty), until clearRenamePending(); once the
/// rename is done, markRenameDone() records that in the marker. The next
/// removeStale() of `target` judges a marker a killed run left by that
/// record and by what the store holds: copies of a rename that changed
/// nothing or that recorded itself done go; where putting back the copy
/// would throw away what was written since, it throws ZuvoBackupFileError
/// and changes nothing. Throws OSError.
void markRenamePending(const std::filesystem::path& target, const std::string& staging, const std::string& keyCopy,
                       const std::string& fromId, const std::string& toId);
void markRenameDone(const std::string& staging);
void clearRenamePending(const std::filesystem::path& target, const std::string& staging);
/// The marker of a rename's copy `staging`.
std::filesystem::path renameMarkerOf(const std::string& staging);

/// A staging directory (makeStagingFor) that is removed when it goes
/// unless it was swapped in; the directory that holds it (the target
/// itself when that is a mount point) gets its times back.
class StagingTree {
 public:
  StagingTree(const std::filesystem::path& target, std::string_view kind);
  ~StagingTree();
  StagingTree(const StagingTree&) = delete;
  StagingTree& operator=(const StagingTree&) = delete;

  /// Empty once swapped in.
  const std::string& path() const { return path_; }
  /// swapTree(path(), target); the staging is gone afterwards, unless the
  /// swap fails and `onFailure` keeps it (its path is then in the error's
  /// caller's hands: it is no longer removed when this goes).
  void swapInto(const std::filesystem::path& target, OnFailure onFailure = OnFailure::removeStaging);

 private:
  std::string path_;
  std::filesystem::path holder_;
  struct timespec times_[2] {};
  bool known_ = false;
};

/// The lock of the store at `target` for one run that changes or reads
/// it: an exclusive lock (flock) on the directory that holds `target`,
/// beside which its stagings and journals lie, so that no run takes
/// another's running restore for a killed one. Taken once per process:
/// nested locks of the same store share it. A run that finds it held
/// says what it waits for, then waits. Where the directory cannot be
/// opened nothing is locked.
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& target);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::string key_;
};

/// Whether `name` is one a run of `kind` gives the staging of `stem`.
bool isStagingName(std::string_view name, std::string_view stem, std::string_view kind);

/// Finishes or undoes the exchanges (of any kind) that a killed run left
/// journalled for `target`, then removes the staged trees and files of
/// `kind` for `target` that a killed run left beside it and, when it is a
/// directory, inside it (not those a journal still needs). Failures are
/// logged; a journal that could not be completed (it stays) and a pending
/// rename that needs the administrator (see markRenamePending) throw
/// ZuvoBackupFileError before anything else changes.
void removeStale(const std::filesystem::path& target, std::string_view kind);

}  // namespace zuvo::legacy

// Files at names in folders that others can write (/tmp, the workbench,
// /var/lib/zuvo/tmp, a depot, /etc/zuvo for its group). A writer never
// opens the final name: the text goes to a new name of its own made with
// O_EXCL in the same directory, which is then renamed over the final one
// (a link or a FIFO standing there is replaced, never followed or
// opened). A reader opens the name without following a link and without
// blocking, and takes it only when it is a regular file of the expected
// owner within a size bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::common {

/// Writes `text` over `path`: a private temporary file (mkstemp) in the
/// same directory takes the old file's owner, group and mode and is renamed
/// over the old file (a new file gets mkstemp's mode 0600).
/// The owner is kept only where the caller may give it (else the group, else
/// neither); the mode always follows the old file. Where the directory is
/// not writable (an administrator who may write the file but not its
/// directory), the file is rewritten in place (O_NOFOLLOW). Throws OSError
/// naming the path; on failure the temporary file is removed and the old
/// file stays as it was.
void writeFileKeepingRights(const std::string& path, const std::string& text);

/// Writes `bytes` as the file `path`: a new file of its own beside it
/// (0666 less the umask, or the mode of the regular file it replaces)
/// that is renamed over the path once every write, the sync and the close
/// succeeded. On failure the new file is removed, what stood at the path
/// stays, and OSError names the path with the system's error (a full disk:
/// "[Errno 28] No space left on device: '<path>'").
void writeFileWhole(const std::string& path, std::string_view bytes);

/// writeFileWhole for a file whose readers hold its shared flock while they
/// read: the exclusive flock of the regular file standing at `path` (opened
/// without following a link and without blocking) is held until the new
/// file has been moved over it, so a reader gets the old text or the new
/// one, each whole, and a killed writer leaves the old file as it was.
/// Throws TimeoutError after `lockTimeout` seconds, and as writeFileWhole.
void writeFileWholeLocked(const std::string& path, std::string_view bytes, double lockTimeout);

/// A file written piece by piece at `path` as writeFileWhole writes it
/// whole: a new name of its own beside the path (O_EXCL, 0666 less the
/// umask or the mode of the regular file it replaces) takes the bytes, and
/// commit() moves it over the path. Until then what stands at the path is
/// untouched; an object that goes uncommitted removes its new file, or
/// (IfCut::kept, for a download that a later run resumes) moves the part
/// written so far over the path. Not for use by two threads at once.
class ReplacingFile {
 public:
  enum class IfCut { removed, kept };
  /// Throws OSError naming `path` when the new name cannot be made.
  explicit ReplacingFile(std::string path, IfCut ifCut = IfCut::removed);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  /// The new file's descriptor (opened for writing), for writers of
  /// their own; valid until commit().
  int fd() const { return fd_.get(); }
  /// The final name.
  const std::string& path() const { return path_; }
  /// Appends `bytes`; throws OSError naming the final name.
  void write(std::string_view bytes);
  enum class Sync { yes, no };
  /// Syncs (unless Sync::no) and closes the new file and renames it over
  /// the final name. Throws OSError naming the final name; the new file is
  /// then removed.
  void commit(Sync sync = Sync::yes);

 private:
  std::string path_;
  std::string fresh_;
  UniqueFd fd_;
  IfCut ifCut_;
  bool committed_ = false;
};

/// How openForAppending opens its file.
struct AppendTo {
  /// The mode of a file it makes (less the umask).
  mode_t mode = 0600;
  /// The checked file is emptied first.
  bool truncate = false;
  /// Its owner: this process's effective user or root, or anyone (a folder
  /// whose group writes its files too).
  bool anyOwner = false;
};

/// Opens `path` for appending when it is a regular file with one name, of
/// the expected owner, or makes it (O_APPEND | O_CREAT | O_NOFOLLOW |
/// O_NONBLOCK, then fstat; the descriptor then blocks as usual): a link, a
/// hard link, a FIFO or another account's file standing there is refused
/// with OSError naming the path and what it is, never written through or
/// waited on.
UniqueFd openForAppending(const std::string& path, const AppendTo& how = {});

/// What a file read from a folder others can write must be.
struct CheckedRead {
  /// The most bytes it may hold.
  std::size_t maxBytes = 64 * 1024;
  /// Its owner: this process's effective user or root, or anyone.
  bool anyOwner = false;
};

/// Opens `path` for reading as above (O_NOFOLLOW | O_NONBLOCK, then fstat):
/// an invalid descriptor when nothing is there (ENOENT); OSError naming the
/// path and what it is otherwise ("[Errno 40] ... (a symbolic link)", "not
/// a regular file", "owned by user 1000", "larger than 65536 bytes").
UniqueFd openCheckedFile(const std::string& path, const CheckedRead& check = {});

/// The whole content of the file openCheckedFile opens; nullopt when
/// nothing is there. Throws as openCheckedFile, and OSError for a failed read.
std::optional<std::string> readCheckedFile(const std::string& path, const CheckedRead& check = {});

}  // namespace zuvo::common

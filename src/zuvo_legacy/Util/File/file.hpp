// The older library's file classes.
//
//   File          a file by name with at most one open stream
//   LockableFile  opened under an advisory whole-file lock: shared for the
//                 read modes "r"/"rb", exclusive for every other mode, tried
//                 every 100 ms until the lock time-out (milliseconds) passes
//   TextFile      UTF-8 text held as a list of lines
//   ConfigFile    configuration text with comments removed
//
// A file object belongs to one thread at a time. The lock lives exactly as
// long as the stream: close() (or destruction) releases it. Opening for
// writing ("w"/"wb") an existing file cuts it only after the lock is held, so
// a reader never sees a half-cut file and a failed open leaves it intact.
// Every mode that may write refuses a symbolic link at the path (the open
// fails with ELOOP naming the path); reading follows links.
#pragma once

#include <cstdint>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "zuvocommon/system/account_ids.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

using Lines = std::vector<std::string>;

struct FileStream;  // the open stream: descriptor plus codec

class File {
 public:
  explicit File(std::string filename);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& getFilename() const { return _filename; }
  void setFilename(std::string filename);
  /// Whether the path exists (a dangling link counts as missing).
  bool exists() const;
  /// Removes the file when the path exists (the file's `delete`).
  void remove();
  /// Sets owner and group; each an integer id (negative: unchanged), a name
  /// from the user/group database, or absent (unchanged). Never follows a
  /// symbolic link. Throws ValueError "Unknown user '<user>'" / "Unknown
  /// group '<group>'", OSError when the change fails.
  void chown(const Value& user, const Value& group);
  /// Sets the mode (an integer, or a text of octal digits). Never follows a
  /// symbolic link: a link fails with OSError.
  void chmod(const Value& mode);
  /// Creates an empty file through open("w") when missing, then applies the
  /// owner and mode that are given.
  void create(const Value& user = {}, const Value& group = {}, const Value& mode = {});
  /// Opens the path in `mode` ("r", "w", "a", "r+", ... optionally with "b").
  virtual void open(std::string_view mode = "r");
  /// Closes and forgets the stream; nothing when none is open.
  virtual void close();

  // Operations on the open stream; each throws OSError "File not opened"
  // when no stream is open.
  bool isOpen() const { return _fileHandle != nullptr; }
  /// The rest of the stream, decoded by the stream's codec.
  std::string read();
  /// The next line (with its "\n"), empty at the end.
  std::string readline();
  /// Writes text (encoded by the stream's codec).
  void write(std::string_view text);
  void seek(off_t offset, int whence = 0);
  off_t tell();
  void truncate(off_t size = 0);
  void flush();
  int fileno();

 protected:
  /// Opens the raw stream without any lock.
  void openStream(std::string_view mode, std::string_view encoding, std::string_view errors);
  FileStream& stream();

  std::string _filename;
  std::unique_ptr<FileStream> _fileHandle;
};

class LockableFile : public File {
 public:
  explicit LockableFile(std::string filename, int lockFailTimeout = 2000);

  /// Opens with the class's default codec (none: bytes) and "replace".
  void open(std::string_view mode = "r") override;
  /// Opens and locks; throws OSError "Failed to lock file '<name>' after
  /// <timeout> millis" when the lock is not obtained in time (the stream is
  /// closed then). With an encoding, text is decoded and encoded by that
  /// codec ("utf-8", "utf-16", "latin-1") with the error mode "strict" or
  /// "replace", and line ends pass unchanged.
  void open(std::string_view mode, std::string_view encoding, std::string_view errors = "replace");
  /// Flushes and closes the stream, which releases the lock.
  void close() override;

  /// Windows (common::SYSTEM() "windows"): the lock is a byte range from
  /// offset 0 of this length (low 32 bits 0, high 32 bits 2147418112),
  /// requested to fail at once; elsewhere the whole-file flock.
  static constexpr std::uint64_t kWindowsLockLength = std::uint64_t{2147418112} << 32;

 protected:
  void _lockFile(std::string_view mode = "r");
  void _unlockFile();

  int _lockFailTimeout;
  std::string _defaultEncoding;

 private:
  /// One attempt without waiting: true when locked, false when another
  /// holder refuses it; other failures are raised.
  bool tryLock(bool exclusive);
  void unlockQuietly() noexcept;
};

class TextFile : public LockableFile {
 public:
  explicit TextFile(std::string filename, int lockFailTimeout = 2000);
  using LockableFile::open;

  /// Reads the whole file into the stored lines (each keeping its line end)
  /// and returns them: UTF-8, else UTF-16 with a byte-order mark, else
  /// Latin-1. Returns an empty list without reading while a stream is open.
  /// A missing file throws FileNotFoundError.
  const Lines& readlines();
  const Lines& getLines() const { return _lines; }
  /// The file's bytes, read under the shared lock.
  std::string readBytes();
  /// Replaces the stored lines when `sequence` is not empty, appends "\n" to
  /// every stored line in place and writes them to the open stream.
  void writelines(const Lines& sequence = {});

 protected:
  /// Replaces the file's content with `lines` (each followed by "\n") under
  /// the exclusive lock; the lines become the stored lines.
  void rewrite(Lines lines);
  /// The same, written as a new file that takes the old one's owner, group
  /// and mode and is moved over it while the old one's lock is held: a run
  /// killed meanwhile leaves the old content or the new one whole, never a
  /// file cut short. A writer waiting for the lock then locks the new file
  /// (LockableFile::open). Where the folder cannot be written, or there is
  /// no file yet, as rewrite().
  void replace(Lines lines);

  Lines _lines;
  std::string _lineSeperator = "\n";
};

class ConfigFile : public TextFile {
 public:
  explicit ConfigFile(std::string filename, int lockFailTimeout = 2000,
                      std::vector<std::string> commentChars = {";", "#"}, bool lstrip = true);

  /// Takes `lines` (when not empty) or reads the file, and returns the lines
  /// without comments and blank lines; the stored lines stay raw.
  Lines parse(const Lines& lines = {});

 protected:
  /// The parse-on-demand rule of accessors: runs the derived class's own
  /// parse when nothing has been parsed yet.
  void requiresParsing();
  /// The derived format's parse with no arguments.
  virtual void parseOnDemand() { parse(); }

  std::vector<std::string> _commentChars;
  bool _lstrip;
  bool _parsed = false;
};

/// Where `commentChar` cuts `line`: the position of the first occurrence
/// after which single and double quotes are balanced and which is not
/// preceded by a backslash; npos when it does not cut.
std::size_t commentCut(std::string_view line, std::string_view commentChar);

using common::groupIdOf;
using common::userIdOf;

}  // namespace zuvo::legacy

#include "zuvo_legacy/Util/File/file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/windows_services.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

struct OpenMode {
  int flags = 0;
  bool binary = false;
};

OpenMode parseMode(std::string_view mode) {
  OpenMode m;
  bool plus = mode.find('+') != std::string_view::npos;
  m.binary = mode.find('b') != std::string_view::npos;
  char base = mode.empty() ? 'r' : mode.front();
  switch (base) {
    case 'r': m.flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    case 'x': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL; break;
    default: throw ValueError(fmt::format("invalid mode: '{}'", mode));
  }
  m.flags |= O_CLOEXEC;
  // A stream that may write never goes through a link at the path: a link
  // planted there must not turn a write into a change of another file.
  if (base != 'r' || plus) m.flags |= O_NOFOLLOW;
  return m;
}

bool isReadMode(std::string_view mode) { return mode == "r" || mode == "rb"; }

}  // namespace

struct FileStream {
  int fd = -1;
  std::string encoding;  // empty: bytes pass unchanged
  std::string errors;
  // A "utf-16" stream's byte order, from the mark at its start (little-endian
  // without one); every later read and write keeps to it.
  bool bigEndian = false;
  bool append = false;  // every write lands at the end of the file
  bool utf16() const { return !encoding.empty() && codec::isUtf16(encoding); }
  ~FileStream() {
    if (fd >= 0) ::close(fd);
  }
};

// ---------------------------------------------------------------- File

File::File(std::string filename) : _filename(std::move(filename)) {}

File::~File() = default;  // the stream's descriptor closes with it

void File::setFilename(std::string filename) { _filename = std::move(filename); }

bool File::exists() const {
  struct stat st {};
  return ::stat(_filename.c_str(), &st) == 0;
}

void File::remove() {
  if (exists() && ::unlink(_filename.c_str()) != 0) OSError::raiseFromErrno(errno, _filename);
}

void File::chown(const Value& user, const Value& group) {
  if (common::is_windows()) {
    logger().warning("Not implemented on windows");
    return;
  }
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (user.isInt()) {
    if (user.asInt() >= 0) uid = static_cast<uid_t>(user.asInt());
  } else if (!user.isNone()) {
    const std::string name = user.str();
    const std::optional<uid_t> found = userIdOf(name);
    if (!found) throw ValueError(fmt::format("Unknown user '{}'", name));
    uid = *found;
  }
  if (group.isInt()) {
    if (group.asInt() >= 0) gid = static_cast<gid_t>(group.asInt());
  } else if (!group.isNone()) {
    const std::string name = group.str();
    const std::optional<gid_t> found = groupIdOf(name);
    if (!found) throw ValueError(fmt::format("Unknown group '{}'", name));
    gid = *found;
  }
  // Never through a link: a link planted at the path must not hand its
  // target to another owner.
  if (::fchownat(AT_FDCWD, _filename.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    OSError::raiseFromErrno(errno, _filename);
}

void File::chmod(const Value& mode) {
  const auto bits = static_cast<mode_t>(common::forceOct(mode));
  // Never through a link: a link at the path fails instead of changing its target.
  if (::fchmodat(AT_FDCWD, _filename.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0)
    OSError::raiseFromErrno(errno, _filename);
}

void File::create(const Value& user, const Value& group, const Value& mode) {
  if (!exists()) {
    open("w");
    close();
  }
  if (!user.isNone() || !group.isNone()) chown(user, group);
  if (!mode.isNone()) chmod(mode);
}

void File::open(std::string_view mode) { openStream(mode, "", "replace"); }

void File::openStream(std::string_view mode, std::string_view encoding, std::string_view errors) {
  OpenMode m = parseMode(mode);
  if (!encoding.empty()) codec::check(encoding);
  int fd = ::open(_filename.c_str(), m.flags, 0666);
  if (fd < 0) OSError::raiseFromErrno(errno, _filename);
  auto s = std::make_unique<FileStream>();
  s->fd = fd;
  s->encoding = std::string(encoding);
  s->errors = std::string(errors);
  s->append = (m.flags & O_APPEND) != 0;
  if (s->utf16()) {
    // A file that already holds text keeps its byte order, whether the
    // stream reads first, writes first or only appends. A stream that may
    // not read looks at the mark through a reading descriptor of its own.
    char mark[2];
    ssize_t n = -1;
    if ((m.flags & O_ACCMODE) != O_WRONLY) {
      n = ::pread(fd, mark, 2, 0);
    } else {
      int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (rfd >= 0) {
        n = ::pread(rfd, mark, 2, 0);
        ::close(rfd);
      }
    }
    s->bigEndian = n == 2 && mark[0] == '\xfe' && mark[1] == '\xff';
  }
  _fileHandle = std::move(s);
}

void File::close() { _fileHandle.reset(); }

FileStream& File::stream() {
  if (!_fileHandle) throw OSError("File not opened");
  return *_fileHandle;
}

namespace {

// Decodes text read from `filename`; a decoding error names the file.
std::string decodeFrom(const std::string& filename, std::string_view bytes, std::string_view encoding,
                       std::string_view errors) {
  try {
    return codec::decode(bytes, encoding, errors);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} in file '{}'", e.message(), filename));
  }
}

// Whether the stream stands at its start (a stream without a position,
// such as a pipe, never does).
bool atStartOf(const FileStream& s) { return ::lseek(s.fd, 0, SEEK_CUR) == 0; }

// Reads up to `size` bytes, fewer only at the end of the file.
std::size_t readFully(const FileStream& s, char* into, std::size_t size, const std::string& filename) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(s.fd, into + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, filename);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Decodes bytes read from the stream. A "utf-16" stream's mark counts only
// at its start and fixes the byte order of what follows.
std::string decodeRead(FileStream& s, const std::string& filename, std::string bytes, bool atStart) {
  if (s.encoding.empty()) return bytes;
  if (s.utf16()) {
    if (atStart && codec::hasUtf16Bom(bytes)) {
      s.bigEndian = bytes[0] == '\xfe';
    } else {
      bytes.insert(0, s.bigEndian ? "\xfe\xff" : "\xff\xfe");
    }
  }
  return decodeFrom(filename, bytes, s.encoding, s.errors);
}

}  // namespace

std::string File::read() {
  FileStream& s = stream();
  const bool atStart = atStartOf(s);
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, _filename);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return decodeRead(s, _filename, std::move(bytes), atStart);
}

std::string File::readline() {
  FileStream& s = stream();
  const bool atStart = atStartOf(s);
  std::string bytes;
  if (s.utf16()) {
    // Two bytes a character unit: the line ends after the unit of "\n".
    char unit[2];
    while (std::size_t got = readFully(s, unit, 2, _filename)) {
      bytes.append(unit, got);
      if (got < 2) break;  // a stray last byte
      if (atStart && bytes.size() == 2 && codec::hasUtf16Bom(bytes)) {
        s.bigEndian = unit[0] == '\xfe';
        continue;
      }
      const char first = s.bigEndian ? unit[1] : unit[0], second = s.bigEndian ? unit[0] : unit[1];
      if (first == '\n' && second == '\0') break;
    }
    return decodeRead(s, _filename, std::move(bytes), atStart);
  }
  char c;
  while (true) {
    ssize_t n = ::read(s.fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, _filename);
    }
    if (n == 0) break;
    bytes.push_back(c);
    if (c == '\n') break;
  }
  return decodeRead(s, _filename, std::move(bytes), atStart);
}

void File::write(std::string_view textToWrite) {
  FileStream& s = stream();
  // The mark goes only where the text starts: in append mode the write
  // lands at the end, whatever the position says.
  auto atStart = [&] {
    if (!s.append) return tell() == 0;
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) OSError::raiseFromErrno(errno, _filename);
    return st.st_size == 0;
  };
  std::string bytes = s.encoding.empty()
                          ? std::string(textToWrite)
                          : codec::encode(textToWrite, s.encoding, s.errors, atStart(), s.bigEndian);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(s.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, _filename);
    }
    done += static_cast<std::size_t>(n);
  }
}

void File::seek(off_t offset, int whence) {
  if (::lseek(stream().fd, offset, whence) < 0) OSError::raiseFromErrno(errno, _filename);
}

off_t File::tell() {
  off_t pos = ::lseek(stream().fd, 0, SEEK_CUR);
  if (pos < 0) OSError::raiseFromErrno(errno, _filename);
  return pos;
}

void File::truncate(off_t size) {
  if (::ftruncate(stream().fd, size) != 0) OSError::raiseFromErrno(errno, _filename);
}

void File::flush() { stream(); }  // writes are not buffered

int File::fileno() { return stream().fd; }

// ---------------------------------------------------------------- LockableFile

LockableFile::LockableFile(std::string filename, int lockFailTimeout)
    : File(std::move(filename)), _lockFailTimeout(lockFailTimeout) {}

void LockableFile::open(std::string_view mode) { open(mode, _defaultEncoding, "replace"); }

void LockableFile::open(std::string_view mode, std::string_view encoding, std::string_view errors) {
  std::string effective(mode);
  bool truncate = false;
  if ((mode == "w" || mode == "wb") && exists()) {
    // Cut only once the lock is held: a reader must never see a half-cut file.
    effective = mode == "w" ? "r+" : "rb+";
    truncate = true;
  }
  // A writer may have moved a new file over the name while this one waited
  // for the lock (TextFile::replace): the lock held is then the new file's.
  for (int attempt = 0;; ++attempt) {
    openStream(effective, encoding, errors);
    _lockFile(effective);
    if (common::is_windows() || attempt >= 100) break;
    struct stat held {}, named {};
    if (::fstat(fileno(), &held) != 0 || ::stat(_filename.c_str(), &named) != 0 ||
        (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      break;
    File::close();
  }
  if (truncate) {
    seek(0);
    File::truncate(0);
  }
}

void LockableFile::close() {
  if (!_fileHandle) return;
  flush();
  // Closing the handle releases a Windows range lock too; unlocking first
  // leaves nothing to the system's clean-up.
  if (common::is_windows()) unlockQuietly();
  File::close();
}

bool LockableFile::tryLock(bool exclusive) {
  if (common::is_windows()) {
    return common::windows::services().lockFile(fileno(), exclusive, 0, kWindowsLockLength);
  }
  if (::flock(fileno(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) OSError::raiseFromErrno(errno, _filename);
  return false;
}

void LockableFile::unlockQuietly() noexcept {
  try {
    _unlockFile();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to unlock file '{}': {}", _filename, e.what()));
  }
}

void LockableFile::_lockFile(std::string_view mode) {
  const bool exclusive = !isReadMode(mode);
  int waited = 0;
  while (waited < _lockFailTimeout) {
    logger().debug(fmt::format("Trying to lock file '{}' ({}/{})", _filename, waited, _lockFailTimeout));
    bool locked = false;
    try {
      locked = tryLock(exclusive);
    } catch (...) {
      File::close();
      throw;
    }
    if (locked) {
      logger().debug(fmt::format("File '{}' locked after {} millis", _filename, waited));
      return;
    }
    waited += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  File::close();
  throw OSError(fmt::format("Failed to lock file '{}' after {} millis", _filename, _lockFailTimeout));
}

void LockableFile::_unlockFile() {
  if (!_fileHandle) return;
  if (common::is_windows()) {
    common::windows::services().unlockFile(fileno(), 0, kWindowsLockLength);
  } else {
    ::flock(fileno(), LOCK_UN);
  }
}

// ---------------------------------------------------------------- TextFile

TextFile::TextFile(std::string filename, int lockFailTimeout) : LockableFile(std::move(filename), lockFailTimeout) {
  _defaultEncoding = "utf-8";
}

std::string TextFile::readBytes() {
  LockableFile::open("rb", "", "strict");
  std::string bytes;
  try {
    bytes = read();
  } catch (...) {
    close();
    throw;
  }
  close();
  return bytes;
}

const Lines& TextFile::readlines() {
  _lines.clear();
  if (_fileHandle) return _lines;
  const std::string bytes = readBytes();
  std::string decoded;
  try {
    decoded = codec::decode(bytes, "utf-8", "strict");
  } catch (const ValueError&) {
    try {
      if (!codec::hasUtf16Bom(bytes)) throw ValueError("no byte-order mark");
      decoded = codec::decode(bytes, "utf-16", "strict");
    } catch (const ValueError&) {
      decoded = codec::decode(bytes, "latin-1", "strict");
    }
  }
  _lines = text::splitlines(decoded);
  return _lines;
}

void TextFile::writelines(const Lines& sequence) {
  if (!_fileHandle) throw OSError("File not opened");
  if (!sequence.empty()) _lines = sequence;
  std::string all;
  for (auto& line : _lines) {
    line += _lineSeperator;
    all += line;
  }
  write(all);
}

void TextFile::rewrite(Lines lines) {
  _lines = std::move(lines);
  open("w");
  try {
    writelines();
  } catch (...) {
    close();
    throw;
  }
  close();
}

void TextFile::replace(Lines lines) {
  if (common::is_windows() || !exists()) {
    rewrite(std::move(lines));
    return;
  }
  _lines = std::move(lines);
  std::string all;
  for (auto& line : _lines) {
    line += _lineSeperator;
    all += line;
  }
  LockableFile::open("r+");  // the exclusive lock, the content as it is
  try {
    common::writeFileKeepingRights(_filename, all);
  } catch (...) {
    close();
    throw;
  }
  close();
}

// ---------------------------------------------------------------- ConfigFile

ConfigFile::ConfigFile(std::string filename, int lockFailTimeout, std::vector<std::string> commentChars, bool lstrip)
    : TextFile(std::move(filename), lockFailTimeout), _commentChars(std::move(commentChars)), _lstrip(lstrip) {}

std::size_t commentCut(std::string_view line, std::string_view commentChar) {
  if (line.find(commentChar) == std::string_view::npos) return std::string_view::npos;
  const auto parts = text::split(line, commentChar);
  std::size_t quotes = 0, doubleQuotes = 0, pos = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    for (char c : part) {
      if (c == '\'') ++quotes;
      else if (c == '"') ++doubleQuotes;
    }
    pos += part.size();
    if (!part.empty() && part.back() == '\\') {
      pos += commentChar.size();
      continue;  // escaped comment character
    }
    if (quotes % 2 == 0 && doubleQuotes % 2 == 0) return pos;
    pos += commentChar.size();
  }
  return std::string_view::npos;
}

Lines ConfigFile::parse(const Lines& lines) {
  _parsed = false;
  if (!lines.empty()) _lines = lines;
  else readlines();
  Lines cleaned;
  for (const auto& raw : _lines) {
    std::string line = text::strip(raw);
    if (line.empty()) continue;
    bool comment = false;
    for (const auto& cc : _commentChars) comment = comment || line.starts_with(cc);
    if (comment) continue;
    if (!_lstrip) line = text::rstrip(raw);
    for (const auto& cc : _commentChars) {
      std::size_t cut = commentCut(line, cc);
      if (cut != std::string::npos) line.resize(cut);
    }
    if (!line.empty()) cleaned.push_back(std::move(line));
  }
  _parsed = true;
  return cleaned;
}

void ConfigFile::requiresParsing() {
  if (!_parsed) parseOnDemand();
}

}  // namespace zuvo::legacy

// Opening, writing, control members, backend list and verification of the
// backup archive; the restore steps are in backup_restore.cpp.
#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "blockmend/checksums.hpp"
#include "zuvo_legacy/System/distribution.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvo_legacy/Util/File/Zuvo/file_placement.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"
#include "zuvo_legacy/version.hpp"
#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_stream.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
namespace pkg = common::package;
using common::systemPath;

namespace {

// 2^18 = 262144 bytes, the most that one read, hash update or write handles at a time.
constexpr std::size_t kBlock = 1 << 18;
// The control members are read whole; real ones are far smaller.
constexpr std::int64_t kMaxControlSize = 256 << 20;

// The lines of a control member (split at line feeds only: a member name
// may hold any other character).
std::vector<std::string> lines(const std::string& text) {
  // A final line feed adds no empty line, while one in the middle is kept: "a\n\nb\n" gives "a",
  // "" and "b".
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string sysVersionText(const std::vector<std::int64_t>& version) {
  // A single number keeps a trailing comma, as a Python tuple is printed: 12 gives "(12,)", while
  // 12 and 4 give "(12, 4)".
  if (version.size() == 1) return fmt::format("({},)", version[0]);
  return fmt::format("({})", fmt::join(version, ", "));
}

std::string generatedName(const std::string& hostname, const std::string& compression) {
  // Rounded: the clock's seconds are a double.
  const auto micros = static_cast<std::int64_t>(std::llround(common::clock()->wallClock() * 1e6));
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division rounds towards zero, so a time before the epoch leaves a negative rest. For -250000
  // microseconds, seconds 0 and fraction -250000 become -1 and 750000.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  std::string name = fmt::format("{}_{}_{}", hostname, ZUVO_LEGACY_VERSION, stamp);
  // Padded to six digits so that it reads as a decimal fraction: 5 microseconds give ".000005". A
  // whole second gets no fraction at all.
  if (fraction != 0) name += fmt::format(".{:06d}", fraction);
  name += ".tar";
  if (!compression.empty()) name += "." + compression;
  return name;
}

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw {}, *result = nullptr;
  // An unknown id and a failed lookup both give an empty name; the header still carries the
  // numeric id.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == 0 && result) return pw.pw_name;
  return {};
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group gr {}, *result = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &result) == 0 && result) return gr.gr_name;
  return {};
}

pkg::TarEntry headerOf(const std::string& member, const struct stat& st, pkg::MemberType type) {
  pkg::TarEntry e;
  e.name = member;
  e.type = type;
  // Directories and links have no data in the archive, so their size must be 0 whatever lstat
  // reports. The mask on the mode drops the file type bits and keeps permissions, setuid, setgid
  // and sticky.
  e.size = type == pkg::MemberType::file ? st.st_size : 0;
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.uname = userName(st.st_uid);
  e.gname = groupName(st.st_gid);
  e.mtime = st.st_mtim.tv_sec;
  e.mtime_nsec = st.st_mtim.tv_nsec;
  return e;
}

// The block that streams a member or a file, one per thread and kept: a
// fresh zeroed block per member made reading an archive of a thousand small
// files fill a quarter of a gigabyte of new pages.
char* blockBuffer() {
  // The functions here that stream data share this block within a thread, so its content lasts
  // only until the next of them runs. It starts uninitialised; use only the bytes that a read has
  // filled.
  thread_local const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlock);
  return block.get();
}

// SHA-1 of the file `fd` reads, written on to `writer` when given: exactly
// `size` bytes (a file that shrank meanwhile is padded with zeros).
std::string hashFd(int fd, const std::string& path, std::int64_t size, pkg::TarStreamWriter* writer) {
  blockmend::Sha1 sha;
  char* const buffer = blockBuffer();
  // The size is fixed beforehand because the tar header already states it. A file that grew is cut
  // at that length. If 10 bytes were announced and 6 are left, 4 zeros follow, and the digest
  // covers all 10 bytes, just as the archive stores them.
  std::int64_t left = size;
  bool eof = false;
  while (left > 0) {
    interruptionPoint();
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    ssize_t n = 0;
    if (!eof) {
      n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, path);
      }
      if (n == 0) eof = true;
    }
    // Once the end was seen, no further read is tried, so data appended meanwhile cannot land
    // behind the padding.
    if (eof) {
      std::fill_n(buffer, want, 0);
      n = static_cast<ssize_t>(want);
    }
    sha.update(buffer, n);
    if (writer) writer->write(buffer, n);
    left -= n;
  }
  return blockmend::to_hex(sha.digest());
}

}  // namespace

const common::logging::Logger& backupLogger() { return common::logging::get_logger("zuvo.general"); }

// Reads the current member to its end and returns the SHA-1 of what was read. With fd at 0 or
// above the same bytes are also written there, so one pass both extracts and hashes; -1 only
// hashes. The byte count is optional and is set only after the whole member was read.
std::string hashMember(pkg::TarStreamReader& reader, std::int64_t* bytes, int fd, const std::string& target) {
  blockmend::Sha1 sha;
  char* const buffer = blockBuffer();
  std::int64_t total = 0;
  while (std::size_t n = reader.read(buffer, kBlock)) {
    sha.update(buffer, n);
    total += static_cast<std::int64_t>(n);
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. With a
    // negative fd it does not run at all.
    for (std::size_t done = 0; fd >= 0 && done < n;) {
      ssize_t w = ::write(fd, buffer + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, target);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (bytes) *bytes = total;
  return blockmend::to_hex(sha.digest());
}

// ---- opening and closing ----

ZuvoBackupArchive::ZuvoBackupArchive(std::optional<fs::path> name, std::string mode, std::optional<fs::path> tempdir,
                                     BackupArchiveOptions options)
    : stream_(options.stream), tarOptions_(std::move(options.tarOptions)), uncaught_(std::uncaught_exceptions()) {
  // Splits a mode such as "w:gz" into "w" and "gz"; without a colon the compression stays empty,
  // which means a plain tar when writing.
  std::string compression;
  if (auto colon = mode.find(':'); colon != std::string::npos) {
    compression = mode.substr(colon + 1);
    mode.resize(colon);
    if (compression != "gz" && compression != "bz2")
      throw ValueError(fmt::format("Invalid compression '{}': use 'gz' or 'bz2'", compression));
  }
  if (mode != "r" && mode != "w") throw ValueError(fmt::format("Invalid mode '{}': use 'r' or 'w'", mode));
  tempdir_ = tempdir ? *tempdir : fs::temp_directory_path();
  // Without a name the archive is always a new one, whatever mode was passed. The system
  // information is collected early because its first entry, the host name, starts the file name.
  if (!name) {
    sysinfo_ = getSysInfo();
    name = tempdir_ / generatedName(sysinfo_.front().second, compression);
    mode = "w";
  }
  name_ = *name;
  struct stat st {};
  // lstat does not follow links, so a dangling link under this name also counts as existing and is
  // not written through. The check applies to the name even when a stream carries the data.
  const bool exists = ::lstat(name_.c_str(), &st) == 0;
  // Only a name that is not there is absent: a folder the user may not
  // search is reported with the system's reason.
  if (!exists && errno != ENOENT && errno != ENOTDIR) OSError::raiseFromErrno(errno, name_.string());
  if (!exists && mode != "w")
    throw ZuvoBackupFileNotFound(fmt::format("Cannot read from nonexisting file '{}'.", name_.string()));
  if (exists && mode == "w") throw ZuvoBackupFileError("Backup files are immutable.");
  if (stream_ >= 0) {
    const int flags = ::fcntl(stream_, F_GETFL);
    if (flags < 0) OSError::raiseFromErrno(errno, fmt::format("stream {} of {}", stream_, name_.string()));
    const int access = flags & O_ACCMODE;
    // Only the opposite access mode is refused; a descriptor opened for both reading and writing
    // serves either mode.
    if (access == (mode == "w" ? O_RDONLY : O_WRONLY))
      throw ValueError(fmt::format("Stream {} of backup archive '{}' is not open for {}", stream_, name_.string(),
                                   mode == "w" ? "writing" : "reading"));
    // The archive may begin in the middle of the stream, so the current offset is its start. A
    // pipe cannot seek and leaves -1 here, which openPass takes as a sign that a second pass is
    // impossible.
    streamStart_ = ::lseek(stream_, 0, SEEK_CUR);
  }
  if (mode == "w") {
    openForWriting(name, compression);
  } else {
    openForReading(compression);
  }
}

// Finishes an archive that the caller did not close. If more exceptions are in flight than at
// construction, the object is being unwound by an error, and the half-filled archive is thrown
// away instead of getting its final name. Nothing may leave a destructor, so a failed close is
// only logged.
ZuvoBackupArchive::~ZuvoBackupArchive() {
  if (!writing_ || closed_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    discard();
    return;
  }
  try {
    close();
  } catch (const std::exception& e) {
    backupLogger().error(fmt::format("Failed to close backup archive '{}': {}", name_.string(), e.what()));
    discard();
  }
}

void ZuvoBackupArchive::discard() {
  // Also after close(): a close that failed has set closed_ and relies on
  // this to remove its partial file; after a close that placed the archive
  // nothing is left to remove.
  if (writer_) writer_->abandon();
  writer_.reset();
  // fd_ is only ever a file opened by this class; the caller's descriptor in stream_ stays open.
  // Resetting it makes a second call harmless.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!partial_.empty()) ::unlink(partial_.c_str());
  closed_ = true;
}

void ZuvoBackupArchive::openForWriting(std::optional<fs::path> name, const std::string& compression) {
  writing_ = true;
  auto kind = compression == "gz"    ? pkg::TarCompression::gzip
              : compression == "bz2" ? pkg::TarCompression::bzip2
                                     : pkg::TarCompression::none;
  if (stream_ < 0) {
    fs::path dir = name_.parent_path().empty() ? fs::path(".") : name_.parent_path();
    // A file without a name until close() links it in: a killed backup
    // leaves nothing behind. Where the file system has no such files, a
    // private name that close() renames.
    fd_ = openUnnamedFile(dir, O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      if (!noUnnamedFiles(errno)) OSError::raiseFromErrno(errno, dir.string());
      // The temporary file lies in the target's own folder because it can be given its final name
      // only within one file system. mkstemp replaces the X characters in templ itself, so
      // partial_ receives the real name.
      std::string templ = (dir / ("." + name_.filename().string() + ".XXXXXX")).string();
      fd_ = ::mkstemp(templ.data());
      if (fd_ < 0) OSError::raiseFromErrno(errno, templ);
      partial_ = templ;
    }
  }
  // This runs inside the constructor, where a throw means that the destructor is not called, so
  // the open file and any partial name must be given up here.
  try {
    const std::string shown = partial_.empty() ? name_.string() : partial_.string();
    writer_ = stream_ >= 0 ? std::make_unique<pkg::TarStreamWriter>(stream_, kind, name_.string(), tarOptions_)
                           : std::make_unique<pkg::TarStreamWriter>(fd_, kind, shown, tarOptions_);
    // Already filled when the file name was generated from it.
    if (sysinfo_.empty()) sysinfo_ = getSysInfo();
    readBackends();
  } catch (...) {
    discard();
    throw;
  }
  (void)name;
}

// Goes through the archive once and gathers everything later calls need: the member list, a digest
// of each regular content file and the text of the two control members. One pass matters for a
// stream that cannot seek. The control texts are split up only afterwards, so their position in
// the archive does not matter.
void ZuvoBackupArchive::openForReading(const std::string& compression) {
  (void)compression;  // the reader recognises gzip and bzip2 by content
  std::string checksums, sysinfo;
  bool haveChecksums = false, haveSysinfo = false;
  try {
    auto pass = openPass();
    pkg::TarStreamReader& reader = *pass;
    pkg::TarEntry e;
    while (reader.next(e)) {
      members_.push_back({e.name, e.type, e.size});
      if (e.type == pkg::MemberType::file && e.name.starts_with("CONTENT")) {
        ContentDigest content{e.name, {}, 0};
        // Hashing here saves verify a pass of its own; no descriptor is given, so nothing is
        // extracted.
        content.digest = hashMember(reader, &content.bytes, -1, {});
        contentDigests_.push_back(std::move(content));
        continue;
      }
      bool isChecksums = e.name == "CONTROL/checksums", isSysinfo = e.name == "CONTROL/sysinfo";
      if ((!isChecksums && !isSysinfo) || e.type != pkg::MemberType::file) continue;
      // Checked before reading, since the text is collected in memory.
      if (e.size > kMaxControlSize) throw ZuvoBackupFileError(fmt::format("Member {} is too large", e.name));
      std::string& text = isChecksums ? checksums : sysinfo;
      // If a control member occurs twice, the later one replaces the earlier instead of being
      // joined to it.
      text.clear();
      char* const buffer = blockBuffer();
      while (std::size_t n = reader.read(buffer, kBlock)) text.append(buffer, n);
      (isChecksums ? haveChecksums : haveSysinfo) = true;
    }
  } catch (const RuntimeError& e) {
    throw ZuvoBackupFileError(fmt::format("Cannot read backup archive '{}': {}", name_.string(), e.what()));
  }
  for (auto [have, member] : {std::pair{haveChecksums, "CONTROL/checksums"}, std::pair{haveSysinfo, "CONTROL/sysinfo"}})
    if (!have)
      throw ZuvoBackupFileError(fmt::format("Backup archive '{}' is not valid: member {} is missing", name_.string(), member));
  for (const auto& line : lines(checksums)) {
    // Only the first blank separates, so a member name may contain blanks: "ab12 CONTENT/CONF/my
    // file" gives the digest ab12 and the member "CONTENT/CONF/my file".
    auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string digest = common::pytext::strip(line.substr(0, blank));
    std::string member = common::pytext::strip(line.substr(blank + 1));
    checksums_.emplace_back(member, digest);
    checksumIndex_.emplace(member, digest);
  }
  for (const auto& line : lines(sysinfo)) {
    if (std::count(line.begin(), line.end(), ':') != 1)
      throw ZuvoBackupFileError(fmt::format("Backup archive '{}' is not valid: sysinfo line '{}' does not hold exactly one ':'",
                                            name_.string(), line));
    auto colon = line.find(':');
    sysinfo_.emplace_back(common::pytext::strip(line.substr(0, colon)), common::pytext::strip(line.substr(colon + 1)));
  }
  // An archive can be opened on a machine that has no backend directory. The list then stays
  // unset, and backends() tries again and reports the error when somebody needs it.
  try {
    readBackends();
  } catch (const ZuvoBackupFileError&) {
    backends_.reset();
  }
}

// Returns a reader at the archive's start. A named file is simply opened again for each pass. A
// stream is used where it stands the first time and must be moved back to streamStart_ for each
// later pass, which fails for pipes.
std::unique_ptr<pkg::TarStreamReader> ZuvoBackupArchive::openPass() {
  if (stream_ < 0) return std::make_unique<pkg::TarStreamReader>(name_, tarOptions_);
  if (streamRead_) {
    if (streamStart_ < 0)
      throw ZuvoBackupFileError(fmt::format(
          "Cannot read backup archive '{}' again: its stream cannot seek back to the archive's start", name_.string()));
    if (::lseek(stream_, streamStart_, SEEK_SET) < 0) OSError::raiseFromErrno(errno, name_.string());
  }
  streamRead_ = true;
  return std::make_unique<pkg::TarStreamReader>(stream_, name_.string(), tarOptions_);
}

// Writes the control members, completes the tar and only then gives the file its final name, so
// that name does not show up with a partial archive behind it. For a caller's stream the work ends
// once the tar is complete. Any failure discards the file and is passed on.
void ZuvoBackupArchive::close() {
  if (closed_) return;
  // Set before the work, so a failed close is not repeated by a later call or by the destructor.
  closed_ = true;
  if (!writing_) return;
  try {
    std::string checksums;
    // The digests are complete only after the last content member, hence the place of this list at
    // the archive's end. The form "digest member" is what openForReading splits at the first
    // blank.
    for (const auto& [member, digest] : checksums_) checksums += digest + " " + member + "\n";
    appendControl("CONTROL/checksums", checksums);
    std::string sysinfo;
    for (const auto& [key, value] : sysinfo_) sysinfo += key + ": " + value + "\n";
    appendControl("CONTROL/sysinfo", sysinfo);
    writer_->finish();
    writer_.reset();
    if (stream_ >= 0) return;  // the caller's descriptor: no file of our own to sync and name
    // The data must be on disk before the name appears, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd_) != 0) OSError::raiseFromErrno(errno, partial_.empty() ? name_.string() : partial_.string());
    if (partial_.empty()) {
      // Never over an existing file, also one that appeared meanwhile.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat name that
      // file rather than the entry. An existing target fails with EEXIST and is not replaced.
      int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)  // no /proc mounted
        linked = ::linkat(fd_, "", AT_FDCWD, name_.c_str(), AT_EMPTY_PATH);
      if (linked != 0) {
        if (errno == EEXIST) throw ZuvoBackupFileError("Backup files are immutable.");
        OSError::raiseFromErrno(errno, name_.string());
      }
      ::close(fd_);
      // Marks the descriptor as closed so that a later discard does not close a number that may
      // belong to another file by then.
      fd_ = -1;
      return;
    }
    ::close(fd_);
    fd_ = -1;
    // Never over an existing file, also one that appeared meanwhile.
    try {
      placeWithoutReplacing(partial_, name_);
    } catch (const FileExistsError&) {
      throw ZuvoBackupFileError("Backup files are immutable.");
    }
    // The partial name is gone after the move; clearing it keeps a later discard from unlinking
    // it.
    partial_.clear();
  } catch (...) {
    discard();
    throw;
  }
}

// Adds a small text as one regular member. The header with the exact size goes first, then the
// bytes. It is entered in the member list but not among the digests, whose text is already built
// when close() calls this.
void ZuvoBackupArchive::appendControl(const std::string& name, const std::string& text) {
  pkg::TarEntry e;
  e.name = name;
  e.type = pkg::MemberType::file;
  e.size = static_cast<std::int64_t>(text.size());
  e.mode = 0644;
  writer_->begin(e);
  writer_->write(text.data(), text.size());
  members_.push_back({name, e.type, e.size});
}

// ---- system information and backends ----

SysInfoLines ZuvoBackupArchive::getSysInfo() {
  SysInfo info;
  // The name as the system gives it, lower-cased: a host named "vm" is
  // backed up too.
  const std::string fqdn = common::text_parts::lowerAscii(getSystemFqdn());
  const std::size_t dot = fqdn.find('.');
  // The constructor takes the first entry as the host name, so hostname must stay in front.
  // "Node1.lan.test" gives node1 and the domain lan.test; "vm" has no dot and gives vm with an
  // empty domain.
  return {{"hostname", fqdn.substr(0, dot)},
          {"fqdn", fqdn},
          {"domainname", dot == std::string::npos ? std::string() : fqdn.substr(dot + 1)},
          {"distribution", info.distribution()},
          {"sysVersion", sysVersionText(info.sysVersion())},
          {"distributionId", info.distributionId()},
          {"zuvoVersion", ZUVO_LEGACY_VERSION}};
}

const std::vector<BackupBackend>& ZuvoBackupArchive::backends() {
  // An empty list is read again as well, so backends configured later are found. A filled list is
  // kept, and references into it stay valid until the next read.
  if (!backends_ || backends_->empty()) readBackends();
  return *backends_;
}

// Lists the configured backends and marks those the dispatch rules use. A missing or unreadable
// dispatch file is tolerated and leaves every backend marked as unused; a missing backend
// directory is an error. A backend whose file cannot be parsed is logged and left out.
void ZuvoBackupArchive::readBackends() {
  // The old list goes first and the new one is stored only when complete, so an exception in
  // between leaves it unset rather than half filled.
  backends_.reset();
  std::set<std::string> used;
  const std::string confDir = systemPath("/etc/zuvo");
  const std::string dispatch = systemPath("/etc/zuvo/backendManager/dispatch.conf");
  std::error_code ec;
  if (fs::exists(confDir, ec) && fs::exists(dispatch, ec)) {
    try {
      used = BackendDispatchConfigFile(dispatch).getUsedBackends();
    } catch (const std::exception& e) {
      backupLogger().warning(fmt::format("Could not read dispatch configuration: {}", e.what()));
    }
  }
  const std::string dir = systemPath("/etc/zuvo/backends");
  if (!fs::is_directory(dir, ec))
    throw ZuvoBackupFileError(fmt::format("Could not read backend configuration: Missing directory \"{}\"", dir));
  std::vector<BackupBackend> list;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".conf")) continue;
    BackupBackend backend;
    // The name ends at the first dot, so "main.conf" and "main.old.conf" both give main and are
    // refused as duplicates by the loop below.
    backend.name = common::text_parts::lowerAscii(file.substr(0, file.find('.')));
    for (const auto& known : list)
      if (known.name == backend.name) throw ZuvoBackupFileError("Multiple backends with the same name are not supported.");
    try {
      std::ifstream in(entry.path(), std::ios::binary);
      if (!in) OSError::raiseFromErrno(errno, entry.path().string());
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) OSError::raiseFromErrno(errno, entry.path().string());
      auto parsed = common::config::parseBackendConfig(text.str());
      backend.module = parsed.module;
      if (parsed.config) backend.config = *parsed.config;
    } catch (const std::exception& e) {
      backupLogger().warning(fmt::format("Failed to read backend config \"{}\": {}", file, e.what()));
      continue;
    }
    backend.dispatch = used.count(backend.name) > 0;
    list.push_back(std::move(backend));
  }
  backends_ = std::move(list);
}

// Picks the backends whose module is of the given kind, which must be written in lower case as it
// is compared with the lower-cased module. The pointers lead into the cached list and must not be
// kept across another readBackends.
std::vector<const BackupBackend*> ZuvoBackupArchive::selected(std::string_view kind, Auto selection, bool backup) {
  std::vector<const BackupBackend*> out;
  for (const auto& backend : backends()) {
    if (common::text_parts::lowerAscii(backend.module) != kind) continue;
    if (!backend.dispatch) {
      // Auto::yes leaves out backends that the dispatch rules do not use. Any other choice takes
      // them too, with a warning when backing up.
      if (selection == Auto::yes) continue;
      if (backup) backupLogger().warning(fmt::format("Backing up backend {} although it's currently not in use.", backend.name));
    }
    out.push_back(&backend);
  }
  return out;
}

// A setting that exists but is not text counts as missing. With required set, the result always
// holds a value, because the other case throws; callers rely on this when they dereference it
// directly.
std::optional<std::string> backendSetting(const BackupBackend& backend, std::string_view key, bool required) {
  if (const Value* v = backend.config.find(key); v && v->isText()) return v->asText().str();
  if (required)
    throw ZuvoBackupFileError(fmt::format("Backend '{}' has no text setting '{}'", backend.name, key));
  return std::nullopt;
}

bool ZuvoBackupArchive::hasPrefix(std::string_view prefix, const std::optional<std::string>& name) const {
  std::string base(prefix);
  // Narrows the search to one backend: with the name main the file backend prefix becomes
  // "CONTENT/BACKENDS/FILE/main". Backups store names in lower case, so the name asked for has to
  // be in lower case too.
  if (name) base += "/" + *name;
  for (const auto& m : members_)
    if (pkg::ArchiveMemberValidator::below(m.name, base)) return true;
  return false;
}

bool ZuvoBackupArchive::hasConfiguration() const { return hasPrefix("CONTENT/CONF", std::nullopt); }
bool ZuvoBackupArchive::hasFileBackend(const std::optional<std::string>& name) const {
  return hasPrefix("CONTENT/BACKENDS/FILE", name);
}
bool ZuvoBackupArchive::hasDHCPBackend(const std::optional<std::string>& name) const {
  return hasPrefix("CONTENT/BACKENDS/DHCP", name);
}
bool ZuvoBackupArchive::hasMySQLBackend(const std::optional<std::string>& name) const {
  return hasPrefix("CONTENT/BACKENDS/MYSQL", name);
}

std::string ZuvoBackupArchive::checksumOf(const std::string& member) const {
  auto it = checksumIndex_.find(member);
  // An unlisted member gives an empty string, which equals no real digest of 40 hex digits, so
  // verify rejects content that the checksum list does not mention.
  return it == checksumIndex_.end() ? std::string() : it->second;
}

// ---- adding content ----

void ZuvoBackupArchive::addPath(const fs::path& path, const fs::path& dir, const std::string& prefix) {
  if (!writing_ || closed_) throw ZuvoBackupFileError("Backup archive is not open for writing.");
  std::string p = path.string(), d = dir.string();
  if (p.compare(0, d.size(), d) != 0)
    throw ValueError(fmt::format("'{}' does not lie below '{}'", p, d));
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  // Only the part after dir is kept in the member name: "/etc/dhcp/dhcpd.conf" with dir
  // "/etc/dhcp" ends in "/dhcpd.conf". When path and dir are equal nothing remains, and the prefix
  // itself becomes the root directory member.
  addEntry(path, "CONTENT/" + prefix + p.substr(d.size()), ancestors);
}

// Adds one path and, for a directory, everything below it. What vanished or has an unsupported
// type is logged and skipped; other errors end the backup. The ancestors are the directories from
// the root down to this one, by device and inode.
void ZuvoBackupArchive::addEntry(const fs::path& path, const std::string& member,
                                 std::vector<std::pair<dev_t, ino_t>>& ancestors) {
  interruptionPoint();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) OSError::raiseFromErrno(errno, path.string());
    backupLogger().info(fmt::format("'{}' does not exist. Skipping.", path.string()));
    return;
  }
  std::string linkTarget;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) OSError::raiseFromErrno(errno, path.string());
    linkTarget.assign(buffer.data(), static_cast<std::size_t>(n));
    // From here on st describes the link's target, so the type checks below decide by what the
    // link leads to. A link whose target cannot be examined is skipped.
    if (::stat(path.c_str(), &st) != 0) {
      backupLogger().info(fmt::format("'{}' does not exist. Skipping.", path.string()));
      return;
    }
    if (S_ISDIR(st.st_mode)) linkTarget.clear();  // followed: stored as a directory
  }
  if (S_ISDIR(st.st_mode)) {
    // Following directory links could recurse forever. Only the directories on the current path
    // are compared, so one directory reached by two separate paths is stored twice.
    for (const auto& [dev, ino] : ancestors)
      if (dev == st.st_dev && ino == st.st_ino) {
        backupLogger().warning(fmt::format("Skipping '{}': it leads back to a directory on its own path.", path.string()));
        return;
      }
    writer_->begin(headerOf(member, st, pkg::MemberType::directory));
    members_.push_back({member, pkg::MemberType::directory, 0});
    // The names are collected first, so the directory is closed again before the descent and deep
    // trees do not hold one open handle per level.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(path)) entries.push_back(e.path());
    ancestors.emplace_back(st.st_dev, st.st_ino);
    for (const auto& e : entries) addEntry(e, member + "/" + e.filename().string(), ancestors);
    // Removed again so that a sibling linking to this directory is not taken for a loop.
    ancestors.pop_back();
    return;
  }
  // Also keeps the open below from blocking on a named pipe.
  if (!S_ISREG(st.st_mode)) {
    backupLogger().warning(fmt::format("'{}' is no regular file, directory or link. Skipping.", path.string()));
    return;
  }
  // A link to a file is stored as the link, with the digest of the file.
  const bool link = !linkTarget.empty();
  // A path seen as a regular file must still be one: O_NOFOLLOW makes the open fail if a link took
  // its place since lstat. For a link the target is opened on purpose, to hash it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) OSError::raiseFromErrno(errno, path.string());
  std::string digest;
  try {
    struct stat fst {};
    if (::fstat(fd, &fst) != 0) OSError::raiseFromErrno(errno, path.string());
    if (link) {
      struct stat lst {};
      // st now holds the target's data, but the member needs the owner, mode and time of the link
      // itself, so the link is examined once more.
      if (::lstat(path.c_str(), &lst) != 0) OSError::raiseFromErrno(errno, path.string());
      auto header = headerOf(member, lst, pkg::MemberType::symlink);
      header.link_target = linkTarget;
      // No writer is passed: the target's content is only hashed, and the archive gets just the
      // header with the link target.
      digest = hashFd(fd, path.string(), fst.st_size, nullptr);
      writer_->begin(header);
    } else {
      addFile(fd, path.string(), member);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  // addFile has already recorded a regular file; only links are still to be entered.
  if (!link) return;
  members_.push_back({member, pkg::MemberType::symlink, 0});
  checksums_.emplace_back(member, digest);
  checksumIndex_[member] = digest;
}

void ZuvoBackupArchive::addFile(int fd, const std::string& shown, const std::string& member) {
  struct stat st {};
  // The size comes from the open descriptor, and the header and hashFd use the same value. The
  // data written therefore has exactly the announced length even if the file changes meanwhile.
  if (::fstat(fd, &st) != 0) OSError::raiseFromErrno(errno, shown);
  writer_->begin(headerOf(member, st, pkg::MemberType::file));
  const std::string digest = hashFd(fd, shown, st.st_size, writer_.get());
  members_.push_back({member, pkg::MemberType::file, 0});
  checksums_.emplace_back(member, digest);
  checksumIndex_[member] = digest;
}

// ---- verification ----

bool ZuvoBackupArchive::verify() {
  if (writing_) throw ZuvoBackupFileError("Backup archive is not finalized.");
  // The digests were taken while the opening pass streamed the members.
  for (const auto& content : contentDigests_) {
    if (content.digest != checksumOf(content.name)) {
      backupLogger().trace(fmt::format("Read {} bytes from file {}, resulting in checksum {}", content.bytes,
                                       content.name, content.digest));
      throw ZuvoBackupFileError(fmt::format("Backup Archive is not valid: File {} is corrupted", content.name));
    }
  }
  return true;
}

// ---- backups ----

void ZuvoBackupArchive::backupConfiguration() {
  const std::string conf = systemPath("/etc/zuvo");
  // Never what a killed restore left half done, nor one running.
  StoreLock lock(conf);
  removeStale(conf, "restore");
  addPath(conf, conf, "CONF");
}

void ZuvoBackupArchive::backupFileBackend(Auto selection) {
  for (const BackupBackend* backend : selected("file", selection, true)) {
    const std::string baseDir = storeBaseDir(systemPath(*backendSetting(*backend, "baseDir", true))).string();
    const std::string hostKeyFile = systemPath(*backendSetting(*backend, "hostKeyFile", true));
    // Never the leftovers of a killed restore, nor one running.
    StoreLock lock(baseDir);
    finishInterruptedRestore(baseDir, fs::path(hostKeyFile));
    addPath(baseDir, baseDir, "BACKENDS/FILE/" + backend->name);
    const std::string keyDir = fs::path(hostKeyFile).parent_path().string();
    // The key file gets a member of its own only if its folder's path does not contain the base
    // directory's path. With base "/var/lib/store" and key "/etc/zuvo/keys" it is stored as "keys"
    // under FILE_HOSTKEYS and the backend's name.
    if (keyDir.find(baseDir) == std::string::npos)
      addPath(hostKeyFile, keyDir, "BACKENDS/FILE_HOSTKEYS/" + backend->name);
  }
}

void ZuvoBackupArchive::backupDHCPBackend(Auto selection) {
  for (const BackupBackend* backend : selected("dhcpd", selection, true)) {
    auto file = backendSetting(*backend, "dhcpdConfigFile", false);
    // Unlike the file backend's settings this one is optional, so a backend without it is passed
    // over silently. A configured file that does not exist is logged and skipped by addEntry.
    if (!file) continue;
    const std::string path = systemPath(*file);
    StoreLock lock(path);  // never while a restore replaces it
    addPath(path, fs::path(path).parent_path(), "BACKENDS/DHCP/" + backend->name);
  }
}

}  // namespace zuvo::legacy

// Type recognition, the pigz gate, the external commands, the source walk,
// the choice of the way and the scoped working directory. The two ways live
// in archive_internal.cpp and archive_external.cpp.
#include "zuvocommon/package/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_detail.hpp"
#include "zuvocommon/system/landlock.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

const logging::Logger& archive_logger() { return logging::get_logger("zuvocommon.package"); }

// A relative path is resolved against the working directory at construction, so a later chdir does
// not change which file is meant. The archive path gets a leading slash: "a/b" becomes "/a/b" and
// an empty one "/".
ArchiveFile::ArchiveFile(fs::path p, std::int64_t s, std::string a)
    : path(p.is_absolute() ? std::move(p) : fs::absolute(p)), size(s), archive_path(std::move(a)) {
  if (archive_path.empty() || archive_path.front() != '/') archive_path.insert(0, "/");
}

const std::vector<std::string> CPIO_EXTRACT_COMMAND = {"cpio",    "--unconditional",     "--extract",
                                                       "--make-directories", "--quiet", "--no-preserve-owner",
                                                       "--no-absolute-filenames"};
// The final "-" belongs to --file and makes tar read the archive from standard input. A file
// pattern may be appended after it, and --wildcards makes tar treat that pattern as a glob.
const std::vector<std::string> TAR_EXTRACT_COMMAND = {"tar", "--wildcards", "--no-same-owner", "--extract", "--file",
                                                      "-"};
// Ends with --file on purpose: the next argument appended must be the archive's name.
const std::vector<std::string> TAR_CREATE_COMMAND = {"tar", "--owner=nobody", "--group=nogroup", "--create",
                                                     "--file"};

bool starts_zstd_stream(std::string_view head) {
  if (head.size() < 4) return false;
  // A frame (28 B5 2F FD) or a skippable frame (5? 2A 4D 18), after which
  // the stream goes on with the next frame.
  return head.substr(0, 4) == "\x28\xB5\x2F\xFD" ||
         ((static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 && head.substr(1, 3) == "\x2A\x4D\x18");
}

// Names the type from the first bytes of a file. The tar mark sits at offset 257, so a head needs
// 257 + 5 = 262 bytes for tar to be recognised; the other types need only the first few.
std::string file_type_of(std::string_view head) {
  // The length test must come first: compare throws out_of_range when pos lies beyond the head,
  // whereas a short head should simply not match.
  auto at = [&](std::size_t pos, std::string_view magic) { return head.size() >= pos + magic.size() && head.compare(pos, magic.size(), magic) == 0; };
  if (at(1, "\xB5\x2F\xFD") || starts_zstd_stream(head)) return "zstd";
  if (at(0, "\x1F\x8B\x08")) return "gz";
  if (at(0, "BZh")) return "bzip2";
  if (at(0, "07070")) return "cpio";
  if (at(257, "ustar")) return "tar";
  throw TypeError("get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
}

std::string get_file_type(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raiseFromErrno(errno ? errno : ENOENT, path.string());
  // 262 bytes reach just to the end of the tar mark. A shorter file is cut back to what was read,
  // so no padding zeros are taken for content.
  std::string head(262, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return file_type_of(head);
}

// ---- the pigz gate ----

namespace {

// Guards pigzDecision, which is empty until use_pigz first asks.
std::mutex pigzLock;
std::optional<bool> pigzDecision;

// Dotted numbers compared numerically; absent when `text` is no version.
std::optional<std::vector<long>> versionNumbers(const std::string& text) {
  std::vector<long> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('.', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    // At most nine digits per part keep stol within range even where long has 32 bits. An empty
    // part, as in "2..3", makes the whole text no version.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    out.push_back(std::stol(part));
    pos = end + 1;
    if (end + 1 == text.size()) return std::nullopt;  // trailing dot
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Decides whether pigz is used: the configuration must not forbid it, and the program must answer
// with version 2.2.3 or later. A configuration that cannot be read is only logged and the program
// is still asked; a failure while running pigz means no.
bool decidePigz() {
  try {
    if (!config::ZuvoConfig::instance(false).get("packages", "use_pigz").asBool()) return false;
  } catch (const std::exception& e) {
    archive_logger().warning(fmt::format("Failed to read packages.use_pigz: {}", e.what()));
  }
  try {
    auto result = subprocess::run({"pigz", "--version"}, subprocess::RunOptions(subprocess::Timeout::seconds(30)));
    if (result.exitCode != 0) return false;
    // Both output streams are searched, and the program's name and outer white space are removed:
    // "pigz 2.4" with a newline leaves "2.4".
    std::string text = result.err + result.out;
    for (std::size_t p; (p = text.find("pigz")) != std::string::npos;) text.erase(p, 4);
    auto first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    auto version = versionNumbers(text);
    // Vectors compare number by number from the left: {2, 4} passes since 4 > 2, while {2, 2}
    // fails because it is a shorter prefix of {2, 2, 3}.
    bool ok = version && *version >= std::vector<long>{2, 2, 3};
    archive_logger().debug(fmt::format("pigz version '{}': {}", text, ok ? "using pigz" : "not using pigz"));
    return ok;
  } catch (const std::exception& e) {
    archive_logger().debug(fmt::format("pigz not usable: {}", e.what()));
    return false;
  }
}

}  // namespace

// The lock is held while the decision is made, so threads that arrive together wait for one answer
// instead of each starting pigz. A no is kept just like a yes.
bool use_pigz() {
  std::lock_guard guard(pigzLock);
  if (!pigzDecision) pigzDecision = decidePigz();
  return *pigzDecision;
}

void reset_use_pigz_for_tests() {
  std::lock_guard guard(pigzLock);
  pigzDecision.reset();
}

// ---- commands ----

std::vector<std::string> last_suffixes(const fs::path& path, std::size_t count) {
  std::vector<std::string> out;
  fs::path name = path.filename();
  // Takes suffixes from the right and puts each in front, so they keep the order of the name:
  // "a.tar.gz" gives ".gz", then ".tar" before it. Fewer than count come back when the name runs
  // out of them.
  while (out.size() < count && name.has_extension()) {
    out.insert(out.begin(), name.extension().string());
    name = name.stem();
  }
  return out;
}

std::string last_suffix(const fs::path& path) {
  auto s = last_suffixes(path, 1);
  return s.empty() ? "" : s.front();
}

namespace {
// Looking at two suffixes lets "x.cpio.gz" count as cpio, with the compression suffix behind it.
bool amongLastTwo(const fs::path& archive, std::string_view suffix) {
  auto s = last_suffixes(archive, 2);
  return std::find(s.begin(), s.end(), suffix) != s.end();
}
}  // namespace

// The name decides first and cpio goes before tar; type is called only when neither suffix is
// there, so a telling name costs no look at the file. The type of a compressed file, such as gz,
// is refused with TypeError here. The pattern has to come last, after the options.
std::vector<std::string> extract_command_for(const fs::path& archive, const std::function<std::string()>& type,
                                             const std::optional<std::string>& file_pattern) {
  std::vector<std::string> cmd;
  if (amongLastTwo(archive, ".cpio")) {
    cmd = CPIO_EXTRACT_COMMAND;
  } else if (amongLastTwo(archive, ".tar")) {
    cmd = TAR_EXTRACT_COMMAND;
  } else {
    std::string found = type();
    if (found == "tar") cmd = TAR_EXTRACT_COMMAND;
    else if (found == "cpio") cmd = CPIO_EXTRACT_COMMAND;
    else throw TypeError(fmt::format("Archive to extract must be 'tar' or 'cpio', found: {}", found));
  }
  if (file_pattern) cmd.push_back(*file_pattern);
  return cmd;
}

std::vector<std::string> extract_command(const fs::path& archive, const std::optional<std::string>& file_pattern) {
  return extract_command_for(archive, [&] { return get_file_type(archive); }, file_pattern);
}

namespace {
std::vector<std::string> gzipDecompressor(bool pigz) {
  if (pigz) return {"pigz", "--stdout", "--quiet", "--decompress"};
  return {"gunzip", "--stdout", "--quiet", "--decompress"};
}

// Whether zstd, found on the search path, takes "--no-asyncio" (1.5.3 on).
// Asked once per search path: a program run costs more than decompressing
// a small archive. Throws "Zstdcat not available." without it.
bool zstdFound() {
  // The answer is shared by all threads and kept under the lock together with the search path it
  // was found with. A changed PATH makes the next call ask again.
  static std::mutex lock;
  static std::optional<std::string> foundWith;  // the PATH under which zstdcat answered
  static bool noAsyncIo = false;
  const char* path = std::getenv("PATH");
  const std::string searched = path ? path : "";
  std::lock_guard guard(lock);
  // An empty foundWith equals no string, not even an empty one, so the first call goes on to ask
  // even when PATH is unset.
  if (foundWith == searched) return noAsyncIo;
  auto answers = [](const std::vector<std::string>& command) {
    try {
      return subprocess::run(command, subprocess::RunOptions(subprocess::Timeout::seconds(30))).exitCode == 0;
    } catch (const OSError&) {
      return false;
    }
  };
  // Its own reading of the option tells: an older one refuses it.
  const bool taken = answers({"zstdcat", "--no-asyncio", "--version"});
  // The plain question is put only after the first failed; it tells an older program, which stays
  // usable without the option, from a missing one. The throw comes before foundWith is set, so a
  // failure is not remembered and the next call tries again.
  if (!taken && !answers({"zstdcat", "--version"})) throw RuntimeError("Zstdcat not available.");
  noAsyncIo = taken;
  foundWith = searched;
  return noAsyncIo;
}

}  // namespace

// Chooses by the last suffix alone, without opening the file. The commands name no input file, so
// the caller has to feed the archive to their standard input and take the result from standard
// output.
std::vector<std::string> decompress_command(const fs::path& archive) {
  std::string suffix = last_suffix(archive);
  if (suffix == ".gz" || suffix == ".gzip") return gzipDecompressor(use_pigz());
  if (suffix == ".bz2" || suffix == ".bzip2") return {"bunzip2", "--stdout", "--quiet", "--decompress"};
  if (suffix == ".zstd") {
    // Called for its exception when zstdcat is missing; the answer about the option is not needed
    // here.
    zstdFound();
    return {"zstd", "--stdout", "--quiet", "--decompress"};
  }
  throw RuntimeError(fmt::format("Unknown compression of file '{}'", archive.string()));
}

namespace {
// Must stay in step with the suffixes decompress_command knows: one accepted here but not there
// would end in its "Unknown compression" error.
bool compressionSuffix(const std::string& suffix) {
  return suffix == ".gz" || suffix == ".gzip" || suffix == ".bz2" || suffix == ".bzip2" || suffix == ".zstd";
}
}  // namespace

// The command that decompresses the archive, or an empty one when neither name nor bytes show a
// compression. head holds the first bytes of the file, and pigz, when given, replaces use_pigz as
// the gate.
std::vector<std::string> extraction_decompressor_for(const fs::path& archive, std::string_view head,
                                                     const std::function<bool()>& pigz) {
  // The name's compression suffix chooses the program, which then refuses
  // bytes of another compression, or none; only a name without one leaves
  // the choice to the bytes (the older flows' inner archives).
  std::string suffix = last_suffix(archive);
  if (!compressionSuffix(suffix)) {
    try {
      const std::string type = file_type_of(head);
      // The type is turned into a suffix so that one path below serves both cases. Tar and cpio
      // give an empty suffix, as do unknown bytes through the catch, and the caller gets no
      // command.
      suffix = type == "gz" ? ".gz" : type == "bzip2" ? ".bz2" : type == "zstd" ? ".zstd" : "";
    } catch (const TypeError&) {
      suffix.clear();
    }
    if (suffix.empty()) return {};
  }
  // The gate is called for gzip only, so other compressions never start pigz to ask its version.
  // In the other branch a made-up name such as "archive.bz2" carries the suffix, which may have
  // come from the bytes, into decompress_command.
  std::vector<std::string> command = (suffix == ".gz" || suffix == ".gzip") && pigz
                                         ? gzipDecompressor(pigz())
                                         : decompress_command("archive" + suffix);
  // pigz inflates on one thread whatever it is told; by default it adds
  // threads that only read its input, compute the check and write its
  // output, handing every 32 KiB piece between them. Into a pipe to the
  // next program those hand-overs cost about a third more CPU time than
  // the inflating itself and gain no time: the extraction's pigz works
  // alone.
  if (!command.empty() && command.front() == "pigz") command.insert(command.end(), {"--processes", "1"});
  // zstd, likewise, hands each block it decompressed to a thread of its
  // own that writes it: its own thread writes instead.
  if (!command.empty() && command.front() == "zstd" && zstdFound()) command.push_back("--no-asyncio");
  return command;
}

std::vector<std::string> extraction_decompressor(const fs::path& archive, const std::function<bool()>& pigz) {
  std::ifstream in(archive, std::ios::binary);
  // The file is opened even when its name settles the choice, so one that cannot be opened fails
  // here, before a program is started. ENOENT stands in when errno holds nothing.
  if (!in) OSError::raiseFromErrno(errno ? errno : ENOENT, archive.string());
  std::string head(262, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return extraction_decompressor_for(archive, head, pigz);
}

// Finds the version as a "v" after white space, followed by digits and dots: "64-bits v1.5.2, by"
// gives "1.5.2", cut at the comma. A word such as "version" has no digit after its "v" and is
// passed over. Without a match the result is "0", which compares below every real version.
std::string zstd_version() {
  subprocess::Result result;
  try {
    result = subprocess::run({"zstd", "--version"}, subprocess::RunOptions(subprocess::Timeout::seconds(30)));
  } catch (const OSError&) {
    throw RuntimeError("Zstd not available.");
  }
  if (result.exitCode != 0) throw RuntimeError("Zstd not available.");
  const std::string& out = result.out;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(out[i])) || out[i + 1] != 'v') continue;
    std::size_t end = out.find_first_not_of("0123456789.", i + 2);
    if (end == std::string::npos) end = out.size();
    if (end > i + 2) return out.substr(i + 2, end - i - 2);
  }
  return "0";
}

// The gzip and bzip2 commands write to standard output, which the caller must direct into the
// archive. The zstd command writes the archive itself through -o. All of them read the data from
// standard input.
std::vector<std::string> compress_command(const fs::path& archive, const std::string& compression) {
  if (compression == "gz" || compression == "gzip")
    return {use_pigz() ? "pigz" : "gzip", "--rsyncable", "--quiet", "-"};
  if (compression == "bz2" || compression == "bzip2") return {"bzip2", "--quiet", "-"};
  if (compression == "zstd") {
    std::vector<std::string> cmd = {"zstd", "-"};
    std::vector<long> version;
    std::string text = zstd_version();
    // Splits "1.5.2" into {1, 5, 2}; an empty or overlong part counts as 0. Since pos may equal
    // the size, even an empty text yields one number.
    for (std::size_t pos = 0; pos <= text.size();) {
      std::size_t end = std::min(text.find('.', pos), text.size());
      std::string digits = text.substr(pos, end - pos);
      version.push_back(digits.empty() || digits.size() > 9 ? 0 : std::stol(digits));
      pos = end + 1;
    }
    // The option is passed from 1.3.8 on; numeric comparison matters here, as 1.10.0 would sort
    // before 1.3.8 as text.
    if (version >= std::vector<long>{1, 3, 8}) cmd.push_back("--rsyncable");
    cmd.insert(cmd.end(), {"-o", archive.string()});
    return cmd;
  }
  throw RuntimeError(fmt::format("Unknown compression '{}'", compression));
}

// ---- the walk ----

namespace {

// A walk pattern split into its components once: it is matched against
// every name of the tree.
class WalkPattern {
 public:
  // Empty components are dropped, so "/a//b" becomes the parts "a" and "b" with the anchor kept in
  // anchored_ alone.
  explicit WalkPattern(const std::string& pattern) : anchored_(!pattern.empty() && pattern.front() == '/') {
    std::size_t pos = 0;
    while (pos <= pattern.size()) {
      std::size_t slash = pattern.find('/', pos);
      if (slash == std::string::npos) slash = pattern.size();
      if (slash > pos) parts_.push_back(pattern.substr(pos, slash - pos));
      pos = slash + 1;
    }
  }

  // Component by component from the right; an anchored pattern matches the
  // whole path. The last component is matched in place.
  bool matches(const std::string& path) const {
    // A pattern without components, such as "" or "/", matches nothing.
    if (parts_.empty()) return false;
    if (anchored_ && (path.empty() || path.front() != '/')) return false;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos <= path.size();) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      if (slash > pos) ++count;
      pos = slash + 1;
    }
    // "/.git" has one component and so matches "/.git" but not "/a/.git", which has two;
    // unanchored "*~" needs at least one and matches "a/b~". This check also protects the loop
    // below: with enough components in the path, end cannot reach 0 while a part is still to be
    // matched.
    if (anchored_ ? count != parts_.size() : count < parts_.size()) return false;
    std::string scratch;
    std::size_t end = path.size();
    for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) {
      while (path[end - 1] == '/') --end;
      const std::size_t slash = path.rfind('/', end - 1);
      const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
      const char* component = path.c_str() + begin;
      // fnmatch needs a text that ends in a zero byte. The tail of the path already does; a
      // component further left is copied out first.
      if (end != path.size()) {
        scratch.assign(path, begin, end - begin);
        component = scratch.c_str();
      }
      // FNM_NOESCAPE makes a backslash an ordinary character. Without FNM_PERIOD, "*" also matches
      // names that begin with a dot.
      if (::fnmatch(part->c_str(), component, FNM_NOESCAPE) != 0) return false;
      end = begin;
    }
    return true;
  }

 private:
  bool anchored_;
  std::vector<std::string> parts_;
};

std::vector<WalkPattern> walkPatterns(const std::vector<std::string>& patterns) {
  return {patterns.begin(), patterns.end()};
}

// closedir also closes the descriptor that was given to fdopendir, so the stream is the only owner
// of it.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The directory walk: each directory is opened once, and its entries are
// looked at through it, by name.
struct Walk {
  // A reference: the options must outlive the walk.
  const WalkOptions& options;
  std::vector<WalkPattern> excludeDirs;
  std::vector<WalkPattern> excludeFiles;
  // Device and inode of the directories opened so far, which identify a directory whatever path or
  // link leads to it.
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<ArchiveFile> out;

  static bool excluded(const std::string& path, const std::vector<WalkPattern>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const WalkPattern& p) { return p.matches(path); });
  }

  // Adds the entries of one directory to out: first the linked directories that are not walked,
  // then the files, then the contents of the subdirectories by recursion. dir is the path on disk;
  // rel is the path inside the archive, without a leading slash and empty for the root.
  void walk(const std::string& dir, const std::string& rel) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) OSError::raiseFromErrno(errno, dir);
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
      // errno is saved first because close may overwrite it. The descriptor is closed by hand only
      // here, where no stream has taken it over.
      const int error = errno;
      ::close(fd);
      OSError::raiseFromErrno(error, dir);
    }
    struct stat self {};
    if (::fstat(fd, &self) != 0) OSError::raiseFromErrno(errno, dir);
    // Entered before any subdirectory is looked at, so a link to this directory or to one above it
    // is recognised.
    visited.insert({self.st_dev, self.st_ino});

    const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared before each
      // call tells them apart.
      errno = 0;
      const struct dirent* e = ::readdir(stream.get());
      if (!e) {
        if (errno != 0) OSError::raiseFromErrno(errno, dir);
        break;
      }
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // readdir gives names in no fixed order; sorting makes the archive's order repeatable.
    std::sort(names.begin(), names.end());
    struct Sub {
      std::string name;
      bool link;
    };
    std::vector<Sub> subdirs;
    struct File {
      std::string name;
      bool link;
      std::int64_t size;  // of a file that is no link (its lstat is its stat)
    };
    std::vector<File> files;
    // The status of an entry, through its link when `follow`.
    auto statOf = [&](const std::string& name, bool follow, struct stat& st) {
      return ::fstatat(fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    };
    for (auto& name : names) {
      struct stat l {}, s {};
      if (!statOf(name, false, l)) OSError::raiseFromErrno(errno, prefix + name);
      bool link = S_ISLNK(l.st_mode);
      // A link counts as a directory only when its target can be reached and is one; a dangling
      // link falls among the files.
      bool isDir = S_ISDIR(l.st_mode) || (link && statOf(name, true, s) && S_ISDIR(s.st_mode));
      if (isDir) subdirs.push_back({std::move(name), link});
      else files.push_back({std::move(name), link, S_ISREG(l.st_mode) ? static_cast<std::int64_t>(l.st_size) : 0});
    }
    auto relOf = [&](const std::string& name) { return rel.empty() ? name : rel + "/" + name; };
    // The leading slash is added for the match so that an anchored pattern such as "/.git" applies
    // to the top of the tree only. Excluded directories are dropped before they are ever opened.
    std::erase_if(subdirs, [&](const Sub& d) {
      if (!excluded("/" + relOf(d.name), excludeDirs)) return false;
      archive_logger().debug(fmt::format("Directory '{}' is excluded", prefix + d.name));
      return true;
    });
    // A directory with neither files nor remaining subdirectories is listed itself, or it would be
    // lost; one that has any gets no entry of its own. An empty root is listed as "/".
    if (files.empty() && subdirs.empty()) {
      out.emplace_back(fs::path(dir), 0, "/" + rel);
      return;
    }
    std::vector<std::string> descend;
    for (const auto& d : subdirs) {
      // Real directories are walked. A linked one is walked only when links are followed and its
      // target was not yet visited; otherwise it becomes an entry of size 0.
      bool walkIt = !d.link;
      if (d.link && options.follow_symlinks) {
        struct stat s {};
        if (!statOf(d.name, true, s)) OSError::raiseFromErrno(errno, prefix + d.name);
        walkIt = !visited.count({s.st_dev, s.st_ino});  // a link back into the tree is walked once
      }
      if (walkIt) descend.push_back(d.name);
      else out.emplace_back(fs::path(prefix + d.name), 0, "/" + relOf(d.name));
    }
    for (const auto& [name, link, ownSize] : files) {
      std::string fileRel = relOf(name);
      if (excluded(fileRel, excludeFiles)) {
        archive_logger().debug(fmt::format("File '{}' is excluded", prefix + name));
        continue;
      }
      // Links count as 0 bytes unless they are followed; then the target's size counts, if it is a
      // regular file. A dangling link raises an error in that case, since there is nothing to
      // follow.
      std::int64_t size = link ? 0 : ownSize;
      if (link && options.follow_symlinks) {
        struct stat s {};
        if (!statOf(name, true, s)) OSError::raiseFromErrno(errno, prefix + name);
        size = S_ISREG(s.st_mode) ? s.st_size : 0;
      }
      out.emplace_back(fs::path(prefix + name), size, "/" + std::move(fileRel));
    }
    // Closed before the recursion, so the number of open descriptors does not grow with the depth
    // of the tree. fd is invalid from here on, and statOf with it.
    stream.reset();
    for (const auto& name : descend) walk(prefix + name, relOf(name));
  }
};

}  // namespace

bool matches_walk_pattern(const std::string& path, const std::string& pattern) {
  return WalkPattern(pattern).matches(path);
}

// Lists given in the options replace the defaults instead of adding to them; an empty list
// therefore excludes nothing.
std::vector<ArchiveFile> get_archive_files(const fs::path& base_dir, const WalkOptions& options) {
  static const std::vector<std::string> defaultDirs = {"/.svn", "/.git"};
  static const std::vector<std::string> defaultFiles = {"*~", "[Tt]humbs.db", ".[Dd][Ss]_[Ss]tore"};
  Walk w{options, walkPatterns(options.exclude_dirs ? *options.exclude_dirs : defaultDirs),
         walkPatterns(options.exclude_files ? *options.exclude_files : defaultFiles), {}, {}};
  w.walk(fs::absolute(base_dir).string(), "");
  // The move is needed: out is a member of a local object, which a plain return would copy.
  return std::move(w.out);
}

// Returns the sum of the file sizes, with or without a listener; progress stays untouched when
// there is none.
std::int64_t start_creation_progress(const std::vector<ArchiveFile>& files, ArchiveProgressListener* listener,
                                     std::optional<ArchiveProgress>& progress) {
  std::int64_t total = 0;
  for (const auto& f : files) total += f.size;
  archive_logger().info(fmt::format("Adding {} files with a total size of {}", files.size(), total));
  if (listener) {
    progress.emplace(total);
    progress->register_progress_listener(listener);
  }
  return total;
}

// ---- choice of the way ----

namespace {

// The external way for cpio archives and, with the pigz gate open, for
// gzip archives, where the kernel can confine the programs; the internal
// way for everything else.
bool takesExternalWay(const fs::path& archive, const std::string& type) {
  // Name or bytes may show the format: "x.cpio.bz2" counts as cpio by its name although its bytes
  // say bzip2. "x.tar.gz" goes on only with the pigz gate open, and "x.tar.bz2" takes the internal
  // way.
  bool cpio = amongLastTwo(archive, ".cpio") || type == "cpio";
  std::string suffix = last_suffix(archive);
  bool gz = suffix == ".gz" || suffix == ".gzip" || type == "gz";
  // The order of the tests keeps use_pigz, which may start a program, from being called unless the
  // archive is gzip and not cpio.
  if (!cpio && !(gz && use_pigz())) return false;
  if (external_extraction_confined()) return true;
  archive_logger().debug(fmt::format("Extracting '{}' the internal way: the kernel cannot confine the external programs",
                                     escaped_utf8(archive.string())));
  return false;
}

}  // namespace

bool external_extraction_confined() { return WriteConfinement::available(); }

// The type is read first, so a file of no known type throws TypeError before the destination is
// created.
void extract_archive(const fs::path& archive, const fs::path& destination, const ExtractOptions& options) {
  if (takesExternalWay(archive, get_file_type(archive))) extract_archive_external(archive, destination, options);
  else extract_archive_internal(archive, destination, options);
}

namespace {

// Extracts the file `archive` by `way` into `destination`, through a
// staging area committed when every member was accepted.
void extractFile(const fs::path& archiveIn, const fs::path& destination, const ExtractOptions& options, Way way) {
  // Made absolute before the opener below captures it, so each opening means the same file even if
  // the working directory changes.
  const fs::path archive = fs::absolute(archiveIn);
  archive_logger().info(fmt::format("Extracting archive {} to destination {}", archive.string(), destination.string()));
  fs::create_directories(destination);
  StagingArea staging(destination, {options.rules});
  extract_compared([&] { return std::make_unique<ArchiveBytes>(archive); }, staging, staging.destination(), options,
                   way);
  // Reached only when the extraction returned normally; an exception leaves the function without a
  // commit.
  staging.commit();
}

}  // namespace

void extract_archive_internal(const fs::path& archive, const fs::path& destination, const ExtractOptions& options) {
  extractFile(archive, destination, options, Way::internal);
}

// Takes the external way unconditionally; the check for confinement belongs to takesExternalWay
// and is not made here.
void extract_archive_external(const fs::path& archive, const fs::path& destination, const ExtractOptions& options) {
  extractFile(archive, destination, options, Way::external);
}

// Extracts an archive that is itself a member of outer. The staging area belongs to the caller and
// is not committed here, so the caller must do that. shown is the destination named in the log and
// handed on to the extraction.
void extract_archive_member(const fs::path& outerIn, const std::string& member, StagingArea& staging,
                            const fs::path& shown, const ExtractOptions& options) {
  const fs::path outer = fs::absolute(outerIn);
  archive_logger().info(fmt::format("Extracting archive {} to destination {}", (outer / member).string(), shown.string()));
  auto open = [&] { return std::make_unique<ArchiveBytes>(outer, member); };
  std::unique_ptr<ArchiveBytes> bytes = open();
  // The way follows from the member's own name and first bytes, not from those of the outer
  // archive.
  const Way way = takesExternalWay(bytes->name(), file_type_of(bytes->head())) ? Way::external : Way::internal;
  // This opening served only the choice of the way; it is released before the extraction opens the
  // member through the same function.
  bytes.reset();
  extract_compared(open, staging, shown, options, way);
}

// An output observer or any compression other than exactly "gz" leads to the internal way.
// use_pigz is asked last, so pigz is not started for archives that cannot use it.
void create_archive(const fs::path& archive, const std::vector<ArchiveFile>& files, const CreateOptions& options) {
  if (options.compression == "gz" && !options.output_observer && use_pigz()) create_archive_external(archive, files, options);
  else create_archive_internal(archive, files, options);
}

// ---- chdir ----

chdir::chdir(const fs::path& directory) : previous_(fs::current_path()) { fs::current_path(directory); }

// The error is swallowed because a destructor must not throw: if the earlier directory is gone,
// the process stays where it is. The working directory belongs to the whole process, so other
// threads see both changes, and nested objects must end in reverse order.
chdir::~chdir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

}  // namespace zuvo::common::package

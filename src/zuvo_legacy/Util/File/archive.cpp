// Archive selection, compression probes and the command tables of the older
// archive commands. The two drivers that run the commands are in
// archive_driver.cpp.
#include "zuvo_legacy/Util/File/archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/File/Zuvo/zuvo_conf_file.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/system/landlock.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can give for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool endsWith(const std::string& text, std::string_view suffix) { return text.ends_with(suffix); }

// stat() follows links, so a dangling link counts as missing, as does a path that cannot be
// reached; a directory counts as existing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Guards both cached answers below. An empty optional means "not probed yet", which differs from a
// stored false.
std::mutex g_probeMutex;
std::optional<bool> g_pigz;
std::optional<bool> g_zstd;

}  // namespace

std::string getFileType(const std::string& filename) {
  // The engine's recognition, in this module's names.
  std::string type;
  try {
    type = common::package::get_file_type(filename);
  } catch (const TypeError&) {
    throw NotImplementedError("getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.");
  }
  // Only "zstd" is renamed; other types just gain a dot, "gz" becoming ".gz". Callers search these
  // names for parts such as "gz" or "tar", so a changed spelling would break their choice.
  return type == "zstd" ? ".zst" : "." + type;
}

bool is_pigz_available() {
  // Held during the whole probe, so threads asking at the same time wait for one result instead of
  // each starting the program.
  std::lock_guard lock(g_probeMutex);
  if (g_pigz) return *g_pigz;
  bool enabled = true;
  try {
    enabled = isPigzEnabledByMainConfig();
  } catch (const OSError&) {
    // An unreadable or missing main configuration forbids nothing.
  }
  bool available = false;
  if (enabled) {
    try {
      ExecuteOptions options;
      options.shell = false;
      options.timeout = 60;
      auto lines = execute(Value(List{Value("pigz"), Value("--version")}), options);
      // Cuts the five characters of "pigz " off the first line: "pigz 2.6" leaves "2.6". A line of
      // five characters or fewer leaves an empty version.
      std::string version = !lines.empty() && lines[0].size() > 5 ? common::pytext::strip(lines[0].substr(5)) : std::string();
      // The throw only reaches the handler below, so a version that is too old ends like a missing
      // program: logged and answered with false.
      if (!compareVersions(version, ">=", "2.2.3"))
        throw RuntimeError(fmt::format("pigz version >= 2.2.3 needed, but {} found", version));
      logger().debug(fmt::format("Detected pigz version: {}", version));
      available = true;
    } catch (const std::exception& e) {
      logger().debug(fmt::format("pigz not available: {}", e.what()));
    }
  }
  // A negative answer is kept as well, so pigz installed later goes unnoticed until the cache is
  // reset or the process restarts.
  g_pigz = available;
  return available;
}

// Works like the pigz probe, but consults no configuration and demands no minimum version: a run
// of the program that does not throw is enough.
bool is_zstd_available() {
  std::lock_guard lock(g_probeMutex);
  if (g_zstd) return *g_zstd;
  try {
    ExecuteOptions options;
    options.shell = false;
    options.timeout = 60;
    auto lines = execute(Value(List{Value("zstd"), Value("--version")}), options);
    logger().debug(fmt::format("Detected zstd version: {}", lines.empty() ? std::string() : lines[0]));
    g_zstd = true;
  } catch (const std::exception& e) {
    logger().debug(fmt::format("zstd not available: {}", e.what()));
    g_zstd = false;
  }
  return *g_zstd;
}

void resetArchiveProbesForTests() {
  std::lock_guard lock(g_probeMutex);
  g_pigz.reset();
  g_zstd.reset();
}

// A named compression wins without a look at the file. Otherwise the type of an existing file
// decides; ".tar" and ".cpio" leave the compression empty, and a type that getFileType() does not
// recognise makes the constructor throw.
BaseArchive::BaseArchive(std::string filename, std::optional<std::string> compression,
                         std::shared_ptr<ProgressSubject> progressSubject)
    : _filename(std::move(filename)), _progressSubject(std::move(progressSubject)) {
  if (compression && !compression->empty()) {
    _compression = lower(*compression);
    if (_compression != "gzip" && _compression != "bzip2" && _compression != "zstd")
      throw ValueError(fmt::format("Compression '{}' not supported", *compression));
  } else if (fileExists(_filename)) {
    std::string fileType = getFileType(_filename);
    if (fileType.find("gz") != std::string::npos) _compression = "gzip";
    else if (fileType.find("bzip2") != std::string::npos) _compression = "bzip2";
    else if (fileType.find("zst") != std::string::npos) _compression = "zstd";
    logger().debug(fmt::format("Identified fileType {} for file {}", fileType, _filename));
  }
}

void BaseArchive::requireZstd() {
  // The order of the test matters: the probe, which may start a program, runs only for zstd
  // archives.
  if (_compression == "zstd" && !is_zstd_available()) throw RuntimeError("Zstd not available");
}

// For a tar that opens the archive file itself, as in content(). Extraction does not use these
// options, because there tar receives a stream that is already decompressed.
std::vector<std::string> BaseArchive::tarCompressionOptions() {
  if (_compression == "gzip") return {is_pigz_available() ? "--use-compress-program=pigz" : "--gunzip"};
  if (_compression == "bzip2") return {"--bzip2"};
  if (_compression == "zstd") return {"--use-compress-program=zstd"};
  return {};
}

std::vector<std::string> BaseArchive::decompressor(bool withFile) {
  std::vector<std::string> argv;
  if (_compression == "gzip") {
    if (is_pigz_available()) argv = {which("pigz"), "--stdout", "--decompress"};
    else argv = {which("zcat")};
  } else if (_compression == "bzip2") {
    argv = {which("bzcat")};
  } else if (_compression == "zstd") {
    argv = {which("zstdcat")};
  } else {
    // An uncompressed archive still gets a stage, so callers can build the same pipeline for it.
    argv = {which("cat")};
  }
  if (withFile) argv.push_back(_filename);
  return argv;
}

// An empty result means no compression, and the callers then add no stage. `rsyncable` makes a
// difference only for zstd; gzip and pigz get the option either way.
std::vector<std::string> BaseArchive::compressor(bool rsyncable) {
  if (_compression == "gzip") return {which(is_pigz_available() ? "pigz" : "gzip"), "--rsyncable"};
  if (_compression == "bzip2") return {which("bzip2")};
  if (_compression == "zstd") {
    if (rsyncable) return {which("zstd"), "--rsyncable"};
    return {which("zstd")};
  }
  return {};
}

// ---- tar ----

std::vector<std::string> TarArchive::content() {
  // The try block spans the whole body, so failures from the checks, from `which` and from the
  // pipeline alike reach the caller as one RuntimeError naming the archive.
  try {
    if (!fileExists(_filename)) throw OSError(fmt::format("Archive file not found: '{}'", _filename));
    requireZstd();
    std::vector<std::string> argv{which("tar")};
    for (auto& option : tarCompressionOptions()) argv.push_back(option);
    for (const char* arg : {"--list", "--file"}) argv.emplace_back(arg);
    argv.push_back(_filename);
    // GNU tar lists a name with backslash escapes for what it cannot show
    // (escape style, whatever QUOTING_STYLE the caller has); taken back
    // to the name's bytes here.
    std::vector<std::string> names = listMembers({argv}, "QUOTING_STYLE=escape");
    for (std::string& name : names) name = common::package::tar_unescaped(name);
    return names;
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to get archive content '{}': {}", _filename, e.what()));
  }
}

void TarArchive::extractSelected(const std::string& targetPathIn, const Selector& select) {
  try {
    // Both checks come before makeTarget(), so an archive refused here leaves no new target
    // directory behind.
    requireZstd();
    requireContent("tar");
    // Made absolute once, so the later steps do not depend on the working directory.
    const std::string targetPath = std::filesystem::absolute(targetPathIn).string();
    makeTarget(targetPath);
    // Owned by this function and lent to extractOnce() by reference, so it must outlive that call;
    // it is destroyed on return and on a throw.
    auto staging = stagingIn(targetPath);
    // Confined and without a selection, GNU tar extracts every member and
    // lists each as it goes; otherwise it only lists them, and libarchive
    // extracts.
    auto confinement = common::WriteConfinement::beneath(staging->path());
    std::vector<std::string> argv{which("tar")};
    if (!extractsInternally(confinement.get(), select)) {
      argv.insert(argv.end(), {"--directory", staging->path().string(), "--extract"});
      for (const std::string& option : common::package::tar_extraction_listing_options()) argv.push_back(option);
    } else {
      // The begin and end iterators come from two separate calls, so tar_listing_options() has to
      // return a reference to one lasting container, not a fresh copy.
      argv.insert(argv.end(), common::package::tar_listing_options().begin(),
                  common::package::tar_listing_options().end());
    }
    // The archive arrives on standard input, decompressed by extractOnce(), which is why no
    // compression option is passed.
    for (const char* arg : {"--file", "-"}) argv.emplace_back(arg);
    extractOnce(argv, true, select, *staging, targetPath, confinement.get());
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to extract archive '{}': {}", _filename, e.what()));
  }
}

void TarArchive::create(const std::vector<std::string>& fileList, const std::string& baseDir, bool dereference) {
  try {
    // "--no-recursion" makes a listed directory add only itself, so `fileList` has to name every
    // file wanted below it. The names come through standard input ("--files-from -").
    requireZstd();
    // "--verbatim-files-from": every line is a name, never an option;
    // "--no-wildcards": never a pattern.
    std::vector<std::string> argv{which("tar"),          "--no-recursion", "--no-wildcards",          "--verbose",
                                  "--create",            "--verbatim-files-from", "--files-from", "-"};
    if (dereference) argv.emplace_back("--dereference");
    Pipeline command{argv};
    // Without compression the pipeline is tar alone. No stage is given the archive's name here;
    // creationDriver() gets only the commands and the list.
    if (auto c = compressor(true); !c.empty()) command.push_back(c);
    creationDriver(fileList, baseDir, command);
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to create archive '{}': {}", _filename, e.what()));
  }
}

// ---- cpio ----

std::vector<std::string> CpioArchive::content() {
  try {
    if (!fileExists(_filename)) throw OSError(fmt::format("Archive file not found: '{}'", _filename));
    requireZstd();
    // cpio has no decompression option of its own, so a separate first stage reads the file and
    // cpio lists what comes through the pipe.
    return listMembers({decompressor(), {which("cpio"), "--quiet", "--extract", "--list"}});
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to get archive content '{}': {}", _filename, e.what()));
  }
}

void CpioArchive::extractSelected(const std::string& targetPathIn, const Selector& select) {
  try {
    requireZstd();
    // Checked before the target is made, as for tar.
    requireContent("cpio");
    const std::string targetPath = std::filesystem::absolute(targetPathIn).string();
    makeTarget(targetPath);
    auto staging = stagingIn(targetPath);
    staging->without_owners();
    // Confined and without a selection, GNU cpio extracts every member;
    // otherwise it only lists them, and libarchive extracts.
    auto confinement = common::WriteConfinement::beneath(staging->path());
    std::vector<std::string> argv{which("cpio")};
    if (!extractsInternally(confinement.get(), select)) {
      // No directory is named, so cpio writes to its working directory, unlike tar with its
      // "--directory". "--make-directories" covers members whose parent directory is not in the
      // archive, and "--unconditional" replaces existing files even when they are newer.
      for (const char* arg : {"--quiet", "--extract", "--make-directories", "--unconditional",
                              "--preserve-modification-time", "--verbose", "--no-preserve-owner",
                              "--no-absolute-filenames"})
        argv.emplace_back(arg);
    } else {
      // The shared command starts with the program's name, which argv already holds as a full path
      // from `which`; hence the + 1.
      argv.insert(argv.end(), common::package::cpio_listing_command().begin() + 1,
                  common::package::cpio_listing_command().end());
    }
    extractOnce(argv, false, select, *staging, targetPath, confinement.get());
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to extract archive '{}': {}", _filename, e.what()));
  }
}

void CpioArchive::create(const std::vector<std::string>& fileList, const std::string& baseDir, bool dereference) {
  try {
    // In create mode cpio reads the names from standard input, one a line, so a name with a line
    // break would be split in two.
    std::vector<std::string> argv{which("cpio"), "--create", "--quiet", "--verbose", "--format", "crc"};
    if (dereference) argv.emplace_back("--dereference");
    Pipeline command{argv};
    if (auto c = compressor(false); !c.empty()) command.push_back(c);
    creationDriver(fileList, baseDir, command);
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to create archive '{}': {}", _filename, e.what()));
  }
}

// Format and compression are settled separately: this function picks the class, and the
// constructor then works out the compression itself. Without `format` the file must exist, so a
// new archive needs its format named.
std::unique_ptr<BaseArchive> Archive(const std::string& filename, const std::optional<std::string>& format,
                                     const std::optional<std::string>& compression, std::shared_ptr<ProgressSubject> progressSubject) {
  enum class Kind { none, tar, cpio } kind = Kind::none;
  if (format && !format->empty()) {
    std::string f = lower(*format);
    if (f == "tar") kind = Kind::tar;
    else if (f == "cpio") kind = Kind::cpio;
    else throw ValueError(fmt::format("Unsupported format '{}'", *format));
  } else if (fileExists(filename)) {
    // An existing file of an unrecognised type leaves through getFileType()'s NotImplementedError,
    // not the RuntimeError at the end.
    std::string fileType = getFileType(filename);
    std::string name = lower(filename);
    // A plain archive is known by its content. For a compressed one the type names only the
    // compression, so the lowercased name decides first: "DATA.TAR.GZ" has type ".gz" and ends in
    // "tar.gz", which gives tar.
    if (fileType.find("tar") != std::string::npos) kind = Kind::tar;
    else if (fileType.find("cpio") != std::string::npos) kind = Kind::cpio;
    else if (endsWith(name, "tar") || endsWith(name, "tar.gz") || endsWith(name, "tar.zst")) kind = Kind::tar;
    else if (endsWith(name, "cpio") || endsWith(name, "cpio.gz")) kind = Kind::cpio;
    // Behind a compression the name chose; what the archive holds decides
    // (GNU cpio would read a tar archive blind to its pax headers).
    if (kind != Kind::none && fileType != ".tar" && fileType != ".cpio") {
      try {
        // Overrides the name: "x.cpio.gz" that holds a tar archive becomes a TarArchive. If the
        // content cannot be determined, the choice made by name stands.
        kind = common::package::archive_content_type(filename) == "tar" ? Kind::tar : Kind::cpio;
      } catch (const std::exception& e) {
        logger().debug(fmt::format("Content of '{}' not recognised: {}", filename, e.what()));
      }
    }
  }
  if (kind == Kind::tar) return std::make_unique<TarArchive>(filename, compression, progressSubject);
  if (kind == Kind::cpio) return std::make_unique<CpioArchive>(filename, compression, progressSubject);
  throw RuntimeError(fmt::format("Failed to guess archive type of '{}'", filename));
}

}  // namespace zuvo::legacy

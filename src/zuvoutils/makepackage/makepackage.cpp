#include "zuvoutils/makepackage/makepackage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "blockmend/zsync_file.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/Util/File/zsync_file.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/system/own_lock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/i18n.hpp"
#include "zuvoutils/dispatcher.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::makepackage {

namespace fs = std::filesystem;
namespace logging = common::logging;
using common::package::ZuvoPackage;

namespace {

constexpr const char* kMarkerFile = "/etc/zuvo/makepackage_marker_use_gz";
constexpr const char* kLockPrefix = ".zuvo-makepackage.lock.";

const logging::Logger& logger() { return logging::get_logger("zuvo.makepackage"); }

std::string tr(std::string_view message) { return common::i18n::translate(common::i18n::UTILS_DOMAIN, message); }

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

void out(const std::string& text) { std::cout << text; }

// An absent value shows empty; lists are joined by ", ".
std::string shown(const Value& value) {
  if (value.isNone()) return {};
  if (value.isText()) return std::string(value.asText());
  if (value.isList()) {
    std::string joined;
    for (const Value& item : value.asList()) {
      if (!joined.empty()) joined += ", ";
      joined += shown(item);
    }
    return joined;
  }
  return value.str();
}

void row(const std::string& label, const std::string& value) {
  out(fmt::format("   {:<20} : {}\n", label, value));
}

void heading(std::string_view title) { out("\n" + tr(title) + "\n" + std::string(76, '-') + "\n"); }

// The translated message with its "%s" replaced by `value`.
std::string trWith(std::string_view message, const std::string& value) {
  std::string text = tr(message);
  auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
    std::size_t end = line.find_first_of(" \t", pos);
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Sees the package file's bytes as they are written: its MD5 and its zsync
// information come out of the one write. The bytes are gathered into
// batches; while the writer fills the next batch, the MD5 and the zsync
// checksums of the last one are computed on two threads of their own.
// The zsync block size depends on the final length, which the archive
// engine bounds before the first byte; when the bounds straddle a
// block-size step, both candidates are followed and the one that fits the
// final length is kept.
class SideFileDigests : public common::package::ArchiveOutputObserver {
 public:
  SideFileDigests(std::string filename, bool md5, bool zsync)
      : filename_(std::move(filename)), md5_(md5), zsync_(zsync) {}
  ~SideFileDigests() override {
    try {
      wait();
    } catch (...) {  // the build fails anyway
    }
  }

  void sizeRange(std::uint64_t lower, std::uint64_t upper) override {
    wait();
    candidates_.clear();
    filling_.clear();
    total_ = 0;
    if (!zsync_) return;
    for (std::uint64_t bound : {lower, upper}) {
      if (!candidates_.empty() && blockmend::calc_block_size(bound) == candidates_.back().first) continue;
      candidates_.emplace_back(blockmend::calc_block_size(bound),
                               blockmend::ZsyncInfoBuilder(filename_, bound, false));
    }
  }
  void written(const void* data, std::size_t size) override {
    filling_.append(static_cast<const char*>(data), size);
    total_ += size;
    if (filling_.size() >= kBatch) handOver();
  }
  std::string md5() {
    finish();
    return md5Stream_.hexdigest();
  }
  blockmend::ZsyncFileInfo zsyncInfo() {
    finish();
    const std::uint32_t blockSize = blockmend::calc_block_size(total_);
    for (auto& [size, builder] : candidates_)
      if (size == blockSize) return builder.finish();
    throw RuntimeError(fmt::format("No zsync information for the {} bytes of '{}'", total_, filename_));
  }

 private:
  static constexpr std::size_t kBatch = 4 << 20;

  void wait() {
    if (md5Job_.valid()) md5Job_.get();
    if (zsyncJob_.valid()) zsyncJob_.get();
  }
  void handOver() {
    wait();
    hashing_.swap(filling_);
    filling_.clear();
    if (md5_) md5Job_ = std::async(std::launch::async, [this] { md5Stream_.update(hashing_.data(), hashing_.size()); });
    if (!candidates_.empty())
      zsyncJob_ = std::async(std::launch::async, [this] {
        for (auto& candidate : candidates_) candidate.second.feed(hashing_.data(), hashing_.size());
      });
  }
  void finish() {
    if (!filling_.empty()) handOver();
    wait();
  }

  std::string filename_;
  bool md5_, zsync_;
  common::Md5Stream md5Stream_;
  std::vector<std::pair<std::uint32_t, blockmend::ZsyncInfoBuilder>> candidates_;
  std::uint64_t total_ = 0;
  std::string filling_, hashing_;
  // Last, so that they are joined before the data they use goes.
  std::future<void> md5Job_, zsyncJob_;
};

}  // namespace

// ---------------------------------------------------------------- command line

MakepackageArgs parse_args(const std::optional<std::vector<std::string>>& argsIn) {
  std::vector<std::string> args;
  if (argsIn) {
    args = *argsIn;
  } else {
    const auto& all = processArguments();
    if (!all.empty()) args.assign(all.begin() + 1, all.end());
  }
  MakepackageArgs a;
  std::optional<int> logLevel;
  std::optional<std::string> compression, archiveFormat, customName, customOnly, tempDirectory, packageVersion,
      productVersion, sourceDir;
  bool md5 = false, noMd5 = false, zsync = false, noZsync = false;

  OptionParser parser("zuvo-makepackage",
                      "Provides an zuvo package from a package source directory.\n"
                      "If no source directory is supplied, the current directory will be used.");
  parser.helpFlag("--help", "Show help.", 1);
  parser.version("-V,--version", std::string(ZUVO_UTILS_VERSION) + " [zuvo-legacy=" + ZUVO_LEGACY_VERSION + "]",
                 "Show version.");
  parser.flag("-q,--quiet", &a.quiet, "do not show progress");
  parser.flag("-v,--verbose", &a.verbose, "verbose");
  parser.option("-l,--log-level", &logLevel, "Set log-level (0..9)", 0, 9);
  parser.flag("-n,--no-compression", &a.no_compression, "Do not compress");
  parser.option("--compression", &compression, "Compression format (default: zstd)");
  parser.choices("--compression", {"zstd", "bz2", "gz"}, {{"bzip2", "bz2"}, {"gzip", "gz"}});
  parser.option("-F,--archive-format", &archiveFormat, "DEPRECATED: Archive format to use. Default: tar");
  parser.choices("--archive-format", {"tar"});
  parser.flag("--no-pigz", &a.no_pigz, "Disable the usage of pigz");
  parser.flag("--no-set-rights", &a.no_set_rights, "Disable the setting of rights while building");
  parser.flag("-h,--follow-symlinks", &a.follow_symlinks, "follow symlinks");
  parser.option("-i,--custom-name", &customName, "Add custom files and add custom name to the base package.",
                "custom name");
  parser.option("-c,--custom-only", &customOnly, "Only package custom files and add custom name to base package.",
                "custom name");
  parser.exclusive({"--custom-name", "--custom-only"});
  parser.option("-t,--temp-directory", &tempDirectory, "temp dir", "directory");
  parser.flag("--control-to-toml", &a.control_to_toml, "Convert control file to toml format");
  parser.flag("-m,--md5", &md5, "Create file with md5 checksum.");
  parser.flag("--no-md5", &noMd5, "Do not create file with md5 checksum.");
  parser.exclusive({"--md5", "--no-md5"});
  parser.flag("-z,--zsync", &zsync, "Create zsync file.");
  parser.flag("--no-zsync", &noZsync, "Do not create zsync file.");
  parser.exclusive({"--zsync", "--no-zsync"});
  parser.group("Versions");
  parser.groupDescription("Versions", "Set versions for package. Combinations are possible.");
  parser.flag("-k,--keep-versions", &a.keep_versions, "Keep versions and overwrite package");
  parser.option("--package-version", &packageVersion, "Set new package version ", "packageversion");
  parser.option("--product-version", &productVersion, "Set new product version for package", "productversion");
  parser.group("");
  parser.positional("source_directory", &sourceDir, "source directory");
  parser.parse(args);

  a.log_level = logLevel.value_or(4);
  if (compression) {
    a.compression = *compression;
  } else if (std::error_code ec; fs::exists(kMarkerFile, ec)) {
    // A marker this user cannot see (no right to search /etc/zuvo) does not exist for it.
    logger().warning(fmt::format("Overriding compression to use 'gz' because of marker '{}'", kMarkerFile));
    a.compression = "gz";
  }
  if (customOnly) {
    a.custom_name = customOnly;
    a.custom_only = true;
  } else if (customName && !customName->empty()) {
    a.custom_name = customName;
  }
  a.temp_directory = tempDirectory;
  a.md5 = !noMd5;
  a.zsync = !noZsync;
  a.package_version = packageVersion.value_or("");
  a.product_version = productVersion.value_or("");
  a.source_dir = sourceDir ? fs::path(*sourceDir) : fs::current_path();
  return a;
}

// ---------------------------------------------------------------- information block

void print_info(const common::ObjectHandle& product, const std::optional<std::string>& custom_name,
                const ZuvoPackage& package) {
  std::string deps;
  for (const auto& dep : package.package_dependencies) {
    if (!deps.empty()) deps += ", ";
    deps += dep.package + "(" + dep.condition.value_or("") + dep.version.value_or("") + ")";
  }
  heading("Package info");
  row("version", shown(product->getPackageVersion()));
  row("custom package name", custom_name.value_or(""));
  row("package dependencies", deps);

  const bool localboot = product->isA("LocalbootProduct");
  const bool netboot = product->isA("NetbootProduct");
  heading("Product info");
  row("product id", shown(product->getId()));
  if (localboot) row("product type", "localboot");
  if (netboot) row("product type", "netboot");
  row("version", shown(product->getProductVersion()));
  row("name", shown(product->getName()));
  row("description", shown(product->getDescription()));
  row("advice", shown(product->getAdvice()));
  row("priority", shown(product->getPriority()));
  row("licenseRequired", product->getLicenseRequired().isNone() ? "" : product->getLicenseRequired().asBool() ? "True" : "False");
  row("product classes", shown(product->getProductClassIds()));
  row("windows software ids", shown(product->getWindowsSoftwareIds()));
  if (netboot) row("pxe config template", shown(product->getPxeConfigTemplate()));

  heading("Product scripts");
  row("setup", shown(product->getSetupScript()));
  row("uninstall", shown(product->getUninstallScript()));
  row("update", shown(product->getUpdateScript()));
  row("always", shown(product->getAlwaysScript()));
  row("once", shown(product->getOnceScript()));
  row("custom", shown(product->getCustomScript()));
  if (localboot) row("user login", shown(product->getUserLoginScript()));
  out("\n");
  std::cout.flush();
}

// ---------------------------------------------------------------- lock

namespace {

// The locks this process holds, by path: each is kept open (and its flock
// held) from lockPackage to unlockPackage.
std::map<std::string, std::unique_ptr<common::OwnLockFile>>& heldLocks() {
  static std::map<std::string, std::unique_ptr<common::OwnLockFile>> held;
  return held;
}

// What the lock file holds, from its start; at most 1 MiB.
std::string lockContent(int fd) {
  std::string content;
  char buf[4096];
  for (off_t at = 0; content.size() < (1u << 20);) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return content;
}

// The name "ps -A" gives the process `pid`; empty when it lists none.
std::string processName(const std::string& pid) {
  if (pid.empty()) return {};
  for (const std::string& line : legacy::execute(Value("ps -A"))) {
    const std::vector<std::string> fields = fieldsOf(trimmed(line));
    if (!fields.empty() && fields.front() == pid) return fields.back();
  }
  return {};
}

common::OwnLockFile& heldLock(const fs::path& directory, const ZuvoPackage& package) {
  const fs::path path = directory / (kLockPrefix + std::string(package.product->getId().asText()));
  auto found = heldLocks().find(path.string());
  if (found == heldLocks().end()) OSError::raiseFromErrno(ENOLCK, path.string());
  return *found->second;
}

}  // namespace

std::vector<fs::path> lockPackage(const fs::path& directory, const ZuvoPackage& package) {
  const std::string productId(package.product->getId().asText());
  auto lock = std::make_unique<common::OwnLockFile>(directory.string(), kLockPrefix + productId);
  if (!lock->tryLock()) {
    const std::string content = lockContent(lock->fd());
    const std::string pid = trimmed(content.substr(0, content.find('\n')));
    const std::string name = processName(pid);
    throw RuntimeError(fmt::format("Product '{}' is currently locked by process {} ({}).", productId,
                                   name.empty() ? "unknown" : name, pid));
  }
  // The lock is free: what stands in the file was left by a build that
  // ended without unlocking (killed). The folder is this user's own, so
  // the work directories it recorded are this user's builds'.
  std::vector<fs::path> recorded;
  std::istringstream lines(lockContent(lock->fd()));
  std::string line;
  std::getline(lines, line);  // the process id
  while (std::getline(lines, line))
    if (!line.empty() && line.front() == '/') recorded.emplace_back(line);
  const std::string own = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock->fd(), 0) != 0 ||
      ::pwrite(lock->fd(), own.data(), own.size(), 0) != static_cast<ssize_t>(own.size()))
    OSError::raiseFromErrno(errno, lock->path());
  const std::string path = lock->path();
  heldLocks()[path] = std::move(lock);
  return recorded;
}

void recordInLock(const fs::path& directory, const ZuvoPackage& package, const fs::path& made) {
  common::OwnLockFile& lock = heldLock(directory, package);
  const std::string line = fs::absolute(made).lexically_normal().string() + "\n";
  struct stat st {};
  if (::fstat(lock.fd(), &st) != 0 ||
      ::pwrite(lock.fd(), line.data(), line.size(), st.st_size) != static_cast<ssize_t>(line.size()) ||
      ::fsync(lock.fd()) != 0)
    OSError::raiseFromErrno(errno, lock.path());
}

void unlockPackage(const fs::path& directory, const ZuvoPackage& package) {
  const fs::path path = directory / (kLockPrefix + std::string(package.product->getId().asText()));
  auto found = heldLocks().find(path.string());
  if (found == heldLocks().end()) return;
  found->second->removeAndRelease();
  heldLocks().erase(found);
}

// ---------------------------------------------------------------- the build

namespace {

std::string sideFile(const fs::path& packageFile, const char* suffix) { return packageFile.string() + suffix; }

// Work directories of a build: ".zuvo-makepackage-work.<product id>.XXXXXX".
constexpr std::string_view kWorkPrefix = ".zuvo-makepackage-work.";

std::string workStem(const ZuvoPackage& package) {
  return std::string(kWorkPrefix) + std::string(package.product->getId().asText()) + ".";
}

// Where the work directories of a build may lie: --temp-directory, else
// the default temporary directory or the system's (common::TempDirectory).
std::vector<fs::path> tempBases(const MakepackageArgs& args) {
  if (args.temp_directory) return {fs::path(*args.temp_directory)};
  std::vector<fs::path> bases;
  if (auto own = common::ZUVO_TMP_DIR()) bases.emplace_back(*own);
  bases.push_back(fs::temp_directory_path());
  return bases;
}

// Whether `name` is `stem` followed by the six characters mkstemp() and
// mkdtemp() put in place of "XXXXXX".
bool temporaryName(const std::string& name, const std::string& stem) {
  if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

/// What an earlier build of the product that was killed (it had no chance
/// to clean up) recorded in its lock: its work directories, in the
/// temporary directories or in the current directory. A name is removed
/// only when it is one this tool gives its work directories
/// (".zuvo-makepackage-work.<product id>.XXXXXX") and lies where a build
/// makes them; files of the same look that no build recorded stay. Runs
/// while the product's lock is held, so no other build of it is running.
void removeLeftovers(const std::vector<fs::path>& bases, const ZuvoPackage& package,
                     const std::vector<fs::path>& recorded) {
  const std::string stem = workStem(package);
  auto normal = [](const fs::path& path) {
    fs::path n = fs::absolute(path).lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  };
  std::vector<fs::path> places;
  for (const fs::path& base : bases) places.push_back(normal(base));
  places.push_back(normal(fs::current_path()));
  for (const fs::path& made : recorded) {
    const bool ours = temporaryName(made.filename().string(), stem) &&
                      std::find(places.begin(), places.end(), normal(made).parent_path()) != places.end();
    std::error_code ec;
    if (!ours || !fs::is_directory(fs::symlink_status(made, ec))) continue;
    logger().notice(fmt::format("Removing '{}' left by an earlier build that was ended", made.string()));
    fs::remove_all(made, ec);
  }
}

void removeWithSideFiles(const fs::path& packageFile, bool packageToo) {
  std::error_code ignored;
  if (packageToo) fs::remove(packageFile, ignored);
  fs::remove(sideFile(packageFile, ".md5"), ignored);
  fs::remove(sideFile(packageFile, ".zsync"), ignored);
}

void applyRights(const MakepackageArgs& args, const std::string& path) {
  if (args.no_set_rights) return;
  try {
    common::config::set_rights(path);
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to set rights: {}", e.what()));
  }
}

class Build {
 public:
  explicit Build(const MakepackageArgs& args) : args_(args), package_(std::nullopt, tempDir(args)) {}

  void run();

 private:
  static std::optional<fs::path> tempDir(const MakepackageArgs& args) {
    if (!args.temp_directory) return std::nullopt;
    return fs::path(*args.temp_directory);
  }
  bool versionsWanted() const { return !args_.product_version.empty() || !args_.package_version.empty(); }
  fs::path packageFile() const { return fs::current_path() / package_.package_archive_name(args_.custom_name); }
  void findControlFile();
  void setVersions(const std::string& productVersion, const std::string& packageVersion);
  void askForVersions();
  bool keyQuestion();
  void resolveExisting(fs::path& file);
  void buildPackage(const fs::path& file);
  /// The rights and side files of the package file just built.
  void writeSideFiles(const fs::path& file, bool replacing, SideFileDigests& digests);

  const MakepackageArgs& args_;
  ZuvoPackage package_;
  fs::path controlFile_;
  // This user's own lock folder: no other account takes or holds its locks.
  fs::path lockDirectory_;
};

void Build::findControlFile() {
  const fs::path& src = args_.source_dir;
  std::vector<fs::path> candidates;
  if (args_.custom_name) {
    candidates.push_back(src / ("ZUVO." + *args_.custom_name) / "control.toml");
    candidates.push_back(src / ("ZUVO." + *args_.custom_name) / "control");
  }
  candidates.push_back(src / "ZUVO" / "control.toml");
  candidates.push_back(src / "ZUVO" / "control");
  for (const auto& candidate : candidates) {
    if (fs::exists(candidate)) {
      controlFile_ = candidate;
      return;
    }
  }
  throw RuntimeError(fmt::format("Control file '{}' not found", candidates.back().string()));
}

void Build::setVersions(const std::string& productVersion, const std::string& packageVersion) {
  if (!packageVersion.empty()) package_.product->setPackageVersion(Value(packageVersion));
  if (!productVersion.empty()) package_.product->setProductVersion(Value(productVersion));
}

// Asks for the product version, then the package version; a version given
// on the command line is the answer to its prompt.
void Build::askForVersions() {
  auto ask = [&](const char* prompt, const char* bad, const std::string& option, bool product) {
    for (;;) {
      const Value current = product ? package_.product->getProductVersion() : package_.product->getPackageVersion();
      out("\r" + trWith(prompt, shown(current)) + " ");
      std::cout.flush();
      std::string answer = option;
      if (option.empty()) {
        std::string line;
        std::getline(std::cin, line);
        answer = trimmed(line);
      } else {
        out("\n");
      }
      if (answer.empty()) return;
      try {
        if (product) package_.product->setProductVersion(Value(answer));
        else package_.product->setPackageVersion(Value(answer));
      } catch (const std::exception&) {
        out(trWith(bad, answer) + "\n");
        continue;
      }
      package_.generate_control_file(controlFile_);
      return;
    }
  };
  ask("Please specify new product version, press <ENTER> to keep current version (%s):", "Bad product version: %s",
      args_.product_version, true);
  ask("Please specify new package version, press <ENTER> to keep current version (%s):", "Bad package version: %s",
      args_.package_version, false);
}

// The single-key question; true when new versions are asked for.
bool Build::keyQuestion() {
  auto finish = [] {
    out("\r\033[0K\n");
    std::cout.flush();
  };
  try {
    if (!::isatty(STDIN_FILENO))
      throw RuntimeError(
          "The question whether to overwrite the package file needs a terminal on standard input; "
          "use -k (--keep-versions) or -q (--quiet) to overwrite it without asking");
    raw_tty tty;
    for (;;) {
      char c = 0;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw RuntimeError(tr("Aborted"));
      if (c == 'o' || c == 'O') break;
      if (c == 'c' || c == 'C') throw RuntimeError(tr("Aborted"));
      if (c == 'n' || c == 'N') {
        finish();
        return true;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return false;
}

void Build::resolveExisting(fs::path& file) {
  for (;;) {
    if (!args_.quiet) print_info(package_.product, args_.custom_name, package_);
    if (args_.quiet || !fs::exists(file)) return;
    out(trWith("Package file '%s' already exists.", file.string()) + "\n");
    out(tr("Press <O> to overwrite, <C> to abort or <N> to specify a new version:") + " ");
    std::cout.flush();
    const bool bothVersions = !args_.product_version.empty() && !args_.package_version.empty();
    // A file to be overwritten stays until the new one is whole and takes
    // its place (buildPackage), so that a failed or interrupted build
    // leaves the old package as it was.
    std::optional<fs::path> overwrite;
    if ((args_.keep_versions || bothVersions) && versionsWanted()) {
      // The versions come from the command line only, so the name cannot
      // change: the file is replaced rather than asked about again.
      out("\n");
      logger().warning(fmt::format("Replacing existing package file '{}'", file.string()));
      overwrite = file;
    } else if (args_.keep_versions) {
      out("\n");
      overwrite = file;
    } else {
      const bool newVersions = keyQuestion();
      if (!newVersions) overwrite = file;
      if (newVersions || versionsWanted()) askForVersions();
    }
    const fs::path next = packageFile();
    if (overwrite && next == *overwrite) {
      file = next;
      return;
    }
    // New versions gave another name: the file named to be overwritten
    // goes now, as asked.
    if (overwrite) removeWithSideFiles(*overwrite, true);
    file = next;
    if (!fs::exists(file)) return;
  }
}

void Build::buildPackage(const fs::path& file) {
  const bool replacing = fs::exists(file);
  common::package::CreatePackageOptions options;
  options.compression = args_.compression;
  options.dereference = args_.follow_symlinks;
  SideFileDigests digests(file.filename().string(), args_.md5, args_.zsync);
  options.output_observer = &digests;
  // The inner archives are made in a work directory of this build, which
  // a later build of the product removes when this one was killed.
  common::TempDirectory work(args_.temp_directory, workStem(package_));
  recordInLock(lockDirectory_, package_, work.path());
  package_.temp_dir = fs::path(work.path());
  // The package file is made in a work directory of this build beside its
  // place (recorded like the other), then renamed into place.
  if (args_.custom_name) {
    options.custom_name = args_.custom_name;
    options.custom_only = args_.custom_only;
  }
  common::TempDirectory scratch(fs::current_path().string(), workStem(package_));
  recordInLock(lockDirectory_, package_, scratch.path());
  options.destination = fs::path(scratch.path());
  const fs::path built = package_.create_package_archive(args_.source_dir, options);
  fs::rename(built, file);
  // The package is whole and in place: its side files follow, whatever
  // comes now, and an interrupt then ends the run naming what it left.
  {
    InterruptShield shield;
    writeSideFiles(file, replacing, digests);
  }
  if (interruptRequested()) {
    logger().warning(fmt::format("Interrupted after package file '{}' and its side files were written", file.string()));
    interruptionPoint();
  }
}

void Build::writeSideFiles(const fs::path& file, bool replacing, SideFileDigests& digests) {
  // Side files of the replaced package never describe the new one.
  if (replacing) removeWithSideFiles(file, false);

  applyRights(args_, file.string());
  if (!args_.quiet) out("\n\n");

  if (args_.md5) {
    const std::string md5File = sideFile(file, ".md5");
    if (!args_.quiet) out(trWith("Creating md5sum file '%s'", md5File) + "\n");
    common::writeFileWhole(md5File, digests.md5());
    applyRights(args_, md5File);
  }
  if (args_.zsync) {
    const std::string zsyncFile = sideFile(file, ".zsync");
    if (!args_.quiet) out(trWith("Creating zsync file '%s'", zsyncFile) + "\n");
    legacy::ZsyncFile(zsyncFile).generate(digests.zsyncInfo());
    applyRights(args_, zsyncFile);
  }
}

void Build::run() {
  logger().info(fmt::format("Source dir: {}", args_.source_dir.string()));
  logger().info(fmt::format("Temp dir: {}", args_.temp_directory.value_or("")));
  logger().info(fmt::format("Custom name: {}", args_.custom_name.value_or("")));
  if (!fs::is_directory(args_.source_dir)) throw RuntimeError("No such directory: " + args_.source_dir.string());
  findControlFile();
  if (!args_.quiet) out("\n" + tr("Locking package") + "\n");

  package_.parse_control_file(controlFile_);
  const bool toml = controlFile_.filename() == "control.toml";
  const fs::path legacyTwin = controlFile_.parent_path() / "control";
  if (toml && fs::exists(legacyTwin)) {
    ZuvoPackage legacy(std::nullopt, tempDir(args_));
    legacy.parse_control_file_legacy(legacyTwin);
    if (legacy::compareVersions(legacy.product->version(), ">", package_.product->version()))
      throw RuntimeError("control is newer than control.toml - Please update control.toml instead.");
  }
  if (versionsWanted()) {
    setVersions(args_.product_version, args_.package_version);
    package_.generate_control_file(controlFile_);
  }
  fs::path file = packageFile();

  lockDirectory_ = common::ownLockDirectory();
  const std::vector<fs::path> recorded = lockPackage(lockDirectory_, package_);
  try {
    removeLeftovers(tempBases(args_), package_, recorded);
    resolveExisting(file);
    package_.generate_control_file(controlFile_);
    if (args_.control_to_toml) {
      if (toml) throw RuntimeError("Already using toml format, do not use --control-to-toml");
      logger().notice("Creating control.toml from control.");
      const fs::path tomlFile = controlFile_.parent_path() / "control.toml";
      package_.generate_control_file(tomlFile);
      if (!fs::exists(tomlFile)) throw RuntimeError("Failed to create control.toml");
    } else if (toml) {
      package_.generate_control_file_legacy(legacyTwin);
    }
    if (!args_.quiet) out(trWith("Creating package file '%s'", file.string()) + "\n");
    std::cout.flush();
    buildPackage(file);
  } catch (...) {
    if (!args_.quiet) out(tr("Unlocking package") + "\n");
    unlockPackage(lockDirectory_, package_);
    if (!args_.quiet) out("\n");
    std::cout.flush();
    throw;
  }
  if (!args_.quiet) out(tr("Unlocking package") + "\n");
  unlockPackage(lockDirectory_, package_);
  if (!args_.quiet) out("\n");
  std::cout.flush();
}

}  // namespace

void makepackage_main(const std::optional<std::vector<std::string>>& argv) {
  ::umask(022);
  {
    logging::LoggingConfig config;
    config.stderr_level = 4;
    config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
    logging::logging_config(config);
  }
  const MakepackageArgs args = parse_args(argv);
  if (args.no_compression)
    throw RuntimeError("The option --no-compression has been removed. Default compression is zstd");
  // The custom name becomes part of a directory name and of the package
  // file name: it never leads into another directory.
  if (args.custom_name && (args.custom_name->empty() || *args.custom_name == "." || *args.custom_name == ".." ||
                           args.custom_name->find_first_of(std::string("/\0", 2)) != std::string::npos))
    throw ValueError(fmt::format("Bad package custom name: '{}'", *args.custom_name));
  if (args.no_pigz)
    logger().warning("The option --no-pigz is deprecated. Default is to try pigz with a fallback in case of error");
  {
    logging::LoggingConfig config;
    config.stderr_level = args.quiet ? 0 : args.verbose ? 7 : args.log_level;
    logging::logging_config(config);
  }
  Build(args).run();
}

int main(const std::optional<std::vector<std::string>>& argv) {
  try {
    makepackage_main(argv);
    return 0;
  } catch (const ExitRequest& e) {
    return e.code.value_or(0);
  } catch (const std::exception& e) {
    return reportToolError(e, logger());
  }
}

void dispatchEntry() { throw ExitRequest{main()}; }

}  // namespace zuvo::utils::makepackage

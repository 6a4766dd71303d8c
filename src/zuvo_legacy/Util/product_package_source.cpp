// ProductPackageSource: builds a package file from a product source directory.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/File/archive.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/product.hpp"
#include "zuvo_legacy/Util/product_detail.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace fs = std::filesystem;

namespace zuvo::legacy {

namespace {

// Turns a product source tree into one package file in two layers: data and control directories
// become inner archives in a temporary pack directory, and those archives are then bundled into
// the final file. The constructor checks the options, finds and parses the control file and fixes
// the package path, so bad input fails before anything is archived. pack() then lists the files,
// settles the archive format and writes the archives, in that order. _packDir ties pack(),
// cleanup() and the destructor together: it is non-empty while a pack directory may still need
// removing.
const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

std::mutex g_entrySizeMutex;
// Empty means that entrySize asks the file system; g_entrySizeMutex guards it.
std::function<std::int64_t(const std::string&)> g_entrySize;

/// The size of a source entry, taken through links (a dangling link counts
/// with its own size).
std::int64_t entrySize(const std::string& path) {
  {
    std::lock_guard lock(g_entrySizeMutex);
    // The hook runs with the mutex held, so it must not call setEntrySizeForTests itself.
    if (g_entrySize) return g_entrySize(path);
  }
  struct stat st {};
  // lstat is tried only after stat fails, so errno describes the lstat failure when both go wrong.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path);
  return st.st_size;
}

// The error_code overload makes a missing or unreadable path count as "no directory" instead of
// throwing.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// Lets a test push the total in pack() over CPIO_SIZE_LIMIT without large files; passing an empty
// function restores the real sizes.
void ProductPackageSource::setEntrySizeForTests(std::function<std::int64_t(const std::string& path)> size) {
  std::lock_guard lock(g_entrySizeMutex);
  g_entrySize = std::move(size);
}

ProductPackageSource::ProductPackageSource(const std::string& packageSourceDir, Options options)
    : _packageSourceDir(fs::absolute(packageSourceDir).string()), _options(std::move(options)) {
  if (!isDirectory(_packageSourceDir))
    throw OSError(fmt::format("Package source directory '{}' not found", _packageSourceDir));
  if (_options.tempDir.empty()) _options.tempDir = std::string(DEFAULT_TMP_DIR);
  _options.tempDir = fs::absolute(_options.tempDir).string();
  if (!isDirectory(_options.tempDir)) throw OSError(fmt::format("Temporary directory '{}' not found", _options.tempDir));
  if (_options.customName) _options.customName = common::forcePackageCustomName(Value(*_options.customName));
  // The name can also be empty after coercion; dropping it here keeps a bare "ZUVO." directory or
  // a trailing "~" from being built later.
  if (_options.customName && _options.customName->empty()) _options.customName.reset();
  if (_options.format.empty()) _options.format = "cpio";
  if (_options.format != "cpio" && _options.format != "tar")
    throw ValueError(fmt::format("Format '{}' not supported", _options.format));
  if (!_options.compression.empty() && _options.compression != "gzip" && _options.compression != "bzip2" &&
      _options.compression != "zstd")
    throw ValueError(fmt::format("Compression '{}' not supported", _options.compression));
  const std::string destDir =
      fs::absolute(_options.packageFileDestDir ? *_options.packageFileDestDir : _packageSourceDir).string();
  if (!isDirectory(destDir)) throw OSError(fmt::format("Package destination directory '{}' not found", destDir));

  // Order is priority: the custom directory comes before ZUVO, and control.toml before control
  // within each. With customName "x" and only ZUVO.x/control and ZUVO/control.toml present,
  // ZUVO.x/control is taken.
  std::vector<fs::path> candidates;
  if (_options.customName) {
    const fs::path customDir = fs::path(_packageSourceDir) / ("ZUVO." + *_options.customName);
    candidates.push_back(customDir / "control.toml");
    candidates.push_back(customDir / "control");
  }
  candidates.push_back(fs::path(_packageSourceDir) / "ZUVO" / "control.toml");
  candidates.push_back(fs::path(_packageSourceDir) / "ZUVO" / "control");
  std::string controlFile;
  for (const auto& candidate : candidates) {
    if (fs::exists(candidate)) {
      controlFile = candidate.string();
      break;
    }
  }
  if (controlFile.empty()) throw OSError(fmt::format("Control file '{}' not found", candidates.back().string()));
  packageControlFile = std::make_shared<PackageControlFile>(controlFile);
  packageControlFile->parse();

  const common::BaseObject* product = common::asBaseObject(packageControlFile->getProduct());
  // Product "foo" with product version 1.0, package version 2 and customName "x" gives
  // foo_1.0-2~x.zuvo.
  std::string name = fmt::format("{}_{}-{}", product->getId().str(), product->getProductVersion().str(),
                                 product->getPackageVersion().str());
  if (_options.customName) name += "~" + *_options.customName;
  _packageFile = (fs::path(destDir) / (name + ".zuvo")).string();
}

ProductPackageSource::~ProductPackageSource() {
  // The pack directory holds a copy of every inner archive: an owner that
  // did not clean up leaves nothing behind.
  if (_packDir.empty()) return;
  // An exception that leaves a destructor ends the process, so a failed removal is only logged.
  try {
    cleanup();
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to remove pack directory '{}': {}", _packDir, e.what()));
  }
}

void ProductPackageSource::cleanup() {
  logger().info("Cleaning up");
  if (!_packDir.empty() && fs::exists(fs::symlink_status(_packDir))) removeDirectory(_packDir);
  // Cleared only after the removal succeeded: if removeDirectory throws, the path is kept and a
  // later cleanup() can try again.
  _packDir.clear();
}

std::string ProductPackageSource::pack(ProgressSubject* progressSubject) {
  try {
    // A pack directory left by an earlier pack() must go first, because the next line overwrites
    // the only record of its path.
    cleanup();
    _packDir = product_detail::makeWorkDir(_options.tempDir, ".zuvo.pack.");

    std::vector<std::string> dirs{"CLIENT_DATA", "SERVER_DATA", "ZUVO"};
    if (_options.customName) {
      bool found = false;
      // Iterates over a copy because dirs may grow inside the loop. If only CLIENT_DATA.x exists
      // for customName "x", customOnly gives CLIENT_DATA.x, SERVER_DATA, ZUVO; otherwise
      // CLIENT_DATA.x is appended to the three standard names.
      const std::vector<std::string> base = dirs;
      for (std::size_t i = 0; i < base.size(); ++i) {
        const std::string custom = base[i] + "." + *_options.customName;
        if (!isDirectory((fs::path(_packageSourceDir) / custom).string())) continue;
        found = true;
        if (_options.customOnly) dirs[i] = custom;
        else dirs.push_back(custom);
      }
      if (!found) throw OSError(fmt::format("No custom dirs found for '{}'", *_options.customName));
    }

    FindFilesOptions listing;
    listing.excludeDir = std::string(EXCLUDE_DIRS_ON_PACK_REGEX);
    listing.excludeFile = std::string(EXCLUDE_FILES_ON_PACK_REGEX);
    listing.followLinks = _options.dereference;
    std::vector<std::pair<std::string, std::vector<std::string>>> sources;
    std::int64_t totalSize = 0;
    for (const std::string& dir : dirs) {
      const std::string path = (fs::path(_packageSourceDir) / dir).string();
      if (!isDirectory(path)) {
        // Data directories are optional, but a package without its control directory is refused.
        if (dir != "ZUVO" && !dir.starts_with("ZUVO.")) {
          logger().info(fmt::format("Directory '{}' does not exist", path));
          continue;
        }
        throw OSError(fmt::format("Directory '{}' does not exist", path));
      }
      std::vector<std::string> files = findFiles(path, listing);
      for (const std::string& file : files) totalSize += entrySize((fs::path(path) / file).string());
      sources.emplace_back(dir, std::move(files));
    }
    // Compares the uncompressed total of all directories, not of each archive. It must run before
    // the archive loop, since the format decides both the inner file names and how the inner and
    // outer archives are written.
    if (totalSize >= CPIO_SIZE_LIMIT && _options.format == "cpio") {
      logger().info("Switching to tar format, because sourcefiles overrides cpio sizelimit.");
      _options.format = "tar";
    }

    std::vector<std::string> archives;
    for (auto& [dir, files] : sources) {
      if (dir == "SERVER_DATA" || dir.starts_with("SERVER_DATA.")) {
        std::vector<std::string> below;
        for (const std::string& file : files) {
          // Entries directly below SERVER_DATA are left out: "etc" is dropped while "etc/app.conf"
          // stays.
          if (file.find('/') == std::string::npos) logger().info(fmt::format("Skipping dir '{}'", file));
          else below.push_back(file);
        }
        files = std::move(below);
      }
      // Checked after the SERVER_DATA filter, so a tree with nothing but top-level entries there
      // yields no archive either.
      if (files.empty()) {
        logger().notice(fmt::format("Skipping empty dir '{}'", dir));
        continue;
      }
      std::string name = dir + "." + _options.format;
      if (_options.compression == "gzip") name += ".gz";
      else if (_options.compression == "bzip2") name += ".bz2";
      if (progressSubject) {
        progressSubject->reset();
        progressSubject->setMessage("Creating archive " + name);
      }
      const std::string archivePath = (fs::path(_packDir) / name).string();
      Archive(archivePath, _options.format, _options.compression, subjectForCall(progressSubject))
          ->create(files, (fs::path(_packageSourceDir) / dir).string(), _options.dereference);
      // Stored as a bare name because the outer archive resolves its entries against _packDir.
      archives.push_back(name);
    }

    if (progressSubject) {
      progressSubject->reset();
      progressSubject->setMessage("Creating archive " + fs::path(_packageFile).filename().string());
    }
    // The outer archive gets no compression of its own; that was applied to the inner ones. The
    // pack directory stays until cleanup(), the next pack() or destruction.
    Archive(_packageFile, _options.format, std::nullopt, subjectForCall(progressSubject))->create(archives, _packDir);
    return _packageFile;
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    cleanup();
    throw RuntimeError(fmt::format("Failed to create package '{}': {}", _packageFile, e.what()));
  }
}

}  // namespace zuvo::legacy

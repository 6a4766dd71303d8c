// ProductPackageFile: a package file taken apart for installation on a depot.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/File/archive.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/product.hpp"
#include "zuvo_legacy/Util/product_detail.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/account_ids.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace fs = std::filesystem;

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// Every word "python" or "python3" at the start of the text or after white
/// space or "/", and followed by white space, becomes "zuvo-python".
std::string rewritePython(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool atWordStart = i == 0 || isBlank(text[i - 1]) || text[i - 1] == '/';
    if (atWordStart && text.compare(i, 6, "python") == 0) {
      std::size_t length = 0;
      // White space has to follow the word, so "#!/usr/bin/python3 -u" becomes
      // "#!/usr/bin/zuvo-python -u", while "python3.11", "python2" and a "python" that ends the
      // text stay as they are.
      if (i + 7 < text.size() && text[i + 6] == '3' && isBlank(text[i + 7])) length = 7;
      else if (i + 6 < text.size() && isBlank(text[i + 6])) length = 6;
      if (length) {
        out += "zuvo-python";
        // Skips the word but not the white space behind it, which the next round copies.
        i += length;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty search text would match at every position and the loop would not end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so replacing "app" by "app2" does not find its
  // own result again.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raiseFromErrno(errno, path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeWhole(const std::string& path, const std::string& text) { common::writeFileWhole(path, text); }

uid_t userId(const std::string& name) {
  if (auto id = common::userIdOf(name)) return *id;
  throw ValueError(fmt::format("Unknown user '{}'", name));
}

gid_t groupId(const std::string& name) {
  if (auto id = common::groupIdOf(name)) return *id;
  throw ValueError(fmt::format("Unknown group '{}'", name));
}

/// Whether `path` resolves to `root` or below it.
bool resolvesInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // canonical follows links and needs an existing target, so a dangling link counts as not inside.
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  // Compared by path component and not by text: "/depot/app2" does not lie inside "/depot/app",
  // although the text begins the same.
  auto [endBase, endReal] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  return endBase == base.end();
}

}  // namespace

namespace product_detail {

bool isArchiveName(const std::string& name) {
  for (const std::string& suffix : common::package::INNER_ARCHIVE_SUFFIXES)
    if (name.ends_with(suffix)) return true;
  return false;
}

std::unique_ptr<BaseArchive> innerArchive(const std::string& path) {
  // Left empty for other endings, which leaves the choice of the format to Archive.
  std::optional<std::string> format;
  if (path.ends_with(".cpio.zstd") || path.ends_with(".cpio.bz2")) format = "cpio";
  else if (path.ends_with(".tar.zstd") || path.ends_with(".tar.bz2")) format = "tar";
  return Archive(path, format);
}

std::vector<std::string> sortedEntries(const std::string& directory) {
  std::vector<std::string> names;
  // This form of the iterator throws when the directory cannot be read. The order it delivers is
  // unspecified, hence the sorting.
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string makeWorkDir(const std::string& tempDir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = (fs::path(tempDir) / (std::string(prefix) + randomString(5))).string();
    // mkdir is both the test and the creation, so two processes cannot get the same directory. A
    // taken name leads to another attempt, up to 100 in all; any other error is raised at once.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) OSError::raiseFromErrno(errno, path);
  }
  throw OSError(fmt::format("No free work directory name below '{}'", tempDir));
}

}  // namespace product_detail

using namespace product_detail;

ProductPackageFile::ProductPackageFile(const std::string& packageFile, const std::string& tempDir) {
  // Made absolute so that a later change of the working directory does not alter which file is
  // meant.
  _packageFile = fs::absolute(packageFile).string();
  if (!fs::exists(_packageFile)) throw OSError(fmt::format("Package file '{}' not found", _packageFile));
  _tmpDir = fs::absolute(tempDir.empty() ? std::string(DEFAULT_TMP_DIR) : tempDir).string();
  if (!fs::is_directory(_tmpDir)) throw OSError(fmt::format("Temporary directory '{}' not found", _tmpDir));
}

ProductPackageFile::~ProductPackageFile() {
  // Closing the descriptor gives up the lock but leaves the directory in place. If cleanup did not
  // run, a later installation with the same temporary directory can take the lock and remove it.
  if (_unpackLock >= 0) ::close(_unpackLock);
}

namespace {

// Unpack directories whose installation ended without removing them
// (killed: nobody holds their lock any more) go.
void removeAbandonedUnpackDirs(const std::string& tmpDir) {
  // With the error code an unreadable directory yields no entries instead of an exception. The
  // paths are collected first, so nothing is removed while the iteration runs.
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tmpDir, ec))
    if (entry.path().filename().string().starts_with(".zuvo.unpack.")) found.push_back(entry.path());
  for (const fs::path& path : found) {
    // O_DIRECTORY and O_NOFOLLOW refuse a file or a link that merely carries such a name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Does not wait: a running installation holds the lock of its directory, the attempt fails,
    // and the directory is passed over.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      logger().notice(fmt::format("Removing '{}', left behind by an installation that ended without cleaning up",
                                  common::package::escaped_utf8(path.string())));
      try {
        common::package::remove_tree(path);
      } catch (const std::exception& e) {
        // Only logged, so that a leftover that cannot be removed does not stop the current
        // installation.
        logger().warning(fmt::format("Failed to remove '{}': {}", common::package::escaped_utf8(path.string()), e.what()));
      }
    }
    ::close(fd);
  }
}

}  // namespace

// Makes sure there is a work directory and can be called before each step that needs one. An
// existing directory is reused, which is how the scripts unpacked by getMetaData are still there
// for runPackageScript. After cleanup, or when the directory has vanished, a new one is made.
void ProductPackageFile::ensureUnpackDir() {
  struct stat st {};
  if (!_unpackDir.empty() && ::lstat(_unpackDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  removeAbandonedUnpackDirs(_tmpDir);
  _unpackDir = makeWorkDir(_tmpDir, ".zuvo.unpack.");
  // A descriptor still open here belongs to an earlier directory that no longer exists.
  if (_unpackLock >= 0) ::close(_unpackLock);
  // The lock lasts as long as this descriptor stays open. O_CLOEXEC keeps package scripts from
  // inheriting it, so a script's leftover child process cannot hold the lock after the
  // installation has ended.
  _unpackLock = ::open(_unpackDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (_unpackLock >= 0) ::flock(_unpackLock, LOCK_EX | LOCK_NB);
}

void ProductPackageFile::requireMetadata() const {
  if (!packageControlFile) throw ValueError("Metadata not present");
}

void ProductPackageFile::requireClientDataDir() const {
  if (!_clientDataDir) throw ValueError("Client data dir not set");
}

std::string ProductPackageFile::productId() const {
  requireMetadata();
  return std::string(common::asBaseObject(packageControlFile->getProduct())->getId().asText());
}

void ProductPackageFile::setClientDataDir(const std::string& clientDataDir) {
  // Stored as an absolute path because package scripts also receive the directory derived from it,
  // in CLIENT_DATA_DIR.
  _clientDataDir = fs::absolute(clientDataDir).string();
  logger().info(fmt::format("Client data dir set to '{}'", *_clientDataDir));
}

std::string ProductPackageFile::getProductClientDataDir() {
  requireClientDataDir();
  return (fs::path(*_clientDataDir) / productId()).string();
}

// Called at the end of install and from the error branches of the other steps. A repeated call
// finds an empty path and does nothing more than log. The parsed control file is kept, so the
// product id remains available afterwards.
void ProductPackageFile::cleanup() {
  logger().info("Cleaning up");
  if (!_unpackDir.empty()) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is missing still counts as
    // present.
    if (fs::exists(fs::symlink_status(_unpackDir))) removeDirectory(_unpackDir);
    _unpackDir.clear();
    // Released after the removal, so that no other process takes the directory for an abandoned
    // one while it is being deleted.
    if (_unpackLock >= 0) ::close(_unpackLock);
    _unpackLock = -1;
  }
  logger().debug("Finished cleaning up");
}

std::shared_ptr<PackageControlFile> ProductPackageFile::getMetaData(const std::optional<std::string>& outputDir) {
  // A null result also means that the metadata is already there, so callers inside the class use
  // the packageControlFile member and not the return value. The same holds when outputDir is
  // given: nothing is extracted on such a call.
  if (packageControlFile) return nullptr;
  logger().info(fmt::format("Getting meta data from package '{}'", _packageFile));
  try {
    ensureUnpackDir();
    const std::string metaDataTmpDir = (fs::path(_unpackDir) / "ZUVO").string();
    // The control parts as every layer picks them (base part first, then
    // its custom variant), extracted by their exact names.
    std::vector<std::string> metadataMembers;
    for (const auto& part : common::package::package_parts(_packageFile)) {
      if (part.type != "ZUVO") continue;
      logger().debug(fmt::format("Metadata archive found: {}", part.member));
      metadataMembers.push_back(part.member);
    }
    if (metadataMembers.empty()) throw ValueError("No metadata archive found");
    // One base part and one custom variant are the most a package can have.
    if (metadataMembers.size() > 2) throw ValueError("More than two metadata archives found");
    Archive(_packageFile)->extractMembers(metaDataTmpDir, metadataMembers);
    for (const std::string& name : metadataMembers)
      innerArchive((fs::path(metaDataTmpDir) / name).string())->extract(outputDir ? *outputDir : metaDataTmpDir);
    // packageControlFile stays unset on this path, so a later call without outputDir still reads
    // and parses the metadata.
    if (outputDir) return nullptr;
    std::string controlFile = (fs::path(metaDataTmpDir) / "control.toml").string();
    // "control.toml" wins when both files are present; "control" is the fallback.
    if (!fs::exists(controlFile)) controlFile = (fs::path(metaDataTmpDir) / "control").string();
    if (!fs::exists(controlFile)) throw OSError("No control file found in package metadata archives");
    auto control = std::make_shared<PackageControlFile>(controlFile);
    control->parse();
    // Set after parse has succeeded, so a control file that fails to parse does not pass
    // requireMetadata later on.
    packageControlFile = control;
    logger().debug(fmt::format("Got meta data from package '{}'", _packageFile));
    return packageControlFile;
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    // The work directory goes before the error is raised. The exception caught here still supplies
    // the text for the new one.
    cleanup();
    throw RuntimeError(fmt::format("Failed to get metadata from package '{}': {}", _packageFile, e.what()));
  }
}

void ProductPackageFile::deleteProductClientDataDir() {
  requireClientDataDir();
  // Both sides are lowered, so the id "myapp" also removes a directory "MyApp", and several
  // spellings are all removed.
  const std::string id = common::toLower(productId());
  // Without a client-data directory there is nothing to delete, and sortedEntries would throw.
  if (!fs::is_directory(*_clientDataDir)) return;
  for (const std::string& name : sortedEntries(*_clientDataDir)) {
    if (common::toLower(name) != id) continue;
    const std::string path = (fs::path(*_clientDataDir) / name).string();
    logger().info(fmt::format("Deleting client data dir '{}'", path));
    removeDirectory(path);
  }
}

void ProductPackageFile::extractData() {
  requireClientDataDir();
  requireMetadata();
  logger().info(fmt::format("Extracting data from package '{}'", _packageFile));
  // The listing kept from before no longer fits once new files are extracted; getClientDataFiles
  // then walks the directory again.
  _clientDataFiles.reset();
  try {
    ensureUnpackDir();
    // The data parts as every layer picks them, in the one order (a base
    // part before its custom variant, which then overwrites it), extracted
    // by their exact names.
    std::vector<std::string> clientDataArchives, serverDataArchives;
    for (const auto& part : common::package::package_parts(_packageFile)) {
      if (part.type == "CLIENT_DATA") clientDataArchives.push_back(part.member);
      else if (part.type == "SERVER_DATA") serverDataArchives.push_back(part.member);
      else if (part.type.empty()) logger().warning(fmt::format("Unknown content in archive: {}", part.member));
    }
    // A package without client data is accepted with a warning, and its product directory is still
    // created below.
    if (clientDataArchives.empty()) logger().warning("No client-data archive found");
    if (clientDataArchives.size() > 2) throw ValueError("More than two client-data archives found");
    if (serverDataArchives.size() > 2) throw ValueError("More than two server-data archives found");
    std::vector<std::string> dataMembers = clientDataArchives;
    dataMembers.insert(dataMembers.end(), serverDataArchives.begin(), serverDataArchives.end());
    // Client and server parts are taken out of the outer archive in one call; the inner archives
    // are then opened from the unpack directory.
    if (!dataMembers.empty()) Archive(_packageFile)->extractMembers(_unpackDir, dataMembers);

    // Server data goes on through the links of the system in "/", never
    // through one that an archive of this package made; client data goes
    // through no link at all.
    common::package::PlantedLinks planted;
    // Goes through the system root, so the "/" named in the log message can be a directory below
    // another root.
    const std::string root = common::systemPath("/");
    // Stagings that a killed installation left in the destinations go.
    if (!serverDataArchives.empty()) common::package::abandoned_staging_removed(root);
    common::package::abandoned_staging_removed(getProductClientDataDir());
    for (const std::string& name : serverDataArchives) {
      logger().info(fmt::format("Extracting server-data archive '{}' to '/'", name));
      auto archive = innerArchive((fs::path(_unpackDir) / name).string());
      // The same record of links is handed to each inner archive, so what the base part created is
      // still known when the custom variant and the client data follow.
      archive->setLinkRules(true, &planted);
      archive->extract(root);
    }
    const std::string productClientDataDir = getProductClientDataDir();
    // An existing entry is left as it is; setAccessRights later checks that it is a directory and
    // sets its mode.
    if (!fs::exists(fs::symlink_status(productClientDataDir))) {
      if (::mkdir(productClientDataDir.c_str(), 02770) != 0) OSError::raiseFromErrno(errno, productClientDataDir);
      // mkdir has its mode reduced by the umask: 0770 with umask 022 would end up as 0750. chmod
      // sets the full mode, including the setgid bit that hands the directory's group on to new
      // entries.
      if (::chmod(productClientDataDir.c_str(), 02770) != 0) OSError::raiseFromErrno(errno, productClientDataDir);
    }
    for (const std::string& name : clientDataArchives) {
      logger().info(fmt::format("Extracting client-data archive '{}' to '{}'", name, productClientDataDir));
      auto archive = innerArchive((fs::path(_unpackDir) / name).string());
      archive->setLinkRules(false, &planted);
      archive->setOneNamePerLine(true);
      archive->extract(productClientDataDir);
    }
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    cleanup();
    throw RuntimeError(fmt::format("Failed to extract data from package '{}': {}", _packageFile, e.what()));
  }
}

std::vector<std::string> ProductPackageFile::getClientDataFiles() {
  // The walk is done once and its result kept until extractData resets it. An empty list does not
  // count as a result and leads to a new walk.
  if (_clientDataFiles && !_clientDataFiles->empty()) return *_clientDataFiles;
  const std::string productClientDataDir = getProductClientDataDir();
  std::vector<std::string> files;
  // Links are listed but never walked; a link whose target lies outside the
  // product directory is left out, so nothing outside is ever touched.
  FindFilesOptions options;
  options.followLinks = false;
  findFilesGenerator(productClientDataDir, options, [&](const std::string& relative) {
    const fs::path full = fs::path(productClientDataDir) / relative;
    // Relative and absolute links are treated alike, since the resolved target decides. A link
    // from "a" to "b" within the product directory stays in the list.
    if (fs::is_symlink(fs::symlink_status(full)) && !resolvesInside(full, productClientDataDir)) {
      logger().warning(fmt::format("Leaving out '{}': it leads out of '{}'", relative, productClientDataDir));
      return true;
    }
    files.push_back(relative);
    return true;
  });
  // Stored after the walk is complete, so an exception on the way leaves no partial list behind.
  _clientDataFiles = std::move(files);
  return *_clientDataFiles;
}

void ProductPackageFile::setAccessRights() {
  try {
    const std::string productClientDataDir = getProductClientDataDir();
    // Giving files to another user takes root. For other callers the id is -1, which tells lchown
    // to leave the owner unchanged and set just the group.
    uid_t uid = ::geteuid() == 0 ? userId(common::config::get_zuvoconfd_user()) : static_cast<uid_t>(-1);
    gid_t gid = groupId(Config::FILE_ADMIN_GROUP());
    auto changeOwner = [&](const std::string& path) {
      if (::lchown(path.c_str(), uid, gid) != 0)
        throw OSError(fmt::format("Failed to change owner of '{}' to '{}:{}': {}", path, static_cast<int>(uid),
                                  static_cast<int>(gid), std::strerror(errno)));
    };
    auto changeMode = [&](const std::string& path, mode_t mode) {
      if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        throw OSError(fmt::format("Failed to set access rights of '{}' to '{}': {}", path, static_cast<int>(mode),
                                  std::strerror(errno)));
    };
    struct stat st {};
    // lstat does not follow a link, so a link in place of the product directory fails the
    // directory check instead of having its target changed.
    if (::lstat(productClientDataDir.c_str(), &st) != 0) OSError::raiseFromErrno(errno, productClientDataDir);
    if (!S_ISDIR(st.st_mode)) throw OSError(fmt::format("'{}' is no directory", productClientDataDir));
    changeOwner(productClientDataDir);
    changeMode(productClientDataDir, 02770);
    for (const std::string& relative : getClientDataFiles()) {
      const std::string path = (fs::path(productClientDataDir) / relative).string();
      if (::lstat(path.c_str(), &st) != 0) {
        throw OSError(fmt::format("Failed to set access rights of '{}': {}", path, std::strerror(errno)));
      }
      // Links keep their owner and mode; their targets inside the product directory are in the
      // list themselves.
      if (S_ISLNK(st.st_mode)) continue;
      changeOwner(path);
      // Directories get a fixed mode, files one derived from their own: 0644 gives (0644 | 0660) &
      // 0770 = 0660, and 0755 gives 0770. Execute bits of owner and group survive, while those for
      // others and the set-id bits are dropped.
      if (S_ISDIR(st.st_mode)) changeMode(path, 02770);
      else if (S_ISREG(st.st_mode)) changeMode(path, ((st.st_mode & 07777) | 0660) & 0770);
    }
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    cleanup();
    throw RuntimeError(
        fmt::format("Failed to set access rights of client-data files of package '{}': {}", _packageFile, e.what()));
  }
}

void ProductPackageFile::createPackageContentFile() {
  logger().info("Creating package content file");
  try {
    const std::string productClientDataDir = getProductClientDataDir();
    const std::string listingName = productId() + ".files";
    std::vector<std::string> files = getClientDataFiles();
    // The listing does not name itself, so one left from an earlier run is taken out of the copy
    // before the file is written.
    std::erase(files, listingName);
    PackageContentFile listing((fs::path(productClientDataDir) / listingName).string());
    listing.setProductClientDataDir(productClientDataDir);
    listing.setClientDataFiles(files);
    listing.generate();
    // The new file joins the stored list, because setAccessRights runs next in install and works
    // from that list. getClientDataFiles above has made sure that the list exists.
    if (std::find(_clientDataFiles->begin(), _clientDataFiles->end(), listingName) == _clientDataFiles->end())
      _clientDataFiles->push_back(listingName);
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    cleanup();
    throw RuntimeError(fmt::format("Failed to create package content file of package '{}': {}", _packageFile, e.what()));
  }
}

std::vector<std::string> ProductPackageFile::runPackageScript(const std::string& scriptName, const Environment& env) {
  std::vector<std::string> output;
  try {
    logger().info(fmt::format("Attempt to run package script {}", scriptName));
    requireMetadata();
    // The scripts are those that getMetaData extracted below "ZUVO". After cleanup the path is
    // empty and the script counts as not found, which is no error.
    const std::string script = _unpackDir.empty() ? std::string() : (fs::path(_unpackDir) / "ZUVO" / scriptName).string();
    if (script.empty() || !fs::exists(script)) {
      logger().info(fmt::format("Package script '{}' not found", scriptName));
      logger().debug(fmt::format("Finished running package script {}", scriptName));
      return {};
    }
    const std::string original = readWhole(script);
    // Files without a "#!" line, such as binaries, are run with their content unchanged.
    if (original.starts_with("#!")) {
      std::string text = rewritePython(original);
      // With DOS line breaks the kernel would take the carriage return as part of the
      // interpreter's name or its argument, and the script would not start as intended.
      if (text.find("\r\n") != std::string::npos) {
        logger().info(fmt::format("Replacing dos line breaks in {}", scriptName));
        text = replaceAll(text, "\r\n", "\n");
      }
      if (text != original) writeWhole(script, text);
    }
    logger().notice(fmt::format("Running package script '{}'", scriptName));
    // The execute permission is set here, so it does not depend on the mode stored in the archive.
    if (::chmod(script.c_str(), 0700) != 0) OSError::raiseFromErrno(errno, script);

    common::BaseObject* product = common::asBaseObject(packageControlFile->getProduct());
    ExecuteOptions options;
    options.env["PRODUCT_ID"] = std::string(product->getId().asText());
    options.env["PRODUCT_TYPE"] = product->getType();
    options.env["PRODUCT_VERSION"] = product->getProductVersion().str();
    options.env["PACKAGE_VERSION"] = product->getPackageVersion().str();
    options.env["CLIENT_DATA_DIR"] = getProductClientDataDir();
    // Applied last, so a variable passed by the caller replaces a product variable of the same
    // name.
    for (const auto& [key, value] : env) options.env[key] = value;
    std::string shown;
    for (const auto& [key, value] : options.env) shown += (shown.empty() ? "" : ", ") + fmt::format("'{}': '{}'", key, value);
    logger().debug(fmt::format("Package script env: {{{}}}", shown));
    // The script path is passed as a list with one element and no shell, so spaces or special
    // characters in the path are not interpreted.
    options.shell = false;
    options.timeout = PACKAGE_SCRIPT_TIMEOUT;
    output = execute(Value(List{Value(script)}), options);
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    logger().debug(fmt::format("Finished running package script {}", scriptName));
    // A failing script takes the unpack directory with it, including the other package scripts.
    cleanup();
    throw RuntimeError(fmt::format("Failed to execute package script '{}' of package '{}': {}", scriptName, _packageFile,
                                   e.what()));
  }
  logger().debug(fmt::format("Finished running package script {}", scriptName));
  return output;
}

std::vector<std::string> ProductPackageFile::runPreinst(const Environment& env) { return runPackageScript("preinst", env); }

std::vector<std::string> ProductPackageFile::runPostinst(const Environment& env) {
  return runPackageScript("postinst", env);
}

// The order matters. The metadata supplies the product id that the later steps need, and the
// scripts that are run. The content file is written before setAccessRights so that it gets its
// owner and mode as well. cleanup comes after postinst because that script lies in the unpack
// directory. An exception from one step skips all that follow.
void ProductPackageFile::install(const std::string& clientDataDir, bool suppressPackageContentFileGeneration) {
  setClientDataDir(clientDataDir);
  getMetaData();
  runPreinst();
  extractData();
  if (!suppressPackageContentFileGeneration) createPackageContentFile();
  setAccessRights();
  runPostinst();
  cleanup();
}

// Needs the client-data directory set and the metadata read beforehand; unlike install it does
// neither itself, and a ValueError results if one is absent.
void ProductPackageFile::uninstall() {
  logger().info("Uninstalling package");
  deleteProductClientDataDir();
  logger().debug("Finished uninstalling package");
}

void ProductPackageFile::unpackSource(const std::string& destinationDirIn, const std::optional<std::string>& newProductId,
                                      ProgressSubject* progressSubject) {
  const std::string destinationDir = fs::absolute(destinationDirIn).string();
  logger().info(fmt::format("Extracting package source from '{}'", _packageFile));
  if (progressSubject) progressSubject->setMessage(fmt::format("Extracting package source from '{}'", _packageFile));
  try {
    if (progressSubject) progressSubject->setMessage("Extracting archives");
    // On success the unpack directory remains until the caller runs cleanup; the error branch
    // below removes it.
    ensureUnpackDir();
    const std::vector<common::package::PackagePart> parts = common::package::package_parts(_packageFile);
    Archive(_packageFile)->extract(_unpackDir);
    for (const auto& part : parts) {
      const std::string& name = part.member;
      logger().info(fmt::format("Processing file '{}'", name));
      if (isArchiveName(name)) {
        const std::string& directory = part.folder;
        // The folder name comes from the package and is joined to the destination, so it has to be
        // a single plain component. A name such as ".." would lead out of the destination.
        if (directory.empty() || directory == "." || directory == ".." || directory.find('/') != std::string::npos)
          throw ValueError(fmt::format("Bad inner archive name '{}'", name));
        if (progressSubject) progressSubject->setMessage(fmt::format("Extracting archive {}", name));
        innerArchive((fs::path(_unpackDir) / name).string())->extract((fs::path(destinationDir) / directory).string());
      } else if (!name.starts_with("ZUVO")) {
        // Reported and otherwise passed over; the entry stays in the unpack directory and is not
        // copied to the destination.
        logger().warning(fmt::format("Unknown content in archive: {}", name));
      }
    }
    if (newProductId) {
      // Does nothing when the metadata was read before, so the control file is taken from the
      // member.
      getMetaData();
      Value productValue = packageControlFile->getProduct();
      common::BaseObject* product = common::asBaseObject(productValue);
      // Kept as a string of its own, since the loop needs the old id for each script name and the
      // product receives the new one afterwards.
      const std::string oldId(product->getId().asText());
      for (const char* attribute :
           {"setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript", "customScript"}) {
        const Value& current = product->get(attribute);
        if (current.isNone() || current.str().empty()) continue;
        const std::string oldName = current.str();
        // Each occurrence of the old id is replaced: with "app" becoming "tool", "setup_app.py"
        // turns into "setup_tool.py". A name without the id stays the same.
        const std::string newName = replaceAll(oldName, oldId, *newProductId);
        // Both names are checked because both are joined to the client-data path for the rename,
        // and the new one contains text from the caller.
        if (!isPlainRelativePath(oldName) || !isPlainRelativePath(newName))
          throw ValueError(fmt::format("Bad script name '{}'", oldName));
        const fs::path clientData = fs::path(destinationDir) / "CLIENT_DATA";
        if (fs::exists(fs::symlink_status(clientData / oldName))) {
          fs::rename(clientData / oldName, clientData / newName);
          // The attribute changes together with the file. When the script is not found, the
          // control file keeps the old name and a warning is logged.
          product->set(attribute, Value(newName));
        } else {
          logger().warning(fmt::format("Script file '{}' not found", (clientData / oldName).string()));
        }
      }
      product->setId(Value(*newProductId));
      packageControlFile->setProduct(productValue);
      const bool toml = packageControlFile->getFilename().ends_with(".toml");
      // The parsed file still points into the unpack directory. Redirecting it makes generate
      // write to the destination's "ZUVO" directory, in the same format that was read.
      packageControlFile->setFilename((fs::path(destinationDir) / "ZUVO" / (toml ? "control.toml" : "control")).string());
      packageControlFile->generate();
    }
  } catch (const std::exception& e) {
    logger().info(e.what(), e);
    cleanup();
    throw RuntimeError(fmt::format("Failed to extract package source from '{}': {}", _packageFile, e.what()));
  }
}

}  // namespace zuvo::legacy

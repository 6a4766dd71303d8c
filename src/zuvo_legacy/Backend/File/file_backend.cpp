/*
 * Settles where the file store keeps each kind of object and prepares or removes the tree those
 * files live in. Construction fixes the base directory, host-key file, owner, group and server id;
 * the path and rights methods then work from these fields. A lookup takes an object type, an ident
 * map and a file kind, builds one path from checked ids, and ends in two shared checks: that a
 * path was found and, for some types, that it exists. Creating the base runs directories before
 * files, and each new or existing entry passes through the same rights step. Registration at the
 * end makes the store constructible by its kind name.
 */
#include "zuvo_legacy/Backend/File/file_backend.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

using file::FileKind;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// A missing option and one set to None both give the fallback; an empty text counts as set and is
// returned as it is.
std::string optionText(const Map& options, std::string_view name, std::string fallback) {
  const Value* v = options.find(name);
  return v && !v->isNone() ? common::forceUnicode(*v) : std::move(fallback);
}

uid_t lookupUser(const std::string& name) {
  if (auto uid = userIdOf(name)) return *uid;
  throw KeyError(fmt::format("getpwnam(): name not found: '{}'", name));
}

gid_t lookupGroup(const std::string& name) {
  if (auto gid = groupIdOf(name)) return *gid;
  throw KeyError(fmt::format("getgrnam(): name not found: '{}'", name));
}

// Follows links, and any stat failure, not just a missing entry, counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Follows links, so a link to a directory passes as S_IFDIR. backend_createBase then hands it to
// _setRights, which looks at the link itself and leaves it alone.
bool isKind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::string identText(const Map& ident) { return Value(ident).repr(); }

/// The text of a single-text ident value; absent for anything else.
std::optional<std::string> singleText(const Map& ident, std::string_view key) {
  const Value* v = ident.find(key);
  if (!v || !v->isText()) return std::nullopt;
  return v->str();
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

FileBackend::FileBackend(const Map& kwargs) : ConfigDataBackend(kwargs) {
  // The lookups below use lower-case names, while the base class gets the untouched kwargs.
  const Map options = normalizedOptions(kwargs);
  baseDir_ = optionText(options, "basedir", common::systemPath("/var/lib/zuvo/config"));
  hostKeyFile_ = optionText(options, "hostkeyfile", common::systemPath("/etc/zuvo/pckeys"));
  // Group and user are resolved here so that an unknown name throws out of the constructor; later
  // rights changes use the stored numbers without another lookup.
  fileGid_ = lookupGroup(optionText(options, "filegroupname", Config::FILE_ADMIN_GROUP()));
  fileUid_ = lookupUser(optionText(options, "fileusername", std::string(Config::ZUVOCONFD_USER)));
  serverId_ = common::forceHostId(Value(getfqdn()));
}

void FileBackend::serveConfigServer(const std::string& id) { serverId_ = common::forceHostId(Value(id)); }

std::string FileBackend::inBase(std::string_view relative) const {
  // Joining with an absolute path would drop baseDir_ altogether, so callers must pass a path
  // without a leading slash.
  return (std::filesystem::path(baseDir_) / relative).string();
}

std::string FileBackend::clientFile(const Value& id) const {
  return inBase("clients/" + file::requirePathComponent("client id", common::forceUnicode(id)) + ".ini");
}

std::string FileBackend::depotFile(const Value& id) const {
  return inBase("depots/" + file::requirePathComponent("depot id", common::forceUnicode(id)) + ".ini");
}

// Each part is checked on its own before joining, so no separator can slip in through a version.
// With id "editor", productVersion "1.0", packageVersion "2" and ".netboot" the result is
// products/editor_1.0-2.netboot below the base.
std::string FileBackend::productFile(const Map& ident, std::string_view idKey, std::string_view extension) const {
  const std::string id = common::forceUnicode(ident.get(idKey, Value()));
  const std::string productVersion = common::forceUnicode(ident.get("productVersion", Value()));
  const std::string packageVersion = common::forceUnicode(ident.get("packageVersion", Value()));
  file::requirePathComponent("product id", id);
  file::requirePathComponent("product version", productVersion);
  file::requirePathComponent("package version", packageVersion);
  return inBase(fmt::format("products/{}_{}-{}{}", id, productVersion, packageVersion, extension));
}

std::string FileBackend::_getConfigFile(std::string_view objType, const Map& ident, FileKind kind) const {
  std::string path;
  bool mustExist = false;
  // Builds the exception only when called, so the ident is not rendered to text on the normal
  // path.
  auto unaccomplishable = [&] {
    return BackendUnaccomplishableError(
        fmt::format("Unable to determine config file for object type '{}' and ident {}", objType, identText(ident)));
  };
  // A type that fits no branch of its kind leaves path empty, which the check after the switch
  // turns into an error; a new type therefore needs a branch here.
  switch (kind) {
    case FileKind::key: path = hostKeyFile_; break;
    case FileKind::ini:
      if (oneOf(objType, {"Config", "UnicodeConfig", "BoolConfig"})) {
        path = inBase("config.ini");
      } else if (objType == "ZuvoClient") {
        path = clientFile(ident.get("id", Value()));
      } else if (oneOf(objType, {"ZuvoDepotserver", "ZuvoConfigserver"})) {
        path = depotFile(ident.get("id", Value()));
      } else if (oneOf(objType, {"ConfigState", "ProductPropertyState"})) {
        const Value objectId = ident.get("objectId", Value());
        path = depotFile(objectId);
        // The objectId may name a depot or a client, and the depot file wins when both exist. With
        // neither, path ends as the client file, so the error below names that one.
        if (!pathExists(path)) path = clientFile(objectId);
        mustExist = true;
      } else if (objType == "ProductOnDepot") {
        path = depotFile(ident.get("depotId", Value()));
        mustExist = true;
      } else if (objType == "ProductOnClient") {
        path = clientFile(ident.get("clientId", Value()));
        mustExist = true;
      } else if (oneOf(objType, {"Group", "HostGroup", "ProductGroup", "ObjectToGroup"})) {
        std::optional<std::string> groupType;
        // These two classes decide the file by themselves. Group reads "type" and ObjectToGroup
        // reads "groupType"; an absent or non-text value equals neither name and ends in the
        // throw.
        if (objType == "HostGroup" || objType == "ProductGroup") groupType = std::string(objType);
        else groupType = singleText(ident, objType == "Group" ? "type" : "groupType");
        if (groupType == "ProductGroup") path = inBase("productgroups.ini");
        else if (groupType == "HostGroup") path = inBase("clientgroups.ini");
        else throw unaccomplishable();
      }
      break;
    case FileKind::pro:
      if (objType == "LocalbootProduct") {
        path = productFile(ident, "id", ".localboot");
      } else if (objType == "NetbootProduct") {
        path = productFile(ident, "id", ".netboot");
      } else if (oneOf(objType, {"Product", "ProductProperty", "UnicodeProductProperty", "BoolProductProperty",
                                 "ProductDependency"})) {
        const std::string_view idKey = objType == "Product" ? "id" : "productId";
        // These types do not tell which control file holds them, so the disk decides, with
        // .localboot tried first. If neither exists path stays empty and the lookup fails, whereas
        // LocalbootProduct and NetbootProduct get a path even for a file yet to be created.
        for (std::string_view extension : {".localboot", ".netboot"}) {
          std::string candidate = productFile(ident, idKey, extension);
          if (pathExists(candidate)) {
            path = std::move(candidate);
            break;
          }
        }
      }
      break;
    case FileKind::sw:
      if (objType == "AuditSoftware") path = inBase("audit/global.sw");
      else if (objType == "AuditSoftwareOnClient")
        path = inBase("audit/" + file::requirePathComponent("client id", common::forceUnicode(ident.get("clientId", Value()))) + ".sw");
      break;
    case FileKind::hw:
      if (objType == "AuditHardware") path = inBase("audit/global.hw");
      else if (objType == "AuditHardwareOnHost")
        path = inBase("audit/" + file::requirePathComponent("host id", common::forceUnicode(ident.get("hostId", Value()))) + ".hw");
      break;
  }
  // Reached, for example, by "Group" asked for with FileKind::pro.
  if (path.empty())
    throw BackendError(fmt::format("No config-file returned! objType '{}', ident '{}', fileType '{}'", objType,
                                   identText(ident), file::fileKindName(kind)));
  if (mustExist && !pathExists(path))
    throw BackendIOError(fmt::format("{} needs existing file '{}' ident '{}', fileType '{}'", objType, path,
                                     identText(ident), file::fileKindName(kind)));
  return path;
}

// ---------------------------------------------------------------- rights and creation

void FileBackend::_setRights(const std::string& path) const {
  try {
    struct stat st {};
    // lstat looks at the entry itself, so a link shows up as a link and falls to the last branch
    // below.
    if (::lstat(path.c_str(), &st) != 0) return;  // nothing there: left alone
    mode_t mode;
    if (S_ISREG(st.st_mode)) mode = kFileMode;
    else if (S_ISDIR(st.st_mode)) mode = kDirectoryMode;
    else return;  // a link or any other kind of path is left alone
    File target(path);  // changes owner and mode without following a link
    // Changing the owner takes root; otherwise -1 keeps the present owner and just the group is
    // set. If this step throws, the chmod below is skipped and the mode stays as it was.
    if (::geteuid() == 0) target.chown(Value(static_cast<std::int64_t>(fileUid_)), Value(static_cast<std::int64_t>(fileGid_)));
    else target.chown(Value(-1), Value(static_cast<std::int64_t>(fileGid_)));
    target.chmod(Value(static_cast<std::int64_t>(mode)));
  } catch (const Exception& e) {
    logger().warning(fmt::format("Failed to set rights for path '{}': {}", path, e.text()));
  }
}

void FileBackend::_mkdir(const std::string& path) const {
  // mkdir makes one level and fails if the path already exists. The process umask can trim the
  // mode, for example 0770 to 0750 under 022, and _setRights then puts back the full mode.
  if (::mkdir(path.c_str(), kDirectoryMode) != 0) OSError::raiseFromErrno(errno, path);
  _setRights(path);
}

void FileBackend::_touch(const std::string& path) const {
  LockableFile file(path);
  // An existing file is not opened here, so its content stays.
  if (!file.exists()) {
    // Opening for writing refuses a link at the path (also a dangling one).
    file.open("w");
    file.close();
  } else {
    logger().debug("Cannot create existing file, only setting rights.");
  }
  _setRights(path);
}

void FileBackend::backend_createBase() {
  logger().notice(fmt::format("Creating base path: '{}'", baseDir_));
  // The base comes first because _mkdir needs an existing parent, and the directories precede the
  // files placed in them. The host-key file's own directory is not created separately, so it must
  // exist already unless it is one of these.
  for (const std::string& dir : {baseDir_, inBase("clients"), inBase("depots"), inBase("products"), inBase("audit"),
                                 inBase("templates")}) {
    if (isKind(dir, S_IFDIR)) _setRights(dir);
    else _mkdir(dir);
  }
  for (const std::string& path : {inBase("templates/pcproto.ini"), inBase("config.ini"), hostKeyFile_,
                                  inBase("clientgroups.ini"), inBase("productgroups.ini")}) {
    if (isKind(path, S_IFREG)) _setRights(path);
    else _touch(path);
  }
}

void FileBackend::backend_deleteBase() {
  // Normalizing first makes a spelling such as "/var/.." compare equal to "/" and be refused.
  const std::filesystem::path base = std::filesystem::path(baseDir_).lexically_normal();
  if (baseDir_.empty() || base == "/" || base.relative_path().empty())
    throw BackendBadValueError(fmt::format("Refusing to delete base path '{}'", baseDir_));
  logger().notice(fmt::format("Deleting base path: '{}'", baseDir_));
  // With the error code passed in, remove_all reports failure through ec, and a base that is
  // already missing is no error. A failure throws before the host-key file is touched.
  std::error_code ec;
  // remove_all removes links as links, never what they point to.
  std::filesystem::remove_all(baseDir_, ec);
  if (ec) throw OSError(fmt::format("Failed to delete '{}': {}", baseDir_, ec.message()), ec.value(), baseDir_);
  struct stat st {};
  // A host-key file inside the base is already gone by now, so absence is accepted. lstat also
  // finds a dangling link, which unlink then removes.
  if (::lstat(hostKeyFile_.c_str(), &st) == 0 && ::unlink(hostKeyFile_.c_str()) != 0)
    OSError::raiseFromErrno(errno, hostKeyFile_);
}

// ---------------------------------------------------------------- registration

void registerFileBackendKind() {
  // Nothing is constructed here: an unknown owner or group surfaces when the factory runs. The
  // method table is the one of ConfigDataBackend, with nothing added for this class.
  registerBackendKind("File", BackendKind{"FileBackend",
                                          [](const Map& kwargs) -> std::unique_ptr<Backend> {
                                            return std::make_unique<FileBackend>(kwargs);
                                          },
                                          []() -> const ClassMethodTable& { return ConfigDataBackend::classMethodTable(); }});
}

}  // namespace zuvo::legacy::backend

/*
 * Carries out depot and workbench calls on local files and puts questions about hosts to the
 * wrapped backend through _getContext(). The checksum, librsync, side file and disk usage calls
 * first turn their path arguments into resolved paths and then work on those, not on the text they
 * were given. Building a package in the workbench reuses the methods that write checksum and zsync
 * files for outside callers, and installing a workbench directory builds it first. The constructor
 * needs this machine's id in the backend, while the directories are looked up again whenever a
 * call needs them. The method table at the end binds call names and arguments to the member
 * functions.
 */
#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"
#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/File/zsync_file.hpp"
#include "zuvo_legacy/Util/product.hpp"
#include "zuvo_legacy/Util/sync.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/context.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/base64_decode.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy::backend {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The cast is unchecked, so the handlers below may only run on a DepotserverBackend or a class
// derived from it.
DepotserverBackend& self(Backend& b) { return static_cast<DepotserverBackend&>(b); }

// Works on a copy and fills in the name only when the caller gave none, so an explicit "name" wins
// over the default.
Map withName(const Map& kwargs, const char* name) {
  Map out = kwargs;
  if (!out.contains("name")) out.set("name", Value(name));
  return out;
}

std::string dropFileScheme(const Value& url) {
  std::string text = url.isNone() ? std::string() : common::forceUnicode(url);
  if (text.rfind("file://", 0) == 0) text.erase(0, 7);
  return text;
}

/// The path with links and ".." resolved; a missing last part is kept as
/// named below its resolved directory.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  // A relative path is taken from the process's working directory. Unlike canonical,
  // weakly_canonical accepts parts that do not exist: with only /srv/depot present,
  // /srv/depot/new/../a.zip becomes /srv/depot/a.zip.
  fs::path result = fs::weakly_canonical(fs::absolute(fs::path(path)), ec);
  if (ec) throw BackendBadValueError(fmt::format("Invalid path '{}': {}", path, ec.message()));
  return result;
}

// Compares whole path components, not characters: /srv/depot2/a is not below /srv/depot, because
// "depot2" differs from "depot". The root itself counts as below. Both paths must already be
// resolved, since ".." and links are not looked at here. An empty root contains nothing.
bool below(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Follows links and accepts regular files only. A directory, a missing file or a failed lookup all
// give false, without an exception.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("Failed to read '{}': {}", path, std::strerror(errno)), errno, path);
  std::ostringstream out;
  // For an empty file this sets the fail bit of `out`, as no character was inserted; the result is
  // then still the empty text.
  out << in.rdbuf();
  return out.str();
}

}  // namespace

void setSideFileRights(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_NONBLOCK keeps the
  // open from waiting for a writer when a FIFO stands there. Group and mode are then changed
  // through this descriptor, so both reach the same file even if the name is moved meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  // Closes the descriptor on each way out, including the throws below.
  const zuvo::common::UniqueFd closer(fd);
  const std::string& groupName = Config::FILE_ADMIN_GROUP();
  struct group grp, *found = nullptr;
  char buffer[4096];
  // getgrnam_r returns 0 for an unknown group too and then leaves `found` null, so both are
  // tested. After a failed lookup the code goes on to fchmod: the file keeps its present group but
  // still gets the mode. In fchown, -1 as the user id means no change of owner.
  if (::getgrnam_r(groupName.c_str(), &grp, buffer, sizeof buffer, &found) != 0 || !found)
    logger().error(fmt::format("Failed to set group of '{}': group '{}' not found", path, groupName));
  else if (::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) != 0)
    OSError::raiseFromErrno(errno, path);
  // Sets the exact bits whatever the umask left at creation: owner and group may read and write,
  // others get nothing.
  if (::fchmod(fd, 0660) != 0) OSError::raiseFromErrno(errno, path);
}

// ------------------------------------------------------------------ layer

DepotserverBackend::DepotserverBackend(Backend& backend, const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, backend, true, withName(kwargs, "depotserver")),
      sshRsaPublicKeyFile_(common::systemPath("/etc/ssh/ssh_host_rsa_key.pub")) {
  // The machine's fully qualified name serves as its depot id, so it must match the id under which
  // the host is stored in the backend.
  depotId_ = common::forceHostId(Value(getfqdn()));
  List idents = common::forceList(_getContext().call("host_getIdents", List{}, Map{{"id", Value(depotId_)}}));
  if (idents.empty()) throw BackendMissingDataError(fmt::format("Depot '{}' not found in backend", depotId_));
  packageManager_ = std::make_unique<DepotserverPackageManager>(*this);
  // Stays last, when depotId_ and packageManager_ are set. While a base constructor runs, virtual
  // calls such as classMethods() do not yet reach this class, so the call cannot move there.
  _createInstanceMethods();
}

DepotserverBackend::~DepotserverBackend() = default;

// Asks the context each time and keeps no copy, so changed depot URLs take effect on the next
// call. The returned handle shares ownership and outlives the list it came from.
common::ObjectHandle DepotserverBackend::depot() {
  List hosts = common::forceList(_getContext().call("host_getObjects", List{}, Map{{"id", Value(depotId_)}}));
  for (const Value& h : hosts) {
    common::BaseObject* object = common::asBaseObject(h);
    // The constructor only checked that the id exists. A host with this id but of another type is
    // passed over here and ends in the same error as a missing one.
    if (object && object->isA("ZuvoDepotserver")) return object->shared_from_this();
  }
  throw BackendMissingDataError(fmt::format("Depot '{}' not found in backend", depotId_));
}

std::string DepotserverBackend::depotDirectory() { return dropFileScheme(depot()->getDepotLocalUrl()); }

std::string DepotserverBackend::workbenchDirectory() { return dropFileScheme(depot()->getWorkbenchLocalUrl()); }

// Returns the resolved path, and callers must go on with it instead of their argument. With the
// depot at /srv/depot, /srv/depot/a/../b.zip gives /srv/depot/b.zip, while /srv/depot/../x becomes
// /srv/x and is refused unless another of the roots contains it.
std::string DepotserverBackend::confinedPath(const std::string& path) {
  common::ObjectHandle d = depot();
  fs::path target = resolved(path);
  // The pointers refer to values reached through the depot object, so `d` must stay alive for the
  // whole loop.
  for (const Value* url : {&d->getDepotLocalUrl(), &d->getRepositoryLocalUrl(), &d->getWorkbenchLocalUrl()}) {
    std::string root = dropFileScheme(*url);
    // A directory that is not set, or whose URL leaves no absolute path after the scheme is cut,
    // allows nothing and is skipped.
    if (root.empty() || root.front() != '/') continue;
    // The root is resolved as well: if it is itself a link, the resolved target would otherwise
    // not match it.
    if (below(target, resolved(root))) return target.string();
  }
  throw BackendBadValueError(
      fmt::format("Path '{}' is outside the depot, repository and workbench directories", path));
}

std::string DepotserverBackend::depot_getHostRSAPublicKey() {
  try {
    return readAll(sshRsaPublicKeyFile_);
  } catch (const OSError& e) {
    throw BackendIOError(fmt::format("Failed to read '{}': {}", sshRsaPublicKeyFile_, e.message()));
  }
}

std::string DepotserverBackend::depot_getMD5Sum(const std::string& filename, bool forceCalculation) {
  // Stands outside the try block so that a refused path reaches the caller as
  // BackendBadValueError. Inside, the last handler would turn it into a BackendIOError. The
  // librsync and disk usage methods keep the same order.
  const std::string path = confinedPath(filename);
  try {
    std::string result;
    // With forceCalculation the side file is not looked at, and the digest comes from the file's
    // present content.
    if (!forceCalculation) {
      // A side file that leads out of the depot's directories counts as missing.
      std::string sideFile;
      try {
        // The side file's name is confined on its own, because it can be a link even when the file
        // beside it is not.
        sideFile = confinedPath(filename + ".md5");
      } catch (const BackendBadValueError&) {
      }
      if (!sideFile.empty()) {
        // Members of the group write the depot: what stands at the side
        // file's name is taken only as a small regular file (a link, a FIFO
        // or a big file is no digest, and the digest is computed).
        try {
          result = common::readCheckedFile(sideFile, {.maxBytes = 4096, .anyOwner = true}).value_or("");
        } catch (const OSError& e) {
          // A side file that cannot be used does not fail the call: the empty result leads to the
          // calculation below.
          logger().warning(fmt::format("Not using the MD5sum file: {}", e.text()));
          result.clear();
        }
        if (!result.empty()) logger().info(fmt::format("Using pre-calculated MD5sum from '{}'.", sideFile));
      }
    }
    // Reached with an empty result when calculation was forced, or when the side file was refused,
    // unusable, absent or empty.
    if (result.empty()) result = md5sum(path);
    logger().info(fmt::format("MD5sum of file '{}' is '{}'", filename, result));
    return result;
  } catch (const std::exception& e) {
    throw BackendIOError(fmt::format("Failed to get md5sum: {}", errorMessageOf(e)));
  }
}

std::string DepotserverBackend::depot_librsyncSignature(const std::string& filename) {
  const std::string path = confinedPath(filename);
  try {
    return sync::librsyncSignature(Value(path));
  } catch (const std::exception& e) {
    throw BackendIOError(fmt::format("Failed to get librsync signature: {}", errorMessageOf(e)));
  }
}

void DepotserverBackend::depot_librsyncPatchFile(const std::string& oldfile, const std::string& deltafile,
                                                 const std::string& newfile) {
  const std::string oldPath = confinedPath(oldfile);
  const std::string deltaPath = confinedPath(deltafile);
  const std::string newPath = confinedPath(newfile);
  try {
    sync::librsyncPatchFile(Value(oldPath), Value(deltaPath), Value(newPath));
  } catch (const std::exception& e) {
    throw BackendIOError(fmt::format("Failed to patch file: {}", errorMessageOf(e)));
  }
}

void DepotserverBackend::depot_librsyncDeltaFile(const std::string& filename, const std::string& signature,
                                                 const std::string& deltafile) {
  const std::string path = confinedPath(filename);
  const std::string deltaPath = confinedPath(deltafile);
  try {
    // The signature travels as Base64 text and is decoded to raw bytes here. Decoding is inside
    // the try block, so an exception it throws is reported as a failed delta too.
    sync::librsyncDeltaFile(Value(path), common::base64_decode(signature), Value(deltaPath));
  } catch (const std::exception& e) {
    throw BackendIOError(fmt::format("Failed to create librsync delta file: {}", errorMessageOf(e)));
  }
}

Map DepotserverBackend::depot_getDiskSpaceUsage(const std::string& path) {
  const std::string target = confinedPath(path);
  try {
    return getDiskSpaceUsage(target);
  } catch (const std::exception& e) {
    throw BackendIOError(fmt::format("Failed to get disk space usage: {}", errorMessageOf(e)));
  }
}

void DepotserverBackend::depot_installPackage(const Value& filename, const Value& force,
                                              const Value& propertyDefaultValues, const Value& tempDir,
                                              const Value& forceProductId,
                                              const Value& suppressPackageContentFileGeneration) {
  // The log context is tied to this scope and must be a named object: a temporary would be gone
  // before the installation starts.
  common::logging::LogContext context(Map{{"instance", Value("package_install")}}, false);
  // The package manager takes a map of defaults, so no value is replaced by an empty map. The
  // other arguments pass through unchanged.
  packageManager_->installPackage(filename, force, propertyDefaultValues.isNone() ? Value(Map()) : propertyDefaultValues,
                                  tempDir, forceProductId, suppressPackageContentFileGeneration);
}

void DepotserverBackend::depot_uninstallPackage(const Value& productId, const Value& force, const Value& deleteFiles) {
  packageManager_->uninstallPackage(productId, force, deleteFiles);
}

void DepotserverBackend::depot_createPackageContentFile(const std::string& productId) {
  const std::string productDir = (fs::path(depotDirectory()) / productId).string();
  std::error_code ec;
  // symlink_status does not follow a link, so a link in place of the product directory is reported
  // as not found, as is a failed lookup.
  if (!fs::is_directory(fs::symlink_status(productDir, ec)))
    throw BackendIOError(fmt::format("Product dir '{}' not found", productDir));
  const std::string listing = (fs::path(productDir) / (productId + ".files")).string();
  logger().info(fmt::format("Creating package content file '{}'", listing));
  // The old listing goes before findFiles runs, so it cannot turn up among the product's files.
  // Testing with symlink_status also finds a dangling link, and remove deletes the link, not its
  // target.
  if (fs::exists(fs::symlink_status(listing, ec))) fs::remove(listing);
  PackageContentFile file(listing);
  file.setProductClientDataDir(productDir);
  file.setClientDataFiles(findFiles(productDir));
  file.generate();
  setSideFileRights(listing);
}

void DepotserverBackend::depot_createMd5SumFile(const std::string& filename, const std::string& md5sumFilename) {
  const std::string path = confinedPath(filename);
  const std::string target = confinedPath(md5sumFilename);
  // Only a regular file passes; a directory is reported as not found too.
  if (!fileExists(path)) throw BackendIOError(fmt::format("File not found: {}", filename));
  logger().info(fmt::format("Creating md5sum file '{}'", md5sumFilename));
  // Computed before the target is touched, so a failure here leaves an existing checksum file as
  // it was.
  const std::string digest = md5sum(path);
  // A new file moved over the name: whatever stands there in the depot
  // (which others may write) is never written through.
  try {
    common::writeFileWhole(target, digest);
  } catch (const OSError& e) {
    throw BackendIOError(fmt::format("Failed to write '{}': {}", md5sumFilename, e.text()));
  }
  // Must follow the write: the new file replaces the one at that name, and rights set earlier
  // would be lost with the old one.
  setSideFileRights(target);
}

void DepotserverBackend::depot_createZsyncFile(const std::string& filename, const std::string& zsyncFilename) {
  const std::string path = confinedPath(filename);
  const std::string target = confinedPath(zsyncFilename);
  if (!fileExists(path)) throw BackendIOError(fmt::format("File not found: {}", filename));
  logger().info(fmt::format("Creating zsync file '{}'", zsyncFilename));
  ZsyncFile zsync(target);
  zsync.generate(path);
  // Comes last because the file must exist by now; setSideFileRights opens it without creating it.
  setSideFileRights(target);
}

std::string DepotserverBackend::workbenchPath(const std::string& path, const std::string& what) {
  const std::string workbench = workbenchDirectory();
  fs::path given(path);
  // A relative path is meant below the workbench, not below the process's working directory. With
  // the workbench at /srv/wb, "pkg" becomes /srv/wb/pkg, while "../x" becomes /srv/x and is
  // refused below.
  if (given.is_relative()) given = fs::path(workbench) / given;
  fs::path target = resolved(given.string());
  // The empty test comes first: without a workbench directory no path is accepted, and there is no
  // root to resolve.
  if (workbench.empty() || !below(target, resolved(workbench)))
    throw BackendBadValueError(fmt::format("Invalid package {} '{}'", what, target.string()));
  return target.string();
}

std::string DepotserverBackend::workbench_buildPackage(const std::string& packageDir) {
  const std::string sourceDir = workbenchPath(packageDir, "dir");
  std::error_code ec;
  if (!fs::is_directory(sourceDir, ec))
    throw BackendIOError(fmt::format("Package source dir '{}' does not exist", sourceDir));
  ProductPackageSource::Options options;
  options.format = "tar";
  options.compression = "gzip";
  options.dereference = false;
  ProductPackageSource source(sourceDir, options);
  std::string packageFile;
  try {
    packageFile = source.pack();
  } catch (...) {
    // The source's cleanup has to run whether or not packing succeeds. The caught exception is
    // passed on unchanged.
    source.cleanup();
    throw;
  }
  source.cleanup();
  // The package name plus ".md5" is the name depot_getMD5Sum looks for, so it later answers from
  // this file without reading the package.
  const std::string md5File = packageFile + ".md5";
  const std::string zsyncFile = packageFile + ".zsync";
  // Both methods confine their paths, so the package must lie in the depot, repository or
  // workbench directory. A failure in either ends the build with an exception, although the
  // package file is already there.
  depot_createMd5SumFile(packageFile, md5File);
  depot_createZsyncFile(packageFile, zsyncFile);
  // The package file gets its rights here for the first time, the two side files for the second. A
  // failure at this point only logs a warning, and the finished package is still returned.
  for (const std::string& file : {packageFile, md5File, zsyncFile}) {
    try {
      setSideFileRights(file);
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Failed to set file permissions on '{}': {}", file, errorMessageOf(e)));
    }
  }
  return packageFile;
}

void DepotserverBackend::workbench_installPackage(const std::string& packageFileOrDir) {
  std::string packageFile = workbenchPath(packageFileOrDir, "file");
  std::error_code ec;
  // A directory is built first and replaced by the resulting package file. The path is absolute by
  // now, so workbench_buildPackage resolves it to the same place. Anything else, even a missing
  // path, goes on to the installation as a file.
  if (fs::is_directory(packageFile, ec)) packageFile = workbench_buildPackage(packageFile);
  depot_installPackage(Value(packageFile));
}

// ------------------------------------------------------------------ method table

const ClassMethodTable& DepotserverBackend::classMethodTable() {
  // Built once, on first use, by a lambda that is called at once; C++ makes this initialization
  // thread-safe. It starts from the entries of backendMethodEntries() and appends the depot and
  // workbench calls.
  static const ClassMethodTable table([] {
    ClassMethodEntries entries = backendMethodEntries();
    // Turns the argument at index i into text. The index follows the order of the .arg() calls, so
    // reordering those means changing the handlers. Handlers capture this lambda by copy, because
    // they outlive the function that builds the table.
    auto text = [](rpc::BoundArguments& a, std::size_t i) { return common::forceUnicode(a.positional[i]); };
    entries.push_back(MethodSpec("depot_getHostRSAPublicKey").handler([](Backend& b, rpc::BoundArguments&) {
      return Value(self(b).depot_getHostRSAPublicKey());
    }));
    entries.push_back(MethodSpec("depot_getMD5Sum")
                          .arg("filename")
                          .arg("forceCalculation", Value(false))
                          .handler([text](Backend& b, rpc::BoundArguments& a) {
                            return Value(self(b).depot_getMD5Sum(text(a, 0), common::forceBool(a.positional[1])));
                          }));
    entries.push_back(MethodSpec("depot_librsyncSignature").arg("filename").handler([text](Backend& b, rpc::BoundArguments& a) {
      return Value(self(b).depot_librsyncSignature(text(a, 0)));
    }));
    entries.push_back(MethodSpec("depot_librsyncPatchFile")
                          .arg("oldfile")
                          .arg("deltafile")
                          .arg("newfile")
                          .handler([text](Backend& b, rpc::BoundArguments& a) {
                            self(b).depot_librsyncPatchFile(text(a, 0), text(a, 1), text(a, 2));
                            // Calls without a result answer with no value, since a handler must
                            // return a Value.
                            return Value();
                          }));
    entries.push_back(MethodSpec("depot_librsyncDeltaFile")
                          .arg("filename")
                          .arg("signature")
                          .arg("deltafile")
                          .handler([text](Backend& b, rpc::BoundArguments& a) {
                            self(b).depot_librsyncDeltaFile(text(a, 0), text(a, 1), text(a, 2));
                            return Value();
                          }));
    entries.push_back(MethodSpec("depot_getDiskSpaceUsage").arg("path").handler([text](Backend& b, rpc::BoundArguments& a) {
      return Value(self(b).depot_getDiskSpaceUsage(text(a, 0)));
    }));
    // The arguments stay raw values here: "no value" for tempDir or forceProductId must reach the
    // package manager as such and not as text. The defaults repeat those in the class declaration,
    // so a change has to be made in both places.
    entries.push_back(MethodSpec("depot_installPackage")
                          .arg("filename")
                          .arg("force", Value(false))
                          .arg("propertyDefaultValues", Value())
                          .arg("tempDir", Value())
                          .arg("forceProductId", Value())
                          .arg("suppressPackageContentFileGeneration", Value(false))
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            auto& p = a.positional;
                            self(b).depot_installPackage(p[0], p[1], p[2], p[3], p[4], p[5]);
                            return Value();
                          }));
    entries.push_back(MethodSpec("depot_uninstallPackage")
                          .arg("productId")
                          .arg("force", Value(false))
                          .arg("deleteFiles", Value(true))
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            auto& p = a.positional;
                            self(b).depot_uninstallPackage(p[0], p[1], p[2]);
                            return Value();
                          }));
    entries.push_back(MethodSpec("depot_createPackageContentFile")
                          .arg("productId")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            // The id goes through forceProductId before it becomes both a
                            // directory name and the stem of the listing's file name.
                            self(b).depot_createPackageContentFile(common::forceProductId(a.positional[0]));
                            return Value();
                          }));
    entries.push_back(MethodSpec("depot_createMd5SumFile")
                          .arg("filename")
                          .arg("md5sumFilename")
                          .handler([text](Backend& b, rpc::BoundArguments& a) {
                            self(b).depot_createMd5SumFile(text(a, 0), text(a, 1));
                            return Value();
                          }));
    entries.push_back(MethodSpec("depot_createZsyncFile")
                          .arg("filename")
                          .arg("zsyncFilename")
                          .handler([text](Backend& b, rpc::BoundArguments& a) {
                            self(b).depot_createZsyncFile(text(a, 0), text(a, 1));
                            return Value();
                          }));
    // The argument names of the two workbench calls are written with underscores, unlike those of
    // the depot calls.
    entries.push_back(MethodSpec("workbench_buildPackage").arg("package_dir").handler([text](Backend& b, rpc::BoundArguments& a) {
      return Value(self(b).workbench_buildPackage(text(a, 0)));
    }));
    entries.push_back(MethodSpec("workbench_installPackage")
                          .arg("package_file_or_dir")
                          .handler([text](Backend& b, rpc::BoundArguments& a) {
                            self(b).workbench_installPackage(text(a, 0));
                            return Value();
                          }));
    return entries;
  }());
  return table;
}

}  // namespace zuvo::legacy::backend

// Installing and uninstalling product packages on the depot of a
// depot-server layer: files through the older package handling, data through
// the layer's context, the product-on-depot entry's lock around the work.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/product.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace fs = std::filesystem;

namespace {

using common::BaseObject;
using common::ObjectHandle;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

const std::string kRule(97, '=');

// Turns a Value into the object it holds and throws BackendBadValueError when it holds none, so
// callers can use the result without a null check. The result is a reference, not a copy: setters
// called on it change the object in the list it came from.
BaseObject& obj(const Value& v) {
  BaseObject* o = common::asBaseObject(v);
  if (!o) throw BackendBadValueError(fmt::format("Not an object: {}", v.repr()));
  return *o;
}

Value objectValue(const ObjectHandle& handle) { return Value(ObjectPtr(handle)); }

// None becomes an empty string, which the callers below use as their sign for "not given", as with
// a dependency without a version or a product without an earlier version.
std::string text(const Value& v) { return v.isNone() ? std::string() : common::forceUnicode(v); }

List asList(const Value& v) { return v.isNone() ? List{} : common::forceList(v); }

bool contains(const List& list, const Value& v) { return std::find(list.begin(), list.end(), v) == list.end() ? false : true; }

/// Removes the package's unpack directory when the installation ends.
struct UnpackCleanup {
  // Held by reference, so the package file must outlive this guard.
  ProductPackageFile& file;
  ~UnpackCleanup() {
    // The destructor also runs while an installation error is being passed up. A second exception
    // leaving it then would end the process, so a failed cleanup is only logged.
    try {
      file.cleanup();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Cleanup failed: {}", errorMessageOf(e)));
    }
  }
};

/// The local path of a "file:///" depot URL.
std::string localDepotPath(const Value& url) {
  std::string u = text(url);
  if (u.rfind("file:///", 0) != 0)
    throw BackendBadValueError(
        fmt::format("Value '{}' not allowed for depot local url (has to start with 'file:///')", u));
  return u.substr(7);
}

/// Removes every entry of `dir` named like `productId` without regard to case.
void removeProductDirs(const std::string& dir, const std::string& productId) {
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception, so nothing is deleted and the caller carries on.
  std::error_code ec;
  const std::string wanted = common::forceUnicodeLower(Value(productId));
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // The whole name has to match: for the product "editor" the entry "Editor" is removed, while
    // "editor2" stays.
    if (common::forceUnicodeLower(Value(entry.path().filename().string())) != wanted) continue;
    logger().info(fmt::format("Deleting client data dir '{}'", entry.path().string()));
    // is_directory() follows symbolic links, hence the second test. A link to a directory is
    // removed as a link in the other branch, and the directory it points to keeps its content.
    if (entry.is_directory() && !entry.is_symlink())
      removeDirectory(entry.path().string());
    else
      fs::remove(entry.path());
  }
}

/// The values of a client state that stay possible (see the corrections).
List correctedValues(const BaseObject& property, const List& values, bool& changed) {
  // Values that are still possible pass unchanged. Others are converted or dropped, and either
  // case sets `changed`, which tells the caller that the state must be written. With the possible
  // values "Full" and "Basic", the state values "full" and "old" give just "Full"; "old" alone
  // gives an empty list. `changed` is never reset here, so the caller has to start it at false.
  const List possible = asList(property.getPossibleValues());
  const bool isBool = property.isA("BoolProductProperty");
  List out;
  for (const Value& v : values) {
    if (contains(possible, v)) {
      out.push_back(v);
      continue;
    }
    changed = true;
    if (isBool) {
      // A value that forceBool rejects is dropped like an impossible one; a single bad client
      // value must not stop the whole correction.
      try {
        Value b(common::forceBool(v));
        if (contains(possible, b)) out.push_back(b);
      } catch (const std::exception&) {
      }
      continue;
    }
    // Text that differs from a possible value only in case is replaced by the spelling of the
    // possible value, the first match winning. Values that are not text and did not match above
    // are dropped.
    if (v.isText()) {
      const std::string lower = common::forceUnicodeLower(v);
      for (const Value& p : possible)
        if (p.isText() && common::forceUnicodeLower(p) == lower) {
          out.push_back(p);
          break;
        }
    }
  }
  return out;
}

}  // namespace

DepotserverPackageManager::DepotserverPackageManager(Backend& backend) {
  // The cast gives null for a backend of another type, which the next check turns into an error.
  // The manager keeps a plain pointer, so the backend has to outlive it.
  backend_ = dynamic_cast<DepotserverBackend*>(&backend);
  if (!backend_)
    throw BackendBadValueError(fmt::format(
        "DepotserverPackageManager needs instance of DepotserverBackend as backend, got {}", backend.className()));
}

Backend& DepotserverPackageManager::context() { return backend_->_getContext(); }

void DepotserverPackageManager::installPackage(const Value& filename, const Value& force,
                                               const Value& propertyDefaultValues, const Value& tempDir,
                                               const Value& forceProductId,
                                               const Value& suppressPackageContentFileGeneration) {
  // Converts the loosely typed arguments, then leaves the work to install(). Whatever standard
  // exception comes up, from a bad argument to a locked product, is logged and thrown again as
  // BackendError. Callers therefore find the reason in the message and not in the exception type.
  const std::string file = text(filename);
  const std::string depotId = backend_->depotId();
  try {
    logger().info(kRule);
    // None ends as an empty string, which install() reads as "keep the id from the package".
    std::string forcedId = forceProductId.isNone() ? std::string() : common::forceProductId(forceProductId);
    if (!forcedId.empty())
      logger().info(fmt::format("Installing package file '{}' as '{}' on depot '{}'", file, forcedId, depotId));
    else
      logger().info(fmt::format("Installing package file '{}' on depot '{}'", file, depotId));
    Map defaults;
    // A property given as None is kept with an empty list instead of being left out, so install()
    // still finds it as given by the caller.
    if (!propertyDefaultValues.isNone())
      for (const auto& [key, value] : common::forceDict(propertyDefaultValues))
        defaults.set(key, value.isNone() ? Value(List{}) : Value(common::forceList(value)));
    install(file, common::forceBool(force), std::move(defaults),
            tempDir.isNone() ? std::string(DEFAULT_TMP_DIR) : text(tempDir), forcedId,
            common::forceBool(suppressPackageContentFileGeneration));
  } catch (const std::exception& e) {
    const std::string message =
        fmt::format("Failed to install package '{}' on depot '{}': {}", file, depotId, errorMessageOf(e));
    logger().error(message);
    throw BackendError(message);
  }
}

// Stops with an exception at the first dependency that is not met. install() calls this after it
// has locked the product, so a missing dependency leaves the entry locked.
void DepotserverPackageManager::checkDependencies(const List& packageDependencies) {
  const std::string depotId = backend_->depotId();
  for (const Value& d : packageDependencies) {
    const Map dependency = common::forceDict(d);
    const std::string package = text(dependency.get("package", Value()));
    List entries = asList(context().call("productOnDepot_getObjects", List{},
                                          Map{{"productId", Value(package)}, {"depotId", Value(depotId)}}));
    if (entries.empty())
      throw BackendUnaccomplishableError(fmt::format("Dependent package '{}' not installed", package));
    const Value version = dependency.get("version", Value());
    // Without a version, any installed version of the package is enough.
    if (version.isNone() || text(version).empty()) {
      logger().info(fmt::format("Fulfilled product dependency '{}'", package));
      continue;
    }
    const BaseObject& entry = obj(entries.front());
    // Product and package version are compared as one string: product version "1.2" and package
    // version "3" give "1.2-3", which is tested against the required version with the given
    // condition.
    const std::string available = text(entry.getProductVersion()) + "-" + text(entry.getPackageVersion());
    const std::string condition = text(dependency.get("condition", Value()));
    if (compareVersions(available, condition, text(version))) {
      logger().info(fmt::format("Fulfilled package dependency {} (available version: {})", Value(dependency).repr(),
                                available));
    } else {
      throw BackendUnaccomplishableError(fmt::format("Unfulfilled package dependency {} (available version: {})",
                                                     Value(dependency).repr(), available));
    }
  }
}

void DepotserverPackageManager::install(const std::string& filename, bool force, Map propertyDefaultValues,
                                        const std::string& tempDir, const std::string& forceProductId,
                                        bool suppressContentFile) {
  // The order of the steps matters. File, depot URL and lock are checked before the entry is
  // written as locked; from there until the unlocking, any exception leaves it locked. The
  // clean-up of unused products and client states comes after the unlocking, so an error there is
  // still reported as a failed installation although the product is no longer locked.
  Backend& data = context();
  const std::string depotId = backend_->depotId();
  // 3. The package file.
  std::error_code ec;
  // The error code keeps is_regular_file() from throwing, so a path that cannot be examined ends
  // in the same message as a missing file.
  if (!fs::is_regular_file(filename, ec))
    throw BackendIOError(fmt::format("Package file '{}' does not exist or can not be accessed.", filename));
  if (::access(filename.c_str(), R_OK) != 0)
    throw BackendIOError(fmt::format("Read access denied for package file '{}'", filename));

  // 4. Open it.
  ObjectHandle depot = backend_->depot();
  // Resolved before the package is opened, so a depot URL that is not local fails before anything
  // is unpacked.
  const std::string depotDir = localDepotPath(depot->getDepotLocalUrl());
  ProductPackageFile package(filename, tempDir);
  // Declared after `package` and so destroyed before it, while the reference is still valid. It
  // covers every way out of this function, the early returns at the end and exceptions included.
  UnpackCleanup cleanup{package};
  package.setClientDataDir(depotDir);
  package.getMetaData();
  // Must stay behind getMetaData(): the control file is used from here on as the source of the
  // product, its dependencies and its properties.
  PackageControlFile& control = *package.packageControlFile;

  // 5. The product.
  BaseObject& product = obj(control.getProduct());
  if (!forceProductId.empty()) {
    logger().info(fmt::format("Forcing product id '{}'", forceProductId));
    product.setId(Value(forceProductId));
    control.setProduct(control.getProduct());
  }
  // Read after a forced id has been set, so that the queries, the lock and the property states
  // below all use the forced id.
  const std::string productId = text(product.getId());
  const Value productVersion = product.getProductVersion();
  const Value packageVersion = product.getPackageVersion();

  // 6. The version now on this depot.
  std::string oldProductVersion, oldPackageVersion;
  // The old versions have to be read before the new entry is stored further down. They stay empty
  // when the product is not yet on this depot, and the package scripts get them that way as
  // OLD_PRODUCT_VERSION and OLD_PACKAGE_VERSION.
  List current = asList(
      data.call("productOnDepot_getObjects", List{}, Map{{"productId", Value(productId)}, {"depotId", Value(depotId)}}));
  if (!current.empty()) {
    oldProductVersion = text(obj(current.front()).getProductVersion());
    oldPackageVersion = text(obj(current.front()).getPackageVersion());
  }

  // 7. The product object.
  logger().info("Creating product in backend");
  data.call("product_createObjects", List{Value(List{control.getProduct()})});

  // 8. Lock.
  if (!current.empty() && obj(current.front()).getLocked().truthy()) {
    logger().notice(fmt::format("Product '{}' currently locked on depot '{}'", productId, depotId));
    if (!force)
      throw BackendTemporaryError(fmt::format(
          "Product '{}' currently locked on depot '{}', use argument 'force' to ignore", productId, depotId));
    logger().warning("Installation of locked product forced");
  }
  logger().info(fmt::format("Locking product '{}' on depot '{}'", productId, depotId));
  // The entry already carries the new versions while it is locked. The same object is used again
  // after the work, with only the lock changed.
  ObjectHandle productOnDepot = BaseObject::create("ProductOnDepot", Map{{"productId", Value(productId)},
                                                                           {"productType", Value(product.getType())},
                                                                           {"productVersion", productVersion},
                                                                           {"packageVersion", packageVersion},
                                                                           {"depotId", Value(depotId)},
                                                                           {"locked", Value(true)}});
  data.call("productOnDepot_createObjects", List{Value(List{objectValue(productOnDepot)})});

  // Both are declared outside the try block because the client states are corrected after it.
  // `fixedProperties` holds plain pointers to the objects in `properties`, so that list must keep
  // its objects until the function ends.
  List properties;
  std::vector<const BaseObject*> fixedProperties;
  try {
    // 9. Dependencies of the package.
    logger().info("Checking package dependencies");
    checkDependencies(control.getPackageDependencies());

    // 10. preinst.
    ProductPackageFile::Environment env{{"DEPOT_ID", depotId},
                                        {"OLD_PRODUCT_VERSION", oldProductVersion},
                                        {"OLD_PACKAGE_VERSION", oldPackageVersion}};
    // preinst runs before the old client data is deleted, so the script still finds the files of
    // the earlier installation.
    for (const std::string& line : package.runPreinst(env)) logger().info(fmt::format("[preinst] {}", line));

    // 11. Files.
    logger().info("Deleting old client-data dir");
    package.deleteProductClientDataDir();
    logger().info("Unpacking package files");
    package.extractData();

    // 12. and 13. Dependencies and properties.
    const Map sameVersion{{"productId", Value(productId)}, {"productVersion", productVersion},
                          {"packageVersion", packageVersion}};
    // Makes the stored objects of this product version equal to the wanted ones: it creates all
    // wanted objects, then deletes those stored under the same version whose ident is not wanted.
    // With a and b stored and b and c wanted, b and c are written and a is deleted. Objects of
    // other versions are not touched, as `sameVersion` limits the query.
    auto synchronise = [&](const char* prefix, List wanted) {
      if (!forceProductId.empty())
        for (Value& v : wanted) obj(v).setProductId(Value(forceProductId));
      // Collected after the forced id is set. With the idents of the original id, the objects just
      // created would look stale and be deleted again.
      std::set<std::string> idents;
      for (const Value& v : wanted) idents.insert(obj(v).identText());
      if (!wanted.empty()) data.call(std::string(prefix) + "_createObjects", List{Value(wanted)});
      List stale;
      for (const Value& v : asList(data.call(std::string(prefix) + "_getObjects", List{}, sameVersion)))
        if (!idents.count(obj(v).identText())) stale.push_back(v);
      if (!stale.empty()) data.call(std::string(prefix) + "_deleteObjects", List{Value(stale)});
      return wanted;
    };
    logger().info(fmt::format("Updating product dependencies of product {}", productId));
    synchronise("productDependency", control.getProductDependencies());
    logger().info(fmt::format("Updating product properties of product {}", productId));
    properties = control.getProductProperties();
    for (const Value& v : properties) {
      const BaseObject& property = obj(v);
      const List possible = asList(property.getPossibleValues());
      // What remains are fixed properties: not editable and with a list of possible values. Only
      // for these are the caller's defaults filtered here, and only their client states are
      // corrected in the last step.
      if (property.getEditable().truthy() || possible.empty()) continue;
      fixedProperties.push_back(&property);
      const std::string propertyId = text(property.getPropertyId());
      const Value* given = propertyDefaultValues.find(propertyId);
      if (!given) continue;
      // Impossible values are dropped, and the package's own defaults step in when none is left.
      // With the possible values "a" and "b" and the default "a", the given values "b" and "x"
      // become "b", while "x" alone becomes "a".
      List kept;
      for (const Value& value : asList(*given))
        if (contains(possible, value)) kept.push_back(value);
      if (kept.empty() && !asList(property.getDefaultValues()).empty()) kept = asList(property.getDefaultValues());
      propertyDefaultValues.set(propertyId, Value(kept));
    }
    // Has to come before the property states are cleaned up, because that step reads the stored
    // properties to decide which states are still needed.
    synchronise("productProperty", properties);

    // 14. and 15. Property states.
    logger().info(fmt::format("Deleting product property states of product {} on depot '{}'", productId, depotId));
    // All states of this depot go, whether or not their property still exists. They are built
    // afresh from the package and the caller's defaults below.
    List depotStates = asList(data.call("productPropertyState_getObjects", List{},
                                        Map{{"productId", Value(productId)}, {"objectId", Value(depotId)}}));
    if (!depotStates.empty()) data.call("productPropertyState_deleteObjects", List{Value(depotStates)});
    logger().info(fmt::format("Deleting not needed property states of product {}", productId));
    // The query names no version, so a property that exists in any stored version of the product
    // protects its states. The states compared with it belong to any object, clients as well as
    // depots.
    std::set<std::string> propertyIds;
    for (const Value& v :
         asList(data.call("productProperty_getObjects", List{}, Map{{"productId", Value(productId)}})))
      propertyIds.insert(text(obj(v).getPropertyId()));
    List unneeded;
    for (const Value& v :
         asList(data.call("productPropertyState_getObjects", List{}, Map{{"productId", Value(productId)}})))
      if (!propertyIds.count(text(obj(v).getPropertyId()))) unneeded.push_back(v);
    if (!unneeded.empty()) data.call("productPropertyState_deleteObjects", List{Value(unneeded)});

    // 16. The depot's property states.
    logger().info("Setting product property states in backend");
    List states;
    for (const Value& v : properties) {
      const BaseObject& property = obj(v);
      const std::string propertyId = text(property.getPropertyId());
      ObjectHandle state = BaseObject::create("ProductPropertyState", Map{{"productId", Value(productId)},
                                                                            {"propertyId", Value(propertyId)},
                                                                            {"objectId", Value(depotId)},
                                                                            {"values", property.getDefaultValues()}});
      // The state starts with the package's defaults and the caller's values replace them. If they
      // are refused, the error is only logged and the state is stored all the same, so a bad
      // default does not stop the installation.
      if (const Value* given = propertyDefaultValues.find(propertyId)) {
        try {
          state->setValues(*given);
        } catch (const std::exception& e) {
          logger().error(fmt::format("Failed to set default values to {} for productPropertyState {}: {}",
                                     given->repr(), state->textForm(), errorMessageOf(e)));
        }
      }
      states.push_back(objectValue(state));
    }
    if (!states.empty()) data.call("productPropertyState_createObjects", List{Value(states)});

    // 17. postinst.
    for (const std::string& line : package.runPostinst(env)) logger().info(fmt::format("[postinst] {}", line));

    // 18. The content listing.
    if (!suppressContentFile) {
      package.createPackageContentFile();
    } else {
      logger().info("Suppressed generation of package content file.");
    }
  } catch (...) {
    // The lock stays on purpose as a mark of an incomplete installation. The next attempt to
    // install or uninstall the product is refused unless it is forced.
    logger().warning(fmt::format("Installation error. Not unlocking product '{}' on depot '{}'.", productId, depotId));
    throw;
  }

  // 19. Unlock.
  logger().info(fmt::format("Unlocking product '{}' {}-{} on depot '{}'", productId, text(productVersion),
                            text(packageVersion), depotId));
  productOnDepot->setLocked(Value(false));
  data.call("productOnDepot_updateObject", List{objectValue(productOnDepot)});

  // 20. Rights; the unpack directory goes with `cleanup`.
  package.setAccessRights();

  // 21. Products no depot holds.
  std::set<std::string> used;
  // The query covers all depots: a version that another depot still holds must not be deleted. The
  // keys have to have the form of the product's text ident, as in "editor;1.0;2", because they are
  // compared with getIdent("unicode") below. After a change from 1.0-1 to 1.0-2, the product
  // object of 1.0-1 is deleted if no other depot has it.
  for (const Value& v : asList(data.call("productOnDepot_getObjects", List{}, Map{{"productId", Value(productId)}}))) {
    const BaseObject& o = obj(v);
    used.insert(productId + ";" + text(o.getProductVersion()) + ";" + text(o.getPackageVersion()));
  }
  List unused;
  for (const Value& v : asList(data.call("product_getObjects", List{}, Map{{"id", Value(productId)}})))
    if (!used.count(text(obj(v).getIdent("unicode")))) unused.push_back(v);
  if (!unused.empty()) data.call("product_deleteObjects", List{Value(unused)});

  // 22. Client property states that no longer fit.
  if (fixedProperties.empty()) return;
  // Only clients assigned to this depot are corrected, since the new possible values come from the
  // package installed here.
  List clientIds;
  for (const Value& v : asList(data.call("configState_getClientToDepotserver", List{},
                                         Map{{"depotIds", Value(List{Value(depotId)})}})))
    clientIds.push_back(common::forceDict(v).get("clientId", Value()));
  // Without clients there is no state to correct, and the empty list never serves as a filter in
  // the query below.
  if (clientIds.empty()) return;
  List fixedIds;
  for (const BaseObject* p : fixedProperties) fixedIds.push_back(p->getPropertyId());
  List deletions, updates;
  for (const Value& v : asList(data.call("productPropertyState_getObjects", List{},
                                         Map{{"objectId", Value(clientIds)},
                                             {"productId", Value(productId)},
                                             {"propertyId", Value(fixedIds)}}))) {
    BaseObject& state = obj(v);
    const std::string propertyId = text(state.getPropertyId());
    auto it = std::find_if(fixedProperties.begin(), fixedProperties.end(),
                           [&](const BaseObject* p) { return text(p->getPropertyId()) == propertyId; });
    if (it == fixedProperties.end()) continue;
    bool changed = false;
    List values = correctedValues(**it, asList(state.getValues()), changed);
    if (!changed) continue;
    // A state with no value left is deleted instead of being stored empty. Deletions and updates
    // are gathered first and sent in one call each.
    if (values.empty()) {
      logger().debug(fmt::format("Properties changed: marking productPropertyState {} for deletion", state.textForm()));
      deletions.push_back(v);
    } else {
      state.setValues(Value(values));
      logger().debug(fmt::format("Properties changed: marking productPropertyState {} for update", state.textForm()));
      updates.push_back(v);
    }
  }
  if (!deletions.empty()) data.call("productPropertyState_deleteObjects", List{Value(deletions)});
  if (!updates.empty()) data.call("productPropertyState_updateObjects", List{Value(updates)});
}

void DepotserverPackageManager::uninstallPackage(const Value& productId, const Value& force, const Value& deleteFiles) {
  const std::string depotId = backend_->depotId();
  // Starts as the raw text so that the error message can name the product even when forceProductId
  // rejects it.
  std::string product = text(productId);
  try {
    logger().info(kRule);
    logger().info(fmt::format("Uninstalling product '{}' on depot '{}'", product, depotId));
    product = common::forceProductId(productId);
    uninstall(product, common::forceBool(force), common::forceBool(deleteFiles));
  } catch (const std::exception& e) {
    const std::string message =
        fmt::format("Failed to uninstall product '{}' on depot '{}': {}", product, depotId, errorMessageOf(e));
    logger().error(message);
    throw BackendError(message);
  }
}

void DepotserverPackageManager::uninstall(const std::string& productId, bool force, bool deleteFiles) {
  // The checks come first and change nothing. Then the entry is locked, the files are deleted if
  // asked for, and the entry goes last, so an error while deleting files leaves a locked entry
  // instead of losing track of the product.
  Backend& data = context();
  const std::string depotId = backend_->depotId();
  ObjectHandle depot = backend_->depot();

  // 2. and 3. Clients still using the product.
  bool allowInUse = true;
  List configs =
      asList(data.call("config_getObjects", List{}, Map{{"id", Value("allow_to_remove_package_in_use")}}));
  // Three cases: without the config object, removal is allowed and the client check is skipped;
  // with it, the first default value decides; with an empty default list, removal of a product in
  // use is not allowed.
  if (!configs.empty()) {
    List defaults = asList(obj(configs.front()).getDefaultValues());
    allowInUse = !defaults.empty() && common::forceBool(defaults.front());
  }
  if (!allowInUse) {
    List clientIds;
    for (const Value& v : asList(data.call("configState_getClientToDepotserver", List{},
                                           Map{{"depotIds", Value(List{Value(depotId)})}})))
      clientIds.push_back(common::forceDict(v).get("clientId", Value()));
    if (!clientIds.empty()) {
      // The two counts are independent: a client that has the product installed and also has an
      // action request adds to both. An empty request counts like "none".
      int installed = 0, requested = 0;
      for (const Value& v : asList(data.call("productOnClient_getObjects", List{},
                                             Map{{"productId", Value(productId)}, {"clientId", Value(clientIds)}}))) {
        const BaseObject& poc = obj(v);
        if (text(poc.getInstallationStatus()) == "installed") ++installed;
        const std::string request = text(poc.getActionRequest());
        if (!request.empty() && request != "none") ++requested;
      }
      if (installed > 0 || requested > 0) {
        logger().notice(fmt::format("Product '{}' currently installed on {} clients, action requests set on {} clients",
                                    productId, installed, requested));
        // Force does not skip the check, it only turns the refusal into a warning in the log.
        if (!force)
          throw BackendReferentialIntegrityError(fmt::format(
              "Product '{}' currently installed on {} clients action requests set on {} clients, use argument "
              "'force' to ignore",
              productId, installed, requested));
        logger().warning(fmt::format(
            "Uninstall of product '{}' forced which is installed on {} clients, action requests set on {} clients",
            productId, installed, requested));
      }
    }
  }

  // 4. and 5. The entry and its lock.
  List entries = asList(
      data.call("productOnDepot_getObjects", List{}, Map{{"productId", Value(productId)}, {"depotId", Value(depotId)}}));
  if (entries.empty())
    throw BackendBadValueError(fmt::format("Product '{}' is not installed on depot '{}'", productId, depotId));
  // A reference into `entries`, so setting the lock below also changes the object that is then
  // passed to the update and delete calls.
  BaseObject& entry = obj(entries.front());
  if (entry.getLocked().truthy()) {
    logger().notice(fmt::format("Product '{}' currently locked on depot '{}'", productId, depotId));
    if (!force)
      throw BackendTemporaryError(fmt::format(
          "Product '{}' currently locked on depot '{}', use argument 'force' to ignore", productId, depotId));
    logger().warning(fmt::format("Uninstall of locked product '{}' forced", productId));
  }

  // 6. Lock.
  logger().info(fmt::format("Locking product '{}' on depot '{}'", productId, depotId));
  // Locked before any file is touched. If the deletion then fails, the entry remains locked and a
  // new uninstall has to be forced.
  entry.setLocked(Value(true));
  data.call("productOnDepot_updateObject", List{entries.front()});

  // 7. Files.
  if (deleteFiles) removeProductDirs(localDepotPath(depot->getDepotLocalUrl()), productId);

  // 8. The entry.
  data.call("productOnDepot_deleteObjects", List{Value(List{entries.front()})});
}

}  // namespace zuvo::legacy::backend

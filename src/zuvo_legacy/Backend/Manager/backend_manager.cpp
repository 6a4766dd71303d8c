/*
 * Turns a flat map of options into a stack of backend layers and makes the top one the manager's
 * wrapped backend. The options are first merged with the defaults, then reduced to switches that
 * decide which layers buildStack creates; configuration files supply the bottom backend's kind and
 * the host-control settings. Layers refer to the one beneath by plain reference, so the manager
 * holds them bottom first and destroys them from the top. Access-control classes come from a
 * process-wide table guarded by a mutex. The request factory only assembles options and leaves the
 * building to the constructor.
 */
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tells whether an option counts as given: a null pointer, None, false and an empty text, list or
// map do not, while a value of any other type does, whatever it holds.
bool filled(const Value* value) {
  if (!value || value->isNone()) return false;
  if (value->isText()) return !value->asText().empty();
  if (value->isList()) return !value->asList().empty();
  if (value->isMap()) return !value->asMap().empty();
  if (value->isBool()) return value->asBool();
  return true;
}

// The switches of the stack, read from the merged options.
struct StackSwitches {
  // Points into the map passed to readSwitches, so it must not be used once that map is gone.
  const Value* backend = nullptr;
  std::optional<std::string> backendConfigDir;
  bool dispatch = false;
  bool depot = false;
  bool hostControl = false;
  bool hostControlSafe = false;
  bool extend = false;
  bool extender = false;
  bool acl = false;
  std::string accessControlClass = "BackendAccessControl";
};

// Keys match without regard to case and are taken in the map's order, so a later one can override:
// `extend` false after a filled `extensionConfigDir` clears extend but leaves extender set. The
// dispatch and acl switches only accumulate; an empty `aclFile` does not undo a filled `acl`.
StackSwitches readSwitches(const Map& merged) {
  StackSwitches s;
  for (const auto& [key, value] : merged) {
    std::string name = lower(key);
    if (name == "backend") s.backend = &value;
    else if (name == "backendconfigdir" && !value.isNone()) s.backendConfigDir = common::forceUnicode(value);
    else if (name == "dispatchconfig" || name == "dispatchconfigfile") s.dispatch = s.dispatch || filled(&value);
    else if (name == "depotbackend") s.depot = common::forceBool(value);
    else if (name == "hostcontrolbackend") s.hostControl = common::forceBool(value);
    else if (name == "hostcontrolsafebackend") s.hostControlSafe = common::forceBool(value);
    else if (name == "extensionconfigdir") {
      // The default directory is filled too, so an extender is built unless the caller blanks this
      // option or passes an exact `backend` key without it.
      if (filled(&value)) s.extend = s.extender = true;
    } else if (name == "extensionclass") {
      s.extend = s.extender = true;
    } else if (name == "extend") {
      s.extend = common::forceBool(value);
    } else if (name == "acl" || name == "aclfile") {
      s.acl = s.acl || filled(&value);
    } else if (name == "accesscontrolclass" && !value.isNone()) {
      s.accessControlClass = common::forceUnicode(value);
    }
  }
  return s;
}

std::mutex accessControlClassesMutex;

// Does not lock by itself: callers hold accessControlClassesMutex for as long as they use the
// returned map or an iterator into it.
std::map<std::string, AccessControlFactory, std::less<>>& accessControlClasses() {
  static std::map<std::string, AccessControlFactory, std::less<>> classes{
      {"BackendAccessControl",
       [](Backend* stack, const Map& options) { return std::make_unique<BackendAccessControl>(stack, options); }}};
  return classes;
}

// Returns a copy, so the factory runs after the lock is released and stays usable if its entry is
// erased meanwhile.
AccessControlFactory accessControlFactory(const std::string& name) {
  std::lock_guard lock(accessControlClassesMutex);
  auto it = accessControlClasses().find(name);
  if (it == accessControlClasses().end())
    throw BackendConfigurationError(fmt::format("Access control class '{}' is not available", name));
  return it->second;
}

const common::Regex& configNamePattern() {
  static const common::Regex pattern("^[a-zA-Z0-9\\-_]+$");
  return pattern;
}

}  // namespace

void registerAccessControlClass(std::string name, AccessControlFactory factory) {
  std::lock_guard lock(accessControlClassesMutex);
  accessControlClasses()[std::move(name)] = std::move(factory);
}

void unregisterAccessControlClass(std::string_view name) {
  // Protects the name, not the original factory: a replacement registered under this name stays as
  // well.
  if (name == "BackendAccessControl") return;
  std::lock_guard lock(accessControlClassesMutex);
  if (auto it = accessControlClasses().find(name); it != accessControlClasses().end()) accessControlClasses().erase(it);
}

const Map& backendManagerDefaults() {
  static const Map defaults{{"dispatchConfigFile", Value("/etc/zuvo/backendManager/dispatch.conf")},
                            {"backendConfigDir", Value("/etc/zuvo/backends")},
                            {"extensionConfigDir", Value("/etc/zuvo/backendManager/extend.d")},
                            {"depotBackend", Value(false)},
                            {"hostControlBackend", Value(true)},
                            {"hostControlSafeBackend", Value(true)}};
  return defaults;
}

Map mergeBackendManagerOptions(const Map& options) {
  if (options.contains("backend")) return options;
  Map merged = backendManagerDefaults();
  for (const auto& [key, value] : options) {
    bool replaced = false;
    for (auto& [name, current] : merged) {
      // Only names from the defaults are matched without regard to case. {"DEPOTBACKEND": true}
      // changes the value of depotBackend and adds no second key, while two other keys that differ
      // only in case are both added.
      if (backendManagerDefaults().contains(name) && lower(name) == lower(key)) {
        current = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.set(key, value);
  }
  return merged;
}

Map BackendManager::readBackendConfig(const std::optional<std::string>& configDir, const std::string& name) {
  if (!configDir) throw BackendConfigurationError("Backend config dir not given");
  std::error_code ec;
  if (!fs::exists(*configDir, ec))
    throw BackendConfigurationError(fmt::format("Backend config dir '{}' not found", *configDir));
  // The pattern admits neither dots nor slashes, so a name cannot point to another directory. The
  // file name is lowercased: "JSONRPC" is read from "jsonrpc.conf".
  if (!configNamePattern().matches(name)) throw ValueError(fmt::format("Bad backend config name '{}'", name));
  return loadBackendConfig((fs::path(*configDir) / (lower(name) + ".conf")).string());
}

// The base defers its methods because no layer exists yet to take them from; buildStack creates
// them as its last step. The comma expression makes set_copy_from_hash run before the options are
// merged and the base is constructed.
BackendManager::BackendManager(const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, (common::set_copy_from_hash(true), mergeBackendManagerOptions(kwargs))) {
  buildStack(mergeBackendManagerOptions(kwargs));
}

// The returned reference stays valid while layers_ grows, since reallocation moves the owning
// pointers and not the layers.
Backend& BackendManager::push(std::unique_ptr<Backend> layer) {
  layers_.push_back(std::move(layer));
  return *layers_.back();
}

void BackendManager::buildStack(Map merged) {
  StackSwitches s = readSwitches(merged);
  // An unknown access-control class fails before any layer is built.
  AccessControlFactory createAccessControl;
  if (s.acl) createAccessControl = accessControlFactory(s.accessControlClass);
  Value backendOption = s.backend ? *s.backend : Value();
  Map options;
  for (const auto& [key, value] : merged)
    if (lower(key) != "backend") options.set(key, value);
  // Credentials are given to the logger as secrets before this method logs its first message or
  // builds a layer.
  for (const auto& [key, value] : normalizedOptions(options))
    if ((key == "password" || key == "username") && value.isText()) common::logging::add_secret(value.asText());

  Backend* stack = nullptr;
  if (backendOption.isText()) {
    std::string name(backendOption.asText());
    logger().info(fmt::format("* BackendManager is loading backend '{}'", name));
    Map config = readBackendConfig(s.backendConfigDir, name);
    std::string module = common::forceUnicode(config.get("module", Value("")));
    if (module.empty())
      throw BackendConfigurationError(fmt::format("No module defined in backend config file for '{}'", name));
    Value backendConfig = config.get("config", Value(Map()));
    if (!backendConfig.isMap())
      throw BackendConfigurationError(
          fmt::format("Bad type for 'config' var in backend config file for '{}': has to be dict", name));
    // Overwrites a "name" set in the file. The named backend is created from this map alone and
    // does not see the manager's other options.
    backendConfig.asMap().set("name", Value(name));
    BackendKind kind = backendKind(module, name);
    stack = &push(kind.create(backendConfig.asMap()));
  } else if (Backend* given = backendFrom(backendOption)) {
    // An instance from the caller is not pushed, so it is missing from layerNames and must outlive
    // the manager, whose layers refer to it.
    stack = given;
  }
  if (!stack && !s.dispatch) throw BackendConfigurationError("Neither backend nor dispatch config given");

  BackendDispatcher* dispatcher = nullptr;
  if (s.dispatch) {
    logger().info("* BackendManager is creating BackendDispatcher");
    Map dispatcherOptions = options;
    // The context is this manager while still under construction: its wrapped backend is set only
    // at the end of this method.
    dispatcherOptions.set("context", backendValue(*this));
    auto built = std::make_unique<BackendDispatcher>(dispatcherOptions);
    dispatcher = built.get();
    stack = &push(std::move(built));
  }
  if (s.extend || s.depot) {
    // A dispatcher that already reports itself as an extended config-data backend serves as that
    // layer; otherwise a separate one goes on top of the stack.
    if (dispatcher && dispatcher->is_extended_config_data_backend()) {
      logger().info("* BackendManager is using BackendDispatcher as ExtendedConfigDataBackend");
    } else {
      logger().info("* BackendManager is creating ExtendedConfigDataBackend");
      stack = &push(std::make_unique<ExtendedConfigDataBackend>(*stack, true, options));
    }
  }
  if (s.depot) {
    logger().info("* BackendManager is creating DepotserverBackend");
    stack = &push(std::make_unique<DepotserverBackend>(*stack, options));
  }
  // Starts from the manager's options and lets the entries of "hostcontrol.conf" replace those
  // with the same key. A missing or malformed file is only logged, and the layer is then built
  // from the manager's options.
  auto hostControlOptions = [&](std::string_view layer) {
    Map layerOptions = options;
    try {
      Map config = readBackendConfig(s.backendConfigDir, "hostcontrol");
      Value fileConfig = config.get("config", Value(Map()));
      if (!fileConfig.isMap()) throw BackendConfigurationError("Bad type for 'config' var in backend config file for 'hostcontrol': has to be dict");
      for (auto& [key, value] : fileConfig.asMap()) layerOptions.set(key, std::move(value));
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to load configuration for {}: {}", layer, e.what()));
    }
    return layerOptions;
  };
  if (s.hostControl) {
    Map layerOptions = hostControlOptions("HostControlBackend");
    logger().info("* BackendManager is creating HostControlBackend");
    stack = &push(std::make_unique<HostControlBackend>(*stack, layerOptions));
  }
  if (s.hostControlSafe) {
    Map layerOptions = hostControlOptions("HostControlSafeBackend");
    logger().info("* BackendManager is creating HostControlSafeBackend");
    stack = &push(std::make_unique<HostControlSafeBackend>(*stack, layerOptions));
  }
  if (s.acl) {
    logger().info(fmt::format("* BackendManager is creating {}", s.accessControlClass));
    std::unique_ptr<BackendAccessControl> built = createAccessControl(stack, options);
    // The raw pointer is taken before ownership moves to layers_ and stays valid until the layers
    // are destroyed.
    accessControl_ = built.get();
    stack = &push(std::move(built));
  }
  if (s.extender) {
    logger().info("* BackendManager is creating BackendExtender");
    stack = &push(std::make_unique<BackendExtender>(*stack, options));
  }
  // The wrapped backend has to be set first, because the instance methods created next forward to
  // it.
  _setWrappedBackend(*stack);
  _createInstanceMethods();
}

// Runs the exit only if backend_exit was not called before. The layers are then popped from the
// top, so none is left referring to a destroyed one beneath; the vector's own destructor promises
// no such order.
BackendManager::~BackendManager() {
  if (!exited_) exitAfterFailure(*this);
  while (!layers_.empty()) layers_.pop_back();
}

void BackendManager::backend_exit() {
  // Set before the call, so that an exit that throws is not repeated by the destructor.
  exited_ = true;
  ExtendedBackend::backend_exit();
}

Backend* BackendManager::get_jsonrpc_backend() const {
  // The cast relies on isBackendDispatcher being true for BackendDispatcher objects only. The
  // first dispatcher ends the search, even when it has no "jsonrpc" backend loaded.
  for (Backend* layer = wrappedBackend(); layer; layer = layer->wrappedBackend())
    if (layer->isBackendDispatcher()) return static_cast<BackendDispatcher*>(layer)->loadedBackend("jsonrpc");
  return nullptr;
}

std::vector<std::string> BackendManager::layerNames() const {
  std::vector<std::string> names;
  for (const auto& layer : layers_) names.push_back(layer->className());
  return names;
}

std::unique_ptr<BackendManager> backendManagerFactory(const BackendManagerRequest& request) {
  Map options{{"username", request.user}, {"password", request.password}};
  const auto& path = request.postpath;
  auto withCommon = [&](Map base) {
    // Applied last, so the request's own options override an entry of the same key set by the
    // factory.
    for (const auto& [key, value] : request.options) base.set(key, value);
    return base;
  };
  std::string extensionConfigDir = request.extensionConfigDir;
  if (path.size() >= 2 && path[0] == "backend") {
    // The exact key "backend" switches the defaults off, so this path gets no dispatcher, depot,
    // host-control or extender layer unless request.options ask for one. A non-empty aclFile still
    // brings access control.
    Map kwargs{{"backend", Value(path[1])},
               {"accessControlContext", request.context},
               {"backendConfigDir", Value(request.backendConfigDir)},
               {"aclFile", Value(request.aclFile)}};
    for (auto& [key, value] : options) kwargs.set(key, std::move(value));
    return std::make_unique<BackendManager>(withCommon(std::move(kwargs)));
  }
  if (path.size() >= 2 && path[0] == "extend") {
    static const common::Regex extensionName("^[a-zA-Z0-9_-]+$");
    // Without dots or slashes the name stays one level below the directory: "site1" gives
    // "/etc/zuvo/backendManager/extend.d/site1" with the default setting.
    if (!extensionName.matches(path[1])) throw ValueError(fmt::format("Extension config path '{}' refused", path[1]));
    extensionConfigDir = (fs::path(extensionConfigDir) / path[1]).string();
  }
  // Other paths end here too, including "backend" with no name after it. The depot layer is
  // requested only when a depot id is present.
  Map kwargs{{"dispatchConfigFile", Value(request.dispatchConfigFile)},
             {"backendConfigDir", Value(request.backendConfigDir)},
             {"extensionConfigDir", Value(extensionConfigDir)},
             {"aclFile", Value(request.aclFile)},
             {"accessControlContext", request.context},
             {"depotBackend", Value(!request.depotId.empty())},
             {"hostControlBackend", Value(true)},
             {"hostControlSafeBackend", Value(true)}};
  for (auto& [key, value] : options) kwargs.set(key, std::move(value));
  return std::make_unique<BackendManager>(withCommon(std::move(kwargs)));
}

}  // namespace zuvo::legacy::backend

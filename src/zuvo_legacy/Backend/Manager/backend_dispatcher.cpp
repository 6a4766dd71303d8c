/*
 * Builds a set of backends from dispatch rules and answers method calls by passing them to one or
 * several of these backends. Construction runs in a fixed order: rules are read, the backends they
 * name are created, a forwarder is made for each method that has a target, and the backends are
 * initialised last. Targets are chosen once, during construction; a later call runs its forwarder,
 * which names the arguments and hands them to dispatch(), where the answers are merged. The
 * forwarders hold plain pointers into backends_, so that list must stay unchanged once they exist.
 */
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/ranges.h>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Unlike null, text and containers, a number never counts as empty, not even 0. A false boolean
// does, so an option set to false behaves as if it had been left blank.
bool isEmptyOption(const Value& value) {
  if (value.isNone()) return true;
  if (value.isText()) return value.asText().empty();
  if (value.isList()) return value.asList().empty();
  if (value.isMap()) return value.asMap().empty();
  if (value.isBool()) return !value.asBool();
  return false;
}

// A rule must have exactly two parts, pattern and backend names. The pair ("host_", ["file",
// "ldap"]) becomes one entry with two targets, in that order; a rule with one or three parts
// throws ValueError.
DispatchRules rulesFromValue(const Value& value) {
  DispatchRules rules;
  for (const Value& rule : common::forceList(value)) {
    List pair = common::forceList(rule);
    if (pair.size() != 2) throw ValueError(fmt::format("Bad dispatch rule {}", rule.repr()));
    std::vector<std::string> names;
    for (const Value& name : common::forceList(pair[1])) names.emplace_back(common::forceUnicode(name));
    rules.emplace_back(common::forceUnicode(pair[0]), std::move(names));
  }
  return rules;
}

Value listRepr(const std::vector<std::string>& names) {
  List list;
  for (const auto& n : names) list.emplace_back(n);
  return Value(std::move(list));
}

}  // namespace

// Both values must be of the same container kind to be combined; a list followed by a tuple falls
// through to the end, where the later answer replaces the earlier one. dispatch() starts with a
// null result, so the first non-null answer also enters that way. A null answer leaves the result
// as it is.
Value mergeDispatchResult(Value result, Value answer) {
  if (result.isList() && answer.isList() && result.asList().kind == answer.asList().kind) {
    List& into = result.asList();
    List& add = answer.asList();
    if (into.kind == ListKind::set) {
      // Linear search by equality keeps the order of first appearance: {1, 2} with {2, 3} gives 1,
      // 2, 3.
      for (Value& v : add)
        if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(std::move(v));
    } else {
      into.insert(into.end(), std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
    }
    return result;
  }
  if (result.isMap() && answer.isMap()) {
    // On equal keys the later target wins: {a: 1, b: 2} with {b: 3} gives {a: 1, b: 3}.
    for (auto& [key, value] : answer.asMap()) result.asMap().set(key, std::move(value));
    return result;
  }
  if (!answer.isNone()) return answer;
  return result;
}

BackendDispatcher::BackendDispatcher(const Map& kwargs) : Backend(kwargs), kwargs_(kwargs) {
  Map options = normalizedOptions(kwargs);
  if (const Value* v = options.find("dispatchignoremodules"); v && !isEmptyOption(*v))
    for (const Value& name : common::forceList(*v)) ignoredKinds_.emplace_back(common::forceUnicode(name));
  if (const Value* v = options.find("backendconfigdir"); v && !v->isNone())
    backendConfigDir_ = common::forceUnicode(*v);
  if (const Value* v = options.find("context"); v) givenContext_ = backendFrom(*v);
  // Without a usable context option the dispatcher is its own context. givenContext_ stays null in
  // that case, so textForm() prints no context.
  if (!givenContext_) _setContext(this);
  loadRules(options);
  if (rules_.empty()) throw BackendConfigurationError("Dispatcher not configured");
  loadBackends();
  createForwarders();
  // Initialisation waits until all backends are loaded and the forwarders are set, so a backend
  // that calls back into the dispatcher from _init_backend finds the complete method table.
  for (auto& [name, backend] : backends_) backend->_init_backend(*this);
}

BackendDispatcher::~BackendDispatcher() = default;

// A named file replaces rules given directly, while an empty file name keeps them. The constructor
// rejects an empty rule set afterwards, so the empty-name case needs only a log entry here.
void BackendDispatcher::loadRules(const Map& options) {
  if (const Value* v = options.find("dispatchconfig"); v && !isEmptyOption(*v)) rules_ = rulesFromValue(*v);
  const Value* file = options.find("dispatchconfigfile");
  if (!file) return;
  if (isEmptyOption(*file)) {
    // Named but empty: without rules given directly, say why there are none.
    if (rules_.empty()) logger().error("No dispatch config file defined");
    return;
  }
  std::string path = common::forceUnicode(*file);
  dispatchConfigFile_ = path;
  logger().info(fmt::format("Loading dispatch config file '{}'", path));
  try {
    std::error_code ec;
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined is also reported as not found. The handler below wraps this error as well, and its
    // text ends up inside the outer message.
    if (!fs::exists(path, ec)) throw BackendConfigurationError(fmt::format("Dispatch config file '{}' not found", path));
    rules_ = cachedDispatchRules(path);
  } catch (const std::exception& e) {
    throw BackendConfigurationError(fmt::format("Failed to load dispatch config file '{}': {}", path, e.what()));
  }
}

void BackendDispatcher::loadBackends() {
  if (!backendConfigDir_) throw BackendConfigurationError("Backend config dir not given");
  std::error_code ec;
  if (!fs::exists(*backendConfigDir_, ec))
    throw BackendConfigurationError(fmt::format("Backend config dir '{}' not found", *backendConfigDir_));
  std::vector<std::string> names;
  for (const auto& [pattern, backends] : rules_) {
    for (const auto& name : backends) {
      if (name.empty())
        throw BackendConfigurationError(fmt::format("Bad dispatcher config: {} has empty target backend: {}", pattern,
                                                    listRepr(backends).repr()));
      // A backend named by several rules is created once, at its first appearance: rules naming
      // [x, y] and [y, z] load x, y, z.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const auto& name : names) {
    std::string file = (fs::path(*backendConfigDir_) / (name + ".conf")).string();
    logger().info(fmt::format("Loading backend config '{}'", file));
    Map config = loadBackendConfig(file);
    std::string module = common::forceUnicode(config.get("module", Value("")));
    if (module.empty()) throw BackendConfigurationError(fmt::format("No module defined in backend config file '{}'", file));
    // The match is on the module, not the backend name, so one entry can drop several backends.
    // Their names stay in rules_, and createForwarders() passes over them.
    if (std::find(ignoredKinds_.begin(), ignoredKinds_.end(), module) != ignoredKinds_.end()) {
      logger().notice(fmt::format("Ignoring module '{}', backend '{}'", module, name));
      continue;
    }
    Value backendConfig = config.get("config", Value(Map()));
    if (!backendConfig.isMap())
      throw BackendConfigurationError(
          fmt::format("Bad type for config var in backend config file '{}', has to be dict", file));
    Map options = std::move(backendConfig.asMap());
    // Later settings overwrite earlier ones: the backend's file comes first, then this dispatcher
    // as context, then the dispatcher's own options. An option given to the dispatcher therefore
    // overrides the same key in a backend's file.
    options.set("context", backendValue(*this));
    for (const auto& [key, value] : kwargs_) options.set(key, value);
    BackendKind kind = backendKind(module, file);
    backends_.emplace_back(name, kind.create(options));
    // One entry is added per loaded backend, so a module can appear twice; the name check in
    // createForwarders() keeps that from producing double forwarders.
    loadedKinds_.push_back(module);
  }
  std::vector<std::string> loaded;
  for (const auto& [name, backend] : backends_) loaded.push_back(name);
  logger().info(fmt::format("Dispatcher backends: {}", listRepr(loaded).repr()));
}

void BackendDispatcher::createForwarders() {
  // The order of the candidates decides whose signature a forwarder shows: the first table that
  // offers a routable name supplies it, and later tables with that name are skipped.
  std::vector<const ClassMethodTable*> candidates{&ConfigDataBackend::classMethodTable()};
  for (const auto& module : loadedKinds_) {
    BackendKind kind = backendKind(module, "");
    if (kind.remote) {
      extended_ = true;
      continue;
    }
    // The table's address is kept after the local kind is gone, so classTable() has to return a
    // table that outlives this loop.
    candidates.push_back(&kind.classTable());
  }
  if (extended_) candidates.push_back(&ExtendedConfigDataBackend::classMethodTable());

  std::vector<common::Regex> patterns;
  // Compiled once and kept parallel to rules_; the same index is used for both below.
  for (const auto& [pattern, backends] : rules_) patterns.emplace_back(pattern);

  std::vector<InstanceMethodTable::Entry> entries;
  std::set<std::string, std::less<>> offered;
  for (const ClassMethodTable* table : candidates) {
    for (const auto& entry : table->entries()) {
      const rpc::Signature& method = entry.signature;
      if (!method.exported || method.name.starts_with('_')) continue;
      // Methods of the dispatcher's own class are not forwarded. Those that concern the loaded
      // backends, such as backend_exit(), pass the call on themselves.
      if (classMethods().find(method.name) || offered.contains(method.name)) continue;
      std::vector<Backend*> targets;
      // Takes the text before the first "_": "dhcpd_update" gives "dhcpd". A name without "_" is
      // taken whole. A backend whose own name contains "_" cannot be found this way and is reached
      // through the rules. When a backend is found, neither the rules nor hasMethod() are
      // consulted.
      std::string prefix = method.name.substr(0, method.name.find('_'));
      if (Backend* own = loadedBackend(prefix)) {
        targets.push_back(own);
      } else {
        for (std::size_t i = 0; i < rules_.size(); ++i) {
          if (!patterns[i].matches(method.name)) continue;
          for (const auto& name : rules_[i].second) {
            Backend* backend = loadedBackend(name);
            if (!backend) {
              logger().debug(fmt::format("Ignoring backend {}: not loaded", name));
              continue;
            }
            if (!backend->hasMethod(method.name)) {
              logger().info(fmt::format("Ignoring backend {}: method {} not found", name, method.name));
              continue;
            }
            targets.push_back(backend);
          }
          // The first matching rule ends the search even if none of its backends qualified; the
          // method is then not offered at all. With "^host_" to file followed by "." to ldap,
          // host_getObjects goes to file alone, so a catch-all rule belongs at the end.
          break;
        }
      }
      if (targets.empty()) continue;
      offered.insert(method.name);
      std::string name = method.name;
      rpc::Signature description = method;
      // Name, signature and targets are captured by value because the forwarder outlives this
      // loop. The target pointers stay valid as the dispatcher owns the backends.
      entries.push_back({method, [this, name, description, targets](rpc::BoundArguments& bound) {
                           return dispatch(name, targets, namedArguments(description, bound));
                         }});
    }
  }
  setInstanceMethods(std::make_shared<InstanceMethodTable>(std::move(entries)));
}

Value BackendDispatcher::dispatch(const std::string& method, const std::vector<Backend*>& targets, const Map& named) {
  Value result;
  // Targets run one after another with the same arguments. An exception ends the loop: later
  // targets are not called and earlier answers are dropped, though whatever the earlier targets
  // changed remains.
  for (Backend* target : targets) {
    logger().debug(fmt::format("Dispatching method {} to backend {}", method, target->textForm()));
    result = mergeDispatchResult(std::move(result), target->callNamed(method, named));
  }
  return result;
}

Backend* BackendDispatcher::loadedBackend(std::string_view name) const {
  for (const auto& [n, backend] : backends_)
    if (n == name) return backend.get();
  return nullptr;
}

List BackendDispatcher::dispatcher_getBackendNames() const {
  List names;
  for (const auto& [name, backend] : backends_) names.emplace_back(name);
  return names;
}

void BackendDispatcher::backend_setOptions(const Value& options) {
  Backend::backend_setOptions(options);
  for (auto& [name, backend] : backends_) backend->backend_setOptions(options);
}

Map BackendDispatcher::backend_getOptions() const {
  Map options = Backend::backend_getOptions();
  // Backends overwrite the dispatcher's own values, and a later backend overwrites an earlier one
  // on equal keys.
  for (const auto& [name, backend] : backends_)
    for (auto& [key, value] : backend->backend_getOptions()) options.set(key, std::move(value));
  return options;
}

void BackendDispatcher::backend_exit() {
  for (auto& [name, backend] : backends_) backend->backend_exit();
}

std::string BackendDispatcher::textForm() const {
  std::vector<std::string> parts;
  if (!ignoredKinds_.empty()) parts.push_back(fmt::format("dispatchIgnoreModules='{}'", listRepr(ignoredKinds_).repr()));
  if (dispatchConfigFile_) {
    parts.push_back(fmt::format("dispatchConfigFile='{}'", *dispatchConfigFile_));
  } else {
    List rules;
    for (const auto& [pattern, backends] : rules_) rules.push_back(Value::tuple({Value(pattern), listRepr(backends)}));
    parts.push_back(fmt::format("dispatchConfig='{}'", Value(std::move(rules)).repr()));
  }
  // A context is printed only when it came from the options and is another backend; printing this
  // dispatcher here would recurse without end.
  if (givenContext_ && givenContext_ != this) parts.push_back(fmt::format("context='{}'", givenContext_->textForm()));
  return fmt::format("<{}({})>", className(), fmt::join(parts, ", "));
}

// Built on first use and shared by all dispatchers. The handlers cast without a check, so this
// table may only serve BackendDispatcher objects.
const ClassMethodTable& BackendDispatcher::classMethodTable() {
  static const ClassMethodTable table([] {
    ClassMethodEntries entries = backendMethodEntries();
    entries.push_back(MethodSpec("dispatcher_getConfig")
                          .doc("Returns the dispatch rules in use.")
                          .handler([](Backend& b, rpc::BoundArguments&) {
                            List rules;
                            for (const auto& [pattern, backends] :
                                 static_cast<BackendDispatcher&>(b).dispatcher_getConfig())
                              rules.push_back(Value::tuple({Value(pattern), listRepr(backends)}));
                            return Value(std::move(rules));
                          }));
    entries.push_back(MethodSpec("dispatcher_getBackendNames")
                          .doc("Returns the names of the loaded backends.")
                          .handler([](Backend& b, rpc::BoundArguments&) {
                            return Value(static_cast<BackendDispatcher&>(b).dispatcher_getBackendNames());
                          }));
    return entries;
  }());
  return table;
}

}  // namespace zuvo::legacy::backend

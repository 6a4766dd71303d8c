// The bottom of a configured backend stack: loads the backends that the
// dispatch rules name (each from its backend configuration file, through the
// registry of backend kinds) and routes every method to one or more of them.
//
// Forwarders come from class-level tables: the config-data backend's first,
// then each loaded backend's kind in load order (a remote kind is replaced by
// the extended config-data backend's table at the end). A method whose name
// begins with a loaded backend's name and "_" goes to that backend alone;
// any other method to the backends of the first rule whose pattern is found
// in the name that are loaded and offer it. Results of several targets are
// merged (mergeDispatchResult).
//
// Loaded backends are owned and live as long as the dispatcher.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"

namespace zuvo::legacy::backend {

/// Merges a target's answer into the result so far: lists appended, maps
/// updated, sets united, tuples concatenated; otherwise a non-null answer
/// replaces the result.
Value mergeDispatchResult(Value result, Value answer);

class BackendDispatcher : public Backend {
 public:
  /// Options (names without regard to case): dispatchConfig (list of
  /// [pattern, [backend, ...]]), dispatchConfigFile, dispatchIgnoreModules,
  /// backendConfigDir, context; all of them also go to each loaded backend.
  explicit BackendDispatcher(const Map& kwargs = {});
  ~BackendDispatcher() override;

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "BackendDispatcher"; }
  std::string textForm() const override;
  bool isBackendDispatcher() const override { return true; }

  void backend_setOptions(const Value& options) override;
  Map backend_getOptions() const override;
  void backend_exit() override;
  const DispatchRules& dispatcher_getConfig() const { return rules_; }
  List dispatcher_getBackendNames() const;

  /// True when a remote kind was loaded (the extended interface is served).
  bool is_extended_config_data_backend() const { return extended_; }
  /// The loaded backend of that name, or nullptr.
  Backend* loadedBackend(std::string_view name) const;

  /// Calls `method` on each target in order with the named arguments and
  /// merges the answers.
  Value dispatch(const std::string& method, const std::vector<Backend*>& targets, const Map& named);

 private:
  void loadRules(const Map& options);
  void loadBackends();
  void createForwarders();

  Map kwargs_;
  DispatchRules rules_;
  std::optional<std::string> dispatchConfigFile_;
  std::vector<std::string> ignoredKinds_;
  std::optional<std::string> backendConfigDir_;
  Backend* givenContext_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Backend>>> backends_;
  std::vector<std::string> loadedKinds_;
  bool extended_ = false;
};

}  // namespace zuvo::legacy::backend

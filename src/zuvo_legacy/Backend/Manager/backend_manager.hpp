// The one object through which local code uses the backend framework: reads
// the backend configuration directory, the dispatch configuration and the
// extension directory, builds the stack of layers (dispatcher or one named
// backend, extended layer, host-control layers, access control, extender)
// and offers every public method of the top layer under the same name.
//
// The manager owns every layer it builds; a bottom backend given as an
// instance stays the caller's. Leaving the manager's scope calls
// backend_exit once (unless it was called already).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"

namespace zuvo::legacy::backend {

class BackendAccessControl;

/// Builds an access-control layer over the stack with the manager's options.
using AccessControlFactory = std::function<std::unique_ptr<BackendAccessControl>(Backend* stack, const Map& options)>;
/// Registers (or replaces) the access-control class that the option
/// `accessControlClass` names; "BackendAccessControl" is always there and is
/// the class when the option is not given. Thread-safe.
void registerAccessControlClass(std::string name, AccessControlFactory factory);
/// Removes a registered class (tests); "BackendAccessControl" stays.
void unregisterAccessControlClass(std::string_view name);

/// The defaults of the manager's options, in their order.
const Map& backendManagerDefaults();
/// The caller's options merged with the defaults: a given option whose name
/// equals a default's without regard to case replaces its value (the
/// default's name stays), others are added; with an exact key "backend"
/// no defaults are used.
Map mergeBackendManagerOptions(const Map& options);

class BackendManager : public ExtendedBackend {
 public:
  explicit BackendManager(const Map& kwargs = {});
  ~BackendManager() override;

  std::string className() const override { return "BackendManager"; }
  void backend_exit() override;

  /// The top layer of the stack.
  Backend& topLayer() const { return *wrappedBackend(); }
  /// The access-control layer when one was built.
  BackendAccessControl* backendAccessControl() const { return accessControl_; }
  /// The loaded backend "jsonrpc" of the first dispatcher beneath, or nullptr.
  Backend* get_jsonrpc_backend() const;
  /// The class names of the layers, bottom first.
  std::vector<std::string> layerNames() const;

  /// The backend configuration `name` of the directory (see the .cpp).
  static Map readBackendConfig(const std::optional<std::string>& configDir, const std::string& name);

 private:
  Backend& push(std::unique_ptr<Backend> layer);
  void buildStack(Map options);

  std::vector<std::unique_ptr<Backend>> layers_;  // bottom first
  BackendAccessControl* accessControl_ = nullptr;
  bool exited_ = false;
};

/// What a request gives the factory.
struct BackendManagerRequest {
  Value user;
  Value password;
  std::string dispatchConfigFile = "/etc/zuvo/backendManager/dispatch.conf";
  std::string backendConfigDir = "/etc/zuvo/backends";
  std::string extensionConfigDir = "/etc/zuvo/backendManager/extend.d";
  std::string aclFile = "/etc/zuvo/backendManager/acl.conf";
  std::string depotId;
  std::vector<std::string> postpath;
  Value context;
  Map options;
};

/// A manager for a request path: ["backend", name], ["extend", name] or any
/// other path (see the .cpp). ValueError "Extension config path '<name>'
/// refused" for an extension name outside [a-zA-Z0-9_-].
std::unique_ptr<BackendManager> backendManagerFactory(const BackendManagerRequest& request);

}  // namespace zuvo::legacy::backend

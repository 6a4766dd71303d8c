// The registry of backend kinds: the `module` text of a backend
// configuration file names a kind, the kind gives the constructor (keyword
// options only) and the class-level method table the dispatcher builds its
// forwarders from. Kinds are registered by explicit calls of the code that
// owns each backend class; nothing registers itself at load time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zuvo_legacy/Backend/Base/backend.hpp"

namespace zuvo::legacy::backend {

struct BackendKind {
  /// The class name ("JSONRPCBackend", ...).
  std::string className;
  std::function<std::unique_ptr<Backend>(const Map& kwargs)> create;
  /// The class-level table of the kind's class.
  std::function<const ClassMethodTable&()> classTable;
  /// True for a kind whose methods come from a remote service: the
  /// dispatcher then offers the extended interface in its place.
  bool remote = false;
};

/// Registers (or replaces) a kind under its exact name. Thread-safe.
void registerBackendKind(std::string name, BackendKind kind);
/// Registers the kinds built into the library ("JSONRPC", ...). Programs
/// that build a backend manager call it once before.
void registerStandardBackendKinds();
/// Removes a kind (tests).
void unregisterBackendKind(std::string_view name);
/// The kind of that name; BackendConfigurationError
/// "Backend kind '<name>' (backend config file '<file>') is not available"
/// when none is registered.
BackendKind backendKind(std::string_view name, std::string_view configFile);

}  // namespace zuvo::legacy::backend

/*
 * Keeps a process-wide, mutex-guarded map from kind names to their constructors and method tables,
 * from which lookups return copies that stay valid after an entry is replaced or removed.
 */
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackendKind, std::less<>> kinds;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void registerBackendKind(std::string name, BackendKind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.kinds.insert_or_assign(std::move(name), std::move(kind));
}

void unregisterBackendKind(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.kinds.find(name); it != r.kinds.end()) r.kinds.erase(it);
}

BackendKind backendKind(std::string_view name, std::string_view configFile) {
  // Called before locking: registerBackendKind takes the same mutex, which is not recursive, so
  // registering through it under the lock would deadlock.
  registerStandardBackendKinds();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.kinds.find(name);
  if (it == r.kinds.end())
    throw BackendConfigurationError(
        fmt::format("Backend kind '{}' (backend config file '{}') is not available", name, configFile));
  return it->second;
}

}  // namespace zuvo::legacy::backend

// The kinds of backend configuration files that the library itself
// provides, registered once before the registry's first lookup.
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"

#include <mutex>

namespace zuvo::legacy::backend {

namespace {

template <class B>
BackendKind dataStoreKind(std::string className) {
  return BackendKind{std::move(className),
                     [](const Map& kwargs) -> std::unique_ptr<Backend> { return std::make_unique<B>(kwargs); },
                     []() -> const ClassMethodTable& { return B::classMethodTable(); }};
}

}  // namespace

void registerStandardBackendKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerJSONRPCBackendKind();
    registerFileBackendKind();
    registerBackendKind("MySQL", dataStoreKind<MySQLBackend>("MySQLBackend"));
    registerBackendKind("SQLite", dataStoreKind<SQLiteBackend>("SQLiteBackend"));
  });
}

}  // namespace zuvo::legacy::backend

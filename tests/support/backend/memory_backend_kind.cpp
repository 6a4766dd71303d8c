/*
 * Gives tests two backend kinds that a configuration can name, one keeping its data in memory and
 * one that is the bare base class. Each is registered with a factory, which builds a new backend
 * from the options it is handed, and a function that yields a method table without needing an
 * instance.
 */
#include "support/backend/memory_backend_kind.hpp"

#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"

namespace zuvo::legacy::backend::testing {

void registerTestBackendKinds() {
  registerBackendKind("Memory", BackendKind{"MemoryConfigDataBackend",
                                            [](const Map& kwargs) -> std::unique_ptr<Backend> {
                                              std::optional<std::string> snapshot;
                                              Map options = normalizedOptions(kwargs);
                                              // The key is in lower case because it is looked up
                                              // in the normalized options; without the option,
                                              // snapshot stays empty.
                                              if (const Value* v = options.find("snapshotfile"))
                                                snapshot = std::string(v->asText());
                                              return std::make_unique<MemoryConfigDataBackend>(kwargs, snapshot);
                                            },
                                            []() -> const ClassMethodTable& { return ConfigDataBackend::classMethodTable(); }});
  registerBackendKind("Plain", BackendKind{"Backend",
                                           [](const Map& kwargs) -> std::unique_ptr<Backend> {
                                             return std::make_unique<Backend>(kwargs);
                                           },
                                           []() -> const ClassMethodTable& { return Backend::classMethodTable(); }});
}

}  // namespace zuvo::legacy::backend::testing

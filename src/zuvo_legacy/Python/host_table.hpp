// What the interpreter module (zuvo_python.so) offers the process that loads
// it: one table of entry points, returned by its C entry `zuvo_python_host`.
// The module is built from the same sources and compiler as the executable,
// so C++ types and errors pass through the table unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"
#include "zuvo_legacy/Python/interpreter.hpp"

namespace zuvo::legacy::python {

struct HostTable {
  void (*ensure)();
  void (*shutdown)();
  std::string (*version)();
  void (*appendToPath)(const std::vector<std::string>& directories);
  void (*execute)(std::string_view code);
  Value (*evaluate)(std::string_view expression);
  int (*run)(RunMode mode, const std::string& scriptOrText, const std::vector<std::string>& argv,
             const std::vector<std::string>& directories);
  std::vector<backend::ExtensionFunction> (*runExtension)(const std::string& path, const std::string& text);
  /// Version "major.minor" of the embedded interpreter, known before it starts.
  int major, minor;
};

/// Name of the module's C entry: `const HostTable* zuvo_python_host()`.
inline constexpr const char* kHostEntry = "zuvo_python_host";

}  // namespace zuvo::legacy::python

// The interpreter lives in a module of its own (zuvo_python.so), loaded on
// first use: tools that never run Python do not pay for loading it.
#include "zuvo_legacy/Python/interpreter.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/Logger/logger.hpp"
#include "zuvo_legacy/Python/host_table.hpp"
#include "zuvo_legacy/Util/Task/configure_backend.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::python {

namespace {

/// The module beside the running executable: "<bin>/../lib/zuvo/zuvo_python.so",
/// in the build tree and once installed. The process's own file, not a
/// system file, so it is not looked up below the system root.
std::string modulePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw RuntimeError("Cannot find the running executable: " + ec.message());
  return (self.parent_path().parent_path() / "lib" / "zuvo" / "zuvo_python.so").string();
}

/// The module takes the project's functions from the executable that loads
/// it. One function of each part it binds keeps that part linked in, also
/// where nothing else in the executable calls it.
void keepBoundPartsLinked() {
  static void* volatile kept[] = {
      reinterpret_cast<void*>(&setDeprecationWarningHandler),
      reinterpret_cast<void*>(&common::client::get_service_client),
      reinterpret_cast<void*>(static_cast<std::int64_t (*)(const Value&)>(&common::forceInt)),
      reinterpret_cast<void*>(&common::forceZuvoHostKey),
      reinterpret_cast<void*>(&common::objects_differ),
      reinterpret_cast<void*>(&common::decode_ident),
      reinterpret_cast<void*>(&backend::cleanDoc),
      reinterpret_cast<void*>(&updateConfigFile),
      reinterpret_cast<void*>(&scripts::findModule),
      reinterpret_cast<void*>(&scripts::moduleNames),
  };
  (void)kept;
}

const HostTable& host() {
  static std::once_flag once;
  static const HostTable* table = nullptr;
  std::call_once(once, [] {
    keepBoundPartsLinked();
    const std::string path = modulePath();
    // Global, so that the interpreter's own extension modules find its symbols.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      const char* why = ::dlerror();
      throw RuntimeError("Failed to load the Python module '" + path + "': " + (why ? why : "unknown error"));
    }
    auto entry = reinterpret_cast<const HostTable* (*)()>(::dlsym(handle, kHostEntry));
    if (!entry) throw RuntimeError("The Python module '" + path + "' has no entry " + kHostEntry);
    table = entry();
  });
  return *table;
}

bool gLoaded = false;

}  // namespace

void ensureInterpreter() {
  host().ensure();
  gLoaded = true;
}

void shutdownInterpreter() {
  if (gLoaded) host().shutdown();
}

std::string interpreterVersion() { return host().version(); }

std::vector<std::string> libraryDirectories(int major, int minor) {
  const std::string mm = std::to_string(major) + "." + std::to_string(minor);
  const std::string candidates[] = {
      "/usr/lib/python" + mm,
      "/usr/lib/python" + mm + "/lib-dynload",
      "/usr/local/lib/python" + mm + "/dist-packages",
      "/usr/lib/python" + std::to_string(major) + "/dist-packages",
  };
  std::vector<std::string> out;
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(common::systemPath(dir), ec)) out.push_back(dir);
  }
  return out;
}

namespace {
std::vector<std::string> embeddedLibraryDirectories() { return libraryDirectories(host().major, host().minor); }
}  // namespace

void appendLibraryDirectories() { host().appendToPath(embeddedLibraryDirectories()); }

void execute(std::string_view code) { host().execute(code); }

Value evaluate(std::string_view expression) { return host().evaluate(expression); }

std::vector<backend::ExtensionFunction> runExtensionFile(const std::string& path, const std::string& text) {
  return host().runExtension(path, text);
}

int runProgram(RunMode mode, const std::string& scriptOrText, const std::vector<std::string>& argv) {
  return host().run(mode, scriptOrText, argv, embeddedLibraryDirectories());
}

}  // namespace zuvo::legacy::python

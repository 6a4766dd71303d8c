/*
 * Wraps a backend and adds methods to it, or replaces them, from an extension class or from a
 * directory of extension files. The instance methods are created first, the class is bound next
 * and the files are loaded last, so files can override the class. Each of the two extension steps
 * copies the current instance table, edits the copy and stores it whole. Running a file's text is
 * left to a process-wide runner, which must be installed through setExtensionRunner() before an
 * extender that has files to load is built.
 */
#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Guards currentRunner, which is shared by all extenders.
std::mutex runnerMutex;
ExtensionRunner currentRunner;

std::vector<ExtensionFunction> runExtensionFile(const std::string& path, const std::string& text) {
  ExtensionRunner runner;
  {
    std::lock_guard lock(runnerMutex);
    // The runner is copied under the lock and called outside it, so extension code may itself call
    // setExtensionRunner() without deadlock. A runner swapped in meanwhile takes effect from the
    // next file.
    runner = currentRunner;
  }
  if (!runner)
    throw BackendConfigurationError(
        fmt::format("Extension file '{}' cannot be run: no extension runner is available", path));
  return runner(path, text);
}

// Returns its argument so that the check can sit in the constructor's initializer list, ahead of
// the base class receiving the backend.
Backend& checkedBackend(Backend& backend) {
  if (!dynamic_cast<ExtendedBackend*>(&backend) && !backend.isBackendDispatcher() &&
      !dynamic_cast<BackendAccessControl*>(&backend))
    throw TypeError(fmt::format(
        "BackendExtender needs instance of ExtendedBackend , BackendDispatcher or BackendAccessControl as backend, "
        "got {}",
        backend.className()));
  return backend;
}

/// Carries an extension class inside keyword options.
class ExtensionClassReference final : public ValueObject {
 public:
  explicit ExtensionClassReference(std::shared_ptr<const ClassMethodTable> table) : table_(std::move(table)) {}
  const std::shared_ptr<const ClassMethodTable>& table() const { return table_; }
  std::string className() const override { return "ExtensionClass"; }
  std::string displayText() const override { return "<extension class>"; }
  // The table does not survive transfer: only the display text goes over the wire, and
  // extensionClassFrom() cannot turn that back into a class.
  Value toWireValue() const override { return Value(displayText()); }
  bool equals(const ValueObject& other) const override {
    auto* o = dynamic_cast<const ExtensionClassReference*>(&other);
    // Two references are equal when they share the same table object; separate tables with the
    // same methods differ.
    return o && o->table_ == table_;
  }

 private:
  std::shared_ptr<const ClassMethodTable> table_;
};

}  // namespace

Value extensionClassValue(std::shared_ptr<const ClassMethodTable> table) {
  return Value(ObjectPtr(std::make_shared<ExtensionClassReference>(std::move(table))));
}

std::shared_ptr<const ClassMethodTable> extensionClassFrom(const Value& value) {
  if (!value.isObject()) return nullptr;
  auto* ref = dynamic_cast<const ExtensionClassReference*>(value.asObject().get());
  return ref ? ref->table() : nullptr;
}

// Returns the previous runner so a caller can put it back later. An empty runner is accepted and
// makes loading any extension file fail.
ExtensionRunner setExtensionRunner(ExtensionRunner runner) {
  std::lock_guard lock(runnerMutex);
  std::swap(currentRunner, runner);
  return runner;
}

BackendExtender::BackendExtender(Backend& backend, const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, checkedBackend(backend), true, kwargs) {
  // Has to come first, because both steps below start from the table in instanceMethods().
  _createInstanceMethods();
  Map options = normalizedOptions(kwargs);
  // Applies to extension files only; bindExtensionClass() replaces methods of the same name
  // regardless.
  bool replace = true;
  if (const Value* v = options.find("extensionreplacemethods")) replace = common::forceBool(*v);
  if (const Value* v = options.find("extensionclass")) {
    if (auto table = extensionClassFrom(*v)) {
      bindExtensionClass(*table);
    } else if (!v->isNone()) {
      throw TypeError(fmt::format("Extension class expected, got {}", v->kindName()));
    }
  }
  if (const Value* v = options.find("extensionconfigdir"); v && !v->isNone() && !common::forceUnicode(*v).empty())
    loadExtensions(common::forceUnicode(*v), replace);
}

void BackendExtender::bindExtensionClass(const ClassMethodTable& table) {
  std::vector<InstanceMethodTable::Entry> entries = instanceMethods()->entries();
  for (const auto& function : table.entries()) {
    const rpc::Signature& signature = function.signature;
    if (!signature.exported || signature.name.starts_with('_')) continue;
    // The handler is copied into the closure, so the given table is not needed after this call. It
    // runs with the extender as its backend, not with the wrapped one.
    ClassHandler body = function.handler;
    InstanceMethodTable::Entry entry{signature, [this, body](rpc::BoundArguments& bound) { return body(*this, bound); }};
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.signature.name == signature.name; });
    if (same != entries.end())
      *same = std::move(entry);
    else
      entries.push_back(std::move(entry));
  }
  setInstanceMethods(std::make_shared<InstanceMethodTable>(std::move(entries)));
}

// Edits a local copy and stores it after the last file, so an error in any file leaves the
// instance table as it was. Errors leave as BackendConfigurationError naming the directory, with
// the inner message appended.
void BackendExtender::loadExtensions(const std::string& directory, bool replace) {
  try {
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec))
      throw BackendConfigurationError(
          fmt::format("No extensions loaded: extension directory {} does not exist", directory));
    std::vector<InstanceMethodTable::Entry> entries = instanceMethods()->entries();
    // Looks at the working copy, so functions added by earlier files are found as well; -1 means
    // the name is absent.
    auto present = [&](const std::string& name) {
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].signature.name == name) return static_cast<long>(i);
      return -1L;
    };
    for (const std::string& path : cachedExtensionFiles(directory)) {
      logger().info(fmt::format("Reading config file '{}'", path));
      std::vector<ExtensionFunction> functions;
      try {
        functions = runExtensionFile(path, cachedFileText(path));
      } catch (const std::exception& e) {
        logger().error(fmt::format("Error reading file '{}': {}", path, e.what()));
        throw BackendConfigurationError(fmt::format("Error reading file '{}': {}", path, e.what()));
      }
      for (ExtensionFunction& f : functions) {
        long at = present(f.signature.name);
        bool taken = at >= 0 || classMethods().find(f.signature.name);
        // With replacing on, the last file that defines a name wins. With it off, the first
        // definition stays, whether it came from a class method, the wrapped backend, the
        // extension class or an earlier file.
        if (taken && !replace) continue;
        ClassHandler body = std::move(f.handler);
        // The signature is moved away here, so its name has to be looked up before this point.
        InstanceMethodTable::Entry entry{std::move(f.signature),
                                         [this, body](rpc::BoundArguments& bound) { return body(*this, bound); }};
        if (at >= 0)
          entries[static_cast<std::size_t>(at)] = std::move(entry);
        else
          entries.push_back(std::move(entry));
      }
    }
    setInstanceMethods(std::make_shared<InstanceMethodTable>(std::move(entries)));
  } catch (const std::exception& e) {
    throw BackendConfigurationError(fmt::format("Failed to read extensions from '{}': {}", directory, e.what()));
  }
}

}  // namespace zuvo::legacy::backend

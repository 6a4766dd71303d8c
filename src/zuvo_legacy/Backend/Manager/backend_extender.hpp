// The top layer of a configured stack: offers every method of the layer
// beneath and adds the methods defined in the files of an extension
// directory. Extension files are run through an ExtensionRunner; until the
// embedded interpreter runs them, the default runner refuses with a
// configuration error, so a directory holding extension files fails the
// construction clearly instead of being skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"

namespace zuvo::legacy::backend {

/// A function an extension file defines: its signature and its body, which
/// takes the extender as its object.
struct ExtensionFunction {
  rpc::Signature signature;
  ClassHandler handler;
};
/// Runs one extension file's text (path for messages) and returns the
/// functions it defines at top level, in definition order.
using ExtensionRunner = std::function<std::vector<ExtensionFunction>(const std::string& path, const std::string& text)>;

/// Replaces the process's runner (empty: the refusing default); returns the previous one.
ExtensionRunner setExtensionRunner(ExtensionRunner runner);

/// The option value of an extension class: the class-level table of its
/// functions, each of which takes the extender as its object.
Value extensionClassValue(std::shared_ptr<const ClassMethodTable> table);
/// The table an option value carries, or nullptr (none or another value).
std::shared_ptr<const ClassMethodTable> extensionClassFrom(const Value& value);

class BackendExtender : public ExtendedBackend {
 public:
  /// Options: extensionClass (see extensionClassValue), extensionConfigDir,
  /// extensionReplaceMethods (default true) and the wrapper's own. The
  /// class's public functions replace forwarders of the same name; the
  /// directory's functions come after them. TypeError unless `backend` is a wrapper, a
  /// dispatcher or an access-control layer.
  BackendExtender(Backend& backend, const Map& kwargs = {});

  std::string className() const override { return "BackendExtender"; }

 private:
  void bindExtensionClass(const ClassMethodTable& table);
  void loadExtensions(const std::string& directory, bool replace);
};

}  // namespace zuvo::legacy::backend

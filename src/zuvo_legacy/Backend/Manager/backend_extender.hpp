// The top layer of a configured stack: offers every method of the layer
// beneath and adds the methods defined in the files of an extension
// directory. Extension files are run through an ExtensionRunner: by default
// the process's embedded interpreter; tests may put another in its place.
#pragma once

#include <functional>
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

/// Replaces the process's runner (empty: the embedded interpreter); returns the previous one.
ExtensionRunner setExtensionRunner(ExtensionRunner runner);

class BackendExtender : public ExtendedBackend {
 public:
  /// Options: extensionConfigDir, extensionReplaceMethods (default true) and
  /// the wrapper's own. TypeError unless `backend` is a wrapper, a
  /// dispatcher or an access-control layer.
  BackendExtender(Backend& backend, const Map& kwargs = {});

  std::string className() const override { return "BackendExtender"; }

 private:
  void loadExtensions(const std::string& directory, bool replace);
};

}  // namespace zuvo::legacy::backend

// zuvo-newprod: creates the source directory of a new product through a
// sequence of dialogs (product type, product data, scripts, dependencies,
// properties, maintainer).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy {
class UI;
}

namespace zuvo::utils::newprod {

/// A dialog was cancelled; the message is "Cancelled".
class CancelledByUserError : public RuntimeError {
 public:
  CancelledByUserError() : RuntimeError("Cancelled") {}
};

/// Asks for the product type and the product's data and scripts. Throws
/// CancelledByUserError when a dialog is cancelled.
common::ObjectHandle getProduct(legacy::UI& ui);

/// An empty file below `clientDataDir` for every script set on the product;
/// existing files stay unchanged.
void createActionScripts(const common::ObjectHandle& product, const std::filesystem::path& clientDataDir);

std::vector<common::ObjectHandle> collectProductDependencies(legacy::UI& ui, const common::ObjectHandle& product);
std::vector<common::ObjectHandle> collectProductProperties(legacy::UI& ui, const common::ObjectHandle& product);

/// The maintainer dialog, the first changelog entry and the control file.
void writeMaintainerInfo(legacy::UI& ui, const std::filesystem::path& productDir, const common::ObjectHandle& product,
                         const std::vector<common::ObjectHandle>& dependencies,
                         const std::vector<common::ObjectHandle>& properties);

/// "preinst" and "postinst" in "ZUVO", then the template directory's content.
void createTemplates(const std::filesystem::path& productDir,
                     const std::optional<std::filesystem::path>& templateDir = std::nullopt);

/// The whole run: parses `args` (absent: the process's own) and runs the
/// dialogs on `ui` (absent: a newt interface, closed at the end).
void newprod_main(const std::optional<std::vector<std::string>>& args = std::nullopt, legacy::UI* ui = nullptr);

/// The tool's entry: the exit code of newprod_main's outcome.
int main(const std::optional<std::vector<std::string>>& args = std::nullopt, legacy::UI* ui = nullptr);

/// The dispatcher's entry: main, its exit code passed on as ExitRequest.
void dispatchEntry();

}  // namespace zuvo::utils::newprod

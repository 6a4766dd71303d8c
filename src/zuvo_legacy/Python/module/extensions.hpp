// Running backend extension files in the embedded interpreter (the module
// side; the process reaches it through the host table).
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"

namespace zuvo::legacy::python {

/// Runs one extension file's text (compiled with `path` as its file name)
/// and returns the functions it defines at top level, in definition order.
/// The interpreter runs already. Python errors arrive as C++ errors.
std::vector<backend::ExtensionFunction> runExtensionText(const std::string& path, const std::string& text);

}  // namespace zuvo::legacy::python

// The process-wide reading caches of the backend manager: every file it
// reads (backend configurations, dispatch rules, extension directories and
// extension files) is read once per path and kept for the whole process; a
// file changed later is not read again. Shared by every manager and
// dispatcher; safe to use from several threads.
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend {

/// The backend configuration in `path`: a fresh map with `module` (text,
/// empty when the file names none) and `config` (as the file writes it, an
/// empty map when it sets none). BackendConfigurationError
/// "Backend config file '<path>' not found" for a missing file.
Map loadBackendConfig(const std::string& path);

/// The dispatch rules of a dispatch configuration file, parsed once per path.
DispatchRules cachedDispatchRules(const std::string& path);

/// The text of a file (UTF-8), read once per path.
std::string cachedFileText(const std::string& path);

/// The text of an extension file, read once per path. The file is opened
/// once and judged on that descriptor: BackendConfigurationError naming the
/// file unless it is a regular file owned by root or by this process's user
/// and writable by neither its group nor others.
std::string cachedExtensionText(const std::string& path);

/// The ".conf" entries of an extension directory, sorted by name, without
/// descent; listed once per directory. The caller checks that it exists.
std::vector<std::string> cachedExtensionFiles(const std::string& directory);

/// Forgets everything read (tests only).
void resetReadingCachesForTests();

}  // namespace zuvo::legacy::backend

// Reader of configuration files written in the older library's script
// syntax (backend configuration files, the hardware-audit configuration).
//
// The file is read as data, never run. Accepted: blank lines, "#" comments,
// and assignments `name = <literal>` where the literal is a quoted text with
// backslash escapes, an integer, a float, True, False, None, a list [...] or
// tuple (...) (both read as lists) or a map {...} with text keys; trailing
// commas are allowed and a literal may span lines. Anything else (a name,
// call, expression or other statement) makes the file invalid.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::config {

/// The assignments of a file in order; a later assignment to a name replaces
/// the earlier one (and keeps its first position). Throws ValueError
/// "line <n>: <reason>" for anything that is not a documented form.
Map parseScriptAssignments(std::string_view text);
/// The same; a line "global <name>" declaring one of `declarableGlobals` is
/// accepted and has no effect (the hardware-audit configuration's form).
Map parseScriptAssignments(std::string_view text, const std::vector<std::string>& declarableGlobals);

/// A backend configuration file: `module` (empty when the file has none) and
/// `config` (absent when the file has none).
struct BackendConfigFile {
  std::string module;
  std::optional<Map> config;
};

/// Parses a backend configuration file's text. Only `module = '<text>'` and
/// `config = {...}` are allowed. Throws ValueError on anything else.
BackendConfigFile parseBackendConfig(std::string_view text);

/// The `config` map of the backend configuration file at `path`: an empty
/// map when the file does not exist. A file with invalid content or without
/// a `config` assignment fails with ValueError naming the file.
Map read_backend_config_file(const std::string& path);

}  // namespace zuvo::common::config

// The dispatch rules that route backend methods to backends:
//
//   <method pattern>: <backend>, <backend>, ...
//
// ";" and "#" start comments. The dispatcher matches the patterns against
// method names in file order.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"

namespace zuvo::legacy {

using DispatchRules = std::vector<std::pair<std::string, std::vector<std::string>>>;

class BackendDispatchConfigFile : public ConfigFile {
 public:
  explicit BackendDispatchConfigFile(std::string filename, int lockFailTimeout = 2000);

  /// The rules of `lines` (when not empty) or of the file; bad lines are
  /// logged and skipped. Every pattern starting with "backend_" gets the
  /// used backends it lacks put in front of its own, in order of first use.
  DispatchRules parse(const Lines& lines = {});
  /// Every backend name that the rules use.
  std::set<std::string> getUsedBackends(const Lines& lines = {});
};

}  // namespace zuvo::legacy

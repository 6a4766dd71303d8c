#include "zuvo_legacy/System/which.hpp"

#include <cstdlib>
#include <optional>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/utils/lru_cache.hpp"

namespace zuvo::legacy {

namespace {

// Found paths, least recently used dropped first; a command that is not
// found throws and is not remembered.
common::FrozenLruCache& cache() {
  static common::FrozenLruCache c(
      [](const std::vector<Value>& args) {
        const std::string& cmd = args.front().asText();
        const char* path = std::getenv("PATH");
        auto found = common::subprocess::findProgram(cmd, path ? std::optional<std::string>(path) : std::nullopt);
        if (!found) throw CommandNotFoundException("Command '" + cmd + "' not found in PATH");
        return Value(*found);
      },
      100);
  return c;
}

}  // namespace

std::string which(const std::string& cmd) { return cache()({Value(cmd)}).asText(); }

void clearWhichCacheForTests() { cache().cache_clear(); }

}  // namespace zuvo::legacy

// The shell form of a pipeline, apart from the runner so that builds
// without POSIX processes share it.
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common::subprocess {

std::string pipelineText(const std::vector<Argv>& commands) {
  auto quoted = [](const std::string& arg) {
    bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-_./=:,+%@") == std::string::npos;
    if (plain) return arg;
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i) out += " | ";
    for (std::size_t j = 0; j < commands[i].size(); ++j) {
      if (j) out += ' ';
      out += quoted(commands[i][j]);
    }
  }
  return out;
}

}  // namespace zuvo::common::subprocess

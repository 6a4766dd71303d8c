/*
 * Turns a command-table row and its arguments into one argument vector, hands it to `execute`, and
 * prepares the environment map such a run can take.
 */
#include "zuvo_legacy/System/harddisk_tools.hpp"

#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/which.hpp"

namespace zuvo::legacy::disk_tools {

std::vector<std::string> runTool(const Tool& tool, const std::vector<std::string>& args, Environment env,
                                 const std::string& input) {
  List argv;
  argv.push_back(Value(tool.located ? which(tool.program) : tool.program));
  for (const auto& a : args) argv.push_back(Value(a));
  ExecuteOptions options;
  // Without a shell, an argument holding spaces or `*` reaches the program as one unchanged word.
  options.shell = false;
  options.timeout = kDiskToolTimeout;
  List codes;
  for (int c : tool.okCodes) codes.push_back(Value(c));
  options.ignoreExitCode = Value(std::move(codes));
  options.env = std::move(env);
  options.stdin_data = input;
  return execute(Value(std::move(argv)), options);
}

Environment preloadEnv(const std::optional<std::string>& ldPreload, Environment env) {
  // Replaces an LD_PRELOAD already in `env`; the two values are not joined.
  if (ldPreload) env["LD_PRELOAD"] = *ldPreload;
  return env;
}

}  // namespace zuvo::legacy::disk_tools

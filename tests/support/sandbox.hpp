// Runs the real `zuvo` executable under a tool name inside a private mount
// namespace, with overlays over /etc and /var and a temporary HOME, so that
// nothing the tool reads or writes touches the machine's own configuration.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace zuvo::test {

class Sandbox {
 public:
  Sandbox();

  /// True when private mount namespaces with overlays work here (as root).
  static bool available();

  /// The temporary HOME of the tool.
  std::string home() const { return dir_ / "home"; }
  /// Writes a file that the tool sees at the absolute path `path` (under /etc or /var).
  void writeSystemFile(const std::string& path, const std::string& content);
  /// Reads back a file the tool wrote (or that was written before) at `path` under /etc or /var.
  std::string readSystemFile(const std::string& path) const;
  /// Host path of a file the tool sees under /etc or /var (in the overlay's upper directory).
  std::string hostPath(const std::string& path) const;
  /// Creates directories that the tool sees at the given absolute paths.
  void makeSystemDirs(const std::vector<std::string>& paths);

  /// Runs the executable as `tool` (e.g. "zuvo-admin") with `args`.
  /// `env` adds to the environment (HOME is set to home()).
  ProcessResult run(const std::string& tool, const std::vector<std::string>& args, const std::string& input = {},
                    std::map<std::string, std::string> env = {}) const;

 private:
  TempDir dir_;
};

}  // namespace zuvo::test

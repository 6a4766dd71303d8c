// Runs a program for a test and collects its exit code and output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zuvo::test {

struct ProcessResult {
  int exitCode = -1;   // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

/// Runs argv[0] (looked up in PATH when it holds no "/") with argv, feeding
/// `input` on standard input. `argv0` overrides the name the program sees.
/// `env` entries are added to (or replace in) the current environment.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::map<std::string, std::string>& env = {}, const std::string& argv0 = {});

/// Path of the built `zuvo` executable (from ZUVO_BINARY set by CTest).
std::string zuvoBinary();

/// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `content` to `path`, creating parent directories.
void writeFile(const std::string& path, const std::string& content);
/// Reads the whole file.
std::string readFile(const std::string& path);
/// True once the process `pid` is gone or only a zombie waiting for its reaper.
bool processEnded(int pid);

}  // namespace zuvo::test

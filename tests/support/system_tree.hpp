// Test fixture for code that reads fixed system paths: a temporary system root
// and stand-in programs put first on PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run_process.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::test {

/// A temporary tree used as the system root, plus a directory of stand-in
/// programs put in front of PATH, for the fixture's lifetime.
class SystemTree {
 public:
  SystemTree() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    common::setSystemRootForTests(root_.path());
    common::resetPlatformFactsForTests();
    std::filesystem::create_directories(bin_.path());
    setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~SystemTree() {
    setenv("PATH", oldPath_.c_str(), 1);
    common::setSystemRootForTests("");
    common::resetPlatformFactsForTests();
  }
  SystemTree(const SystemTree&) = delete;
  SystemTree& operator=(const SystemTree&) = delete;

  /// Writes a file below the root ("/etc/os-release" -> <root>/etc/os-release).
  void file(const std::string& absolutePath, const std::string& content) { writeFile(root_.path() + absolutePath, content); }
  /// A stand-in program: a shell script with `body`.
  std::string program(const std::string& name, const std::string& body) {
    std::string path = bin_ / name;
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::string scratch(const std::string& name) const { return bin_ / name; }

 private:
  TempDir root_, bin_;
  std::string oldPath_;
};

}  // namespace zuvo::test

// Runs the real zuvo-makepackage in the sandbox with a private /tmp; the
// product source and the working directory lie below that /tmp.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace zuvo::utils::test_makepackage {

inline std::string controlToml(const std::string& id = "demo", const std::string& version = "1.0",
                               const std::string& packageVersion = "2") {
  return "[Package]\nversion = \"" + packageVersion + "\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"" +
         id + "\"\nname = \"Demo\"\nversion = \"" + version + "\"\npriority = 0\nsetupScript = \"setup.ins\"\n";
}

class MakepackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    box_.usePrivateTmp();
    box_.setWorkingDirectory("/tmp/work");
    std::filesystem::create_directories(work());
    put("ZUVO/control.toml", controlToml());
    put("CLIENT_DATA/setup.ins", "echo setup\n");
    put("CLIENT_DATA/data.bin", std::string(300000, 'x') + "Grüße");
  }

  /// Host paths of what the tool sees as /tmp/src, /tmp/work and /tmp.
  std::string src(const std::string& rel = {}) const { return box_.tmpDir() + "/src" + (rel.empty() ? "" : "/" + rel); }
  std::string work(const std::string& rel = {}) const {
    return box_.tmpDir() + "/work" + (rel.empty() ? "" : "/" + rel);
  }
  std::string tmp(const std::string& rel) const { return box_.tmpDir() + "/" + rel; }
  void put(const std::string& rel, const std::string& content) { test::writeFile(src(rel), content); }
  /// Host path of root's build lock of the product "demo", in root's own
  /// lock folder (the sandbox's /run).
  std::string lockFile() const { return box_.hostPath("/run/zuvo/.zuvo-makepackage.lock.demo"); }

  test::ProcessResult run(std::vector<std::string> args, const std::string& input = {}) {
    return box_.run("zuvo-makepackage", args, input);
  }
  /// A quiet build of /tmp/src without file rights.
  test::ProcessResult build(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-q", "--no-set-rights", "/tmp/src"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  test::Sandbox box_;
};

}  // namespace zuvo::utils::test_makepackage

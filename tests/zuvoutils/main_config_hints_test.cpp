// The tools run without a usable main configuration file: every error that
// comes from a missing or incomplete /etc/zuvo/zuvo.conf names the file and
// what it lacks, also for the file the package updater creates with
// defaults. The tools run in the sandbox (overlays over /etc and /var).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace zuvo::utils {
namespace {

constexpr const char* kFile = "/etc/zuvo/zuvo.conf";

class MainConfigHints : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    box_ = std::make_unique<test::Sandbox>();
    // The updater refuses to run beside another process of its name: it
    // sees only the processes of its own PID namespace, never an updater
    // that runs elsewhere (another test's, or the machine's own).
    box_->usePrivateProcesses();
    box_->makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo", "/etc/zuvo/package-updater.repos.d"});
    box_->writeSystemFile("/etc/zuvo/zuvo-package-updater.conf", "[general]\n");
  }

  std::unique_ptr<test::Sandbox> box_;
};

TEST_F(MainConfigHints, ErrorsNameTheFileAndWhatItLacks) {
  // No file: the package manager has no service address.
  auto r = box_->run("zuvo-package-manager", {"-l"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Service address undefined: the main configuration file '/etc/zuvo/zuvo.conf' does not exist"),
            std::string::npos)
      << r.err;

  // The updater creates the file with defaults; its connection fails.
  r = box_->run("zuvo-package-updater", {"list", "--repos"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("(the main configuration file '/etc/zuvo/zuvo.conf' was created with defaults and needs "
                       "[host] key and [service] url)"),
            std::string::npos)
      << r.err;
  const std::string created = box_->readSystemFile(kFile);
  EXPECT_NE(created.find("[host]"), std::string::npos) << created;

  // A later tool reads the created file, which has no host key.
  r = box_->run("zuvo-package-manager", {"-l"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("(the main configuration file '/etc/zuvo/zuvo.conf' has no [host] key)"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zuvo::utils

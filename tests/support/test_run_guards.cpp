// Linked into every test program, two listeners:
// - A test during which anything new appears in the machine's own
//   /etc/zuvo, /var/lib/zuvo or /var/log/zuvo (the directories themselves
//   or their entries) fails, naming what appeared. Tests reach these paths
//   only through the system-root seam or inside the sandbox. The run's
//   host_paths_check looks at the whole trees once at the end; this names
//   the test. With tests running side by side, a test that ran at the same
//   time may be named too.
// - A test skipped because its suite's set-up (SetUpTestSuite) failed
//   fails: GoogleTest reports it as skipped, and CTest counts a skip as no
//   failure even when the program's exit code says otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::set<std::string> machineEntries() {
  std::set<std::string> out;
  for (const char* dir : {"/etc/zuvo", "/var/lib/zuvo", "/var/log/zuvo"}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    out.insert(dir);
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      out.insert(it->path().string());
  }
  return out;
}

class HostPathsGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = machineEntries(); }
  void OnTestEnd(const testing::TestInfo&) override {
    std::string added;
    for (const std::string& entry : machineEntries())
      if (!before_.contains(entry)) added += "\n  " + entry;
    if (!added.empty()) ADD_FAILURE() << "new on the machine itself while this test ran:" << added;
  }

 private:
  std::set<std::string> before_;
};

class SuiteSetUpGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed())
      ADD_FAILURE() << "not run: the test suite's set-up failed (see above)";
  }
};

const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new HostPathsGuard);
  testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpGuard);
  return true;
}();

}  // namespace

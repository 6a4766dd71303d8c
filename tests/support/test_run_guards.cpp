// Linked into every test program, two listeners:
// - A test during which anything new appears in the machine's own
//   /etc/zuvo, /var/lib/zuvo, /var/log/zuvo or /run/zuvo (the directories
//   themselves or their entries), or a name of the tools' in /run or
//   /run/lock (/var/lock's target), fails, naming what appeared. Tests reach these paths
//   only through the system-root seam or inside the sandbox. The run's
//   host_paths_check looks at the whole trees once at the end; this names
//   the test. With tests running side by side, a test that ran at the same
//   time may be named too.
// - A test skipped because its suite's set-up (SetUpTestSuite) failed
//   fails: GoogleTest reports it as skipped, and CTest counts a skip as no
//   failure even when the program's exit code says otherwise.
// - On a CI run (CI set), a skipped test fails unless the reason of its
//   skip is one of the properties of the machine in require.hpp: every
//   other skip (a missing program, no root, no sandbox) hides a test that
//   the runner ought to run.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "require.hpp"

namespace {

namespace fs = std::filesystem;

std::set<std::string> machineEntries() {
  std::set<std::string> out;
  for (const char* dir : {"/etc/zuvo", "/var/lib/zuvo", "/var/log/zuvo", "/run/zuvo"}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    out.insert(dir);
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      out.insert(it->path().string());
  }
  // The tools' names in the shared /run and /run/lock (/var/lock's target).
  for (const char* dir : {"/run", "/run/lock"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().find("zuvo") != std::string::npos) out.insert(it->path().string());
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

// The text of the skip of a test: in its own result, or in its suite's
// when the suite's set-up skipped it.
std::string skipMessage(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i)
    if (result.GetTestPartResult(i).skipped()) return result.GetTestPartResult(i).message();
  return {};
}

class CiSkipGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Skipped() || !zuvo::test::ciRun()) return;
    std::string message = skipMessage(*test.result());
    const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
    if (message.empty() && suite != nullptr) message = skipMessage(suite->ad_hoc_test_result());
    if (!zuvo::test::machineSkipReason(message))
      ADD_FAILURE() << "skipped on a CI run for a reason that is not a listed property of the machine: "
                    << (message.empty() ? "(no reason given)" : message);
  }
};

const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new HostPathsGuard);
  testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpGuard);
  testing::UnitTest::GetInstance()->listeners().Append(new CiSkipGuard);
  return true;
}();

}  // namespace

// Linked into every test program: a test during which anything new appears
// in the machine's own /etc/zuvo, /var/lib/zuvo or /var/log/zuvo (the
// directories themselves or their entries) fails, naming what appeared.
// Tests reach these paths only through the system-root seam or inside the
// sandbox. The run's host_paths_check looks at the whole trees once at the
// end; this names the test. With tests running side by side, a test that
// ran at the same time may be named too.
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

[[maybe_unused]] const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new HostPathsGuard);
  return true;
}();

}  // namespace

// The progress screen drawn with curses on a real terminal.
#include <gtest/gtest.h>

#include "support/tmux_session.hpp"

namespace zuvo::utils::package_manager {
namespace {

class ProgressScreenTmuxTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_TMUX();
  }
  test::TmuxSession term_;
};

// An unknown terminal type is retried as "linux".
TEST_P(ProgressScreenTmuxTest, ShowsInfoDepotsAndLogHeaderThenLeaves) {
  // tmux sets TERM for its panes; the command line sets it for the driver.
  const std::string line =
      std::string("TERM=") + GetParam() + " " + ZUVO_PROGRESS_SCREEN_DRIVER + " 3; exec /bin/sh";
  auto started = term_.start({"/bin/sh", "-c", line}, 80, 24, {{"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  // The driver's last change is the upload's state: once it shows, so do
  // the changes before it.
  const std::string shown = term_.waitFor("50.00%");
  EXPECT_NE(shown.find("50.00%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Installing product"), std::string::npos) << shown;
  EXPECT_NE(shown.find("1 transfer"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a.example  | uploading pkg"), std::string::npos) << shown;
  EXPECT_NE(shown.find("bb.example | waiting"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Log messages"), std::string::npos) << shown;
  const std::string left = term_.waitFor("LEFT TERM=");
  if (std::string(GetParam()) == "no-such-terminal") { EXPECT_NE(left.find("LEFT TERM=linux"), std::string::npos); }
  term_.type("echo usable-$((6*7))");
  term_.keys({"Enter"});
  EXPECT_NE(term_.waitFor("usable-42").find("usable-42"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProgressScreenTmuxTest, ::testing::Values("screen", "no-such-terminal"),
                         [](const auto& info) { return info.index == 0 ? std::string("screen") : "unknown"; });

}  // namespace
}  // namespace zuvo::utils::package_manager

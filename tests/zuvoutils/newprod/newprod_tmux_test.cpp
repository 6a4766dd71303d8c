// The whole wizard on a real terminal: zuvo-newprod inside tmux, answered
// with typed text, Tab, Enter and F12 as a user would (typing goes into the
// first field at once); a shell follows it. The tool runs in the sandbox:
// setting the rights of the new tree reads the main configuration, which
// would otherwise be created in the machine's /etc/zuvo where that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"
#include "zuvocommon/package/package.hpp"

namespace zuvo::utils::newprod {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(NewprodTmux, WholeWizardCreatesTheTree) {
  ZUVO_REQUIRE_TMUX();
  ZUVO_REQUIRE_SANDBOX();
  test::TempDir dir;
  const fs::path dest = fs::path(dir.path()) / "dest";
  fs::create_directories(dest);
  test::Sandbox box;
  std::string line;
  for (const std::string& word : box.command("zuvo-newprod", {dest.string()})) line += quoted(word) + " ";
  line += "2>/dev/null; exec /bin/sh";
  test::TmuxSession term;
  auto started = term.start({"/bin/sh", "-c", line}, 100, 30,
                            {{"TERM", "screen"}, {"LC_ALL", "C.UTF-8"}, {"HOME", box.home()}});
  ASSERT_EQ(started.exitCode, 0) << started.err;

  term.waitFor("Please select product type");
  term.keys({"F12"});  // localboot
  term.waitFor("product information");
  // The cursor starts in the first field (the product id), not in the help text.
  term.keys({"Tab"});  // past the product id
  term.type("Démo");
  term.keys({"F12"});
  term.waitFor("product scripts");
  term.type("setup.ins");
  term.keys({"F12"});
  term.waitFor("Create product dependency?");
  term.keys({"Tab", "Enter"});  // No
  ASSERT_TRUE(term.waitUntilGone("Create product dependency?"));
  term.waitFor("Create product property?");
  term.keys({"Tab", "Enter"});  // No
  term.waitFor("Maintainer info");
  term.type("Jane Doe");
  term.keys({"Tab"});
  term.type("jane@example.org");
  term.keys({"F12"});
  const std::string done = term.waitFor("created");
  EXPECT_NE(done.find("Package source directory '" + (dest / "newprod").string() + "' created"), std::string::npos)
      << done;
  term.keys({"Enter"});  // presses the message's button
  ASSERT_TRUE(term.waitUntilGone("Package source directory"));
  term.type("echo usable-$((6*7))");
  term.keys({"Enter"});
  EXPECT_NE(term.waitFor("usable-42").find("usable-42"), std::string::npos);

  const fs::path product = dest / "newprod";
  EXPECT_TRUE(fs::is_regular_file(product / "CLIENT_DATA" / "setup.ins"));
  EXPECT_TRUE(fs::is_directory(product / "SERVER_DATA"));
  common::package::ZuvoPackage package;
  package.parse_control_file(product / "ZUVO" / "control.toml");
  EXPECT_EQ(package.product->getName().asText(), "Démo");
  EXPECT_EQ(package.product->getSetupScript().asText(), "setup.ins");
  EXPECT_NE(test::readFile((product / "ZUVO" / "changelog.txt").string()).find(" -- Jane Doe <jane@example.org>  "),
            std::string::npos);
}

// Ctrl-C in a dialog cancels it as ESC does (the terminal is raw, so the
// key arrives as its character): the wizard ends with "Cancelled" and 1,
// and a product directory made before the key is removed again.
TEST(NewprodTmux, CtrlCCancelsADialog) {
  ZUVO_REQUIRE_TMUX();
  ZUVO_REQUIRE_SANDBOX();
  // One answer: on the dialog that shows `shows`, the keys `first`, the
  // text `text` typed, then the keys `then`.
  struct Answer {
    std::string shows;
    std::vector<std::string> first;
    std::string text;
    std::vector<std::string> then;
  };
  const std::vector<Answer> wizard = {
      {"Please select product type", {"F12"}, "", {}},
      {"product information", {"Tab"}, "Demo", {"F12"}},
      {"product scripts", {}, "setup.ins", {"F12"}},
      {"Create product dependency?", {"Tab", "Enter"}, "", {}},
      {"Create product property?", {"Tab", "Enter"}, "", {}},
  };
  struct Case {
    std::string dialog;   // the dialog on the screen when the key comes
    std::size_t answers;  // the wizard's answers that reach it
    bool madeDirectory;
  } cases[] = {
      {"Please select product type", 0, false},
      {"product information", 1, false},
      {"Maintainer info", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    test::TempDir dir;
    const fs::path dest = fs::path(dir.path()) / "dest";
    fs::create_directories(dest);
    const std::string err = (fs::path(dir.path()) / "err").string();
    test::Sandbox box;
    std::string line;
    for (const std::string& word : box.command("zuvo-newprod", {dest.string()})) line += quoted(word) + " ";
    line += "2>" + quoted(err) + "; echo \"EXIT=$?\"; exec /bin/sh";
    test::TmuxSession term;
    auto started = term.start({"/bin/sh", "-c", line}, 100, 30,
                              {{"TERM", "screen"}, {"LC_ALL", "C.UTF-8"}, {"HOME", box.home()}});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    for (std::size_t i = 0; i < c.answers; ++i) {
      const Answer& a = wizard[i];
      term.waitFor(a.shows);
      if (!a.first.empty()) term.keys(a.first);
      if (!a.text.empty()) term.type(a.text);
      if (!a.then.empty()) term.keys(a.then);
      ASSERT_TRUE(term.waitUntilGone(a.shows)) << term.screen();
    }
    term.waitFor(c.dialog);
    term.keys({"C-c"});
    if (c.madeDirectory) {
      term.waitFor("Removing directory");
      term.keys({"Enter"});
    }
    const std::string screen = term.waitFor("EXIT=");
    EXPECT_NE(screen.find("EXIT=1"), std::string::npos) << screen;
    EXPECT_NE(test::readFile(err).find("ERROR: Cancelled"), std::string::npos) << test::readFile(err);
    EXPECT_FALSE(fs::exists(dest / "newprod"));
  }
}

}  // namespace
}  // namespace zuvo::utils::newprod

// The whole wizard on a real terminal: zuvo-newprod inside tmux, answered
// with typed text, Tab, Enter and F12 as a user would (typing goes into the
// first field at once); a shell follows it. The tool runs in the sandbox:
// setting the rights of the new tree reads the main configuration, which
// would otherwise be created in the machine's /etc/zuvo where that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zuvo::utils::newprod

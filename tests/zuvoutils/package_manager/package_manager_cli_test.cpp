// zuvo-package-manager as a subprocess in the sandbox: the command line, and
// the list, differences, extract and repository-removal commands against
// the fake service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <fstream>

#include <fmt/format.h>

#include "support/disagreeing_archives.hpp"
#include "support/eventually.hpp"
#include "support/pty_terminal.hpp"
#include "support/random_archives.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_fixture.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvoutils/package_manager/package_manager_control.hpp"
#include "zuvoutils/package_manager/sandbox_fixture.hpp"

namespace zuvo::utils::package_manager {
namespace {

class PackageManagerCliTest : public PackageManagerSandboxTest {
 protected:
  // Three depots; products "alpha" and "beta" on them.
  void seedDepots(bool inSync) {
    List hosts;
    for (const char* id : {kLocal, kDepotA, kDepotB})
      hosts.push_back(Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value(id)}}));
    hosts.push_back(Value(Map{{"type", Value("ZuvoClient")}, {"id", Value("client.test.local")}}));
    call("host_createObjects", Value(List{Value(std::move(hosts))}));
    List products, pods;
    auto product = [&](const char* id, const char* version, const char* name) {
      products.push_back(Value(Map{{"type", Value("LocalbootProduct")}, {"id", Value(id)},
                                   {"productVersion", Value(version)}, {"packageVersion", Value("1")},
                                   {"name", Value(name)}}));
    };
    auto pod = [&](const char* product, const char* depot, const char* version) {
      pods.push_back(Value(Map{{"type", Value("ProductOnDepot")}, {"productId", Value(product)},
                               {"productType", Value("LocalbootProduct")}, {"productVersion", Value(version)},
                               {"packageVersion", Value("1")}, {"depotId", Value(depot)}}));
    };
    product("alpha", "1.0", "Alpha\nsoftware with a rather long name to be cut");
    product("alpha", "2.0", "Alpha two");
    product("beta", "3.1", "Beta");
    pod("alpha", kDepotA, "1.0");
    pod("alpha", kDepotB, inSync ? "1.0" : "2.0");
    pod("beta", kDepotA, "3.1");
    if (inSync) pod("beta", kDepotB, "3.1");
    pod("beta", kLocal, "3.1");
    call("product_createObjects", Value(List{Value(std::move(products))}));
    call("productOnDepot_createObjects", Value(List{Value(std::move(pods))}));
  }

  bool called(const std::string& method) {
    const Value requests = fake().requests();
    for (const Value& req : requests.asList()) {
      const Value* rpc = req.asMap().find("rpc");
      if (rpc && rpc->isMap() && rpc->asMap().get("method", Value()).str() == method) return true;
    }
    return false;
  }

};

TEST_F(PackageManagerCliTest, CommandLineTable) {
  const auto help = run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, usageText("zuvo-package-manager"));
  EXPECT_EQ(help.out.substr(0, 54), "\nUsage: zuvo-package-manager [options] <command>\n\nMana");

  const auto version = run({"-V"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"-p", "sometimes", "-l"}, 2, "sometimes"},
      {{"--max-transfers", "-1", "-u", "x.zuvo"}, 2, "--max-transfers"},
      {{"--max-bandwidth", "fast", "-u", "x.zuvo"}, 2, "--max-bandwidth"},
      {{"--bogus"}, 2, "--bogus"},
      {{}, 1, errorFrame("No command specified")},
      {{"-l", "-x"}, 1, errorFrame("More than one command specified")},
      {{"-p", "ask", "-q", "-x", "a.zuvo"}, 1, errorFrame("You cannot use properties=ask in quiet mode")},
      {{"-x"}, 1, errorFrame("No zuvo package given")},
      {{"-x", "missing_1.0-1.zuvo"}, 1,
       errorFrame("Package file '/tmp/work/missing_1.0-1.zuvo' does not exist or access denied")},
      {{"-R"}, 1, errorFrame("No zuvo product id given")},
  };
  for (const Case& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.err;
  }

  test::writeFile(work("a_1.0-1.zuvo"), "x");
  test::writeFile(work("b_1.0-1.zuvo"), "x");
  const auto two = run({"--new-product-id", "other", "a_1.0-1.zuvo", "-x", "b_1.0-1.zuvo"});
  EXPECT_EQ(two.exitCode, 1);
  EXPECT_NE(two.err.find(errorFrame("Cannot use new product id with multiple package files")), std::string::npos)
      << two.err;
}

TEST_F(PackageManagerCliTest, DepotSelectionAndList) {
  seedDepots(false);
  const auto all = run({"-l", "-d", "ALL"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  // No terminal on standard input: 60 columns. The id width (19) stays,
  // the name column takes what is left.
  const std::string depotA =
      "----------------------\n"
      "- depot-a.test.local -\n"
      "----------------------\n"
      "   Product ID          Version             Name           \n"
      "   =======================================================\n"
      "   alpha               1.0-1               Alphasoftware w\n"
      "   beta                3.1-1               Beta           \n"
      "\n";
  const std::string depotB =
      "----------------------\n"
      "- depot-b.test.local -\n"
      "----------------------\n"
      "   Product ID          Version             Name           \n"
      "   =======================================================\n"
      "   alpha               2.0-1               Alpha two      \n"
      "\n";
  const std::string local =
      "---------------------\n"
      "- config.test.local -\n"
      "---------------------\n"
      "   Product ID          Version             Name           \n"
      "   =======================================================\n"
      "   beta                3.1-1               Beta           \n"
      "\n";
  // The fake's own depots come between, in sorted order.
  EXPECT_EQ(all.out.find(local), 0u) << all.out;
  const auto fixtureDepot = all.out.find("- config.zuvo.test -");
  const auto a = all.out.find(depotA);
  EXPECT_NE(fixtureDepot, std::string::npos);
  EXPECT_LT(fixtureDepot, a);
  EXPECT_NE(a, std::string::npos) << all.out;
  EXPECT_EQ(all.out.find(depotB), a + depotA.size()) << all.out;

  const auto twice = run({"-l", "-d", std::string(kDepotB) + "," + kDepotA + "," + kDepotB, "al*"});
  ASSERT_EQ(twice.exitCode, 0) << twice.err;
  EXPECT_EQ(twice.out, depotA.substr(0, depotA.find("   beta")) + "\n" + depotB);

  const auto localOnly = run({"-l"});
  EXPECT_EQ(localOnly.out, local);

  const auto unknown = run({"-l", "-d", std::string(kDepotA) + ",nowhere.test.local"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("\nERROR: Depot 'nowhere.test.local' not in list of known depots: config.zuvo.test,"
                            "depot1.zuvo.test,config.test.local,depot-a.test.local,depot-b.test.local\n\n"),
            std::string::npos)
      << unknown.err;
}

TEST_F(PackageManagerCliTest, Differences) {
  seedDepots(false);
  const auto r = run({"-D", "-d", std::string(kDepotA) + "," + kDepotB});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "alpha\n"
            "    depot-a.test.local: 1.0-1\n"
            "    depot-b.test.local: 2.0-1\n"
            "\n"
            "beta\n"
            "    depot-a.test.local: 3.1-1\n"
            "    depot-b.test.local: not installed\n"
            "\n");

  fake().control("POST", "/clear_requests");
  const auto one = run({"-D", "-d", kDepotA});
  EXPECT_EQ(one.exitCode, 1);
  EXPECT_NE(one.err.find(errorFrame("More than one depot id needed to display differences")), std::string::npos)
      << one.err;
  EXPECT_FALSE(called("productOnDepot_getObjects"));
}

TEST_F(PackageManagerCliTest, NoDifferences) {
  seedDepots(true);
  const auto r = run({"-D", "-d", std::string(kDepotA) + "," + kDepotB});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "There are no differences between the depots\n");
}

// A product package with a custom part, built in this process.
std::string buildPackage(const std::string& directory) {
  const fs::path src = fs::path(directory) / "src";
  test::writeFile((src / "ZUVO/control.toml").string(),
                  "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
                  "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\nsetupScript = \"setup.ins\"\n");
  test::writeFile((src / "CLIENT_DATA/setup.ins").string(), "echo setup\n");
  test::writeFile((src / "CLIENT_DATA.cust/site.txt").string(), "Grüße\n");
  common::package::ZuvoPackage package(std::nullopt, fs::path(directory));
  common::package::CreatePackageOptions options;
  options.destination = fs::path(directory);
  options.custom_name = "cust";
  options.compression = "gz";
  const fs::path built = package.create_package_archive(src, options);
  fs::remove_all(src);
  return built.filename().string();
}

TEST_F(PackageManagerCliTest, ExtractWithCustomArchive) {
  const std::string file = buildPackage(work());
  const auto r = run({"-x", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(test::readFile(work("demo/CLIENT_DATA/setup.ins")), "echo setup\n");
  EXPECT_EQ(test::readFile(work("demo/CLIENT_DATA.cust/site.txt")), "Grüße\n");
  EXPECT_TRUE(fs::exists(work("demo/ZUVO")));
  // The archives list no directories: they are made as tar makes them,
  // 0777 less the file-creation mask, which the tool sets to 077.
  for (const char* dir : {"demo/ZUVO", "demo/CLIENT_DATA", "demo/CLIENT_DATA.cust"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(work(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  // An existing destination stays as it was.
  test::writeFile(work("renamed/keep.txt"), "mine");
  const auto exists = run({"--new-product-id", "renamed", "-x", file});
  EXPECT_EQ(exists.exitCode, 1);
  EXPECT_NE(exists.err.find(errorFrame("Failed to process command 'extract': Destination directory "
                                       "'/tmp/work/renamed' already exists")),
            std::string::npos)
      << exists.err;
  EXPECT_EQ(test::readFile(work("renamed/keep.txt")), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(work("renamed")), fs::directory_iterator()), 1);

  const auto other = run({"--new-product-id", "Other_Id", "-x", file});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_TRUE(fs::exists(work("other_id/CLIENT_DATA/setup.ins")));

  // A truncated package fails clearly and leaves no directory.
  fs::create_directories(work("cut"));
  const std::string whole = test::readFile(work(file));
  // Cut inside the members, not in the zero blocks at the end.
  test::writeFile(work("cut/demo_2.0-1.zuvo"), whole.substr(0, whole.find_last_not_of('\0') / 2));
  box_->setWorkingDirectory("/tmp/work/cut");
  const auto cut = run({"-x", "demo_2.0-1.zuvo"});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.err.find("\nERROR: Failed to process command 'extract': "), std::string::npos) << cut.err;
  EXPECT_FALSE(fs::exists(work("cut/demo")));
}

// The log goes into a pipe that closes after the first line (`2>&1 | head
// -1`): the run ends by the closed pipe before it extracts, and removes the
// destination it made, so that the next extraction is not refused. Repeated
// so that the pipe closes at each stage of the run.
TEST_F(PackageManagerCliTest, ExtractEndedByAClosedPipeLeavesNoDestination) {
  const std::string file = buildPackage(work());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> argv = {"sh", "-c", "\"$@\" 2>&1 | head -1 >/dev/null", "sh"};
    for (const auto& word : box_->command("zuvo-package-manager", {"-vvv", "-x", file})) argv.push_back(word);
    const auto closed = test::runProcess(argv, {}, {{"HOME", box_->home()}});
    ASSERT_EQ(closed.exitCode, 0) << closed.err;
    // Either the run ended before the extraction and left nothing, or it
    // extracted everything.
    if (fs::exists(work("demo"))) {
      EXPECT_EQ(test::readFile(work("demo/CLIENT_DATA/setup.ins")), "echo setup\n");
      fs::remove_all(work("demo"));
    }
  }
  const auto again = run({"-x", file});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(test::readFile(work("demo/CLIENT_DATA/setup.ins")), "echo setup\n");
}

// A file-size limit on the tool stands in for a full disk: the extraction
// ends with exit code 1 and the system's error naming the file, and leaves
// neither the destination nor a temporary copy behind.
TEST_F(PackageManagerCliTest, ExtractOntoAFullDiskFailsNamingTheFile) {
  const fs::path src = fs::path(work()) / "src";
  test::writeFile((src / "ZUVO/control.toml").string(),
                  "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
                  "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\n");
  std::string text;
  for (long long i = 0; text.size() < (3 << 20); ++i) text += std::to_string(i * 7919) + "\n";
  test::writeFile((src / "CLIENT_DATA/big.bin").string(), text);
  // Its scratch directory in the test's own tree, not in the machine's /var/lib/zuvo/tmp.
  common::package::ZuvoPackage package(std::nullopt, fs::path(work()));
  common::package::CreatePackageOptions options;
  options.destination = fs::path(work());
  const std::string file = package.create_package_archive(src, options).filename().string();
  fs::remove_all(src);

  std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=1048576 -- \"$@\"", "sh"};
  for (const auto& arg : box_->command("zuvo-package-manager", {"-x", file})) argv.push_back(arg);
  const auto r = test::runProcess(argv, "", {{"HOME", box_->home()}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(errorFrame("Failed to process command 'extract': [Errno 27] File too large: "
                                  "'/tmp/work/demo/CLIENT_DATA/big.bin'")),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work("demo")));
  const std::string tmp = box_->hostPath("/var/lib/zuvo/tmp");
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));

  const auto whole = run({"-x", file});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(test::readFile(work("demo/CLIENT_DATA/big.bin")), text);
}

// Client-data archives that GNU tar and libarchive read differently, in a
// gzip package: the external way (pigz, GNU tar) and the internal way
// (libarchive writing, GNU tar's listing beside it) both refuse them with
// exit code 1, naming the member GNU tar reads, as every layer does.
// Nothing ever lands outside the destination.
TEST_F(PackageManagerCliTest, ExtractJudgesWhatTheExtractingProgramReads) {
  const std::string control =
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
      "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\n";
  struct Case {
    std::string form, refused;
  };
  const std::vector<Case> cases = {{"global-size", "dev"}, {"global-linkpath", "harmless"}, {"ustarX00", "up"}};
  const std::string conf = box_->readSystemFile("/etc/zuvo/zuvo.conf");
  for (bool external : {true, false}) {
    box_->writeSystemFile("/etc/zuvo/zuvo.conf", conf + (external ? "" : "\n[packages]\nuse_pigz = false\n"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.form + (external ? " external" : " internal"));
      fs::remove_all(work());
      fs::create_directories(work("outside"));
      test::writeDisagreeingPackage(work("demo_2.0-1.zuvo"), "ZUVO.tar.gz", "control.toml", control, "../../outside",
                                    {{"CLIENT_DATA.tar.gz", c.form, "gz"}});
      const auto r = run({"-x", "demo_2.0-1.zuvo"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find("Refusing archive member '" + c.refused + "'"), std::string::npos) << r.err;
      EXPECT_EQ(test::listTree(work()), (std::vector<std::string>{"demo_2.0-1.zuvo", "outside"}));
      for (const auto& entry : fs::directory_iterator(box_->tmpDir()))
        EXPECT_TRUE(entry.path().filename() == "work" || entry.path().filename() == ".sandbox-bin") << entry.path();
    }
  }
}

// Cpio inner archives that GNU cpio reads otherwise than libarchive, in the
// client data and in the control part, and a tar archive under a cpio name:
// every member is judged as the extracting program reads it before it
// runs. Nothing ever lands outside the destination.
TEST_F(PackageManagerCliTest, ExtractJudgesCpioAsGnuCpioReadsIt) {
  const std::string control =
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
      "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\n";
  struct Case {
    std::string label;
    test::InnerArchive inner;
    std::vector<std::string> clientData;  // empty: refused, naming the member `refused`
    std::string refused = "l";
    bool cpioOuter = false;
    std::string refusal = "Refusing archive member '";  // what precedes the member's name
  };
  // GNU cpio would link "b" to the link that replaced the file it shares
  // an inode with: the name given twice is refused.
  const std::string deep =
      "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/d21/d22/d23/a";
  const std::vector<Case> cases = {
      {"hard links in the control part of a cpio package",
       {"ZUVO.custom.cpio.gz", "cpio-hardlink-newc", "gz"}, {}, deep, true},
      {"hard links in a cpio package itself", {"", "cpio-hardlink-newc", ""}, {}, deep, true,
       "Refusing package archive '/tmp/work/demo_2.0-1.zuvo': member '"},
      {"newc client data", {"CLIENT_DATA.cpio.gz", "newc-blank-check", "gz"}, {}},
      {"odc client data", {"CLIENT_DATA.cpio", "odc-blank-dev", ""}, {}},
      {"newc control part", {"ZUVO.custom.cpio.gz", "newc-blank-check", "gz"}, {}},
      {"pax tar named cpio", {"CLIENT_DATA.cpio.gz", "pax-size", "gz"}, {"plain"}},
      {"newc hard links", {"CLIENT_DATA.cpio", "cpio-hardlink-newc", ""}, {}, deep},
      {"crc hard links", {"CLIENT_DATA.cpio.gz", "cpio-hardlink-crc", "gz"}, {}, deep},
      {"odc hard links", {"CLIENT_DATA.cpio.zstd", "cpio-hardlink-odc", "zstd"}, {}, deep},
      {"hard links in a cpio named tar", {"CLIENT_DATA.tar.gz", "cpio-hardlink-newc", "gz"}, {}, deep},
      {"hard links in the control part", {"ZUVO.custom.cpio.gz", "cpio-hardlink-newc", "gz"}, {}, deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(work());
    fs::create_directories(work("outside"));
    // The tool sees the private /tmp as "/tmp".
    test::writeDisagreeingPackage(work("demo_2.0-1.zuvo"), "ZUVO.tar.gz", "control.toml", control, "/tmp/work/outside",
                                  {c.inner}, c.cpioOuter);
    const auto r = run({"-x", "demo_2.0-1.zuvo"});
    if (c.clientData.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find(c.refusal + c.refused + "'"), std::string::npos) << r.err;
      EXPECT_EQ(test::listTree(work()), (std::vector<std::string>{"demo_2.0-1.zuvo", "outside"}));
    } else {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(test::listTree(work("demo/CLIENT_DATA")), c.clientData);
    }
    EXPECT_TRUE(fs::is_empty(work("outside")));
  }
}

// A name given twice, in the package file or in an inner archive: one
// reader would take the first, another the last. Refused in either place.
TEST_F(PackageManagerCliTest, ExtractRefusesANameGivenTwice) {
  const std::string control =
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
      "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\n";
  struct Case {
    std::string label;
    std::vector<test::InnerArchive> inner;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"inner archive", {{"CLIENT_DATA.tar.gz", "repeated-name", "gz"}}, "Refusing archive member 'name'"},
      {"package file",
       {{"CLIENT_DATA.tar.gz", "through-harmless", "gz"}, {"CLIENT_DATA.tar.gz", "repeated-name", "gz"}},
       "member 'CLIENT_DATA.tar.gz' is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(work());
    fs::create_directories(work());
    test::writeDisagreeingPackage(work("demo_2.0-1.zuvo"), "ZUVO.tar.gz", "control.toml", control, "x", c.inner);
    const auto r = run({"-x", "demo_2.0-1.zuvo"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
    EXPECT_EQ(test::listTree(work()), (std::vector<std::string>{"demo_2.0-1.zuvo"}));
  }
}

// Random tar and cpio archives (support/random_archives.hpp) as a
// package's client data, through "-x" by the external way (pigz, GNU tar
// or GNU cpio, confined) and the internal way: the tool either writes
// exactly the members libarchive lists or refuses the package naming what
// it refused, and nothing ever lands outside its destination.
TEST_F(PackageManagerCliTest, ExtractOfRandomArchivesWritesWhatLibarchiveListsOrRefuses) {
  const std::string control =
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
      "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\n";
  const std::string conf = box_->readSystemFile("/etc/zuvo/zuvo.conf");
  for (const std::uint64_t seed : test::randomArchiveSeeds(8)) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (run again with ZUVO_ARCHIVE_SEED=" + std::to_string(seed) + ")");
    test::TempDir dir;
    // Links leading out point where the tool sees the private /tmp.
    const std::string archive = test::writeRandomArchive(seed, dir / "r", "/tmp/work/outside");
    ASSERT_FALSE(archive.empty());
    const std::string member = "CLIENT_DATA" + archive.substr((dir / "r").size());
    std::vector<common::package::ArchiveMember> listed;
    try {
      listed = common::package::list_archive_members(archive);
    } catch (const Exception&) {
      // unreadable for libarchive: refused below
    }
    std::vector<std::string> errors;
    for (const bool external : {true, false}) {
      SCOPED_TRACE(member + (external ? " with pigz" : " without pigz"));
      box_->writeSystemFile("/etc/zuvo/zuvo.conf", conf + (external ? "" : "\n[packages]\nuse_pigz = false\n"));
      fs::remove_all(work());
      fs::create_directories(work("outside"));
      test::writeDisagreeingPackage(work("demo_2.0-1.zuvo"), "ZUVO.tar.gz", "control.toml", control, "x",
                                    {{member, "@" + archive, ""}});
      const auto r = run({"-x", "demo_2.0-1.zuvo"});
      errors.push_back(r.exitCode == 0 ? "" : r.err);
      if (r.exitCode == 0) {
        EXPECT_EQ(test::listTree(work("demo/CLIENT_DATA")), test::pathsMadeBy(listed));
        EXPECT_EQ(test::listTree(work("demo/ZUVO")), std::vector<std::string>{"control.toml"});
      } else {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Refusing "), std::string::npos) << r.err;
        EXPECT_EQ(test::listTree(work()), (std::vector<std::string>{"demo_2.0-1.zuvo", "outside"}));
      }
      EXPECT_TRUE(fs::is_empty(work("outside")));
      for (const auto& entry : fs::directory_iterator(box_->tmpDir()))
        EXPECT_TRUE(entry.path().filename() == "work" || entry.path().filename() == ".sandbox-bin") << entry.path();
    }
    EXPECT_EQ(errors[0].empty(), errors[1].empty()) << "with pigz: " << errors[0] << "\nwithout: " << errors[1];
  }
}

// What an extraction killed half way left in its destination goes with the
// next run, which then extracts.
TEST_F(PackageManagerCliTest, ExtractRemovesWhatAKilledExtractionLeft) {
  const std::string control =
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
      "name = \"Demo\"\nversion = \"2.0\"\npriority = 0\n";
  test::writeDisagreeingPackage(work("demo_2.0-1.zuvo"), "ZUVO.tar.gz", "control.toml", control, "x",
                                {{"CLIENT_DATA.tar.gz", "through-harmless", "gz"}});
  test::writeFile(work("demo/.zuvo-extract-Ab12Cd/CLIENT_DATA/.zuvo-extract-Ef34Gh/big"), "half");
  const auto r = run({"-x", "demo_2.0-1.zuvo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(test::listTree(work("demo")), (std::vector<std::string>{"CLIENT_DATA", "CLIENT_DATA/harmless",
                                                                     "CLIENT_DATA/harmless/planted.txt", "ZUVO",
                                                                     "ZUVO/control.toml"}));
}

// The process whose command line is exactly `argv` and whose parent is
// `parent`; 0 when there is none. Processes that end meanwhile are passed by.
pid_t childRunning(pid_t parent, const std::string& argv) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      if (test::readFile((it->path() / "cmdline").string()) != argv) continue;
      std::istringstream status(test::readFile((it->path() / "status").string()));
      for (std::string field; std::getline(status, field);)
        if (field.rfind("PPid:", 0) == 0 && std::stol(field.substr(5)) == parent) return std::stoi(name);
    } catch (const std::exception&) {
      // ended while it was read
    }
  }
  return 0;
}

// Ctrl-C while -x waits for its decompressor on the package's files (a
// large package): -x has no tasks to let finish, so the one key ends it and
// the decompressor, its staging goes, it exits with 1, and the next run
// extracts.
TEST_F(PackageManagerCliTest, CtrlCEndsAnExtractionAndItsDecompressor) {
  const std::string file = buildProductPackage("demo", "2.0", std::string(100000, 'z'));
  // A stand-in pigz: the real one, but for the extraction of the package's
  // files (it runs in their staging below "CLIENT_DATA"), where it blocks.
  // The extraction may write nothing outside its staging, so the test finds
  // it by its command line.
  test::writeFile(box_->tmpDir() + "/bin/pigz",
                  "#!/bin/sh\n"
                  "case \"$PWD\" in */CLIENT_DATA*) exec sleep 3607;; esac\n"
                  "exec /usr/bin/pigz \"$@\"\n");
  fs::permissions(box_->tmpDir() + "/bin/pigz", fs::perms::owner_all);
  std::set<std::string> before;
  for (const auto& entry : fs::directory_iterator(work(""))) before.insert(entry.path().filename().string());
  {
    test::Terminal t(box_->command("zuvo-package-manager", {"-x", file}),
                     {{"HOME", box_->home()}, {"PATH", "/tmp/bin:/usr/bin:/bin"}});
    pid_t decompressor = 0;
    ASSERT_TRUE(test::eventually([&] { t.readAvailable(); return (decompressor = childRunning(t.pid(), std::string("sleep\0003607\0", 11))) != 0; }, 120))
        << (t.waitFor("\x01", 0, 1), t.shown());
    t.type("\x03");
    EXPECT_EQ(t.finish(), 1) << t.shown();
    EXPECT_NE(t.shown().find("ERROR: Interrupted"), std::string::npos) << t.shown();
    EXPECT_TRUE(test::eventually([&] { return test::processEnded(decompressor); })) << decompressor;
  }
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(work(""))) after.insert(entry.path().filename().string());
  EXPECT_EQ(after, before);
  fs::remove(box_->tmpDir() + "/bin/pigz");
  const auto again = run({"-x", file});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(test::readFile(work("demo/CLIENT_DATA/payload.bin")), std::string(100000, 'z'));
}

TEST_F(PackageManagerCliTest, RepositoryRemoval) {
  const std::string repo = "/var/lib/zuvo/repository/";
  const std::vector<std::string> gone = {"prod_1.0-1.zuvo", "prod_1.0-1.zuvo.md5", "prod_1.0-1.zuvo.zsync",
                                         "prod_2.0-3~cust.zuvo"};
  const std::vector<std::string> kept = {"prod_extra_1.0-1.zuvo", "product_1.0-1.zuvo", "other_1.0-1.zuvo.md5",
                                         "prod_3.0-1.zuvo/inner"};
  for (const auto& name : gone) box_->writeSystemFile(repo + name, "x");
  for (const auto& name : kept) box_->writeSystemFile(repo + name, "x");
  // A directory named like a package is no package file: it stays.

  const auto r = run({"-R", "-vv", "absent", "prod"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Did not find product absent in /var/lib/zuvo/repository"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Deleting /var/lib/zuvo/repository/prod_2.0-3~cust.zuvo"), std::string::npos) << r.err;
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(box_->hostPath(repo + name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(box_->hostPath(repo + name))) << name;
}

// The list at 120 columns: id and version columns at most 25 wide, the id
// column grown to a longer product id, the name cut to what is left.
TEST(PackageManagerListFormat, WideTerminalAndLongId) {
  const std::string longId = "a-product-id-longer-than-twenty-five";
  List pods = {Value(Map{{"depotId", Value("d.test")}, {"productId", Value(longId)},
                         {"productVersion", Value("1.0")}, {"packageVersion", Value("7")}}),
               Value(Map{{"depotId", Value("d.test")}, {"productId", Value("b")},
                         {"productVersion", Value("2.0.0.0.0.0.0.0.0.0.0.0.0.0.0")}, {"packageVersion", Value("1")}}),
               Value(Map{{"depotId", Value("d.test")}, {"productId", Value("orphan")},
                         {"productVersion", Value("1")}, {"packageVersion", Value("1")}})};
  List products = {Value(Map{{"id", Value(longId)}, {"productVersion", Value("1.0")}, {"packageVersion", Value("7")},
                             {"name", Value(std::string(80, 'n'))}}),
                   Value(Map{{"id", Value("b")}, {"productVersion", Value("2.0.0.0.0.0.0.0.0.0.0.0.0.0.0")},
                             {"packageVersion", Value("1")}, {"name", Value("Bee")}})};
  const std::string text = formatProductList(120, {"d.test", "empty.test"}, pods, products);
  const std::string idCol = fmt::format("{:<36}", "Product ID");
  const std::string nameWidth(120 - 3 - 36 - 25 - 4, 'n');  // 52
  EXPECT_EQ(text,
            "----------\n- d.test -\n----------\n"
            "   " + idCol + " " + fmt::format("{:<25}", "Version") + " " + fmt::format("{:<52}", "Name") + "\n" +
            "   " + std::string(115, '=') + "\n" +
            "   " + longId + " " + fmt::format("{:<25}", "1.0-7") + " " + nameWidth + "\n" +
            "   " + fmt::format("{:<36}", "b") + " 2.0.0.0.0.0.0.0.0.0.0.0.0.0.0-1 " + fmt::format("{:<52}", "Bee") +
            "\n" + "   " + fmt::format("{:<36}", "orphan") + " " + fmt::format("{:<25}", "1-1") + " " +
            std::string(52, ' ') + "\n\n" +
            "--------------\n- empty.test -\n--------------\n"
            "   " + idCol + " " + fmt::format("{:<25}", "Version") + " " + fmt::format("{:<52}", "Name") + "\n" +
            "   " + std::string(115, '=') + "\n\n");
}

}  // namespace
}  // namespace zuvo::utils::package_manager

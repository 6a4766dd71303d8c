// Rewriting the official repository files: the patch mark, the branch of
// each section, the base URL and "dirs", and every other line kept as it was.
#include "zuvoutils/update_packages/repo_file_patch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::update_packages {
namespace {

namespace fs = std::filesystem;

// Each file test writes repository files into a temporary directory, runs patch_repo_files over
// that directory and compares the text read back. The patched helper does those three steps for
// one file, and the expected text is kMark followed by the rewritten body. Comparing whole texts
// means that a changed space, key spelling or line break fails as surely as a wrong address. The
// last test leaves the directory out and works on LineKeepingIni with a string.
const std::string kMark = PATCH_MARK + " " + ZUVO_UTILS_VERSION + "\n";
const std::string kFormer = "https://" + FORMER_DOWNLOAD_HOST + "/repos/";

class RepoFilePatch : public ::testing::Test {
 protected:
  // Patches the whole directory, so files left by earlier calls in the same test are processed
  // again. Writing the content first replaces the mark of the previous call, which would otherwise
  // make the file count as done.
  std::string patched(const std::string& name, const std::string& content) {
    test::writeFile(path(name), content);
    patch_repo_files(tmp_.path());
    return test::readFile(path(name));
  }
  std::string path(const std::string& name) const { return tmp_ / name; }
  test::TempDir tmp_;
};

TEST_F(RepoFilePatch, SectionsMoveToTheirBranch) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;  // without the mark
  };
  // The first row shows the full rewrite: "zuvo4.2/testing/packages/windows/localboot/" names the
  // testing branch, so the base URL becomes the official root plus "/testing" and the entry
  // shrinks to "windows/localboot/". When two branches are named, testing wins and the
  // "experimental/" entry keeps its prefix. A continuation line comes back indented by a tab, and
  // a section without a base URL gets none added.
  const std::vector<Case> cases = {
      {"former host, testing",
       "[repository_w]\nbaseurl = " + kFormer + "\ndirs = zuvo4.2/testing/packages/windows/localboot/\n",
       "[repository_w]\nbaseurl = " + OFFICIAL_REPO_ROOT + "/testing\ndirs = windows/localboot/\n"},
      {"testing beats experimental",
       "[repository_x]\nbaseUrl=" + OFFICIAL_REPO_ROOT + "\ndirs=experimental/linux/, testing/linux/\n",
       "[repository_x]\nbaseUrl=" + OFFICIAL_REPO_ROOT + "/testing\ndirs=experimental/linux/, linux/\n"},
      {"experimental", "[r]\nbaseurl = " + kFormer + "x\ndirs = zuvo4.2/experimental/packages/linux/\n",
       "[r]\nbaseurl = " + OFFICIAL_REPO_ROOT + "/experimental\ndirs = linux/\n"},
      {"stable without dirs", "[r]\nbaseurl = " + kFormer + "\n",
       "[r]\nbaseurl = " + OFFICIAL_REPO_ROOT + "/stable\n"},
      {"own server keeps its address",
       "[r]\nbaseurl = https://mirror.local/zuvo\ndirs = zuvo4.2/stable/packages/windows/\n",
       "[r]\nbaseurl = https://mirror.local/zuvo\ndirs = windows/\n"},
      {"comments, blank lines and other keys kept",
       "; shipped file\n\n[repository_a]\n# which one\nactive = false\nBASEURL   :  " + kFormer +
           "\n\ndirs = zuvo4.2/testing/packages/a/\n  zuvo4.2/testing/packages/b/\n; end\n",
       "; shipped file\n\n[repository_a]\n# which one\nactive = false\nBASEURL   :  " + OFFICIAL_REPO_ROOT +
           "/testing\n\ndirs = a/\n\tb/\n; end\n"},
      {"no final line break", "[r]\nkey = value\ndirs = packages/x/", "[r]\nkey = value\ndirs = x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patched("qel-windows.repo", c.before), kMark + c.after);
  }
}

TEST_F(RepoFilePatch, Marks) {
  const std::string body = "[r]\nbaseurl = " + kFormer + "\ndirs = zuvo4.2/stable/packages/a/\n";
  const std::string result = kMark + "[r]\nbaseurl = " + OFFICIAL_REPO_ROOT + "/stable\ndirs = a/\n";
  // Another version's mark: left alone.
  const std::string other = PATCH_MARK + " 4.3.1.0\n" + body;
  // The mark decides alone here: the body below it is the same one that is rewritten in the next
  // step.
  EXPECT_EQ(patched("qel-linux.repo", other), other);
  // The mark of 4.3.0.26 counts as unpatched and is replaced.
  EXPECT_EQ(patched("qel-linux.repo", PATCH_MARK + " 4.3.0.26\n" + body), result);
  // A second run leaves the file as the first one wrote it.
  patch_repo_files(tmp_.path());
  // Depends on the file left by the step before. A mark that was not recognised would show up as a
  // second mark line.
  EXPECT_EQ(test::readFile(path("qel-linux.repo")), result);
}

TEST_F(RepoFilePatch, OnlyTheOfficialFiles) {
  const std::string body = "[r]\nbaseurl = " + kFormer + "\ndirs = zuvo4.2/stable/packages/a/\n";
  // The three files share one body, so a difference in the result can come from the file name
  // alone.
  for (const std::string name : {"own.repo", "testing.repo.bak", "qel-windows.repo"}) test::writeFile(path(name), body);
  // An empty file stays empty and does not even receive the mark.
  test::writeFile(path("experimental.repo"), "");
  patch_repo_files(tmp_.path());
  EXPECT_EQ(test::readFile(path("own.repo")), body);
  EXPECT_EQ(test::readFile(path("testing.repo.bak")), body);
  EXPECT_EQ(test::readFile(path("experimental.repo")), "");
  EXPECT_TRUE(test::readFile(path("qel-windows.repo")).starts_with(kMark));
  // A missing directory is no error.
  EXPECT_NO_THROW(patch_repo_files(tmp_ / "missing"));
}

TEST(LineKeepingIni, ReadsAndReplacesValues) {
  LineKeepingIni ini("top = 1\n[a]\nKey = one\n  two\n; note\n[b]\nkey: three\nkey = four\n");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"a", "b"}));
  // Keys are found whatever their case, and a continuation line is joined with a line break after
  // its indent is removed.
  EXPECT_EQ(ini.get("a", "key"), "one\ntwo");
  EXPECT_EQ(ini.get("b", "KEY"), "four");  // the later line wins
  // A key above the first section header belongs to no section, so it does not act as a default
  // for "a".
  EXPECT_EQ(ini.get("a", "top"), std::nullopt);
  // Setting an absent key reports false and adds nothing, as the full text compared at the end
  // confirms.
  EXPECT_FALSE(ini.set("a", "missing", "x"));
  EXPECT_TRUE(ini.set("a", "key", "five"));
  // The new value replaces "one" together with its continuation line "two", while the spelling
  // "Key = " and the note below stay.
  EXPECT_EQ(ini.text(), "top = 1\n[a]\nKey = five\n; note\n[b]\nkey: three\nkey = four\n");
}

}  // namespace
}  // namespace zuvo::utils::update_packages

// SMB/CIFS repositories: mounting and unmounting run in a private mount
// namespace where recording stand-ins replace mount and umount; the mounts
// table the code reads is a file below the test's system root.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_system.hpp"
#include "support/windows_fake_platform.hpp"
#include "support/test_data.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/repository_cifs.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace fs = std::filesystem;
using zuvo::Map;
using zuvo::Value;
using zuvo::legacy::CIFSRepository;
using zuvo::legacy::createUniqueDirectory;
using zuvo::legacy::getRepository;
using zuvo::test::errorOf;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

class CifsRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_STAND_INS();
    zuvo::common::setSystemRootForTests(root_.path());
    fs::create_directories(root_ / "tmp");
    writeFile(mounts(), "proc /proc proc rw 0 0\n");
    // mount adds its line to the mounts table, umount empties it again (one share per test).
    standIns_.add("mount");
    standIns_.behaveBy("mount", "echo \"$5 $6 cifs rw 0 0\" >> '" + mounts() + "'");
    standIns_.add("umount");
    standIns_.behaveBy("umount", ": > '" + mounts() + "'");
  }
  void TearDown() override { zuvo::common::setSystemRootForTests(""); }

  std::string mounts() const { return root_ / "proc/mounts"; }
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.path() + "/tmp")) names.push_back(entry.path().string());
    return names;
  }
  zuvo::test::NamespaceResult inNamespace(const std::function<std::string()>& body) {
    return zuvo::test::runWithStandIns(standIns_, [&] {
      zuvo::legacy::clearWhichCacheForTests();
      return body();
    });
  }

  TempDir root_;
  zuvo::test::StandIns standIns_;
};

TEST_F(CifsRepositoryTest, MountsListsAndUnmountsAGeneratedMountPoint) {
  auto r = inNamespace([&] {
    auto repo = getRepository("SMB://server/share/dir/", Map{{"username", Value("alice")},
                                                             {"password", Value("s3cret")},
                                                             {"mountOptions", Value(Map{{"vers", Value("3.0")}})}});
    auto& cifs = dynamic_cast<CIFSRepository&>(*repo);
    const std::string mp = cifs.getMountPoint();
    std::string out = mp + "|" + cifs.rootPath() + "|" + std::to_string(cifs.mounted()) + "|" + readFile(mounts());
    // The share's files as the mount would show them.
    writeFile(mp + "/dir/a.txt", "alpha");
    for (const auto& name : repo->listdir()) out += "|" + name;
    fs::remove_all(mp + "/dir");
    repo->disconnect();
    out += "|" + std::to_string(cifs.mounted()) + "|" + std::to_string(fs::exists(mp)) + "|" + readFile(mounts());
    return out;
  });
  ASSERT_TRUE(r.ok) << r.error;
  const std::string prefix = root_ / "tmp/.cifs-mount.";
  const std::string mp = r.value.substr(0, r.value.find('|'));
  ASSERT_TRUE(mp.starts_with(prefix)) << mp;
  const std::string random = mp.substr(prefix.size());
  EXPECT_EQ(random.size(), 5u);
  EXPECT_EQ(random.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_EQ(r.value, mp + "|" + mp + "/dir|1|proc /proc proc rw 0 0\n//server/share " + mp + " cifs rw 0 0\n|a.txt|0|0|");

  auto mountCalls = standIns_.calls("mount");
  ASSERT_EQ(mountCalls.size(), 1u);
  const auto& argv = mountCalls[0].argv;
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[1], "cifs");
  EXPECT_TRUE(argv[3].starts_with("vers=3.0,credentials=")) << argv[3];
  EXPECT_EQ(argv[4], "//server/share");
  EXPECT_EQ(argv[5], mp);
  const std::string file = argv[3].substr(argv[3].rfind('/') + 1);
  EXPECT_EQ(mountCalls[0].files.at(file).first, "username=alice\npassword=s3cret\n");
  auto umountCalls = standIns_.calls("umount");
  ASSERT_EQ(umountCalls.size(), 1u);
  EXPECT_EQ(umountCalls[0].argv, std::vector<std::string>{mp});
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(CifsRepositoryTest, AFailedMountLeavesNoMountPoint) {
  standIns_.failAlways("mount", "mount error(13): Permission denied\n");
  auto r = inNamespace([&] {
    CIFSRepository repo("cifs://server/share");
    return std::string();
  });
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("Failed to mount 'cifs://server/share': ")) << r.error;
  EXPECT_EQ(standIns_.calls("mount").size(), 1u);
  EXPECT_TRUE(standIns_.calls("umount").empty());
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(CifsRepositoryTest, AGivenMountPointIsRemovedOnlyWhenMadeHere) {
  fs::create_directories(root_ / "mnt/existing");
  struct Case {
    std::string mountPoint;
    bool existsAfterwards;
  };
  for (const Case& c : {Case{root_ / "mnt/existing", true}, Case{root_ / "mnt/new/share", false}}) {
    SCOPED_TRACE(c.mountPoint);
    auto r = inNamespace([&] {
      CIFSRepository repo("smb://server/share", Map{{"mountPoint", Value(c.mountPoint)}});
      const bool made = fs::is_directory(c.mountPoint);
      repo.disconnect();
      return std::to_string(made) + repo.rootPath();
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "1" + c.mountPoint);
    EXPECT_EQ(fs::exists(c.mountPoint), c.existsAfterwards);
    EXPECT_EQ(standIns_.calls("umount").back().argv, std::vector<std::string>{c.mountPoint});
  }
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(CifsRepositoryTest, BadUrlsAndNoMount) {
  for (const std::string url : {"smb://server", "smb://server/", "cifs:/server/share", "smb:///share"}) {
    EXPECT_EQ(errorOf([&] { CIFSRepository repo(url, Map{{"mount", Value(false)}}); }),
              "Repository error: Bad smb/cifs url: '" + url + "'");
  }
  // Without mounting nothing runs and the root lies below the given mount point.
  auto repo = getRepository("cifs://server/share/a/b", Map{{"mount", Value(false)}, {"mountPoint", Value("/mnt/s")},
                                                          {"password", Value("pw-of-the-share")}});
  EXPECT_EQ(zuvo::common::logging::mask_secrets("x pw-of-the-share y").find("pw-of-the-share"), std::string::npos);
  EXPECT_EQ(repo->toString(), "<CIFSRepository(cifs://server/share/a/b)>");
  EXPECT_EQ(repo->rootPath(), "/mnt/s/a/b");
  repo->disconnect();
  EXPECT_TRUE(standIns_.calls().empty());
}

TEST(UniqueDirectory, AnExistingPathIsNeverUsed) {
  TempDir dir;
  fs::create_directories(dir / "m.aaaaa");
  fs::create_directory_symlink(dir / "elsewhere", dir / "m.bbbbb");
  std::vector<std::string> draws{"aaaaa", "bbbbb", "ccccc"};
  std::size_t next = 0;
  EXPECT_EQ(createUniqueDirectory(dir / "m.", [&] { return draws.at(next++); }), dir / "m.ccccc");
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(fs::status(dir / "m.ccccc").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_NE(errorOf([&] { createUniqueDirectory(dir / "missing/m.", [] { return std::string("x"); }); }).find("No such file"),
            std::string::npos);
}

}  // namespace

// ---- Windows: the share as a drive letter through the in-memory platform ----

class CifsRepositoryOnWindows : public ::testing::Test {
 protected:
  CifsRepositoryOnWindows() : fake(std::make_shared<zuvo::test::FakeWindowsPlatform>()) {
    zuvo::legacy::windows::setPlatformForTests(fake);
  }
  ~CifsRepositoryOnWindows() override { zuvo::legacy::windows::setPlatformForTests(nullptr); }
  zuvo::test::ScopedSystem windows_{"windows"};
  std::shared_ptr<zuvo::test::FakeWindowsPlatform> fake;
};

TEST_F(CifsRepositoryOnWindows, MountsOnTheFirstFreeDriveFromG) {
  struct Case {
    std::set<char> inUse;
    std::string drive;
  } cases[] = {{{'a', 'c'}, "g:"}, {{'a', 'c', 'g', 'h'}, "i:"}, {{'c', 'h'}, "g:"}};
  for (const auto& c : cases) {
    fake->drivesInUse = c.inUse;
    fake->added.clear();
    fake->cancelled.clear();
    {
      CIFSRepository repository("smb://server/share/dir/sub/", Map{{"username", Value("DOM\\user")},
                                                                   {"password", Value("pw")}});
      EXPECT_EQ(repository.getMountPoint(), c.drive);
      EXPECT_TRUE(repository.mounted());
      EXPECT_EQ(repository.rootPath(), c.drive + "/dir/sub");
      ASSERT_EQ(fake->added.size(), 1u);
      EXPECT_EQ(fake->added[0].resource.localName, c.drive);
      EXPECT_EQ(fake->added[0].resource.remoteName, "\\\\server\\share");
      EXPECT_EQ(fake->added[0].userName, std::optional<std::string>("DOM\\user"));
      EXPECT_FALSE(fs::exists(c.drive)) << "a mount point directory was made";
    }
    // Destroying the repository disconnects the drive again.
    ASSERT_FALSE(fake->cancelled.empty());
    EXPECT_EQ(std::get<0>(fake->cancelled.back()), c.drive);
    EXPECT_TRUE(fake->connections.empty());
  }
}

TEST_F(CifsRepositoryOnWindows, WithoutMountingTheShareIsReachedByItsUncPath) {
  struct Case {
    std::string url, root;
  } cases[] = {
      {"smb://server/share", "\\\\server\\share"},
      {"cifs://server/share/dir/sub", "\\\\server\\share\\dir\\sub"},
      {"SMB://srv.example/depot$/a b/", "\\\\srv.example\\depot$\\a b"},
  };
  for (const auto& c : cases) {
    CIFSRepository repository(c.url, Map{{"mount", Value(false)}});
    EXPECT_EQ(repository.rootPath(), c.root) << c.url;
    EXPECT_FALSE(repository.mounted());
  }
  EXPECT_TRUE(fake->added.empty());
  EXPECT_TRUE(fake->driveTypeQueries.empty()) << "a drive letter was looked for";
}

TEST_F(CifsRepositoryOnWindows, NoFreeDriveFails) {
  for (char letter = 'g'; letter <= 'z'; ++letter) fake->drivesInUse.insert(letter);
  EXPECT_EQ(errorOf([] { CIFSRepository repository("smb://server/share"); }), "No free drive available");
}

/*
 * Exercises size counting, directory creation and copying on real files below temporary
 * directories. Each test builds a small tree, calls the functions with paths wrapped in Value, and
 * then checks the returned numbers, the exception or what is on disk. The mode test also changes
 * the process-wide creation mask, and the progress test listens to a copy through an observer. The
 * immutable-target test depends on chattr and is skipped where that command fails.
 */
#include "zuvo_legacy/System/file_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "support/require.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvocommon/exceptions.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

namespace {

// The mask 07777 keeps the permission, set-id and sticky bits and drops the file type. A failing
// stat marks the test as failed but does not stop it; the zeroed struct then gives mode 0.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the file-creation mask for one scope.
struct Umask {
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one
  // for the destructor.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(FileTree, LinksCountNothingExceptInGetCountAndSize) {
  test::TempDir dir;
  writeFile(dir / "big", std::string(100000, 'x'));
  fs::create_symlink(dir / "big", dir / "link");
  EXPECT_EQ(getSize(Value(dir / "link")), 0);
  EXPECT_EQ(countFiles(Value(dir / "link")), 0);
  // This function follows the link and counts its target as one file of 100000 bytes. A link
  // without a target adds nothing and raises no error.
  EXPECT_EQ(getCountAndSize(Value(dir / "link")), std::make_pair(std::int64_t{1}, std::int64_t{100000}));
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_EQ(getCountAndSize(Value(dir / "dangling")), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST(FileTree, WalksSumTheTree) {
  test::TempDir dir;
  writeFile(dir / "t/a", "12345");
  writeFile(dir / "t/s/b", "123");
  // The two real files hold 5 + 3 = 8 bytes. With links followed there are five entries: a (5),
  // s/b (3), s/l (5), dl/b (3) and dl/l (5), which makes 21 bytes.
  fs::create_symlink(dir / "t/a", dir / "t/s/l");
  fs::create_directory_symlink(dir / "t/s", dir / "t/dl");
  EXPECT_EQ(getSize(Value(dir / "t")), 8);
  EXPECT_EQ(countFiles(Value(dir / "t")), 2);
  EXPECT_EQ(getDirectorySize(Value(dir / "t")), 8);
  // Links are followed here: the file link and the directory link add theirs.
  EXPECT_EQ(getCountAndSize(Value(dir / "t")), std::make_pair(std::int64_t{5}, std::int64_t{21}));
  // A missing path is an error for getDirectorySize but simply counts as 0 for getSize.
  EXPECT_THROW(getDirectorySize(Value(dir / "missing")), FileNotFoundError);
  EXPECT_EQ(getSize(Value(dir / "missing")), 0);
}

TEST(FileTree, MkdirSetsTheModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    int mode;
  };
  // A mask of 022 takes nothing from 0750, but 077 would cut it to 0700, and 022 would cut 0775 to
  // 0755. The last two cases therefore pass only if the mode is set regardless of the mask.
  for (const Case c : {Case{022, 0750}, Case{077, 0750}, Case{022, 0775}}) {
    test::TempDir dir;
    // Declared after the directory, so the old mask is back before the directory is removed.
    Umask scope(c.umask);
    mkdir(Value(dir / "one/two"), c.mode);
    EXPECT_EQ(modeOf(dir / "one"), c.mode);
    EXPECT_EQ(modeOf(dir / "one/two"), c.mode);
    mkdir(Value(dir / "one/two"));  // exists: nothing happens
    EXPECT_EQ(modeOf(dir / "one/two"), c.mode);
  }
}

TEST(FileTree, MkdirBelowAFileNamesTheFile) {
  test::TempDir dir;
  writeFile(dir / "f", "");
  try {
    // The error has to name the file that blocks the way, "f", and not the requested path "f/sub".
    mkdir(Value(dir / "f/sub"));
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.message(), "A file with the same name as the desired dir, '" + dir / "f" + "', already exists.");
  }
}

TEST(FileTree, CopyRules) {
  struct Case {
    const char* name;
    // Builds the source, and where needed the target, inside the fresh directory of the case.
    std::function<void(const test::TempDir&)> prepare;
    std::string src, dst;
    std::vector<std::pair<std::string, std::string>> expected;  // path -> content
  };
  auto srcTree = [](const test::TempDir& d) {
    writeFile(d / "src/a", "A");
    writeFile(d / "src/sub/b", "B");
  };
  std::vector<Case> cases = {
      {"file onto file", [](auto& d) { writeFile(d / "f", "new"); writeFile(d / "g", "old"); }, "f", "g", {{"g", "new"}}},
      {"file into directory", [](auto& d) { writeFile(d / "f", "x"); fs::create_directory(d / "dir"); }, "f", "dir",
       {{"dir/f", "x"}}},
      {"file onto missing path", [](auto& d) { writeFile(d / "f", "x"); }, "f", "n1/n2/target", {{"n1/n2/target", "x"}}},
      {"dir into existing dir", [&](auto& d) { srcTree(d); fs::create_directory(d / "dst"); }, "src", "dst",
       {{"dst/src/a", "A"}, {"dst/src/sub/b", "B"}}},
      {"dir onto missing path", srcTree, "src", "new/place", {{"new/place/a", "A"}, {"new/place/sub/b", "B"}}},
      {"content onto missing dir", srcTree, "src/*", "made", {{"made/a", "A"}, {"made/sub/b", "B"}}},
      {"content onto existing dir", [&](auto& d) { srcTree(d); fs::create_directory(d / "dst"); }, "src/*.*", "dst",
       {{"dst/a", "A"}, {"dst/sub/b", "B"}}},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    c.prepare(d);
    copy(Value(d / c.src), Value(d / c.dst));
    for (const auto& [path, content] : c.expected) {
      // A missing file ends the whole test here, before readFile is asked for it. Only the listed
      // paths are checked, so extra files in the target would go unnoticed.
      ASSERT_TRUE(fs::exists(d / path)) << c.name << ": " << path;
      EXPECT_EQ(readFile(d / path), content) << c.name;
    }
  }
}

TEST(FileTree, CopyFailuresAndNothingToCopy) {
  test::TempDir d;
  writeFile(d / "src/a", "A");
  writeFile(d / "file", "x");
  EXPECT_THROW(copy(Value(d / "src"), Value(d / "file")), OSError);  // directory onto a file
  try {
    copy(Value(d / "nodir/*"), Value(d / "out"));
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.message(), "Source directory '" + d / "nodir" + "' not found");
  }
  // A plain source that does not exist is silently ignored, unlike the wildcard source above, and
  // the target is not created either.
  copy(Value(d / "missing"), Value(d / "out"));
  EXPECT_FALSE(fs::exists(d / "out"));
}

TEST(FileTree, CopyKeepsModeAndTimes) {
  test::TempDir d;
  writeFile(d / "f", "data");
  fs::permissions(d / "f", fs::perms(0640));
  // utimensat takes the access time first and the modification time second. Only the whole seconds
  // of the second one are compared below.
  timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), times, 0), 0);
  copy(Value(d / "f"), Value(d / "g"));
  struct stat st {};
  ASSERT_EQ(::stat((d / "g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
}

TEST(FileTree, CopyProgressNamesEachFileAndEndsAtTheEnd) {
  struct Messages : MessageObserver {
    std::vector<std::string> seen;
    void messageChanged(Subject&, const std::string& m) override { seen.push_back(m); }
  };
  test::TempDir d;
  // The zero padding makes the order by name equal to the order by number, which the "[ 7/12] f07"
  // message relies on.
  for (int i = 1; i <= 12; ++i) writeFile(d / ("src/f" + std::string(i < 10 ? "0" : "") + std::to_string(i)), "x");
  writeFile(d / "src/f07", std::string(12 * 1024, 'y'));
  ProgressSubject progress("copy");
  Messages observer;
  progress.attachObserver(&observer);
  copy(Value(d / "src/*"), Value(d / "dst"), &progress);
  EXPECT_EQ(progress.getState(), progress.getEnd());
  // Progress is counted in bytes: eleven files of 1 byte and one of 12288 give an end of 12299.
  EXPECT_EQ(progress.getEnd(), 11 + 12 * 1024);
  EXPECT_NE(std::find(observer.seen.begin(), observer.seen.end(), "[ 7/12] f07 (12KiB)"), observer.seen.end());
  EXPECT_NE(std::find(observer.seen.begin(), observer.seen.end(), "[12/12] f12 (1B)"), observer.seen.end());
}

TEST(FileTree, AnImmutableTargetFailsTheCopy) {
  test::TempDir d;
  writeFile(d / "src", "new data");
  writeFile(d / "target", "old");
  if (test::runProcess({"chattr", "+i", d / "target"}).exitCode != 0) {
    ZUVO_SKIP_MACHINE_LACKS(test::kNoImmutableFlag);
  }
  EXPECT_THROW(copy(Value(d / "src"), Value(d / "target")), OSError);
  // The flag must go before the directory is cleaned up, because an immutable file cannot be
  // deleted. EXPECT_THROW does not leave the test on failure, so this line is still reached.
  test::runProcess({"chattr", "-i", d / "target"});
  EXPECT_EQ(readFile(d / "target"), "old");
}

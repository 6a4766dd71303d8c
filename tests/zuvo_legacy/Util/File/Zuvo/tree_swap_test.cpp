// A staged tree put in a directory's place is all or nothing on every kind
// of base: a failure at any change leaves the old tree byte for byte (and
// the base its own owner, mode and times), a kill at any change is
// finished or undone by the next run, and a mount inside the base is
// refused before anything changes.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/backend/backup_root.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"
#include "zuvocommon/exceptions.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::testing;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

namespace {

enum class Base { plain, tmpfs, bind, overlayLower };

struct BaseCase {
  const char* label;
  Base base;
};

void setTime(const std::string& path, long sec, long nsec) {
  const timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

/// Every entry below `dir` (deepest first, then `dir`) gets the time.
void setTimes(const std::string& dir, long sec) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& p : paths) setTime(p, sec, 250);
  setTime(dir, sec, 250);
}

/// The directory's own owner, mode and time.
std::string rootOf(const std::string& dir) {
  struct stat st {};
  ::lstat(dir.c_str(), &st);
  return std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

/// Names of staging, old-entries and journal files in `dirs`.
std::vector<std::string> leftovers(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& dir : dirs)
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".zuvo-") != std::string::npos) out.push_back(e.path());
  return out;
}

class TreeSwap : public ::testing::TestWithParam<BaseCase> {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_ROOT("the trees have files of other owners");
    // The old tree: replaced, kept, old-only and type-changing entries,
    // in directories an overlay keeps in its lower layer.
    writeFile(old() + "/a.ini", "old a\n");
    ::chmod((old() + "/a.ini").c_str(), 0640);
    ::chown((old() + "/a.ini").c_str(), 1234, 1234);
    writeFile(old() + "/same.ini", "same\n");
    writeFile(old() + "/gone.ini", "gone\n");
    writeFile(old() + "/sub/x.ini", "old x\n");
    writeFile(old() + "/sub/deep/y", "y\n");
    writeFile(old() + "/oldonly/z", "z\n");
    writeFile(old() + "/typechange", "a file\n");
    fs::create_symlink("a.ini", old() + "/link");
    ::chmod(old().c_str(), 0751);
    setTimes(old(), 1600000000);
    // The new tree.
    writeFile(fresh() + "/a.ini", "new a\n");
    ::chmod((fresh() + "/a.ini").c_str(), 0600);
    writeFile(fresh() + "/same.ini", "same\n");
    writeFile(fresh() + "/sub/x.ini", "new x\n");
    writeFile(fresh() + "/sub/newfile", "n\n");
    writeFile(fresh() + "/newdir/w", "w\n");
    writeFile(fresh() + "/typechange/inner", "now a directory\n");
    fs::create_symlink("same.ini", fresh() + "/link2");
    ::chmod(fresh().c_str(), 0755);
    setTimes(fresh(), 1700000000);
    setTime(fresh() + "/same.ini", 1600000000, 250);
  }

  std::string at(const std::string& rel) const { return dir_ / rel; }
  std::string old() const { return at("old"); }
  std::string fresh() const { return at("new"); }

  /// In a private mount namespace: the base `t` holding the old tree, on
  /// the kind of base of the case. Returns `t` ("" when refused here).
  std::string makeBase() {
    fs::remove_all(at("run"));
    fs::create_directories(at("run"));
    std::string t = at("run/t");
    switch (GetParam().base) {
      case Base::plain: copyKeepingAttributes(old(), t); break;
      case Base::tmpfs:
        fs::create_directories(t);
        if (::mount("tmpfs", t.c_str(), "tmpfs", 0, "mode=0755") != 0) return {};
        copyKeepingAttributes(old(), t);
        break;
      case Base::bind:
        copyKeepingAttributes(old(), at("run/src"));
        fs::create_directories(t);
        if (::mount(at("run/src").c_str(), t.c_str(), nullptr, MS_BIND, nullptr) != 0) return {};
        break;
      case Base::overlayLower: {
        fs::create_directories(at("run/lower"));
        copyKeepingAttributes(old(), at("run/lower/t"));
        for (const char* d : {"run/upper", "run/work", "run/merged"}) fs::create_directories(at(d));
        const std::string options = "lowerdir=" + at("run/lower") + ",upperdir=" + at("run/upper") +
                                    ",workdir=" + at("run/work") + ",redirect_dir=off";
        if (::mount("overlay", at("run/merged").c_str(), "overlay", 0, options.c_str()) != 0) return {};
        t = at("run/merged/t");
        break;
      }
    }
    return t;
  }

  /// A staging for `t` holding the new tree; `t` keeps its time.
  std::string stage(const std::string& t) {
    struct stat st {};
    ::lstat(t.c_str(), &st);
    const std::string staging = makeStagingFor(t, "restore");
    copyKeepingAttributes(fresh(), staging);
    setTime(t, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return staging;
  }

  /// 0 when `t` holds `tree` wholly (entries and its own attributes) and
  /// nothing of a staging is left; else a code naming what differs.
  int holds(const std::string& t, const std::string& tree) {
    if (snapshot(t) != snapshot(tree)) return 10;
    if (rootOf(t) != rootOf(tree)) return 11;
    if (!leftovers({t, fs::path(t).parent_path()}).empty()) return 12;
    return 0;
  }

  /// Runs one swap in the namespace with `hook` installed.
  void swapWith(const std::string& t, detail::SwapHook hook) {
    detail::setSwapHook(std::move(hook));
    try {
      swapTree(stage(t), t);
    } catch (...) {
      detail::setSwapHook({});
      throw;
    }
    detail::setSwapHook({});
  }

  /// The changes of a clean swap: (all calls, calls before a change).
  std::pair<int, int> countSteps() {
    const std::string file = at("count");
    const int rc = inPrivateMounts([&] {
      const std::string t = makeBase();
      if (t.empty()) return 77;
      int calls = 0, before = 0;
      swapWith(t, [&](bool after) {
        ++calls;
        before += !after;
        return 0;
      });
      std::ofstream(file) << calls << " " << before;
      return holds(t, fresh());
    });
    if (rc == 77) return {-1, -1};
    EXPECT_EQ(rc, 0) << "clean swap";
    int calls = 0, before = 0;
    std::ifstream(file) >> calls >> before;
    return {calls, before};
  }

  test::TempDir dir_;
};

TEST_P(TreeSwap, AFailureAtAnyChangeLeavesTheOldTreeByteForByte) {
  const auto [calls, before] = countSteps();
  ZUVO_REQUIRE(calls >= 0, "no private mount namespace with tmpfs, bind mounts and overlays here");
  ASSERT_GE(before, 1);
  for (int failAt = 1; failAt <= before; ++failAt) {
    const int rc = inPrivateMounts([&] {
      const std::string t = makeBase();
      int n = 0;
      try {
        swapWith(t, [&](bool after) { return !after && ++n == failAt ? EIO : 0; });
        return 20;  // the failure did not reach the caller
      } catch (const OSError& e) {
        if (std::string(e.what()).find("Input/output error") == std::string::npos) return 21;
      }
      return holds(t, old());
    });
    EXPECT_EQ(rc, 0) << "failure at change " << failAt << " of " << before;
  }
}

TEST_P(TreeSwap, AKillAtAnyChangeIsFinishedOrUndoneByTheNextRun) {
  const auto [calls, before] = countSteps();
  ZUVO_REQUIRE(calls >= 0, "no private mount namespace with tmpfs, bind mounts and overlays here");
  int sawOld = 0, sawNew = 0;
  for (int killAt = 1; killAt <= calls; ++killAt) {
    const int rc = inPrivateMounts([&] {
      const std::string t = makeBase();
      const pid_t child = ::fork();
      if (child == 0) {
        int n = 0;
        swapWith(t, [&](bool) {
          if (++n == killAt) ::raise(SIGKILL);
          return 0;
        });
        ::_exit(30);  // not killed
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFSIGNALED(status)) return 31;
      removeStale(t, "restore");  // the next run
      const int isOld = holds(t, old()), isNew = holds(t, fresh());
      if (isOld != 0 && isNew != 0) return 40 + isNew;  // mixed
      // And the next restore gives the new tree.
      swapWith(t, {});
      if (const int again = holds(t, fresh())) return 50 + again;
      return isOld == 0 ? 1 : 2;
    });
    EXPECT_TRUE(rc == 1 || rc == 2) << "kill at call " << killAt << " of " << calls << ": " << rc;
    sawOld += rc == 1;
    sawNew += rc == 2;
  }
  // Killed before the commit (or the one exchange) the step is undone,
  // after it finished.
  EXPECT_GE(sawOld, 1);
  EXPECT_GE(sawNew, 1);
}

TEST_P(TreeSwap, AMountInsideTheBaseIsRefusedBeforeAnythingChanges) {
  const int rc = inPrivateMounts([&] {
    const std::string t = makeBase();
    if (t.empty()) return 77;
    // A file system of its own at "sub" (a tmpfs holding what "sub" held).
    copyKeepingAttributes(t + "/sub", at("run/sub-saved"));
    if (::mount("tmpfs", (t + "/sub").c_str(), "tmpfs", 0, "mode=0755") != 0) return 77;
    for (const auto& e : fs::directory_iterator(at("run/sub-saved")))
      copyKeepingAttributes(e.path(), t + "/sub/" + e.path().filename().string());
    struct stat st {};
    ::lstat((at("run/sub-saved")).c_str(), &st);
    setTime(t + "/sub", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    ::chmod((t + "/sub").c_str(), st.st_mode & 07777);
    setTime(t, 1600000000, 250);
    if (snapshot(t) != snapshot(old())) return 5;
    const std::string root = rootOf(t);
    try {
      makeStagingFor(t, "restore");
      return 20;
    } catch (const ZuvoBackupFileError& e) {
      if (std::string(e.what()).find("'" + t + "/sub' is a mount point inside it") == std::string::npos) return 21;
    }
    if (snapshot(t) != snapshot(old()) || rootOf(t) != root) return 22;
    if (!leftovers({t, fs::path(t).parent_path()}).empty()) return 23;
    return 0;
  });
  ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs here");
  EXPECT_EQ(rc, 0);
}

// A rename killed half way (the base partly changed, its copy and that of
// the host-key file still marked pending) is undone by the next run.
TEST_P(TreeSwap, TheNextRunPutsBackTheCopyOfARenameKilledHalfWay) {
  const int rc = inPrivateMounts([&] {
    const std::string t = makeBase();
    if (t.empty()) return 77;
    const std::string keys = at("run/pckeys");
    writeFile(keys, "old.example.org:1\n");
    const std::string copy = makeStagingFor(t, "rename");
    copyKeepingAttributes(t, copy, fs::path(copy).filename().string());
    setTime(copy, 1600000000, 250);  // the base's time before the copy was made in it
    const std::string keyCopy = at("run/.pckeys.zuvo-rename-Ab12Cd");
    copyKeepingAttributes(keys, keyCopy);
    markRenamePending(t, copy, keyCopy);
    setTime(t, 1600000000, 250);
    // Half renamed.
    writeFile(t + "/a.ini", "renamed\n");
    writeFile(t + "/sub/x.ini", "renamed\n");
    writeFile(keys, "new.example.org:1\n");
    removeStale(t, "restore");  // the next run, of whatever kind
    if (const int differs = holds(t, old())) return differs;
    if (readFile(keys) != "old.example.org:1\n") return 20;
    return leftovers({at("run")}).empty() ? 0 : 21;
  });
  ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs, bind mounts and overlays here");
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Bases, TreeSwap,
                         ::testing::Values(BaseCase{"plainDirectory", Base::plain}, BaseCase{"tmpfsMountPoint", Base::tmpfs},
                                           BaseCase{"bindMountPoint", Base::bind},
                                           BaseCase{"overlayLowerDirectory", Base::overlayLower}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

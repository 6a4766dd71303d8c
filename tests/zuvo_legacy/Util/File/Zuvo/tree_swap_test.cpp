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

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>

#include "blockmend/checksums.hpp"
#include "support/backend/backup_root.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"
#include "zuvo_legacy/Util/File/Zuvo/tree_swap.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"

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
      } catch (const OSError& e) {
        if (std::string(e.what()).find("Input/output error") == std::string::npos) return 21;
        // Failed in its last step, giving the base back its owner, mode
        // and times after the commit: the journal stays, the next run
        // completes the change.
        if (std::string(e.what()).find("the next run completes it from the journal") != std::string::npos) {
          removeStale(t, "restore");
          return holds(t, fresh()) ? 30 + holds(t, fresh()) : 0;
        }
        return holds(t, old());
      }
      // Failed after the commit, in removing the old entries: the new
      // tree is in place, and the next run removes what is left.
      removeStale(t, "restore");
      return holds(t, fresh()) ? 20 + holds(t, fresh()) : 0;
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

// Runs `body` in a child with a hook that, at its `at`-th call, kills the
// child or fails the change that follows with EIO. Returns whether that
// call came.
bool stoppedAt(int at, bool kill, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int n = 0;
    detail::setSwapHook([&](bool after) {
      if (++n != at) return 0;
      if (kill) ::raise(SIGKILL);
      return after ? 0 : EIO;
    });
    try {
      body();
    } catch (...) {
    }
    ::_exit(n >= at ? 30 : 31);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) || WEXITSTATUS(status) == 30;
}

// The next run after a kill is itself killed (or fails) at its changes in
// turn, and the run after it stopped the same way again: the run after
// those leaves wholly the old or wholly the new tree, and the next restore
// gives the new one.
TEST_P(TreeSwap, ARecoveryKilledOrFailingAtAnyChangeRunsAgainAndLosesNothing) {
  const auto [calls, before] = countSteps();
  ZUVO_REQUIRE(calls >= 0, "no private mount namespace with tmpfs, bind mounts and overlays here");
  for (bool kill : {true, false}) {
    for (int killAt = 1; killAt <= calls; ++killAt) {
      // Every eleventh change of the recovery, from an offset that moves
      // with the change the run was killed at, so that together the kills
      // reach each change of the recovery (scripts/crash-sweep stops the
      // real tool at every one). Bases other than tmpfs take every 33rd,
      // from an offset that moves with the day too, unless a sweep runs.
      const int stride = GetParam().base == Base::tmpfs || std::getenv("ZUVO_CRASH_SWEEP") ? 11 : 33;
      const int offset = static_cast<int>(std::time(nullptr) / 86400 % stride);
      for (int recoverAt = 1 + (killAt + offset) % stride;; recoverAt += stride) {
        const int rc = inPrivateMounts([&] {
          const std::string t = makeBase();
          if (!stoppedAt(killAt, true, [&] { swapTree(stage(t), t); })) return 31;
          const bool reached = stoppedAt(recoverAt, kill, [&] { removeStale(t, "restore"); });
          stoppedAt(recoverAt, kill, [&] { removeStale(t, "restore"); });
          removeStale(t, "restore");  // a clean run
          const int isOld = holds(t, old()), isNew = holds(t, fresh());
          if (isOld != 0 && isNew != 0) return 40 + isNew;  // mixed or lost
          swapWith(t, {});
          if (const int again = holds(t, fresh())) return 50 + again;
          return (isOld == 0 ? 1 : 2) + (reached ? 0 : 100);
        });
        ASSERT_TRUE(rc % 100 == 1 || rc % 100 == 2)
            << (kill ? "kill" : "failure") << " of the recovery at its change " << recoverAt
            << " after a kill at call " << killAt << " of " << calls << ": " << rc;
        if (rc >= 100) break;  // the recovery has no such change
      }
    }
  }
}

// A service that writes into the store while one of its directories lies
// aside (recreating "sub" with a file of its own), during the swap or
// between a kill and the next run, never costs an old entry: the old
// "sub" is put back and what the service wrote is kept beside it.
TEST_P(TreeSwap, WhatIsWrittenWhereAnOldEntryLayAsideIsKeptBesideItAndNothingOldIsLost) {
  const auto [calls, before] = countSteps();
  ZUVO_REQUIRE(calls >= 0, "no private mount namespace with tmpfs, bind mounts and overlays here");
  enum class When { whileSwapping, afterAKill };
  int written = 0;
  for (When when : {When::whileSwapping, When::afterAKill}) {
    for (int at = 1; at <= calls; ++at) {
      const int rc = inPrivateMounts([&] {
        const std::string t = makeBase();
        const fs::path sub = t + "/sub";
        // What the service writes, where "sub" is missing: true when it did.
        auto serviceWrites = [&] {
          if (fs::exists(fs::symlink_status(sub))) return false;
          writeFile(sub / "late.ini", "written by the service\n");
          return true;
        };
        bool wrote = false;
        if (when == When::whileSwapping) {
          int n = 0;
          try {
            swapWith(t, [&](bool after) {
              if (after && ++n == at) wrote = serviceWrites();
              return 0;
            });
            if (wrote) return 20;  // the new "sub" went over the service's
          } catch (const OSError& e) {
            if (!wrote) return 21;
          }
        } else {
          if (!stoppedAt(at, true, [&] { swapTree(stage(t), t); })) return 31;
          wrote = serviceWrites();
          removeStale(t, "restore");  // the next run
        }
        if (!wrote) return 1;
        // The old tree, with the service's directory beside its "sub".
        const fs::path kept = t + "/sub.zuvo-written-meanwhile";
        if (readFile(kept / "late.ini") != "written by the service\n") return 22;
        fs::remove_all(kept);
        if (snapshot(t) != snapshot(old())) return 23;
        if (!leftovers({t, fs::path(t).parent_path()}).empty()) return 24;
        return 2;
      });
      ASSERT_TRUE(rc == 1 || rc == 2) << (when == When::afterAKill ? "killed" : "written") << " at change " << at
                                      << " of " << calls << ": " << rc;
      written += rc == 2;
    }
  }
  // One rename exchanges a plain directory; an overlay's lower "sub" has
  // its entries moved, never itself.
  if (GetParam().base == Base::tmpfs || GetParam().base == Base::bind) {
    EXPECT_GT(written, 0) << "no change left \"sub\" aside";
  }
}

// A file of a staged directory that had moved in, updated in place by the
// service between a kill and the next run (which leaves the directory's
// own time alone), is never lost: a step that is finished keeps it in the
// store, an undo keeps the directory it lies in beside the old one, as it
// keeps what was written into a staged entry otherwise.
TEST_P(TreeSwap, AFileUpdatedInPlaceInAStagedDirectoryIsKeptByTheUndo) {
  const auto [calls, before] = countSteps();
  ZUVO_REQUIRE(calls >= 0, "no private mount namespace with tmpfs, bind mounts and overlays here");
  int kept = 0;
  for (int at = 1; at <= calls; ++at) {
    const int rc = inPrivateMounts([&] {
      const std::string t = makeBase();
      if (!stoppedAt(at, true, [&] { swapTree(stage(t), t); })) return 31;
      if (!fs::exists(t + "/sub/newfile") || !fs::exists(t + "/sub/x.ini") || readFile(t + "/sub/x.ini") != "new x\n") {
        removeStale(t, "restore");
        return 1;  // the staged "sub" is not in place
      }
      // The service writes later than the kill: once the file system's
      // clock (a coarse one) has passed the moment of the kill.
      timespec killed {}, now {};
      ::clock_gettime(CLOCK_REALTIME, &killed);
      do {
        ::usleep(1000);
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      } while (now.tv_sec < killed.tv_sec || (now.tv_sec == killed.tv_sec && now.tv_nsec <= killed.tv_nsec));
      {
        std::fstream file(t + "/sub/x.ini", std::ios::in | std::ios::out);  // in place, the same size
        file << "upd x\n";
      }
      removeStale(t, "restore");  // the next run
      if (readFile(t + "/sub/x.ini") == "upd x\n") return 2;  // finished: kept in the store
      // Kept beside the old entry: the staged "sub" (moved in whole), or its
      // "x.ini" (moved in alone, where "sub" cannot move).
      fs::path aside = t + "/sub.zuvo-written-meanwhile";
      fs::path file = aside / "x.ini";
      if (!fs::exists(aside)) file = aside = t + "/sub/x.ini.zuvo-written-meanwhile";
      if (!fs::exists(file) || readFile(file) != "upd x\n") return 20;  // lost
      fs::remove_all(aside);
      auto held = snapshot(t), was = snapshot(old());
      if (aside.parent_path() != t) {
        // Kept inside it: "sub" has a time of its own now.
        held.erase("sub");
        was.erase("sub");
      }
      if (held != was) return 21;
      if (!leftovers({t, fs::path(t).parent_path()}).empty()) return 22;
      return 3;
    });
    ASSERT_TRUE(rc == 1 || rc == 2 || rc == 3) << "killed at change " << at << " of " << calls << ": " << rc;
    kept += rc == 3;
  }
  // Entry by entry, "sub" moves in whole before the commit.
  if (GetParam().base == Base::tmpfs || GetParam().base == Base::bind) {
    EXPECT_GT(kept, 0) << "no kill left the staged \"sub\" in place before the commit";
  }
}

// A file system mounted on a directory or on a single file inside the
// base, and an immutable file there, are refused before anything changes.
TEST_P(TreeSwap, AMountOrAnImmutableFileInsideTheBaseIsRefusedBeforeAnythingChanges) {
  enum class Inside { directoryMount, fileMount, immutableFile };
  const struct {
    const char* label;
    Inside inside;
    const char* named;
    const char* why;
  } cases[] = {
      {"tmpfs on a directory", Inside::directoryMount, "/sub", "is a mount point inside it"},
      {"bind mount on a file", Inside::fileMount, "/sub/x.ini", "is a mount point inside it"},
      {"immutable file", Inside::immutableFile, "/sub/deep/y", "is immutable or append-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int rc = inPrivateMounts([&] {
      const std::string t = makeBase();
      if (t.empty()) return 77;
      if (c.inside == Inside::directoryMount) {
        // A file system of its own at "sub" (a tmpfs holding what "sub" held).
        copyKeepingAttributes(t + "/sub", at("run/sub-saved"));
        if (::mount("tmpfs", (t + "/sub").c_str(), "tmpfs", 0, "mode=0755") != 0) return 77;
        for (const auto& e : fs::directory_iterator(at("run/sub-saved")))
          copyKeepingAttributes(e.path(), t + "/sub/" + e.path().filename().string());
        struct stat st {};
        ::lstat((at("run/sub-saved")).c_str(), &st);
        setTime(t + "/sub", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        ::chmod((t + "/sub").c_str(), st.st_mode & 07777);
      } else if (c.inside == Inside::fileMount) {
        // The same content, bound from outside.
        copyKeepingAttributes(t + "/sub/x.ini", at("run/x-outside"));
        if (::mount(at("run/x-outside").c_str(), (t + "/sub/x.ini").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
      } else {
        const std::string file = t + c.named;
        if (test::runProcess({"chattr", "+i", file}).exitCode != 0) return 77;  // no such flag here
      }
      setTime(t, 1600000000, 250);
      const std::string root = rootOf(t);
      int result = snapshot(t) != snapshot(old()) ? 5 : 0;
      if (!result) try {
        makeStagingFor(t, "restore");
        result = 20;
      } catch (const ZuvoBackupFileError& e) {
        if (std::string(e.what()).find("'" + t + c.named + "' " + c.why) == std::string::npos) result = 21;
      }
      if (c.inside == Inside::immutableFile) test::runProcess({"chattr", "-i", t + c.named});
      if (result) return result;
      if (snapshot(t) != snapshot(old()) || rootOf(t) != root) return 22;
      if (!leftovers({t, fs::path(t).parent_path()}).empty()) return 23;
      return 0;
    });
    if (rc == 77) continue;  // not on this kind of base
    EXPECT_EQ(rc, 0);
  }
}

// The copy of a rename that a killed run left marked pending is judged by
// what the rename recorded and what the store holds: a rename that changed
// nothing or that recorded itself done (never undone, whatever was
// written since, whatever the new id or the texts in the store) loses its
// copies; one left half way, where putting back would throw away what was
// written since, fails the next run with nothing changed.
TEST_P(TreeSwap, TheNextRunJudgesTheCopyOfARenameKilledByWhatTheRenameRecordedAndTheStoreHolds) {
  enum class Then { nothing, finished, halfWay, keysOnly };
  const struct {
    const char* label;
    Then then;
    const char* newId;
    const char* written;  // a text the service wrote since (keysOnly: the key file as the rename left it)
  } cases[] = {{"changed nothing", Then::nothing, "new.example.org", ""},
               {"finished", Then::finished, "new.example.org", "written by the service since\n"},
               {"finished, the new id holding the old", Then::finished, "xold.example.org", ""},
               {"finished, a text naming the old id", Then::finished, "new.example.org", "old.example.org was here\n"},
               {"half way", Then::halfWay, "new.example.org", ""},
               {"only the new id's key written", Then::keysOnly, "new.example.org", "old.example.org:1\nnew.example.org:1\n"},
               {"only the key file renamed", Then::keysOnly, "new.example.org", "new.example.org:1\n"},
               {"the key file cut short", Then::keysOnly, "new.example.org", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string newId = c.newId;
    const int rc = inPrivateMounts([&] {
      const std::string t = makeBase();
      if (t.empty()) return 77;
      const std::string keys = at("run/pckeys");
      writeFile(keys, "old.example.org:1\n");
      writeFile(t + "/depots/old.example.org.ini", "[depotserver]\n");
      const std::string copy = makeStagingFor(t, "rename");
      copyKeepingAttributes(t, copy, fs::path(copy).filename().string());
      const std::string keyCopy = at("run/.pckeys.zuvo-rename-Ab12Cd");
      copyKeepingAttributes(keys, keyCopy);
      markRenamePending(t, copy, keyCopy, "old.example.org", newId);
      if (c.then == Then::finished) {
        fs::remove(t + "/depots/old.example.org.ini");
        writeFile(t + "/depots/" + newId + ".ini", "[depotserver]\n");
        writeFile(keys, newId + ":1\n");
        markRenameDone(copy);  // the rename's last step before its copies go
        if (*c.written) writeFile(t + "/a.ini", c.written);
      } else if (c.then == Then::halfWay) {
        writeFile(t + "/depots/" + newId + ".ini", "[depotserver]\n");
        writeFile(t + "/sub/x.ini", "written by the service since\n");
      } else if (c.then == Then::keysOnly) {
        writeFile(keys, c.written);  // what the rename wrote there, and nothing else
      }
      // The store's own entries (a copy inside a mount point is not one).
      auto entries = [&] {
        auto all = snapshot(t);
        std::erase_if(all, [](const auto& e) { return e.first.find(".zuvo-") != std::string::npos; });
        return all;
      };
      const auto before = entries();
      // The rename's own key file goes back to its copy.
      const std::string keysBefore = c.then == Then::keysOnly ? std::string("old.example.org:1\n") : readFile(keys);
      const auto names = leftovers({t, fs::path(t).parent_path(), at("run")});
      try {
        removeStale(t, "restore");  // the next run, of whatever kind
        if (c.then == Then::halfWay) return 20;
      } catch (const ZuvoBackupFileError& e) {
        if (c.then != Then::halfWay) return 21;
        if (std::string(e.what()).find("that an earlier run left unfinished; putting back its copy '" + copy +
                                       "' would throw away what was written there since. Nothing was changed.") ==
            std::string::npos)
          return 22;
      }
      if (entries() != before || readFile(keys) != keysBefore) return 23;
      if (c.then == Then::halfWay) return leftovers({t, fs::path(t).parent_path(), at("run")}) == names ? 0 : 24;
      return leftovers({t, fs::path(t).parent_path(), at("run")}).empty() ? 0 : 25;
    });
    ZUVO_REQUIRE(rc != 77, "no private mount namespace with tmpfs, bind mounts and overlays here");
    EXPECT_EQ(rc, 0);
  }
}

// A run that finds the store locked by another (a restore under way) says
// what it waits for and goes on only once that run has ended, so that it
// never takes a running restore for a killed one.
TEST(StoreLock, ASecondRunWaitsSayingWhatForUntilTheFirstEnds) {
  test::TempDir dir;
  const std::string t = dir / "config";
  fs::create_directories(t);
  int holding[2], release[2], said[2], got[2];
  ASSERT_EQ(::pipe(holding), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(got), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    StoreLock lock(t);
    char c = 'h';
    (void)!::write(holding[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(holding[0], &c, 1), 1);
  const pid_t second = ::fork();
  if (second == 0) {
    std::FILE* out = ::fdopen(said[1], "w");
    std::setvbuf(out, nullptr, _IONBF, 0);
    const auto& logger = common::logging::get_logger("zuvo.general");
    logger.setLevel(common::logging::NOTICE);
    logger.addHandler(std::make_shared<common::logging::ConsoleHandler>(out));
    StoreLock lock(t);
    c = 'g';
    (void)!::write(got[1], &c, 1);
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  const std::string expected =
      "Waiting for another run that changes or reads '" + t + "' to end (it holds the lock on '" + dir.path() + "')";
  for (char b; text.find(expected) == std::string::npos && ::read(said[0], &b, 1) == 1;) text += b;
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The first still holds it: the second has not gone on.
  ::fcntl(got[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(got[0], &c, 1), -1);
  ::fcntl(got[0], F_SETFL, 0);
  c = 'r';
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  EXPECT_EQ(::read(got[0], &c, 1), 1);
  int status = 0;
  ::waitpid(first, &status, 0);
  ::waitpid(second, &status, 0);
  for (int* p : {holding, release, said, got}) {
    ::close(p[0]);
    if (p != said) ::close(p[1]);
  }
}

// Times a killed run noted for a base in the tool's own directory (where
// the base's parent could not be written and the base kept no extended
// attribute) or beside it are given back by the next run only when the
// note names that base; a note a kill cut short sets nothing; either is
// removed once used, a note of another base stays. What others may have
// put at a note's name (a FIFO, a huge file, a link to a good note, a file
// of another user) is never waited on nor read whole: it stays as it is.
TEST(TreeExchange, TimesNotedOutsideABaseAreGivenBackOnlyToTheBaseTheyName) {
  test::TempDir root;
  common::setSystemRootForTests(root.path());
  struct Reset {
    ~Reset() { common::setSystemRootForTests(""); }
  } reset;
  enum class Put { text, fifo, big, link, foreign };
  struct Case {
    const char* what;
    bool outside;  // in "/etc/zuvo" (else beside the base)
    std::string text;
    long givenBack;  // the base's seconds after (0: unchanged)
    bool removed;
    Put put = Put::text;
  };
  const std::string base = root / "var/lib/zuvo/config", other = root / "var/lib/zuvo/other";
  const std::string good = "1500000000.000000007 1500000001.000000009\n" + base + "\n";
  const std::vector<Case> cases = {
      {"naming the base", true, good, 1500000001, true},
      {"naming another base", true, "1500000000.000000007 1500000001.000000009\n" + other + "\n", 0, false},
      {"cut short by a kill", true, "1500000000.000000007 15000", 0, true},
      {"beside the base, naming it", false, good, 1500000001, true},
      {"beside the base, times alone", false, "1500000000.000000007 1500000001.000000009\n", 1500000001, true},
      {"a FIFO", true, "", 0, false, Put::fifo},
      {"a FIFO beside the base", false, "", 0, false, Put::fifo},
      {"a file of 3 GB", true, good, 0, false, Put::big},
      {"a link to a good note", true, good, 0, false, Put::link},
      {"a good note of another user", true, good, 0, false, Put::foreign}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "var");
    fs::remove_all(root / "etc");
    fs::create_directories(base);
    fs::create_directories(root / "etc/zuvo");
    blockmend::Sha1 sha1;
    sha1.update(base.data(), base.size());
    const std::string note = c.outside ? root / ("etc/zuvo/.zuvo-restore-times-" + blockmend::to_hex(sha1.digest()))
                                       : root / "var/lib/zuvo/.config.zuvo-restore-times";
    switch (c.put) {
      case Put::text: writeFile(note, c.text); break;
      case Put::fifo: ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); break;
      case Put::big:
        writeFile(note, c.text);
        fs::resize_file(note, 3ull << 30);  // sparse
        break;
      case Put::link:
        writeFile(root / "good-note", c.text);
        fs::create_symlink(root / "good-note", note);
        break;
      case Put::foreign:
        writeFile(note, c.text);
        ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
        break;
    }
    setTime(base, 1600000000, 0);
    // Bounded: a reader that waits on the FIFO is let go after a minute.
    auto giving = std::async(std::launch::async, [&] { detail::giveBackNotedTimes(base); });
    if (giving.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on '" << note << "' after a minute";
      ::close(::open(note.c_str(), O_WRONLY | O_NONBLOCK));
    }
    giving.get();
    struct stat st {};
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.givenBack ? c.givenBack : 1600000000);
    if (c.givenBack) {
      EXPECT_EQ(st.st_mtim.tv_nsec, 9);
      EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    }
    EXPECT_EQ(!fs::exists(fs::symlink_status(note)), c.removed);
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, TreeSwap,
                         ::testing::Values(BaseCase{"plainDirectory", Base::plain}, BaseCase{"tmpfsMountPoint", Base::tmpfs},
                                           BaseCase{"bindMountPoint", Base::bind},
                                           BaseCase{"overlayLowerDirectory", Base::overlayLower}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

#include "zuvo_legacy/System/hooks.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/file_tree.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/power.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"

using namespace zuvo;
using namespace zuvo::legacy;

namespace {

// Registers hooks for one test and removes them afterwards.
class HooksTest : public ::testing::Test {
 protected:
  // Returns the concrete type so that a test can read the recorder's fields; the fixture holds a
  // second reference for the removal.
  template <class H>
  std::shared_ptr<H> add() {
    auto hook = std::make_shared<H>();
    addSystemHook(hook);
    added_.push_back(hook);
    return hook;
  }
  // Runs after a failed ASSERT too, so a hook that throws or rewrites results does not stay
  // registered for later tests.
  void TearDown() override {
    for (const auto& h : added_) removeSystemHook(h);
  }
  std::vector<HookPtr> added_;
};

// Replaces each getSize result with 5, nested calls included, so an outer directory adds up the
// replaced values and not the real file lengths.
struct SizeRecorder : SystemHook {
  std::vector<std::string> prePaths;
  std::vector<std::pair<std::string, std::int64_t>> postResults;
  void pre_getSize(HookArgs& a) override { prePaths.push_back(a["path"].asText()); }
  void post_getSize(const HookArgs& a, Value& result) override {
    postResults.emplace_back(a["path"].asText(), result.asInt());
    result = Value(5);
  }
};

// Throws for the entry ending in "/z" only. The error then rises through the getSize call of the
// directory above, whose error hook stores the sum reached so far.
struct FailingNestedPost : SystemHook {
  std::vector<std::pair<std::string, Value>> errors;
  std::string errorText;
  void post_getSize(const HookArgs& a, Value&) override {
    if (a["path"].asText().ends_with("/z")) throw RuntimeError("post failed on z");
  }
  void error_getSize(const HookArgs& a, const Value& partial, const std::exception& e) override {
    errors.emplace_back(a["path"].asText(), partial);
    // A cast to a reference throws std::bad_cast when the exception is not one of the project's
    // own, so a foreign error cannot pass unnoticed.
    errorText = dynamic_cast<const Exception&>(e).text();
  }
};

struct RaisingErrorHook : SystemHook {
  void error_getDirectorySize(const HookArgs&, const Value&, const std::exception&) override {
    throw ValueError("replaced by the hook");
  }
};

}  // namespace

TEST_F(HooksTest, AddedOnceAndRemovingAnAbsentHookIsHarmless) {
  auto hook = std::make_shared<SystemHook>();
  addSystemHook(hook);
  addSystemHook(hook);
  // The count covers the whole process, so this holds only if no other hook is registered when the
  // test begins.
  EXPECT_EQ(hooks().size(), 1u);
  removeSystemHook(hook);
  removeSystemHook(hook);
  removeSystemHook(std::make_shared<SystemHook>());
  EXPECT_TRUE(hooks().empty());
}

TEST_F(HooksTest, PreSeesEveryNestedPathAndPostResultWins) {
  test::TempDir dir;
  test::writeFile(dir / "t/a", "12345");
  test::writeFile(dir / "t/sub/b", "123");
  auto hook = add<SizeRecorder>();
  EXPECT_EQ(getSize(Value(dir / "t")), 5);
  // The pre hook runs on the way down: a directory comes before its entries, and t/sub is entered
  // only after t/a.
  EXPECT_EQ(hook->prePaths,
            (std::vector<std::string>{dir / "t", dir / "t/a", dir / "t/sub", dir / "t/sub/b"}));
  // The directory's own sum of the hooked entry sizes (5 each) reaches its post_ hook.
  EXPECT_EQ(hook->postResults.back(), std::make_pair(dir / "t", std::int64_t{10}));
}

TEST_F(HooksTest, ErrorHooksGetThePartialResultAndTheErrorPassesOn) {
  test::TempDir dir;
  test::writeFile(dir / "t/a", "1234567890");
  test::writeFile(dir / "t/z", "1");
  auto hook = add<FailingNestedPost>();
  try {
    getSize(Value(dir / "t"));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.text(), "post failed on z");
  }
  // A post_ hook's error skips the error_ hooks of its own level.
  ASSERT_EQ(hook->errors.size(), 1u);
  EXPECT_EQ(hook->errors[0].first, dir / "t");
  // The ten bytes of t/a were already added when t/z failed, and the size of t/z never reached the
  // sum. This relies on a being visited before z.
  EXPECT_EQ(hook->errors[0].second, Value(10));
  EXPECT_EQ(hook->errorText, "post failed on z");
}

TEST_F(HooksTest, AnErrorRaisedByAnErrorHookReplacesTheError) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  add<RaisingErrorHook>();
  // Asking for the directory size of a plain file is what makes the call fail and brings in the
  // error hook.
  EXPECT_THROW(getDirectorySize(Value(dir / "file")), ValueError);
}

TEST_F(HooksTest, FacadeKeysReachOnlySystemHooks) {
  struct Specific : SystemSpecificHook {
    int calls = 0;
    // Counts at the dispatch point, before the base class looks for a method that fits the id, so
    // a call is counted even when no method handles it.
    void callPre(HookId id, HookArgs& a) override {
      ++calls;
      SystemSpecificHook::callPre(id, a);
    }
  };
  auto specific = add<Specific>();
  test::TempDir dir;
  test::writeFile(dir / "f", "abc");
  EXPECT_EQ(getSize(Value(dir / "f")), 3);
  // Dispatch reaches the object, but a plain SystemSpecificHook has no facade methods.
  EXPECT_EQ(specific->calls, 1);
}

TEST(HookKeys, TableRowsHoldTheProtocolFacts) {
  const HookKey& mountPartition = hookKey(HookId::Harddisk_mountPartition);
  EXPECT_EQ(mountPartition.arguments, (std::vector<std::string>{"harddisk", "partition", "mountpoint", "options"}));
  EXPECT_EQ(mountPartition.errorBefore, "options");
  EXPECT_TRUE(hookKey(HookId::Harddisk_readMasterBootRecord).postReturns);
  EXPECT_FALSE(hookKey(HookId::reboot).postReturns);
  EXPECT_TRUE(hookKey(HookId::copy).facadeOnly);
  // Adding or removing a key changes this number, so it has to be updated along with the table.
  EXPECT_EQ(hookKeys().size(), 28u);
}

// ---- layers ----

namespace {
class LayerTest : public ::testing::Test {
 protected:
  // Clearing the override lets systemLayer() follow the real machine again, which the Linux test
  // below depends on.
  void TearDown() override { setSystemNameForTests(std::nullopt); }
};
}  // namespace

TEST_F(LayerTest, ATestSelectedLayersEntryIsReachedFromAPosixOperation) {
  registerLayer({"testos", {"mount"}, [](PosixEntries& e) {
                   e.getActiveSessionIds = [](const Value&, const Value&) {
                     return std::vector<std::string>{":7", ":8"};
                   };
                 }});
  // The layer is registered as "testos" and still found for "TestOS", so the lookup ignores case,
  // while error texts keep the spelling given here.
  setSystemNameForTests("TestOS");
  EXPECT_EQ(systemLayer().system, "testos");
  // The layer supplies only the list of ids. Both single-id calls take its first element, and the
  // information call makes one map per id, so index 1 is ":8".
  EXPECT_EQ(getActiveSessionId(), ":7");
  EXPECT_EQ(getActiveConsoleSessionId(), ":7");
  ASSERT_EQ(getActiveSessionInformation().size(), 2u);
  EXPECT_EQ(getActiveSessionInformation()[1].at("SessionId"), Value(":8"));
  // The POSIX version of mount stays in place.
  try {
    // The layer lists "mount", but its callback assigns no such entry, so the call ends in one
    // that throws.
    mount("/dev/sdz1", "/mnt/x");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.text(), "mount not implemented on TestOS");
  }
}

TEST_F(LayerTest, AnUnknownSystemHasNoFacade) {
  setSystemNameForTests("Plan9");
  try {
    systemLayer();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.text(), "Unable to import System library for system Plan9");
  }
  // Constructing a hook already needs a known system; no operation has to be called for the error
  // to appear.
  EXPECT_THROW(SystemHook(), RuntimeError);
}

TEST_F(LayerTest, LinuxIsChosenOnThisMachine) {
  EXPECT_EQ(systemLayer().system, "linux");
  const auto& names = linuxLayerExports();
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // Names are compared as exact strings, so the spelling of getBlockDeviceContollerInfo must stay
  // as the export list has it.
  EXPECT_TRUE(has("umount") && has("NetworkPerformanceCounter") && has("getBlockDeviceContollerInfo"));
  // Offered only through the POSIX layer.
  EXPECT_FALSE(has("is_mounted") || has("grant_session_access") || has("getLocalFqdn"));
}

// ---- reboot and halt, only ever through stand-ins ----

namespace {

struct WaitToZero : SystemSpecificHook {
  // The arguments are passed by mutable reference, so reboot builds its command from the value
  // written here.
  void pre_reboot(HookArgs& a) override { a["wait"] = Value(0); }
};

struct ErrorRecorder : SystemSpecificHook {
  std::string seen;
  void error_halt(const HookArgs&, const Value&, const std::exception& e) override { seen = e.what(); }
};

// Waits until the detached command has run its stand-ins.
std::vector<test::StandInCall> waitForCall(const test::StandIns& s, const std::string& program) {
  // Up to 500 rounds of 10 ms give the command about five seconds. After that the calls seen so
  // far are returned, and the caller's size check fails instead of the test hanging.
  for (int i = 0; i < 500; ++i) {
    auto calls = s.calls(program);
    if (!calls.empty()) return s.calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s.calls();
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_STAND_INS();
    // With sleep recorded instead of run, even a wait of 30 seconds costs no time.
    standIns.add("sleep");
    standIns.add("shutdown");
    standIns.passThrough("bash");
  }
  test::StandIns standIns;
};

}  // namespace

TEST_F(PowerTest, RebootAndHaltRunTheirCommandLinesDetached) {
  auto r = test::runWithStandIns(standIns, [] {
    clearWhichCacheForTests();
    reboot(Value(5));
    return std::string();
  });
  ASSERT_TRUE(r.ok) << r.error;
  // shutdown is the last program of the line, so once it shows up the sleep before it has been
  // recorded as well.
  auto calls = waitForCall(standIns, "shutdown");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "sleep");
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"5"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-r", "now"}));
}

TEST_F(PowerTest, HaltWithoutWaitRunsNoSleep) {
  auto r = test::runWithStandIns(standIns, [] {
    clearWhichCacheForTests();
    shutdown(Value(0));
    return std::string();
  });
  ASSERT_TRUE(r.ok) << r.error;
  auto calls = waitForCall(standIns, "shutdown");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-h", "now"}));
}

TEST_F(PowerTest, APreRebootHookReturningZeroDropsTheSleep) {
  auto r = test::runWithStandIns(standIns, [] {
    clearWhichCacheForTests();
    auto hook = std::make_shared<WaitToZero>();
    addSystemHook(hook);
    // The hook turns 30 into 0, and a zero wait leaves sleep out altogether instead of running
    // "sleep 0".
    reboot(Value(30));
    removeSystemHook(hook);
    return std::string();
  });
  ASSERT_TRUE(r.ok) << r.error;
  auto calls = waitForCall(standIns, "shutdown");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-r", "now"}));
}

TEST_F(PowerTest, AMissingShutdownReachesTheErrorHooks) {
  test::StandIns onlySleep;
  onlySleep.add("sleep");
  onlySleep.bindOnly("shutdown");
  onlySleep.passThrough("bash");
  auto r = test::runWithStandIns(onlySleep, [] {
    clearWhichCacheForTests();
    auto hook = std::make_shared<ErrorRecorder>();
    addSystemHook(hook);
    try {
      // The lookup of shutdown fails before halt returns, so the error can be caught here and the
      // hook has already seen it.
      halt(Value(1));
    } catch (const std::exception&) {
      removeSystemHook(hook);
      return hook->seen;
    }
    return std::string("no error");
  });
  // shutdown is not on PATH (and the machine's own is bound over all the same).
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "Command 'shutdown' not found in PATH");
}

TEST_F(PowerTest, ABadWaitReachesTheErrorHooks) {
  struct Seen : SystemSpecificHook {
    std::string text;
    // repr() keeps the quotes, which shows that the hook gets the original text "soon" and not a
    // converted number.
    void error_reboot(const HookArgs& a, const Value&, const std::exception&) override { text = a["wait"].repr(); }
  };
  auto r = test::runWithStandIns(standIns, [] {
    clearWhichCacheForTests();
    auto hook = std::make_shared<Seen>();
    addSystemHook(hook);
    try {
      reboot(Value("soon"));
    } catch (const ValueError&) {
      return hook->text;
    }
    return std::string("no error");
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "'soon'");
  // The wait is rejected before any program starts, so not even sleep is recorded.
  EXPECT_TRUE(standIns.calls().empty());
}

// The common library's Windows forms over the in-memory Windows platform:
// machine UUID, clock, file locks, child processes in a session and the
// "Root" certificate store, with the running system set to Windows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../../zuvocommon/ssl/test_keys.hpp"
#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/ssl/trust_store.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/file_lock.hpp"
#include "zuvocommon/system/popen.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_facts.hpp"
#include "zuvocommon/system/windows_services.hpp"

namespace W = zuvo::legacy::Windows;
namespace w = zuvo::legacy::windows;
namespace ssl = zuvo::common::ssl;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::FakeWindowsPlatform;

namespace {

// Runs each test with Windows as the running system and the in-memory platform beneath it. Tests
// prepare the fake's lists and failures, call the common library, and then read from the fake what
// reached the platform.
class WindowsForms : public ::testing::Test {
 protected:
  WindowsForms() : fake(std::make_shared<FakeWindowsPlatform>()) {
    w::setPlatformForTests(fake);
    W::installCommonServices();
  }
  // Takes the fake back out, so that it does not stay installed after the test that set it up.
  ~WindowsForms() override { w::setPlatformForTests(nullptr); }

  /// An explorer.exe (and winlogon.exe) in session `session`.
  void sessionProcesses(std::uint32_t session) {
    // The two programs stand for two kinds of token: explorer.exe (41) for the user's and
    // winlogon.exe (40) for the elevated one. The spelling "Explorer.EXE" makes the lookup prove
    // that it ignores letter case.
    fake->processes = std::vector<w::ProcessEntry>{{4, "System"}, {40, "winlogon.exe"}, {41, "Explorer.EXE"}};
    fake->sessions = {{4, 0}, {40, session}, {41, session}};
  }

  // Declared before the fake and initialised before the constructor body, so the system is already
  // Windows when the services are installed; it also outlasts the destructor body.
  zuvo::test::ScopedSystem windows_{"windows"};
  std::shared_ptr<FakeWindowsPlatform> fake;
};

// Gives "ok" or the kind and text of the error, so that one comparison covers both. Exceptions
// from outside the library are not caught and fail the test.
template <typename Call>
std::string errorText(Call call) {
  try {
    call();
    return "ok";
  } catch (const zuvo::Exception& e) {
    return std::string(e.kindName()) + ": " + e.text();
  }
}

// ---- machine UUID and clock ----

TEST_F(WindowsForms, UuidOfTheFirstComputerSystemProduct) {
  // Two products are listed to show that the first one counts; its letters come back in lower
  // case.
  fake->productUuids = {"4C4C4544-0042-3510-8052-B4C04F4B4E32", "00000000-0000-0000-0000-000000000001"};
  EXPECT_EQ(zuvo::common::get_system_uuid(), "4c4c4544-0042-3510-8052-b4c04f4b4e32");
  fake->productUuids.clear();
  EXPECT_EQ(errorText([] { zuvo::common::get_system_uuid(); }),
            "RuntimeError: Failed to find UUID in Win32_ComputerSystemProduct");
  // The product list is still empty here, so the result shows that a failing query is reported as
  // itself and not as a missing UUID.
  fake->failures.emplace("Win32_ComputerSystemProduct", w::WindowsError("Access denied", -2147217405));
  EXPECT_EQ(errorText([] { zuvo::common::get_system_uuid(); }), "WindowsError: [Error -2147217405] Access denied");
}

TEST_F(WindowsForms, ClockIsSetInUtcWithoutMilliseconds) {
  // The 999999 microseconds are cut off: rounding them would move the second from 58 to 59.
  zuvo::common::set_system_datetime(zuvo::DateTime{2024, 2, 29, 23, 59, 58, 999999});
  ASSERT_EQ(fake->systemTimeSets.size(), 1u);
  // The third field is the day of the week, which is left at 0; the day of the month follows it.
  EXPECT_EQ(fake->systemTimeSets[0], (w::SystemTime{2024, 2, 0, 29, 23, 59, 58, 0}));
  EXPECT_TRUE(fake->clockSets.empty()) << "the local time was set";
  fake->failures.emplace("SetSystemTime", w::WindowsError("A required privilege is not held by the client.", 1314));
  EXPECT_EQ(errorText([] { zuvo::common::set_system_datetime(zuvo::DateTime{2024, 3, 1, 0, 0, 0, 0}); }),
            "WindowsError: [Error 1314] A required privilege is not held by the client.");
}

// ---- file locks ----

class WindowsLocks : public WindowsForms {
 protected:
  // The descriptor is a real one, while the locks on it exist only in the fake. The directory is a
  // member and so exists before this body opens the file in it.
  WindowsLocks() { fd = ::open((dir / "locked").c_str(), O_RDWR | O_CREAT, 0600); }
  ~WindowsLocks() override { ::close(fd); }
  // The fake's handle for a descriptor is 0x5000 plus its number, so descriptor 7 appears in the
  // recorded calls as 20487.
  std::string handle() const { return std::to_string(0x5000 + fd); }
  zuvo::test::TempDir dir;
  int fd = -1;
};

TEST_F(WindowsLocks, LockFileTakesTheRangeAndReleasesItOnEveryPath) {
  {
    // Leaving the inner block destroys the lock object, which is what releases the range.
    auto lock = zuvo::common::lock_file(fd, true);
  }
  // 2147418112 is 0x7FFF0000, the length of the range from offset 0. Both calls must name the same
  // range, since Windows unlocks only a range that matches the locked one.
  EXPECT_EQ(fake->lockCalls, (std::vector<std::string>{"LockFileEx exclusive " + handle() + " 0 2147418112",
                                                       "UnlockFileEx " + handle() + " 0 2147418112"}));
  fake->lockCalls.clear();
  try {
    // Asking for the lockf method makes no difference here: the calls are the same as for the
    // default one. The throw then shows that unwinding releases the lock.
    auto lock = zuvo::common::lock_file(fd, false, 5.0, zuvo::common::LockMethod::lockf);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(fake->lockCalls, (std::vector<std::string>{"LockFileEx shared " + handle() + " 0 2147418112",
                                                       "UnlockFileEx " + handle() + " 0 2147418112"}));
  EXPECT_TRUE(fake->rangeLocks.empty());
}

TEST_F(WindowsLocks, AnotherHandlesLockMakesItWaitOrShare) {
  // The four pairs of held and wanted locks; only shared beside shared is granted.
  struct Case {
    bool heldExclusive, exclusive;
    bool granted;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, false}, {false, false, true}};
  for (const auto& c : cases) {
    // 0x77 is a handle other than the test's own, holding the very range that lock_file asks for.
    fake->rangeLocks = {{0x77, c.heldExclusive, 0, 0x7FFF0000}};
    fake->lockCalls.clear();
    if (c.granted) {
      // A time-out of 0.0 leaves no room for waiting, so the lock has to be granted at once. The
      // count of two is the other handle's lock and this one.
      auto lock = zuvo::common::lock_file(fd, c.exclusive, 0.0);
      EXPECT_EQ(fake->rangeLocks.size(), 2u);
      continue;
    }
    EXPECT_EQ(errorText([&] { auto lock = zuvo::common::lock_file(fd, c.exclusive, 0.25); }),
              "TimeoutError: Failed to lock file after 0.25 seconds");
    EXPECT_GE(fake->lockCalls.size(), 2u) << "a refusal is tried again";
    // A lock that was never gained must not be released.
    EXPECT_EQ(std::count_if(fake->lockCalls.begin(), fake->lockCalls.end(),
                            [](const std::string& call) { return call.starts_with("UnlockFileEx"); }),
              0);
  }
  fake->rangeLocks.clear();
  // An error other than a refusal reaches the caller as it is, not as a time-out.
  fake->failures.emplace("LockFileEx", w::WindowsError("The handle is invalid.", 6));
  EXPECT_EQ(errorText([&] { auto lock = zuvo::common::lock_file(fd); }), "WindowsError: [Error 6] The handle is invalid.");
}

TEST_F(WindowsLocks, LockableFileTakesTheWideRangeUntilClosed) {
  // The 300 is the time in milliseconds that open keeps trying, as the message further down shows.
  zuvo::legacy::LockableFile file(dir / "data", 300);
  zuvo::test::writeFile(dir / "data", "kept\n");
  struct Case {
    const char* mode;
    const char* kind;
  } cases[] = {{"r", "shared"}, {"w", "exclusive"}, {"rb+", "exclusive"}};
  for (const auto& c : cases) {
    fake->lockCalls.clear();
    file.open(c.mode);
    ASSERT_EQ(fake->lockCalls.size(), 1u);
    EXPECT_TRUE(fake->lockCalls[0].starts_with(std::string("LockFileEx ") + c.kind + " ")) << fake->lockCalls[0];
    // The length is 0x7FFF0000 followed by 32 zero bits, far wider than the range of lock_file.
    EXPECT_TRUE(fake->lockCalls[0].ends_with(" 0 9223090561878065152")) << fake->lockCalls[0];
    file.close();
    EXPECT_TRUE(fake->rangeLocks.empty()) << c.mode;
  }
  // The content is written anew because the loop has opened the file with "w", which empties it.
  zuvo::test::writeFile(dir / "data", "kept\n");
  // A shared lock of another handle is enough to keep out the exclusive one that "w" needs.
  fake->rangeLocks = {{0x77, false, 0, zuvo::legacy::LockableFile::kWindowsLockLength}};
  EXPECT_EQ(errorText([&] { file.open("w"); }),
            "OSError: Failed to lock file '" + (dir / "data") + "' after 300 millis");
  // The content is still there after the refusal, so open must not empty the file before it holds
  // the lock.
  EXPECT_EQ(zuvo::test::readFile(dir / "data"), "kept\n");
}

TEST_F(WindowsForms, ChownOnlyWarns) {
  zuvo::test::TempDir dir;
  zuvo::test::writeFile(dir / "f", "x");
  LogCapture log("zuvo.general");
  // The user name is one that should not exist, so an attempt to look it up would show as an error
  // instead of the warning.
  zuvo::legacy::File(dir / "f").chown(zuvo::Value("no-such-user-anywhere"), zuvo::Value(0));
  EXPECT_TRUE(log.contains(zuvo::common::logging::WARNING, "Not implemented on windows"));
}

// ---- child processes in a session ----

TEST_F(WindowsForms, GetProcessFindsTheFirstOfThatNameInTheSession) {
  // Process 12 and 13 both match in session 2 and the first wins. 14 shows that the whole name
  // must match, not just its beginning.
  fake->processes = std::vector<w::ProcessEntry>{
      {10, "explorer.exe"}, {11, "EXPLORER.EXE"}, {12, "explorer.exe"}, {13, "explorer.exe"}, {14, "explorer.exe.bak"}};
  fake->sessions = {{10, 1}, {12, 2}, {13, 2}, {14, 2}};  // 11: its session cannot be read
  struct Case {
    std::string name;
    std::uint32_t session;
    std::optional<std::uint32_t> pid;
  } cases[] = {{"explorer.exe", 2, 12}, {"Explorer.exe", 1, 10}, {"explorer.exe", 3, std::nullopt},
               {"explorer", 2, std::nullopt}};
  for (const auto& c : cases) {
    auto found = W::get_process(c.name, c.session);
    EXPECT_EQ(found ? std::optional(found->processId) : std::nullopt, c.pid) << c.name << " " << c.session;
  }
  // Without a process list the answer is "not found" and no exception.
  fake->processes.reset();
  EXPECT_FALSE(W::get_process("explorer.exe", 1));
}

TEST_F(WindowsForms, ProcessTokenPlainOrDuplicatedAsPrimary) {
  // The fake numbers its handles one after the other, so the process handle opened just before the
  // token is plain - 1.
  const auto plain = W::get_process_user_token(41);
  EXPECT_EQ(fake->tokenCalls, (std::vector<std::string>{"OpenProcess 41", "OpenProcessToken " +
                                                                              std::to_string(plain - 1) + " 33554432"}));
  fake->tokenCalls.clear();
  const auto primary = W::get_process_user_token(41, true);
  // The first two calls open the process and its token as before; the third makes the primary
  // copy, after which the original token has to be closed.
  ASSERT_EQ(fake->tokenCalls.size(), 3u);
  EXPECT_EQ(fake->tokenCalls[2], "DuplicateTokenEx 33554432 3 1");
  // Only the two tokens handed out stay open.
  EXPECT_EQ(fake->openHandles, (std::map<w::Handle, std::string>{{plain, "token"}, {primary, "token"}}));
  // The failure comes after the process has been opened, the point at which its handle could be
  // left behind.
  fake->failures.emplace("OpenProcessToken", w::WindowsError("Access is denied.", 5));
  EXPECT_EQ(errorText([] { W::get_process_user_token(41); }), "WindowsError: [Error 5] Access is denied.");
  EXPECT_EQ(fake->openHandles.size(), 2u) << "the process handle was not closed on failure";
}

TEST_F(WindowsForms, PopenTakesTheSessionUsersEnvironment) {
  sessionProcesses(2);
  // Two rules meet here: the given USERPROFILE wins over the session user's, and the directory
  // listed twice in PATH is kept once.
  const zuvo::common::ChildEnvironment given{{"A", "1"}, {"USERPROFILE", "C:\\given"}, {"PATH", "C:\\x;C:\\x"}};
  // The session options travel inside the environment as marker variables, which the session-aware
  // process creation reads and takes out again. An option left at its default still gets its
  // marker, as "0" for the elevation shows.
  auto env = zuvo::common::popenEnvironment(given, {.session_id = 2, .session_desktop = "winlogon"});
  EXPECT_EQ(env, (zuvo::common::ChildEnvironment{{"A", "1"},
                                                 {"USERPROFILE", "C:\\given"},
                                                 {"PATH", "C:\\x"},
                                                 {"_zuvo_popen_session_id", "2"},
                                                 {"_zuvo_popen_session_elevated", "0"},
                                                 {"_zuvo_popen_session_desktop", "winlogon"}}));
  // The user's block is made while acting as that user, and no handle opened on the way stays
  // open.
  EXPECT_EQ(fake->impersonation, std::vector<std::string>{"CreateEnvironmentBlock"});
  EXPECT_TRUE(fake->openHandles.empty());

  env = zuvo::common::popenEnvironment({}, {.session_id = 2});
  EXPECT_EQ(env.at("USERPROFILE"), "C:\\Users\\someone");

  // Session 5 has no processes, so there is no explorer.exe whose user could supply the
  // environment.
  EXPECT_EQ(errorText([] { zuvo::common::popenEnvironment({}, {.session_id = 5}); }),
            "RuntimeError: Failed to find 'explorer.exe' in session 5");
}

TEST_F(WindowsForms, PopenWithTheSessionUsersEnvironmentRefusesOneNameInTwoLetterCases) {
  sessionProcesses(2);
  // The caller's entry replaces the session user's variable whatever its
  // letter case; two cases of one name in the caller's map are refused
  // before anything starts, naming both.
  auto env = zuvo::common::popenEnvironment({{"userprofile", "C:\\given"}}, {.session_id = 2});
  EXPECT_EQ(env.count("USERPROFILE"), 0u);
  EXPECT_EQ(env.at("userprofile"), "C:\\given");
  const std::string refusal =
      "ValueError: Cannot pass environment variables 'PATH' and 'Path': Windows sees one variable";
  const zuvo::common::ChildEnvironment twice{{"PATH", "C:\\a"}, {"Path", "C:\\b"}};
  EXPECT_EQ(errorText([&] { zuvo::common::popenEnvironment(twice, {.session_id = 2}); }), refusal);
  zuvo::common::subprocess::StartOptions options;
  options.env = twice;
  fake->started.clear();
  // The same refusal has to come through Popen itself, before a process is started or a handle
  // left open.
  EXPECT_EQ(errorText([&] { zuvo::common::Popen({"/usr/bin/env"}, options, {.session_id = 2}); }), refusal);
  EXPECT_TRUE(fake->started.empty());
  EXPECT_TRUE(fake->openHandles.empty());
}

/// Everything on the descriptor until its end.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  // The loop ends when read gives 0, which on a pipe happens only after every writing end has been
  // closed; an error ends it too.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST_F(WindowsForms, PopenStartsThroughThePlatformWithPipesDirectoryAndExitCode) {
  namespace sp = zuvo::common::subprocess;
  zuvo::test::TempDir dir;
  sp::StartOptions options;
  // The second entry is a marker that the caller set without asking for a session. It must not
  // reach the child, so the child's count of such names is 0.
  options.env = zuvo::common::ChildEnvironment{{"K", "a b"}, {"_zuvo_popen_session_desktop", "planted"}};
  options.in = sp::Stdio::pipe;
  options.cwd = dir.path();
  // One command shows each setting in turn: cat returns the input, pwd the directory, echo the
  // variable and grep the count of markers, then come the error stream and exit code 5.
  auto child = zuvo::common::Popen({"/bin/sh", "-c", "cat; pwd; echo \"$K\"; env | grep -c _zuvo_popen_; echo e >&2; exit 5"},
                                   options);
  EXPECT_GT(child.pid(), 0);
  ASSERT_EQ(::write(child.stdinFd(), "in\n", 3), 3);
  // Without this cat would wait for more input, and reading the output to its end would never
  // finish.
  child.closeStdin();
  // pwd may print the resolved path, so the temporary directory is compared in its canonical form.
  EXPECT_EQ(readAll(child.stdoutFd()), "in\n" + std::filesystem::canonical(dir.path()).string() + "\na b\n0\n");
  // Reading the output to its end first cannot block the child, as the two bytes of "e\n" fit into
  // the error pipe.
  EXPECT_EQ(readAll(child.stderrFd()), "e\n");
  EXPECT_EQ(child.wait(), 5);
  // The exit code is kept after the wait and can be asked for again.
  EXPECT_EQ(child.poll(), std::optional(5));

  // A time-out leaves the child running; it ends when it is killed.
  options = {};
  // An inherited stream has no pipe, so its descriptor is reported as -1.
  options.out = sp::Stdio::inherit;
  // exec puts sleep in the place of the shell, so no second process is left between the child and
  // the kill.
  auto sleeper = zuvo::common::Popen({"/bin/sh", "-c", "exec sleep 60"}, options);
  EXPECT_EQ(sleeper.stdoutFd(), -1);
  EXPECT_THROW(sleeper.wait(sp::Timeout::seconds(0.05)), zuvo::TimeoutError);
  EXPECT_FALSE(sleeper.poll());
  sleeper.killGroup();
  // A child ended by a signal reports the negative signal number, here -9 for SIGKILL.
  EXPECT_EQ(sleeper.wait(sp::Timeout::seconds(60)), -9);

  // 17 is the length of "FileNotFoundError"; the rest of the text is left open.
  EXPECT_EQ(errorText([] { zuvo::common::Popen({"/no/such/program"}); }).substr(0, 17), "FileNotFoundError");
}

TEST_F(WindowsForms, PopenInASessionGoesThroughTheSessionAwareCreation) {
  namespace sp = zuvo::common::subprocess;
  sessionProcesses(2);
  struct Case {
    zuvo::common::SessionOptions session;
    std::string desktop;
    zuvo::common::ChildEnvironment env;
  };
  zuvo::common::SessionOptions winlogon;
  winlogon.session_id = 2;
  // Without the session user's environment the child gets the given variables and nothing else,
  // which is why USERPROFILE is absent from this case.
  winlogon.session_env = false;
  winlogon.session_elevated = true;
  winlogon.session_desktop = "winlogon";
  // Everything but the session keeps its default, so the user's environment is added and no
  // desktop is named.
  zuvo::common::SessionOptions userSession;
  userSession.session_id = 2;
  const std::vector<Case> cases = {
      {winlogon, "WinSta0\\winlogon", {{"A", "1"}}},
      // the session user's environment under the given one
      {userSession, "", {{"A", "1"}, {"USERPROFILE", "C:\\Users\\someone"}}},
  };
  for (const auto& c : cases) {
    fake->started.clear();
    sp::StartOptions options;
    // The caller's own marker names session 9, which has no processes; the start works only
    // because the session from the options takes its place.
    options.env = zuvo::common::ChildEnvironment{{"A", "1"}, {"_zuvo_popen_session_id", "9"}};
    auto child = zuvo::common::Popen({"/usr/bin/env"}, options, c.session);
    const std::string printed = readAll(child.stdoutFd());
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(fake->started.size(), 1u);
    const auto& started = fake->started[0];
    EXPECT_TRUE(started.token) << "not started as the session's user";
    EXPECT_EQ(started.creation.startupInfo.desktop, c.desktop);
    // The platform must receive the environment without markers. They are instructions to the
    // process creation and not meant for the child.
    EXPECT_EQ(started.creation.environment, std::optional(c.env));
    EXPECT_EQ(started.creation.commandLine, "/usr/bin/env");
    EXPECT_EQ(printed.find("_zuvo_popen_"), std::string::npos) << printed;
    EXPECT_NE(printed.find("A=1\n"), std::string::npos) << printed;
  }
  // Session 3 is empty, and without elevation explorer.exe is the program whose token is wanted.
  EXPECT_EQ(errorText([] { zuvo::common::Popen({"/usr/bin/env"}, {}, {.session_id = 3, .session_env = false}); }),
            "RuntimeError: Failed to find 'explorer.exe' in session 3");
}

TEST_F(WindowsForms, CreateProcessWithoutMarkersIsThePlatformsCall) {
  // An empty marker counts as no session. The environment is then passed on as it stands, with the
  // empty marker still in it.
  const w::Environment emptyMarker{{"A", "1"}, {"_zuvo_popen_session_id", ""}};
  // The second round gives no environment at all, which must stay absent and not become an empty
  // one.
  for (const std::optional<w::Environment>& env : {std::optional(emptyMarker), std::optional<w::Environment>()}) {
    fake->started.clear();
    w::ProcessCreation creation;
    creation.commandLine = "cmd.exe /c ver";
    creation.environment = env;
    W::CreateProcess(creation);
    ASSERT_EQ(fake->started.size(), 1u);
    EXPECT_FALSE(fake->started[0].token);
    EXPECT_EQ(fake->started[0].creation.environment, env);
    EXPECT_EQ(fake->started[0].creation.commandLine, "cmd.exe /c ver");
  }
  // No token was opened in either round, so the session path was not entered.
  EXPECT_TRUE(fake->tokenCalls.empty());
}

TEST_F(WindowsForms, CreateProcessInASessionUsesItsTokenAndDesktop) {
  sessionProcesses(1);
  struct Case {
    std::optional<std::string> desktop;
    std::string elevated;
    std::string outcome;  // the desktop started on, or the error
    std::uint32_t tokenOf;
  } cases[] = {
      {"winlogon", "1", "WinSta0\\winlogon", 40},
      {"WinSta0\\Default", "0", "WinSta0\\Default", 41},
      {"DEFAULT", "0", "WinSta0\\DEFAULT", 41},
      {std::nullopt, "0", "", 41},
      {"WinSta0\\other", "0", "ValueError: Invalid desktop 'WinSta0\\other'", 41},
      {"screensaver", "1", "ValueError: Invalid desktop 'WinSta0\\screensaver'", 40},
  };
  for (const auto& c : cases) {
    fake->started.clear();
    fake->tokenCalls.clear();
    w::ProcessCreation creation;
    creation.commandLine = "notepad.exe";
    // Set to show that choosing a desktop leaves the caller's other startup settings alone.
    creation.startupInfo.flags = w::kSTARTF_USESHOWWINDOW;
    creation.startupInfo.showWindow = w::kSW_NORMAL;
    creation.environment = w::Environment{{"A", "1"}, {"_zuvo_popen_session_id", "1"}, {"_zuvo_popen_session_elevated", c.elevated}};
    // Without a desktop the marker is left out altogether, which is a different case from an empty
    // one.
    if (c.desktop) (*creation.environment)["_zuvo_popen_session_desktop"] = *c.desktop;
    const std::string outcome = errorText([&] { W::CreateProcess(creation); });
    ASSERT_FALSE(fake->tokenCalls.empty());
    // This holds for the refused desktops as well: the token is opened before the desktop is
    // checked, and so has to be closed again on that path.
    EXPECT_EQ(fake->tokenCalls[0], "OpenProcess " + std::to_string(c.tokenOf));
    if (outcome != "ok") {
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_TRUE(fake->started.empty());
    } else {
      ASSERT_EQ(fake->started.size(), 1u);
      const auto& started = fake->started[0];
      EXPECT_TRUE(started.token);
      EXPECT_EQ(started.creation.startupInfo.desktop, c.outcome);
      EXPECT_EQ(started.creation.startupInfo.flags, w::kSTARTF_USESHOWWINDOW);
      EXPECT_EQ(started.creation.environment, std::optional(w::Environment{{"A", "1"}}));
      EXPECT_EQ(started.creation.commandLine, "notepad.exe");
    }
    // Only the started process's two handles stay open.
    EXPECT_EQ(fake->openHandles.size(), outcome == "ok" ? 2u : 0u) << outcome;
    // The handles of the started process belong to the caller, and this test does not close them;
    // left in the map, they would add to the next round's count.
    fake->openHandles.clear();
  }
  w::ProcessCreation creation;
  // Nobody is in session 7, and with elevation asked for the missing program is winlogon.exe.
  creation.environment = w::Environment{{"_zuvo_popen_session_id", "7"}, {"_zuvo_popen_session_elevated", "1"}};
  EXPECT_EQ(errorText([&] { W::CreateProcess(creation); }), "RuntimeError: Failed to find 'winlogon.exe' in session 7");
}

TEST_F(WindowsForms, PatchPopenInstallsTheSessionAwareCreation) {
  sessionProcesses(1);
  w::ProcessCreation creation;
  creation.environment = w::Environment{{"_zuvo_popen_session_id", "1"}};
  // The patch lasts beyond a single call, so an earlier test in the same run may have installed it
  // already; the unpatched behaviour can be checked only when it has not.
  if (!W::createProcessPatched()) {
    W::createProcess(creation);
    EXPECT_FALSE(fake->started.back().token) << "unpatched creation went through the session";
  }
  zuvo::common::patch_popen();
  EXPECT_TRUE(W::createProcessPatched());
  // The same request as before now runs with a token, so the patch alone makes the marker count.
  W::createProcess(creation);
  EXPECT_TRUE(fake->started.back().token);
}

// ---- the "Root" store ----

ssl::X509Certificate makeCa(const std::string& cn, int key) {
  // create_ca returns the certificate together with its key, and only the certificate is needed
  // here. Different key numbers give different certificates under the same name.
  return ssl::create_ca({.subject = ssl::NameDict{{"CN", cn}}, .valid_days = 1, .key = ssl::testing::testKey(key)}).first;
}

/// A self-signed certificate whose subject has no common name, made by openssl.
ssl::X509Certificate namelessCertificate() {
  namespace sp = zuvo::common::subprocess;
  sp::RunOptions options(sp::Timeout::seconds(60));
  // The key goes to /dev/null because nothing is signed with it later. No output file is named, so
  // the certificate arrives on standard output.
  const auto made = sp::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", "/dev/null", "-subj", "/O=nameless", "-days", "1"},
                            options);
  return ssl::X509Certificate::fromPem(made.out);
}

TEST_F(WindowsForms, RootStoreAddsOnceFindsAndRemoves) {
  // The first two share a name but not a key, so they can be told apart only by their
  // fingerprints.
  const auto first = makeCa("Zuvo CA", 0), second = makeCa("Zuvo CA", 1), other = makeCa("Other CA", 2);
  const auto noName = namelessCertificate();
  LogCapture log("zuvocommon.general");
  ssl::install_ca(first);
  // Adding the same certificate again must leave one copy. The five entries counted below are
  // first, other, second and the two put in by hand.
  ssl::install_ca(first);
  ssl::install_ca(other);
  ssl::install_ca(second);
  // The entry that cannot be parsed and the one without a common name must not stop a search; the
  // first of them is passed over with a warning.
  fake->certStores["Root"].push_back("not a certificate");
  fake->certStores["Root"].push_back(noName.der());
  EXPECT_EQ(fake->certStores["Root"].size(), 5u);
  EXPECT_TRUE(log.contains(zuvo::common::logging::INFO, "Installing CA 'Zuvo CA' into 'Root' store"));

  const auto found = ssl::load_cas("Zuvo CA");
  // Both come back, in the order in which the store holds them.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].sha1Fingerprint(), first.sha1Fingerprint());
  EXPECT_EQ(found[1].sha1Fingerprint(), second.sha1Fingerprint());
  EXPECT_TRUE(log.contains(zuvo::common::logging::WARNING, "Failed to load certificate because of illegal values: "));
  EXPECT_FALSE(ssl::load_ca("zuvo ca").has_value()) << "the name matched in another case";

  std::string lower = second.sha1Fingerprint();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The fingerprint matches in lower case too and limits the removal to the second certificate.
  EXPECT_TRUE(ssl::remove_ca("Zuvo CA", lower));
  EXPECT_EQ(ssl::load_cas("Zuvo CA").size(), 1u);
  // Without a fingerprint the name alone decides. The repeated call finds nothing, returns false
  // and logs the absent fingerprint as None.
  EXPECT_TRUE(ssl::remove_ca("Zuvo CA"));
  EXPECT_FALSE(ssl::remove_ca("Zuvo CA"));
  EXPECT_TRUE(log.contains(zuvo::common::logging::INFO, "CA 'Zuvo CA' (None) not found, nothing to remove"));
  // Removal leaves the other entries in place and in order, including the one that is no
  // certificate.
  EXPECT_EQ(fake->certStores["Root"], (std::vector<std::string>{other.der(), "not a certificate", noName.der()}));
  EXPECT_TRUE(fake->openHandles.empty()) << "a store stayed open";
}

TEST_F(WindowsForms, RootStoreOpenCloseAndNamelessCertificates) {
  const auto noName = namelessCertificate();
  EXPECT_EQ(errorText([&] { ssl::install_ca(noName); }), "ValueError: Certificate has no common name");
  // The name is checked before the store is opened, so a refused certificate causes no store call.
  EXPECT_TRUE(fake->storeCalls.empty()) << "the store was touched";

  // This result of closing only says that the store is still in use elsewhere, so the installation
  // counts as done.
  fake->failures.emplace("CertCloseStore", w::WindowsError("pending", static_cast<int>(zuvo::common::windows::kCRYPT_E_PENDING_CLOSE)));
  ssl::install_ca(makeCa("Zuvo CA", 0));
  EXPECT_EQ(fake->certStores["Root"].size(), 1u);
  // The map must be emptied first, because emplace leaves an existing entry for the same call
  // unchanged.
  fake->failures.clear();
  fake->failures.emplace("CertCloseStore", w::WindowsError("The handle is invalid.", 6));
  // Another error on closing does reach the caller, even though the search itself has no fault.
  EXPECT_EQ(errorText([] { ssl::load_cas("Zuvo CA"); }), "WindowsError: [Error 6] The handle is invalid.");
  fake->failures.clear();
  fake->failures.emplace("CertOpenStore", w::WindowsError("Access is denied.", 5));
  EXPECT_EQ(errorText([] { ssl::remove_ca("Zuvo CA"); }), "WindowsError: [Error 5] Access is denied.");
  // The failed opening is the last call: there is no store to search or to close after it.
  EXPECT_EQ(fake->storeCalls.back(), "CertOpenStore Root");
}

}  // namespace

namespace {

TEST(RunningSystem, TheFacadeFollowsItAndItsWindowsChoiceInstallsTheCommonForms) {
  // Drops a name that an earlier test may have fixed, since that would hide the running system
  // from the facade.
  zuvo::legacy::setSystemNameForTests(std::nullopt);
  {
    zuvo::test::ScopedSystem darwin("darwin");
    EXPECT_EQ(zuvo::legacy::systemName(), "Darwin");
  }
  zuvo::test::ScopedSystem windows("windows");
  EXPECT_EQ(zuvo::legacy::systemName(), "Windows");
  // Registers the Windows layer; after it the chosen layer is the Windows one and the common
  // library's services can be fetched without an exception.
  W::registerLayer();
  EXPECT_EQ(zuvo::legacy::systemLayer().system, "windows");
  EXPECT_NO_THROW(zuvo::common::windows::services());
  // Leaves no fixed name behind for the tests that follow.
  zuvo::legacy::setSystemNameForTests(std::nullopt);
}

}  // namespace

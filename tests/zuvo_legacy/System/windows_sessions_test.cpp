// The Windows layer's sessions, desktops, tokens, commands in a session
// and impersonation, on the in-memory platform.
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/test_data.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/System/windows_sessions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"

namespace W = zuvo::legacy::Windows;
namespace win = zuvo::legacy::windows;
using zuvo::List;
using zuvo::Value;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::errorOf;
namespace logging = zuvo::common::logging;

namespace {

// Each test gets a fresh in-memory platform with the same five sessions and three processes, and
// changes the tables as it needs. The platform is taken out again at the end, so nothing carries
// over through it.
class WindowsSessions : public ::testing::Test {
 protected:
  WindowsSessions() : fake(std::make_shared<zuvo::test::FakeWindowsPlatform>()) {
    win::setPlatformForTests(fake);
    // A services session, a console user, a disconnected RDP user, a
    // listener, an idle citrix user.
    fake->wtsSessions = {{0, win::kWTSDisconnected, "", win::kWTS_PROTOCOL_TYPE_CONSOLE},
                         {1, win::kWTSActive, "Alice", win::kWTS_PROTOCOL_TYPE_CONSOLE},
                         {2, win::kWTSDisconnected, "bob", win::kWTS_PROTOCOL_TYPE_RDP},
                         {65536, win::kWTSListen, "", win::kWTS_PROTOCOL_TYPE_RDP},
                         {3, win::kWTSIdle, "ALICE", win::kWTS_PROTOCOL_TYPE_ICA}};
    // The two winlogon entries differ in case to show that a process is found by name regardless
    // of it. 4242 is the id the platform reports for commands started in the tests below.
    fake->processes = std::vector<win::ProcessEntry>{{500, "winlogon.exe"}, {600, "WinLogon.exe"}, {4242, "job.exe"}};
    // Maps a process id to its session. Session 3 has no winlogon, which the token tests use for
    // their failure.
    fake->sessions = {{500, 1}, {600, 2}, {4242, 1}};
  }
  ~WindowsSessions() override { win::setPlatformForTests(nullptr); }

  // No handle left open and none released twice.
  void expectAllReleased() {
    // The lambda runs only if the check fails; it then lists the kinds of the handles still open.
    EXPECT_TRUE(fake->openHandles.empty()) << [&] {
      std::string open;
      for (const auto& [handle, kind] : fake->openHandles) open += kind + " ";
      return open;
    }();
    EXPECT_TRUE(fake->releasedTwice.empty());
  }

  std::shared_ptr<zuvo::test::FakeWindowsPlatform> fake;
};

using Ids = std::vector<std::int64_t>;

}  // namespace

// ---- session tables ----

TEST_F(WindowsSessions, StateAndProtocolFilters) {
  EXPECT_EQ(W::getActiveSessionIds(), (Ids{1, 2}));  // active and disconnected, with a user
  // States may be given by name or by number, also mixed. The ids come in table order, not in the
  // order of the filter.
  EXPECT_EQ(W::getActiveSessionIds(Value(), Value(List{Value("idle"), Value(win::kWTSActive)})), (Ids{1, 3}));
  // An empty list lifts the state filter, yet sessions 0 and 65536 stay out because they have no
  // user.
  EXPECT_EQ(W::getActiveSessionIds(Value(), Value(List{})), (Ids{1, 2, 3}));  // no state filter
  EXPECT_EQ(W::getActiveSessionIds(Value("console"), Value(List{})), (Ids{1}));
  EXPECT_EQ(W::getActiveSessionIds(Value(win::kWTS_PROTOCOL_TYPE_ICA), Value(List{})), (Ids{3}));

  LogCapture log;
  // An unknown state is dropped with a warning. That leaves the filter empty, so the idle session
  // 3 appears as well.
  EXPECT_EQ(W::getActiveSessionIds(Value(), Value(List{Value("sleeping")})), (Ids{1, 2, 3}));
  EXPECT_TRUE(log.contains(logging::WARNING, "Invalid session state 'sleeping'")) << log.joined();
  // An unknown protocol lifts only the protocol filter; the default states still apply and keep
  // session 3 out.
  EXPECT_EQ(W::getActiveSessionIds(Value("vnc")), (Ids{1, 2}));
  EXPECT_TRUE(log.contains(logging::WARNING, "Invalid session protocol 'vnc'")) << log.joined();
  EXPECT_EQ(W::getActiveSessionId(), 1);
  fake->wtsSessions.clear();
  EXPECT_FALSE(W::getActiveSessionId().has_value());
}

TEST_F(WindowsSessions, SessionInformation) {
  // The id may be text or a number.
  const zuvo::Map info = W::getSessionInformation(Value("2"));
  EXPECT_EQ(*info.find("SessionId"), Value(2));
  EXPECT_EQ(*info.find("State"), Value(win::kWTSDisconnected));
  EXPECT_EQ(*info.find("UserName"), Value("bob"));
  EXPECT_EQ(*info.find("DomainName"), Value("CORP"));
  EXPECT_EQ(*info.find("StateName"), Value("disconnected"));
  EXPECT_EQ(*info.find("ProtocolName"), Value("rdp"));
  // An unknown session gives an empty map, not an error, so callers have to test for it before
  // reading a key.
  EXPECT_TRUE(W::getSessionInformation(Value(99)).empty());
  // Index 2 is bob's row. A protocol number without a name is reported as "unknown".
  fake->wtsSessions[2].protocol = 7;
  EXPECT_EQ(*W::getSessionInformation(Value(2)).find("ProtocolName"), Value("unknown"));
  EXPECT_EQ(W::getActiveSessionInformation().size(), 2u);
}

TEST_F(WindowsSessions, UserSessionsMatchTheBareNameInAnyCase) {
  // Index 4 is session 3, idle until now. It has to be active to pass the default state filter.
  fake->wtsSessions[4].state = win::kWTSActive;
  // The part before the backslash is cut off and not compared: the platform's domain is CORP, yet
  // "DOMAIN\alice" matches.
  EXPECT_EQ(W::getUserSessionIds(Value("DOMAIN\\alice")), (Ids{1, 3}));
  EXPECT_EQ(W::getUserSessionIds(Value("BOB")), (Ids{2}));
  // An empty name must not match the sessions that have no user.
  EXPECT_TRUE(W::getUserSessionIds(Value("")).empty());
}

TEST_F(WindowsSessions, LogoffAndLockChooseIdThenUserThenConsole) {
  W::logoffSession(Value(2));
  // An id of 0 counts as not given, so the user decides; without a user it is the console session.
  W::logoffSession(Value(0), Value("BOB"));
  W::logoffSession(Value(0));  // the console session
  W::lockSession(Value(), Value("alice"));
  W::lockWorkstation();
  W::logoffCurrentUser();
  fake->consoleSession = 0;
  W::logoffSession(Value(0));  // the console session is 0: nothing
  W::lockSession();
  // Eight calls leave six entries, since the last two find console session 0 and do nothing.
  // Locking shows up as a disconnect of the session.
  EXPECT_EQ(fake->sessionCalls, (std::vector<std::string>{"logoff 2", "logoff 2", "logoff 1", "disconnect 1",
                                                          "disconnect 1", "logoff 1"}));
  // A user who was named but has no session raises an error; there is no fall back to the console
  // session, which could be someone else's.
  EXPECT_EQ(errorOf([] { W::logoffSession(Value(), Value("x")); }), "Session of user x not found");
  EXPECT_EQ(errorOf([] { W::lockSession(Value(), Value("CORP\\bob")); }), "Session of user CORP\\bob not found");
}

TEST_F(WindowsSessions, ConsoleSessionFailureGivesOne) {
  fake->failures.emplace("WTSGetActiveConsoleSessionId", win::WindowsError("Access is denied.", 5));
  LogCapture log;
  // The failure is logged and 1 is returned, so callers cannot tell it from a real console session
  // 1.
  EXPECT_EQ(W::getActiveConsoleSessionId(), 1);
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Failed to get WTSGetActiveConsoleSessionId: [Error 5] Access is denied., returning 1"))
      << log.joined();
}

TEST_F(WindowsSessions, ShutdownsAndThePrivilege) {
  LogCapture log;
  W::reboot(Value("5"));
  W::shutdown();
  W::abortShutdown();
  // The 5 comes from the argument given as text, the 10 is the default delay. Only the reboot
  // carries the reboot flag.
  EXPECT_EQ(fake->sessionCalls, (std::vector<std::string>{"shutdown 'Zuvo reboot' 5 force reboot",
                                                          "shutdown 'Zuvo shutdown' 10 force", "abort"}));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Rebooting in 5 seconds"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Shutting down in 10 seconds"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Aborting system shutdown"));
  const std::string privilege = "LookupPrivilegeValue SeShutdownPrivilege";
  // Reboot, shutdown and abort each request the privilege for themselves.
  EXPECT_EQ(std::count(fake->tokenCalls.begin(), fake->tokenCalls.end(), privilege), 3);
  W::adjustPrivilege(Value("SeBackupPrivilege"), Value(0));
  // The last number is the attribute passed in; 0 disables the privilege, where enabling it passes
  // 2.
  EXPECT_EQ(fake->tokenCalls.back(), "AdjustTokenPrivileges 17 0");
  expectAllReleased();
}

// ---- desktops and access lists ----

TEST_F(WindowsSessions, DesktopsAndWindowStations) {
  EXPECT_EQ(W::getDesktops(), (std::vector<std::string>{"default", "winlogon"}));
  EXPECT_EQ(W::getActiveDesktopName(), "Default");
  W::switchDesktop(Value("other"));
  const auto station = W::createWindowStation(Value("zuvo"));
  ASSERT_TRUE(station.has_value());
  // The handle belongs to the caller, who must release it, as with the desktop below.
  fake->release(*station);

  const auto desktop = W::createDesktop(Value("other"), Value("cmd.exe /c setup"));
  ASSERT_TRUE(desktop.has_value());
  fake->release(*desktop);
  ASSERT_EQ(fake->started.size(), 1u);
  const auto& creation = fake->started[0].creation;
  EXPECT_EQ(creation.commandLine, "cmd.exe /c setup");
  // The command is started on the desktop just created, not on the current one.
  EXPECT_EQ(creation.startupInfo.desktop, "other");
  EXPECT_EQ(creation.currentDirectory, "c:\\");
  EXPECT_EQ(creation.creationFlags, win::kCREATE_NEW_CONSOLE);
  EXPECT_TRUE(creation.inheritHandles);
  EXPECT_FALSE(creation.environment.has_value());

  LogCapture log;
  fake->failures.emplace("CreateDesktop", win::WindowsError("Access is denied.", 5));
  fake->failures.emplace("CreateWindowStation", win::WindowsError("Access is denied.", 5));
  EXPECT_FALSE(W::createDesktop(Value("broken"), Value("cmd.exe")).has_value());
  // The result is empty because there is no desktop handle, which does not mean that the command
  // was not started.
  EXPECT_EQ(fake->started.size(), 2u);  // the command runs all the same
  EXPECT_FALSE(W::createWindowStation(Value("broken")).has_value());
  EXPECT_TRUE(log.contains(logging::ERROR, "Failed to create desktop 'broken': [Error 5] Access is denied."));
  EXPECT_TRUE(log.contains(logging::ERROR, "Failed to create window station 'broken': [Error 5] Access is denied."));
  expectAllReleased();
}

TEST_F(WindowsSessions, CopyAclOverEachEntryType) {
  win::Acl src;
  src.revision = 4;
  // Fills every field a copy could carry, so that a dropped or added value shows in the
  // comparisons below.
  const auto ace = [](int type) {
    win::Ace a;
    a.type = type;
    a.flags = 0x13;
    a.mask = 0x1f;
    a.sid = "S-1-5-" + std::to_string(type);
    a.objectType = "object";
    a.inheritedObjectType = "inherited";
    return a;
  };
  for (int type : {win::kACCESS_ALLOWED_ACE_TYPE, win::kACCESS_DENIED_ACE_TYPE, win::kSYSTEM_AUDIT_ACE_TYPE,
                   win::kACCESS_ALLOWED_OBJECT_ACE_TYPE, win::kACCESS_DENIED_OBJECT_ACE_TYPE,
                   win::kSYSTEM_AUDIT_OBJECT_ACE_TYPE, 3 /* a type not copied */}) {
    src.entries.push_back(ace(type));
  }
  win::Acl dest;
  LogCapture log;
  // The result is the number of entries in the source, not of those copied: seven against six, as
  // type 3 is skipped.
  EXPECT_EQ(W::copyACL(src, dest), 7u);
  ASSERT_EQ(fake->acesAdded.size(), 6u);
  for (const auto& [revision, added] : fake->acesAdded) EXPECT_EQ(revision, 4);
  // What a plain entry looks like after copying: mask and SID are kept, the flags 0x13 and the
  // object types are gone, and audit entries have both audit settings on.
  const auto plain = [](int type, bool audit) {
    win::Ace a;
    a.type = type;
    a.mask = 0x1f;
    a.sid = "S-1-5-" + std::to_string(type);
    a.auditSuccess = a.auditFailure = audit;
    return a;
  };
  EXPECT_EQ(dest.entries[0], plain(win::kACCESS_ALLOWED_ACE_TYPE, false));
  EXPECT_EQ(dest.entries[1], plain(win::kACCESS_DENIED_ACE_TYPE, false));
  EXPECT_EQ(dest.entries[2], plain(win::kSYSTEM_AUDIT_ACE_TYPE, true));
  // Object entries keep their flags and both object types, so they equal the source entry.
  EXPECT_EQ(dest.entries[3], ace(win::kACCESS_ALLOWED_OBJECT_ACE_TYPE));
  EXPECT_EQ(dest.entries[4], ace(win::kACCESS_DENIED_OBJECT_ACE_TYPE));
  win::Ace auditObject = ace(win::kSYSTEM_AUDIT_OBJECT_ACE_TYPE);
  // The object audit entry keeps everything and gains both audit settings.
  auditObject.auditSuccess = auditObject.auditFailure = true;
  EXPECT_EQ(dest.entries[5], auditObject);
  EXPECT_TRUE(log.contains(logging::TRACE, "copyACL: ace count is 7"));
  // Entries are numbered from 0, so #6 is the skipped seventh; it is logged before its type is
  // sorted out.
  EXPECT_TRUE(log.contains(logging::TRACE, "copyACL: processing ace #6"));
}

TEST_F(WindowsSessions, GrantsGiveTheirEntriesFlagsAndIndexes) {
  win::Acl existing;
  existing.entries = {win::Ace{}, win::Ace{}};
  fake->dacls[0x50] = existing;
  // The two entries already there are kept, so the new ones get the indexes 2 and 3.
  EXPECT_EQ(W::addUserToWindowStation(0x50, "S-1-5-5-0-1"), (std::vector<std::size_t>{2, 3}));
  ASSERT_EQ(fake->securitySet.size(), 1u);
  const auto& [object, descriptor] = fake->securitySet[0];
  EXPECT_EQ(object, 0x50u);
  // The list has to be marked as present and as not defaulted, or it would not count as one set
  // explicitly.
  EXPECT_TRUE(descriptor.daclPresent);
  EXPECT_FALSE(descriptor.daclDefaulted);
  ASSERT_EQ(descriptor.dacl->entries.size(), 4u);
  const auto& inherited = descriptor.dacl->entries[2];
  // The first entry is inherit-only: it reaches objects created inside the window station but not
  // the station itself.
  EXPECT_EQ(inherited.flags, win::kCONTAINER_INHERIT_ACE | win::kINHERIT_ONLY_ACE | win::kOBJECT_INHERIT_ACE);
  EXPECT_EQ(inherited.mask, win::kGENERIC_READ | win::kGENERIC_WRITE | win::kGENERIC_EXECUTE | win::kGENERIC_ALL);
  EXPECT_EQ(inherited.sid, "S-1-5-5-0-1");
  const auto& own = descriptor.dacl->entries[3];
  // The second entry is for the station itself and is not handed down.
  EXPECT_EQ(own.flags, win::kNO_PROPAGATE_INHERIT_ACE);
  EXPECT_EQ(own.mask, 0x000F037Fu);
  EXPECT_EQ(fake->acesAdded.back().first, win::kACL_REVISION);

  // A desktop without a list gets a list of the one entry.
  EXPECT_EQ(W::addUserToDesktop(0x51, "S-1-5-5-0-1"), (std::vector<std::size_t>{0}));
  const auto& entry = fake->securitySet.back().second.dacl->entries.at(0);
  EXPECT_EQ(entry.mask, 0x000F01FFu);
  EXPECT_EQ(entry.flags, 0u);
}

// ---- tokens and commands in a session ----

TEST_F(WindowsSessions, LogonSidAndUserToken) {
  fake->tokenGroups = {{"S-1-1-0", 7}, {"S-1-5-5-0-99", 0xC0000007}};
  // The SID comes from the groups of the token, not from its user. Once the matching group is
  // removed the result is empty, not an error.
  EXPECT_EQ(W::getUserSidFromHandle(1), "S-1-5-5-0-99");
  fake->tokenGroups.pop_back();
  EXPECT_FALSE(W::getUserSidFromHandle(1).has_value());

  // Session 2 leads to process 600. Handles are numbered in the order they are issued, first the
  // process, then its token, then the duplicate, so the process handle is token - 2.
  const W::Handle token = W::getUserToken(Value(2));
  EXPECT_EQ(fake->tokenCalls,
            (std::vector<std::string>{"OpenProcess 600", "OpenProcessToken " + std::to_string(token - 2) + " 131307",
                                      "LookupPrivilegeValue SeDebugPrivilege", "DuplicateTokenEx 33554432 1 1",
                                      "SetTokenInformation 2", "AdjustTokenPrivileges 16 2"}));
  EXPECT_EQ(fake->openHandles.size(), 1u);  // only the new token, the caller's
  fake->release(token);
  EXPECT_EQ(errorOf([] { W::getUserToken(Value(3)); }),
            "Failed to get user token, pid of 'winlogon.exe' not found in session '3'");
  // With -1 the layer looks up the session itself and finds 1, as the message shows.
  EXPECT_EQ(errorOf([] { W::getUserToken(Value(-1), Value("explorer.exe")); }),
            "Failed to get user token, pid of 'explorer.exe' not found in session '1'");
  expectAllReleased();
}

TEST_F(WindowsSessions, RunCommandOnTheDefaultDesktopWithoutCreatingOne) {
  zuvo::test::FakeClock clock;
  LogCapture log;
  // "Default" is recognised in any case and becomes winsta0\default, so no desktop is opened or
  // created. The result is empty because the call waited for the process to end.
  EXPECT_FALSE(W::runCommandInSession(Value("setup.exe /s"), Value(1), Value("Default")).has_value());
  ASSERT_EQ(fake->started.size(), 1u);
  const auto& creation = fake->started[0].creation;
  EXPECT_EQ(creation.startupInfo.desktop, "winsta0\\default");
  EXPECT_EQ(creation.creationFlags, win::kNORMAL_PRIORITY_CLASS);
  EXPECT_TRUE(fake->desktopCalls.empty());
  EXPECT_TRUE(log.contains(logging::NOTICE,
                           "Executing: 'setup.exe /s' in session '1' on desktop 'winsta0\\default'"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Process 4242 ended with exit code 0")) << log.joined();
  expectAllReleased();

  fake->exitCode = 3;
  // The poll count is carried over from the first command and has to be reset. The process then
  // looks alive twice, which gives the two pauses checked below.
  fake->polls = 0;
  fake->pollsUntilEnd = 2;
  // No session is given, so the layer chooses one. A timeout of 0 sets no limit, and the last
  // argument asks for no console window.
  W::runCommandInSession(Value("setup.exe"), Value(), Value("Other"), Value("winlogon.exe"), Value(true), Value(0),
                         Value(true));
  // The default desktop is opened first because its access list is used for the new one.
  EXPECT_EQ(fake->desktopCalls, (std::vector<std::string>{"OpenDesktop default 0 33554432", "CreateDesktop other"}));
  EXPECT_EQ(fake->started.back().creation.startupInfo.desktop, "winsta0\\other");
  EXPECT_EQ(fake->started.back().creation.creationFlags, win::kNORMAL_PRIORITY_CLASS | win::kCREATE_NO_WINDOW);
  // A non-zero exit code is a warning, where 0 was a notice; neither raises an error.
  EXPECT_TRUE(log.contains(logging::WARNING, "Process 4242 ended with exit code 3")) << log.joined();
  EXPECT_EQ(clock.sleeps(), std::vector<double>(2, 0.1));
  EXPECT_EQ(fake->openHandles.size(), 1u);  // the created desktop stays for the command
}

TEST_F(WindowsSessions, RunCommandTimesOutAfterElevenPauses) {
  zuvo::test::FakeClock clock;
  // With -1 the process does not end by itself.
  fake->pollsUntilEnd = -1;
  EXPECT_EQ(errorOf([] {
              W::runCommandInSession(Value("hang.exe"), Value(1), Value("default"), Value("winlogon.exe"), Value(true),
                                     Value(1));
            }),
            "Timed out after 1.0999999999999999 seconds while waiting for process 4242");
  // Ten additions of 0.1 give 0.9999999999999999, still below the limit of 1, so an eleventh pause
  // is made. That also explains the odd number in the message.
  EXPECT_EQ(clock.sleeps(), std::vector<double>(11, 0.1));
  // The platform forms a process handle as 0x1000 plus the process id. After a timeout the process
  // is ended with exit code 0.
  EXPECT_EQ(fake->terminated, (std::vector<std::pair<W::Handle, unsigned>>{{0x1000 + 4242, 0}}));
  expectAllReleased();
}

TEST_F(WindowsSessions, InterruptEndsTheWaitForACommandAndTheCommand) {
  zuvo::test::FakeClock clock;
  fake->pollsUntilEnd = -1;
  // Noted before the command starts, so the wait finds it. With a timeout of 0 nothing else could
  // end this wait.
  zuvo::noteInterrupt();
  EXPECT_THROW(W::runCommandInSession(Value("hang.exe"), Value(1), Value("default"), Value("winlogon.exe"), Value(true),
                                      Value(0)),
               zuvo::Interrupted);
  // The flag is not tied to this test and would interrupt later waits if left set.
  zuvo::clearInterrupt();
  ASSERT_EQ(fake->terminated.size(), 1u);
  // Exit code 1 here, unlike the 0 used after a timeout.
  EXPECT_EQ(fake->terminated.front().second, 1u);
  expectAllReleased();
}

TEST_F(WindowsSessions, RunCommandWithoutWaitingHandsOverTheProcess) {
  const auto process = W::runCommandInSession(Value("x.exe"), Value(2), Value("default"), Value("winlogon.exe"),
                                              Value(false));
  // Without waiting the result is filled and its process and thread handles pass to the caller,
  // who must close them.
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->processId, 4242u);
  EXPECT_EQ(fake->openHandles.size(), 2u);  // process and thread, the caller's
  EXPECT_EQ(errorOf([] { W::runCommandInSession(Value("x.exe"), Value(3)); }),
            "Failed to get user token, pid of 'winlogon.exe' not found in session '3'");
}

// ---- impersonation ----

TEST_F(WindowsSessions, ImpersonateConstruction) {
  EXPECT_EQ(errorOf([] { W::Impersonate none; }), "Neither username nor user token given");
  W::Impersonate plain(Value("someone"), Value("pw-12345"));
  // No domain was given, so the name comes from the platform.
  EXPECT_EQ(plain.domain(), "CLIENT01");
  EXPECT_EQ(plain.winsta(), "winsta0");
  EXPECT_EQ(plain.desktop(), "default");
  // The first part becomes the domain in upper case and the last the user name as written; the
  // middle part is dropped. Window station and desktop are turned to lower case.
  W::Impersonate other(Value("corp\\x\\Someone"), Value(""), std::nullopt, Value("Service-0x0\\MyDesk"));
  EXPECT_EQ(other.username(), "Someone");
  EXPECT_EQ(other.domain(), "CORP");
  EXPECT_EQ(other.winsta(), "service-0x0");
  EXPECT_EQ(other.desktop(), "mydesk");
  // A token makes empty names acceptable, and an empty desktop falls back to the default one.
  W::Impersonate empty(Value(""), Value(""), W::Handle{5}, Value(""));
  EXPECT_EQ(empty.desktop(), "default");
  EXPECT_EQ(empty.userToken(), W::Handle{5});
}

TEST_F(WindowsSessions, InteractiveStartRunAndEnd) {
  // Start needs a logon SID among the token's groups, because that is what it grants access to.
  fake->tokenGroups = {{"S-1-5-5-0-42", 0xC0000007}};
  zuvo::test::FakeClock clock;
  LogCapture log;
  {
    W::Impersonate user(Value("someone"), Value("Pa55-w0rd!"));
    // The second argument asks for no new desktop, the third for the user's profile and
    // environment.
    user.start(Value("INTERACTIVE"), Value(false), Value(true));
    EXPECT_EQ(fake->logons, std::vector<std::string>{"CLIENT01\\someone Pa55-w0rd! 2 0"});
    EXPECT_FALSE(user.holdsPassword());  // wiped once used
    // Access to the current window station and desktop.
    ASSERT_EQ(fake->securitySet.size(), 2u);
    EXPECT_EQ(fake->securitySet[0].first, zuvo::test::FakeWindowsPlatform::kProcessWindowStation);
    EXPECT_EQ(fake->securitySet[1].first, zuvo::test::FakeWindowsPlatform::kThreadDesktop);
    EXPECT_EQ(user.userEnvironment()->at("USERPROFILE"), "C:\\Users\\someone");
    EXPECT_FALSE(user.runCommand(Value("notepad.exe")).has_value());
    const auto& creation = fake->started.back().creation;
    EXPECT_EQ(creation.startupInfo.desktop, "winsta0\\default");
    EXPECT_EQ(creation.startupInfo.flags, win::kSTARTF_USESHOWWINDOW | win::kSTARTF_USESTDHANDLES);
    EXPECT_EQ(creation.startupInfo.showWindow, win::kSW_NORMAL);
    EXPECT_EQ(creation.creationFlags, win::kCREATE_NEW_CONSOLE);
    EXPECT_FALSE(creation.inheritHandles);
    // The command gets the environment built for the user instead of inheriting the caller's.
    EXPECT_EQ(creation.environment, user.userEnvironment());
    user.end();
    expectAllReleased();
    user.end();  // nothing released twice, nothing raised
  }                // and destruction ends once more
  expectAllReleased();
  // Two calls of end and the destructor give three reverts, while the profile, the environment and
  // the impersonation were set up once.
  EXPECT_EQ(fake->impersonation,
            (std::vector<std::string>{"LoadUserProfile someone", "CreateEnvironmentBlock", "ImpersonateLoggedOnUser",
                                      "RevertToSelf", "RevertToSelf", "RevertToSelf"}));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Running command 'notepad.exe' as user 'someone' on desktop 'default'"));
  EXPECT_FALSE(log.any("Pa55-w0rd!")) << log.joined();
  // The password is registered as a secret for the logger.
  EXPECT_TRUE(logging::secrets().count("Pa55-w0rd!"));
}

TEST_F(WindowsSessions, NewDesktopAndNetworkCredentials) {
  fake->tokenGroups = {{"S-1-5-5-0-42", 0xC0000007}};
  LogCapture log;
  {
    W::Impersonate user(Value("someone"), Value("secret-1"), std::nullopt, Value("Winsta0\\Private"));
    user.start(Value("NEW_CREDENTIALS"), Value(true));
    // The new window station becomes that of the process before the desktop is created, since
    // Windows creates a desktop in the current station of the process.
    EXPECT_EQ(fake->desktopCalls,
              (std::vector<std::string>{"OpenWindowStation winsta0 393216", "SetProcessWindowStation 65538",
                                        "OpenDesktop default 0 33554432", "CreateDesktop private",
                                        "SetThreadDesktop 65540"}));
    // The logon type changes nothing here: access is granted on a station and a desktop as in the
    // interactive case.
    EXPECT_EQ(fake->securitySet.size(), 2u);  // the new station and desktop
    const auto process = user.runCommand(Value("net use"), Value(false));
    // This logon type applies the user to network access only, so the message is worded
    // differently from the interactive one.
    EXPECT_TRUE(log.contains(logging::NOTICE, "Running command 'net use' on desktop 'private', using network "
                                              "credentials of user 'someone'"));
    // The command was not waited for, so its handles are the caller's to close.
    fake->release(process->process);
    fake->release(process->thread);
  }
  // The saved station and desktop are set again, the new ones closed.
  const std::vector<std::string> tail(fake->desktopCalls.end() - 2, fake->desktopCalls.end());
  // The station goes back before the desktop, because a thread can only be set to a desktop of its
  // process's current station.
  EXPECT_EQ(tail, (std::vector<std::string>{"SetProcessWindowStation 112", "SetThreadDesktop 113"}));
  EXPECT_TRUE(fake->releasedTwice.empty());
}

TEST_F(WindowsSessions, BadLogonTypeFailsAfterEnd) {
  // Issued by the platform, so that closing the token is tracked.
  W::Impersonate user(Value(""), Value(""), W::Handle{fake->issue("token")});
  EXPECT_EQ(errorOf([&] { user.start(Value("BATCH")); }), "Invalid logon type 'BATCH'");
  EXPECT_FALSE(user.userToken().has_value());  // end ran: the given token is closed
  expectAllReleased();
  // The logon type is rejected before a profile or an impersonation is set up, so the revert done
  // by end is the sole entry.
  EXPECT_EQ(fake->impersonation, std::vector<std::string>{"RevertToSelf"});
}

TEST_F(WindowsSessions, AFailureAtEachStepOfStartReleasesEverythingOnce) {
  fake->tokenGroups = {{"S-1-5-5-0-42", 0xC0000007}};
  // These are the keys under which the platform looks up injected failures, one for each pass of
  // the loop.
  const std::vector<std::string> steps = {"LogonUser",          "OpenWindowStation",      "SetProcessWindowStation",
                                          "CreateDesktop",      "OpenDesktop",            "SetThreadDesktop",
                                          "GetTokenInformation", "GetUserObjectSecurity", "SetUserObjectSecurity",
                                          "LoadUserProfile",    "CreateEnvironmentBlock", "ImpersonateLoggedOnUser"};
  for (const auto& step : steps) {
    fake->failures.clear();
    // Cleared so that a leftover from one step is not counted against the next.
    fake->openHandles.clear();
    fake->releasedTwice.clear();
    fake->failures.emplace(step, win::WindowsError("Injected failure.", 31));
    LogCapture log;
    {
      W::Impersonate user(Value("someone"), Value("pw-abcdef"), std::nullopt, Value("private"));
      try {
        user.start(Value("INTERACTIVE"), Value(true), Value(true));
        // A desktop that cannot be created is opened instead, and without
        // the list of "default" a desktop is created all the same.
        EXPECT_TRUE(step == "CreateDesktop" || step == "OpenDesktop") << step;
        user.end();
      } catch (const win::WindowsError& e) {
        EXPECT_EQ(e.errnum(), 31) << step;
        // The error is logged as well as raised, and it is the injected one, not a later failure
        // from cleaning up.
        EXPECT_TRUE(log.contains(logging::ERROR, "[Error 31] Injected failure.")) << step;
      }
      // Checked while the object still exists: a failed start must release what it opened without
      // relying on the destructor.
      EXPECT_TRUE(fake->openHandles.empty()) << step;
    }
    // Checked after the destructor, whose further end must not release a handle again.
    EXPECT_TRUE(fake->releasedTwice.empty()) << step;
    EXPECT_FALSE(log.any("pw-abcdef")) << step;
  }
}

TEST_F(WindowsSessions, EndGoesOnPastFailingSteps) {
  fake->tokenGroups = {{"S-1-5-5-0-42", 0xC0000007}};
  W::Impersonate user(Value("someone"), Value("pw-abcdef"));
  user.start(Value("INTERACTIVE"), Value(true), Value(true));
  // Injected after start, which makes the same two calls, so that only the way back in end fails.
  fake->failures.emplace("SetProcessWindowStation", win::WindowsError("Injected failure.", 31));
  fake->failures.emplace("SetThreadDesktop", win::WindowsError("Injected failure.", 31));
  LogCapture log;
  EXPECT_NO_THROW(user.end());
  // Failures on the way back are logged at debug level and passed over; the remaining handles are
  // closed all the same.
  EXPECT_TRUE(log.contains(logging::DEBUG, "Failed to set process WindowStation: [Error 31] Injected failure."));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Failed to set thread Desktop: [Error 31] Injected failure."));
  expectAllReleased();
}

TEST(WindowsLayerComplete, TheFacadeOffersEveryNameImplemented) {
  W::registerLayer();
  // Makes the facade choose the Windows layer whatever system the test runs on.
  zuvo::legacy::setSystemNameForTests("windows");
  const auto exports = zuvo::legacy::systemLayer().exports;
  // Reset before the checks, because a failing ASSERT would leave the test with the name still
  // set.
  zuvo::legacy::setSystemNameForTests(std::nullopt);
  // The count is fixed, so adding or removing an exported name means changing it here.
  ASSERT_EQ(exports.size(), 72u);
  // Checks each name by itself, so that one listed but not implemented is reported by name.
  for (const auto& name : exports) EXPECT_NO_THROW(W::requireImplemented(name)) << name;
  EXPECT_EQ(std::count(exports.begin(), exports.end(), "WTS_STATES"), 0);
  EXPECT_EQ(std::count(exports.begin(), exports.end(), "WTS_PROTOCOLS"), 0);
}

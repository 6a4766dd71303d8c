// The Windows layer's host facts, registry, drives, shares, users, clock,
// firmware probes and version resources, on the in-memory platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_system.hpp"
#include "support/test_data.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/utils/base64_decode.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace W = zuvo::legacy::Windows;
namespace win = zuvo::legacy::windows;
using zuvo::List;
using zuvo::Map;
using zuvo::Value;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::errorOf;
namespace fs = std::filesystem;

namespace {

// The constructor puts the fake platform in place before a test body runs, and the destructor
// passes null so that no later test keeps talking to this one. The test holds the same shared
// object as the layer, which lets it set state before a call and read the recorded calls
// afterwards.
class WindowsHost : public ::testing::Test {
 protected:
  WindowsHost() : fake(std::make_shared<zuvo::test::FakeWindowsPlatform>()) { win::setPlatformForTests(fake); }
  ~WindowsHost() override { win::setPlatformForTests(nullptr); }
  std::shared_ptr<zuvo::test::FakeWindowsPlatform> fake;
};

// The std::string around the macro is needed because two string literals cannot be joined with +.
std::string fixture(const std::string& name) { return std::string(ZUVO_TEST_SOURCE_DIR) + "/support/windows/" + name; }

}  // namespace

// ---- host facts ----

TEST_F(WindowsHost, ArchitectureAndHotfixNames) {
  // Either flag alone is enough for x64: the first row sets only program64, the second only wow64.
  // With both false the name says x86. A version without a name of its own, such as 5.1 or 6.4,
  // gives "unknown" instead of failing, and the architecture is still part of the name.
  struct Case {
    bool program64, wow64;
    std::pair<int, int> version;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, false, {6, 1}, "patchroll-win7-win2008r2-x64-glb"},
      {false, true, {6, 1}, "patchroll-win7-win2008r2-x64-glb"},
      {false, false, {6, 3}, "patchroll-win81-x86-glb"},
      {false, false, {5, 1}, "patchroll-unknown-x86-glb"},
      {true, false, {6, 4}, "patchroll-unknown-x64-glb"},
      {true, false, {6, 0}, "patchroll-vista-win2008-x64-glb"},
      {true, false, {10, 0}, "patchroll-win10-win2016-x64-glb"},
      {false, false, {11, 0}, "patchroll-win11-x86-glb"},
  };
  for (const auto& c : cases) {
    // All three fields are set for each row, because the fake keeps its state from one row to the
    // next.
    fake->program64 = c.program64;
    fake->wow64 = c.wow64;
    fake->version = c.version;
    EXPECT_EQ(W::getZuvoHotfixName(), c.expected) << c.version.first << "." << c.version.second;
  }
}

TEST_F(WindowsHost, ArchitectureFailureIsLoggedAndX86) {
  fake->program64 = false;
  // With program64 false the answer depends on the IsWow64Process call, which is made to fail
  // here. The failure must not reach the caller: it is logged and the default is returned.
  fake->failures.emplace("IsWow64Process", win::WindowsError("Access is denied.", 5));
  LogCapture log;
  // The expected text below has the Windows form "[Error 5]", so the system name is switched for
  // the rest of the test.
  zuvo::test::ScopedSystem windows("windows");
  EXPECT_EQ(W::getArchitecture(), "x86");
  // The platform error in the Windows form of an error text.
  EXPECT_TRUE(log.any("Error determining OS-Architecture: '[Error 5] Access is denied.'")) << log.joined();
  EXPECT_TRUE(log.any("returning default: 'x86'")) << log.joined();
}

TEST_F(WindowsHost, HostnameAndTheFqdnDotRule) {
  fake->computer = "CLIENT01";
  // Two dots make this a full name. Its first label is dropped and the lower-cased computer name
  // takes its place, so "Other.Domain.Example" becomes "client01.domain.example". With a single
  // dot, as in "other.example" further down, the domain part is not used at all.
  fake->fqdn = "Other.Domain.Example";
  EXPECT_EQ(W::getHostname(), "client01");
  EXPECT_EQ(W::getFQDN(), "client01.domain.example");  // host label from the computer name
  fake->fqdn = "other.example";                         // one dot: the name alone
  EXPECT_EQ(W::getFQDN(), "client01");
}

TEST_F(WindowsHost, ProxyIsNeverRead) { EXPECT_TRUE(W::getSystemProxySetting().isNone()); }

// ---- registry ----

TEST_F(WindowsHost, ValueTypesFollowTheNumber) {
  struct Case {
    Value value;
    std::uint32_t type;
    Value stored;
  };
  // The first two rows sit on either side of the 32-bit limit: 4294967295 is the largest value
  // that fits a DWORD, and one more needs a QWORD. A boolean is stored as the number 1, and a
  // fraction has no registry type of its own here, so it becomes the text "1.5".
  const std::vector<Case> cases = {
      {Value(4294967295LL), win::kREG_DWORD, Value(4294967295LL)},
      {Value(4294967296LL), win::kREG_QWORD, Value(4294967296LL)},
      {Value(true), win::kREG_DWORD, Value(1)},
      {Value("5"), win::kREG_SZ, Value("5")},
      {Value(1.5), win::kREG_SZ, Value("1.5")},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that entry 0 is the write of this row and not an earlier one.
    fake->writtenValues.clear();
    W::setRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("v"), c.value);
    ASSERT_EQ(fake->writtenValues.size(), 1u);
    EXPECT_EQ(std::get<1>(fake->writtenValues[0]), c.type) << c.value.repr();
    EXPECT_EQ(std::get<2>(fake->writtenValues[0]), c.stored) << c.value.repr();
  }
  // Every row wrote to the same value name, so the read finds what the last row left: the text
  // "1.5", not a number.
  EXPECT_EQ(W::getRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("v")), Value("1.5"));
}

TEST_F(WindowsHost, ViewsGiveTheirFlagsAndKeysAreAlwaysClosed) {
  fake->registry[{W::kHKEY_LOCAL_MACHINE, "Software\\Zuvo"}]["v"] = Value("x");
  const std::vector<std::pair<std::string, std::uint32_t>> views = {
      {"32bit", win::kKEY_WOW64_32KEY}, {"64bit", win::kKEY_WOW64_64KEY}, {"sysnative", win::kKEY_WOW64_64KEY},
      {"other", 0}};
  for (const auto& [view, flag] : views) {
    // After the reset the read is call 0 and the write is call 1. The view's flag must be added to
    // the access rights of both, since a read and a write with different flags could reach
    // different parts of the registry.
    fake->registryCalls.clear();
    W::getRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("v"), Value(view));
    W::setRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("w"), Value(1), Value(view));
    ASSERT_EQ(fake->registryCalls.size(), 2u);
    EXPECT_EQ(fake->registryCalls[0].access, win::kKEY_READ | flag) << view;
    EXPECT_EQ(fake->registryCalls[1].access, win::kKEY_WRITE | flag) << view;
  }
  // Without a view argument the choice depends on the program itself: one that is not 64-bit asks
  // for the 32-bit view.
  fake->program64 = false;
  fake->registryCalls.clear();
  W::getRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("v"));
  EXPECT_EQ(fake->registryCalls[0].access, win::kKEY_READ | win::kKEY_WOW64_32KEY);

  // A missing value fails with the platform's error, and the key is closed.
  const auto closedBefore = fake->closedKeys.size();
  // The read fails after the key was opened. Comparing with the count taken before shows that the
  // key is closed even though an exception leaves the function.
  EXPECT_THROW(W::getRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("missing")), zuvo::OSError);
  EXPECT_EQ(fake->closedKeys.size(), closedBefore + 1);
  // The same rule on the writing side: the key is open by the time setting the value is refused.
  fake->failures.emplace("RegSetValueEx", win::WindowsError("Access is denied.", 5));
  EXPECT_THROW(W::setRegistryValue(W::kHKEY_LOCAL_MACHINE, Value("Software\\Zuvo"), Value("v"), Value(1)),
               zuvo::OSError);
  EXPECT_EQ(fake->closedKeys.size(), closedBefore + 2);
  W::createRegistryKey(W::kHKEY_CURRENT_USER, Value("Software\\New"));
  EXPECT_EQ(fake->closedKeys.size(), closedBefore + 3);
  EXPECT_TRUE(fake->registry.count({W::kHKEY_CURRENT_USER, "Software\\New"}));
}

// ---- drives ----

TEST_F(WindowsHost, FreeDriveFromTheStartLetter) {
  // With a, c and g taken, the default search gives "b:". A start letter may be upper case: "G"
  // finds g taken and moves on to "h:".
  fake->drivesInUse = {'a', 'c', 'g'};
  EXPECT_EQ(W::getFreeDrive(), "b:");
  EXPECT_EQ(W::getFreeDrive(Value("G")), "h:");
  // Emptied so that the next check shows exactly which drives were asked about. The start letter
  // is itself a candidate, and z is the end of the search, so "z:" is the one query.
  fake->driveTypeQueries.clear();
  EXPECT_EQ(W::getFreeDrive(Value("z")), "z:");
  EXPECT_EQ(fake->driveTypeQueries, std::vector<std::string>{"z:"});
  fake->drivesInUse.insert('z');
  EXPECT_EQ(errorOf([] { W::getFreeDrive(Value("z")); }), "No free drive available");
  // A start that is not a letter, or is empty, ends in the same error as a search that found every
  // drive taken.
  EXPECT_EQ(errorOf([] { W::getFreeDrive(Value("1")); }), "No free drive available");
  EXPECT_EQ(errorOf([] { W::getFreeDrive(Value("")); }), "No free drive available");
}

TEST_F(WindowsHost, AvailableDriveLetterNeverOffersZ) {
  fake->drivesInUse = {'a', 'c', 'd'};
  EXPECT_EQ(W::get_available_drive_letter(), "e");
  fake->drivesInUse.clear();
  // Taking c to y leaves a, b and z free, yet the result is empty: none of those three is offered.
  // A dynamic mount relies on this search, so it fails with its own message instead of choosing a
  // drive.
  for (char letter = 'c'; letter <= 'y'; ++letter) fake->drivesInUse.insert(letter);
  EXPECT_FALSE(W::get_available_drive_letter().has_value());
  EXPECT_EQ(errorOf([] { W::mount(Value("smb://srv/share"), Value("dynamic")); }),
            "Dynamic mountpoint detection and no free mountpoint available");
}

TEST_F(WindowsHost, DiskSpaceUsage) {
  // Sectors per cluster, bytes per sector, free clusters and total clusters. A cluster is 8 * 512
  // = 4096 bytes, so the capacity is 4000 * 4096 = 16384000 and 1000 * 4096 = 4096000 are
  // available. That leaves 12288000 used, a share of 0.75.
  fake->diskSpace = {8, 512, 1000, 4000};
  const Map usage = W::getDiskSpaceUsage(Value("c"));
  // A bare letter gets its colon before the platform is asked, while a longer path, as in the last
  // call below, is handed on as given.
  EXPECT_EQ(fake->diskQueries, std::vector<std::string>{"c:"});
  EXPECT_EQ(*usage.find("capacity"), Value(16384000));
  EXPECT_EQ(*usage.find("available"), Value(4096000));
  EXPECT_EQ(*usage.find("used"), Value(12288000));
  EXPECT_EQ(*usage.find("usage"), Value(0.75));
  W::getDiskSpaceUsage(Value("d:\\data"));
  EXPECT_EQ(fake->diskQueries.back(), "d:\\data");
}

// ---- shares ----

TEST_F(WindowsHost, SmbShareMountsOnlyTheShareWithTheNamesOwnDomain) {
  // With a and c taken, the dynamic mountpoint below resolves to "d:".
  fake->drivesInUse = {'a', 'c'};
  W::mount(Value("smb://srv/share/dir1/dir2"), Value("dynamic"),
           Map{{"username", Value("CORP\\ops\\admin")}, {"password", Value("s3cret-pass")}, {"domain", Value("dom")}});
  ASSERT_EQ(fake->added.size(), 1u);
  const auto& connection = fake->added[0];
  // Only the server and the share go into the remote name; the directories after them are dropped.
  EXPECT_EQ(connection.resource.remoteName, "\\\\srv\\share");
  EXPECT_EQ(connection.resource.localName, "d:");
  EXPECT_EQ(connection.resource.type, win::kRESOURCETYPE_DISK);
  EXPECT_FALSE(connection.resource.provider.has_value());
  // The name "CORP\ops\admin" is split at its backslashes: the first part is the domain, the last
  // the user, and the middle is lost. A domain inside the name wins over the domain option "dom".
  EXPECT_EQ(connection.userName, "CORP\\admin");
  EXPECT_EQ(connection.password, "s3cret-pass");
  EXPECT_EQ(connection.flags, 0u);
  // The drive is cancelled, by force, before it is connected, even though nothing was mounted
  // there.
  EXPECT_EQ(fake->cancelled, (std::vector<std::tuple<std::string, std::uint32_t, bool>>{
                                 {"d:", win::kCONNECT_UPDATE_PROFILE, true}}));

  // The domain option, else the computer name, qualifies a bare user name.
  W::mount(Value("CIFS://srv/data/x"), Value("E:"), Map{{"username", Value("ops")}, {"domain", Value("dom")}});
  // The scheme is matched in any letter case, and an upper-case drive letter is accepted as a
  // mountpoint.
  EXPECT_EQ(fake->added.back().userName, "dom\\ops");
  EXPECT_FALSE(fake->added.back().password.has_value());
  W::mount(Value("smb://srv/data/x"), Value("f:"), Map{{"username", Value("ops")}, {"password", Value("")}});
  // Without a domain option the computer name is used, here in lower case. An empty password
  // counts as none, so the platform receives no password instead of an empty one.
  EXPECT_EQ(fake->added.back().userName, "client01\\ops");
  EXPECT_FALSE(fake->added.back().password.has_value());
  W::mount(Value("smb://srv/data/x"), Value("g:"));
  // With no user name given there is nothing to qualify, so no name is passed, not even a lone
  // domain.
  EXPECT_FALSE(fake->added.back().userName.has_value());
}

TEST_F(WindowsHost, WebdavAndHttpsAddresses) {
  // Web addresses are not turned into the backslash form of SMB shares. The webdavs scheme becomes
  // https, port and path stay as they are, and an https address passes unchanged.
  W::mount(Value("webdavs://depot.example:4447/repository"), Value("p:"));
  EXPECT_EQ(fake->added.back().resource.remoteName, "https://depot.example:4447/repository");
  W::mount(Value("https://depot.example/x"), Value("q:"));
  EXPECT_EQ(fake->added.back().resource.remoteName, "https://depot.example/x");
}

TEST_F(WindowsHost, MountRefusals) {
  // A mountpoint must be one letter followed by a colon: "g" lacks the colon and "gg:" has a
  // letter too many.
  EXPECT_EQ(errorOf([] { W::mount(Value("smb://srv/share"), Value("g")); }), "Invalid mountpoint 'g'");
  EXPECT_EQ(errorOf([] { W::mount(Value("smb://srv/share"), Value("gg:")); }), "Invalid mountpoint 'gg:'");
  EXPECT_EQ(errorOf([] { W::mount(Value("nfs://srv/share"), Value("g:")); }),
            "Mounting fs type 'nfs://srv/share' not implemented");
  EXPECT_EQ(errorOf([] { W::mount(Value("smb://srv"), Value("g:")); }), "Bad smb/cifs uri 'smb://srv'");
  // All four refusals come before the platform is asked to connect anything.
  EXPECT_TRUE(fake->added.empty());
}

TEST_F(WindowsHost, ExistingConnectionReplacedAndOnlyNoConnectionTolerated) {
  // The drive starts with a connection already on it, which must give way to the new share.
  fake->connections["g:"] = {};
  W::mount(Value("smb://srv/share"), Value("g:"));
  EXPECT_EQ(fake->connections.at("g:").resource.remoteName, "\\\\srv\\share");

  // Cancelling a drive without a connection also gives an error, 2250, and mount passes over that
  // one. Error 5 is a different matter, so here mount must stop, although "h:" has nothing
  // mounted.
  fake->failures.emplace("WNetCancelConnection2", win::WindowsError("Access is denied.", 5));
  LogCapture log;
  try {
    W::mount(Value("smb://srv/share"), Value("h:"));
    FAIL();
  } catch (const zuvo::RuntimeError& e) {
    // A result of 0 from rfind with start 0 means that the message begins with this text.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to mount '\\\\srv\\share': ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Access is denied."), std::string::npos) << e.what();
    // The platform error rides along as the cause.
    try {
      // This throws the attached cause if there is one. Without a cause it simply returns, and the
      // line after it fails the test.
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const zuvo::OSError& cause) {
      EXPECT_EQ(cause.errnum(), 5);
    }
  }
  EXPECT_TRUE(log.contains(zuvo::common::logging::ERROR, "Failed to mount '\\\\srv\\share': ")) << log.joined();
}

TEST_F(WindowsHost, ThePasswordIsASecretAndInNoLogLine) {
  LogCapture log;
  // The connection is refused so that the error path writes its log lines too; the password must
  // be missing from those as well.
  fake->failures.emplace("WNetAddConnection2", win::WindowsError("The specified network password is not correct.", 86));
  EXPECT_THROW(W::mount(Value("smb://srv/share"), Value("g:"),
                        Map{{"username", Value("ops")}, {"password", Value("Pa55-wörd")}}),
               zuvo::RuntimeError);
  // The password is registered with the logger as a secret, which is the means of keeping it out
  // of log lines.
  EXPECT_TRUE(zuvo::common::logging::secrets().count("Pa55-wörd"));
  EXPECT_FALSE(log.any("Pa55-wörd")) << log.joined();
  // Finding the mount message proves that the capture was working, so the missing password above
  // cannot be explained by an empty log.
  EXPECT_TRUE(log.contains(zuvo::common::logging::NOTICE, "Mounting '\\\\srv\\share' to 'g:'")) << log.joined();
}

TEST_F(WindowsHost, Umount) {
  LogCapture log;
  EXPECT_NO_THROW(W::umount(Value("g:")));  // no connection: 2250
  EXPECT_TRUE(log.contains(zuvo::common::logging::DEBUG, "Failed to umount 'g:': ")) << log.joined();
  fake->failures.emplace("WNetCancelConnection2", win::WindowsError("Access is denied.", 5));
  // Unlike mount, umount does not wrap the platform's error in a RuntimeError. That type has its
  // own handler first, so a wrapped error fails with a clear message.
  try {
    W::umount(Value("g:"));
    FAIL();
  } catch (const zuvo::RuntimeError&) {
    FAIL() << "the platform error must reach the caller unchanged";
  } catch (const zuvo::OSError& e) {
    EXPECT_EQ(e.errnum(), 5);
  }
}

// ---- users ----

TEST_F(WindowsHost, CreateUserWithGroups) {
  W::createUser(Value("newuser"), Value("user-secret"), Value(List{Value("Users"), Value("Administratoren")}));
  ASSERT_EQ(fake->createdUsers.size(), 1u);
  const auto& user = fake->createdUsers[0];
  EXPECT_EQ(user.name, "newuser");
  EXPECT_EQ(user.password, "user-secret");
  EXPECT_EQ(user.priv, win::kUSER_PRIV_USER);
  EXPECT_EQ(user.flags, win::kUF_NORMAL_ACCOUNT | win::kUF_SCRIPT);
  EXPECT_FALSE(user.home_dir.has_value());
  // The computer name is passed as the server of the account call, in its original letter case.
  EXPECT_EQ(fake->accountCalls.front(), "NetUserAdd \\\\CLIENT01 1");
  // There is one membership call for each group in the list, in the order given. The member is
  // written with its domain, "CLIENT01\newuser", although the caller gave the bare name.
  ASSERT_EQ(fake->groupMembers.size(), 2u);
  EXPECT_EQ(std::get<1>(fake->groupMembers[1]), "Administratoren");
  EXPECT_EQ(std::get<2>(fake->groupMembers[1]), std::vector<std::string>{"CLIENT01\\newuser"});
  // Creating a user registers the password as a secret, as mounting does.
  EXPECT_TRUE(zuvo::common::logging::secrets().count("user-secret"));
  // The own domain written out is accepted in any letter case.
  EXPECT_NO_THROW(W::createUser(Value("client01\\other"), Value("x")));
}

TEST_F(WindowsHost, AForeignDomainIsRefusedBeforeAnyAccountCall) {
  const std::string expected = "Can only handle domain CLIENT01";
  EXPECT_EQ(errorOf([] { W::createUser(Value("CORP\\newuser"), Value("x")); }), expected);
  EXPECT_EQ(errorOf([] { W::deleteUser(Value("CORP\\newuser")); }), expected);
  EXPECT_EQ(errorOf([] { W::existsUser(Value("corp\\newuser")); }), expected);
  // The domain is checked first, so not even a lookup of the account reaches the platform.
  EXPECT_TRUE(fake->accountCalls.empty());
}

TEST_F(WindowsHost, DeleteUser) {
  // The fake's accounts map a name to its SID. The profile is deleted by that SID, so it has to be
  // looked up while the account still exists.
  fake->accounts["worker"] = "S-1-5-21-1-1001";
  W::deleteUser(Value("CLIENT01\\worker"));
  EXPECT_EQ(fake->deletedProfiles, std::vector<std::string>{"S-1-5-21-1-1001"});
  EXPECT_FALSE(fake->accounts.count("worker"));

  // A missing account is only logged.
  LogCapture log;
  // The account went with the call before, so this removal finds nothing.
  EXPECT_NO_THROW(W::deleteUser(Value("worker")));
  EXPECT_TRUE(log.contains(zuvo::common::logging::INFO, "Failed to delete user 'worker': ")) << log.joined();

  // Any other failure of the removal is raised.
  fake->accounts["busy"] = "S-1-5-21-1-1002";
  fake->failures.emplace("NetUserDel", win::WindowsError("Access is denied.", 5));
  try {
    // The second argument false leaves the profile alone. The count checked below is therefore
    // still 1, from "worker".
    W::deleteUser(Value("busy"), Value(false));
    FAIL();
  } catch (const zuvo::OSError& e) {
    EXPECT_EQ(e.errnum(), 5);
  }
  EXPECT_EQ(fake->deletedProfiles.size(), 1u);  // without deleteProfile

  // A profile that cannot be removed is logged and the account still goes.
  fake->failures.clear();
  // The refusal set for NetUserDel had to be cleared first, or it would stop the account's removal
  // here too. Now only the profile step fails.
  fake->failures.emplace("DeleteProfile", win::WindowsError("The process cannot access the file.", 32));
  W::deleteUser(Value("busy"));
  EXPECT_FALSE(fake->accounts.count("busy"));
  EXPECT_TRUE(log.any("Failed to delete user profile 'busy' (sid S-1-5-21-1-1002): ")) << log.joined();
}

TEST_F(WindowsHost, ExistsUserSidAndAdminGroup) {
  // The fake's account is found in lower case as well, so the letter case of a name does not
  // matter.
  EXPECT_TRUE(W::existsUser(Value("administrator")));
  EXPECT_FALSE(W::existsUser(Value("nobody")));
  EXPECT_EQ(W::getUserSid(Value("Administrator")), "S-1-5-21-1-500");
  // A bare name is looked up under the computer name, so an account of the same name in a domain
  // is not meant.
  EXPECT_EQ(fake->accountCalls.back(), "LookupAccountName CLIENT01\\Administrator");
  W::getUserSid(Value("CORP\\x\\Administrator"));  // not checked, looked up as given
  EXPECT_EQ(fake->accountCalls.back(), "LookupAccountName CORP\\Administrator");
  // The group's name is the platform's own, here a German one, so callers must ask for it and not
  // assume the English word.
  EXPECT_EQ(W::getAdminGroupName(), "Administratoren");
}

// ---- clock ----

TEST_F(WindowsHost, LocalSystemTimeIsSetAsLocalTime) {
  W::setLocalSystemTime(Value("2014-07-15 13:20:24.085661"));
  ASSERT_EQ(fake->clockSets.size(), 1u);
  // The fields run year, month, day of the week, day, hour, minute, second, millisecond. The day
  // of the week stays 0, and the fraction .085661 is dropped, not turned into 85 milliseconds.
  EXPECT_EQ(fake->clockSets[0], (win::SystemTime{2014, 7, 0, 15, 13, 20, 24, 0}));

  LogCapture log;
  W::setLocalSystemTime(Value("2014-07-15 13:20:24"));  // no fraction
  // The form is right but 30 February does not exist. Both this and the missing fraction are
  // logged as errors and leave the clock alone, so the count stays at 1.
  W::setLocalSystemTime(Value("2014-02-30 13:20:24.1"));
  EXPECT_EQ(fake->clockSets.size(), 1u);
  EXPECT_TRUE(log.contains(zuvo::common::logging::ERROR, "Failed to set System Time: '")) << log.joined();
  const std::string invalid =
      "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'";
  // An empty or absent time is treated differently from a malformed one: it is raised to the
  // caller, not just logged.
  EXPECT_EQ(errorOf([] { W::setLocalSystemTime(Value("")); }), invalid);
  EXPECT_EQ(errorOf([] { W::setLocalSystemTime(Value()); }), invalid);
}

// ---- firmware probes through a stand-in powershell ----

TEST(WindowsFirmware, ProbesReadPowershellOutput) {
  ZUVO_REQUIRE_STAND_INS();
  // Generating an RSA key is slow, so one key serves both authorities; they differ only in their
  // subject names.
  static const auto key = zuvo::common::ssl::generate_rsa_key(2048);
  std::string db;
  for (const char* name : {"First CA", "Second CA"}) {
    zuvo::common::ssl::CreateCaArgs args{zuvo::common::ssl::NameDict{{"CN", name}}, 30};
    args.key = key;
    const std::string der = zuvo::common::ssl::create_ca(args).first.der();
    const std::string x509Guid = "\xa1\x59\xc0\xa5\xe4\x94\xa7\x4a\x87\xb5\xab\x15\x5c\x2b\xf0\x72";
    // Writes a number as four bytes with the lowest first, as the sizes in a UEFI signature list
    // are stored. For example, 844 (0x34C) becomes 4C 03 00 00.
    const auto le32 = [](std::uint32_t v) {
      std::string s(4, '\0');
      for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
      return s;
    };
    // Each certificate is preceded by a 16-byte owner field, filled with an arbitrary byte here.
    // The reader has to skip it to reach the DER data.
    const std::string entry = std::string(16, '\x11') + der;
    // The list header is 28 bytes: a 16-byte type and three 4-byte sizes, for the whole list, an
    // extra header (0 here) and one entry. With an 800-byte certificate the entry has 816 bytes
    // and the list 844. Both lists follow each other without a gap, so the reader must advance by
    // the list size.
    db += x509Guid + le32(static_cast<std::uint32_t>(28 + entry.size())) + le32(0) +
          le32(static_cast<std::uint32_t>(entry.size())) + entry;
  }
  zuvo::test::StandIns standIns;
  standIns.add("powershell");
  // The script looks at its fourth argument because the command follows "-ExecutionPolicy ByPass
  // -c". The spaces around "UEFI" and the carriage return after "True" are there on purpose: the
  // probes must trim them before comparing.
  standIns.behaveBy("powershell", "case \"$4\" in\n"
                                  "  *firmware_type*) echo '  UEFI  ';;\n"
                                  "  Confirm-SecureBootUEFI) printf 'True\\r\\n';;\n"
                                  "  *Get-SecureBootUEFI*) echo '" +
                                      zuvo::common::base64_encode(db) +
                                      "';;\n"
                                  "esac\n");
  // The answers of all three probes are joined into one string, which is the value the runner
  // hands back.
  const auto result = zuvo::test::runWithStandIns(standIns, [] {
    std::string out = W::inUEFIMode() ? "uefi " : "bios ";
    out += W::getUEFISecureBootEnabled() ? "on" : "off";
    for (const auto& certificate : W::getUEFISecureBootCertificates()) out += " " + certificate.subjectText();
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "uefi on CN=First CA CN=Second CA");
  const auto calls = standIns.calls("powershell");
  // Each probe starts powershell once, in the order of the calls above.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-ExecutionPolicy", "ByPass", "-c", "Write-Host $env:firmware_type"}));

  const auto without = zuvo::test::runWithStandIns(zuvo::test::StandIns(), [] {
    W::clearWhichCacheForTests();
    std::string out = W::inUEFIMode() ? "true" : "false";
    out += W::getUEFISecureBootEnabled() ? " true" : " false";
    out += " " + std::to_string(W::getUEFISecureBootCertificates().size());
    return out;
  });
  ASSERT_TRUE(without.ok) << without.error;
  EXPECT_EQ(without.value, "false false 0");
}

// ---- version resources ----

TEST(WindowsVersionInfo, ReadsTheStringTables) {
  const auto info = W::getFileVersionInfo(Value(fixture("version-fixture.exe")));
  EXPECT_EQ(info.at("CompanyName"), "Example Tools");
  EXPECT_EQ(info.at("FileDescription"), "Version fixture");
  EXPECT_EQ(info.at("FileVersion"), "1.2.3.4");
  // The accented letter checks that the resource's text arrives as UTF-8.
  EXPECT_EQ(info.at("ProductName"), "Café Suite");
  EXPECT_EQ(info.at("ProductVersion"), "1.2");
  EXPECT_EQ(info.at("Build Label"), "nightly");
  EXPECT_EQ(info.at("Comments"), "");
  // Twelve standard keys are present for any file, empty if the file does not set them, as
  // "Comments" is. "Build Label" is the file's own addition and makes thirteen.
  EXPECT_EQ(info.size(), 13u);
}

TEST(WindowsVersionInfo, DamagedFilesGiveTheWarningAndTwelveEmptyKeys) {
  std::ifstream in(fixture("version-fixture.exe"), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last case below changes a byte just after offset 0x800, so the file must reach that far.
  ASSERT_GT(original.size(), 0x800u);
  zuvo::test::TempDir dir;
  // Writes the damaged content and expects at least twelve keys, because damage in an unimportant
  // place still leaves the file's own extra key readable. A failed ASSERT inside the lambda ends
  // only this one check, and the loops go on.
  const auto check = [&](const std::string& content, const std::string& what) {
    const std::string path = dir / "damaged.exe";
    zuvo::test::writeFile(path, content);
    LogCapture log;
    std::map<std::string, std::string> info;
    ASSERT_NO_THROW(info = W::getFileVersionInfo(Value(path))) << what;
    EXPECT_GE(info.size(), 12u) << what;
    for (const auto& key : {"CompanyName", "Comments", "ProductVersion"}) EXPECT_TRUE(info.count(key)) << what;
  };
  // Not a PE file at all, and a missing file.
  {
    LogCapture log;
    const auto info = W::getFileVersionInfo(Value(fixture("version.rc")));
    EXPECT_EQ(info.size(), 12u);
    EXPECT_TRUE(log.contains(zuvo::common::logging::WARNING, "File " + fixture("version.rc") + " is not a valid PE file"));
    EXPECT_EQ(W::getFileVersionInfo(Value(dir / "absent.exe")).size(), 12u);
  }
  // Cut at every 64 bytes and with runs of damaged bytes everywhere.
  for (std::size_t size = 0; size < original.size(); size += 64) check(original.substr(0, size), "cut " + std::to_string(size));
  // The noise is as long as the file, so each damaged run takes the bytes at its own offsets.
  const std::string noise = zuvo::test::randomBytes(original.size(), 7);
  // The runs do not overlap, and a tail shorter than 16 bytes is left alone. Every round starts
  // from a fresh copy, so exactly one run is damaged at a time.
  for (std::size_t at = 0; at + 16 <= original.size(); at += 16) {
    std::string damaged = original;
    for (std::size_t i = at; i < at + 16; ++i) damaged[i] = noise[i];
    check(damaged, "damaged at " + std::to_string(at));
    // Overwrites the same run, so the rest of the file is still the original.
    for (std::size_t i = at; i < at + 16; ++i) damaged[i] = '\xff';
    check(damaged, "0xff at " + std::to_string(at));
  }
  // Without the version resource's type entry.
  {
    std::string noVersion = original;
    const std::size_t rsrc = 0x800;  // the resource section's file offset
    // A resource directory starts with a 16-byte header, so the first entry's type id begins here.
    // The file is still a valid PE file, which is why the warning expected below is a different
    // one from the case of a text file.
    noVersion[rsrc + 16] = 3;        // the first type entry names icons now
    const std::string path = dir / "noversion.exe";
    zuvo::test::writeFile(path, noVersion);
    LogCapture log;
    const auto info = W::getFileVersionInfo(Value(path));
    EXPECT_EQ(info.size(), 12u);
    EXPECT_TRUE(log.contains(zuvo::common::logging::WARNING, "Could not find file version info in file ")) << log.joined();
  }
}

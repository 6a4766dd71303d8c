// The Windows authentication module over the in-memory Windows platform:
// the administrators' group by SID, the network logon and the walk over the
// local groups and their members, page by page.
#include "zuvo_legacy/Backend/AccessControl/nt_authentication.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_store.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
namespace win = zuvo::legacy::windows;
using testing::LogCapture;

// Runs the Windows authentication module against an in-memory platform that stands in for the
// whole process. Each test fills the platform's tables of SID names, local groups and failures,
// calls the module, then compares its answers or the calls the platform recorded. The fixture also
// redirects the system root and the global configuration to a private directory, so what the
// constructor installs has to be taken back by the destructor before another test runs. The last
// test places the module beneath the access control layer to follow a login up to the stored
// groups and the admin flag.
class NtLogin : public ::testing::Test {
 protected:
  NtLogin() : fake(std::make_shared<test::FakeWindowsPlatform>()) {
    win::setPlatformForTests(fake);
    // The configured administrators' group, from a private tree.
    common::setSystemRootForTests(root.path());
    // The directory has to exist before the stream opens the file. The stream is a temporary, so
    // the file is flushed and closed at the end of its statement, ahead of the configuration being
    // pointed at it.
    fs::create_directories(root / "etc/zuvo");
    std::ofstream(root / "etc/zuvo/zuvo.conf") << "[groups]\nadmingroup = \"ZuvoAdmin\"\n";
    common::config::ZuvoConfig::resetForTests();
    common::config::ZuvoConfig::set_config_file(common::config::ZUVO_CONFIG_FILE);
    // The names are in mixed case on purpose of the comparisons below: group names come back in
    // lower case, so "Administratoren" is expected as "administratoren".
    fake->sidNames = {{"S-1-5-21-7-1001", "Alice"}, {"S-1-5-21-7-1002", "bob"}, {"S-1-5-32-544", "Administratoren"}};
  }
  // Root, configuration and platform are process-wide, so leaving one of them set would leak this
  // fixture's state into later tests.
  ~NtLogin() override {
    common::config::ZuvoConfig::resetForTests();
    common::setSystemRootForTests("");
    win::setPlatformForTests(nullptr);
  }
  // Turns the login error into its text so that a test can compare it. A login that succeeds gives
  // "no error", and an exception of another type passes through and fails the test.
  std::string failure(NTAuthentication& module, const char* user, const char* password) {
    try {
      module.authenticate(user, password);
    } catch (const BackendAuthenticationError& e) {
      return e.message();
    }
    return "no error";
  }
  test::TempDir root;
  std::shared_ptr<test::FakeWindowsPlatform> fake;
};

TEST_F(NtLogin, AdministratorsGroupFromItsSidOrTheConfiguration) {
  NTAuthentication bySid("S-1-5-32-544");
  EXPECT_EQ(bySid.get_admin_groupname(), "administratoren");
  // The instance handed out by get_instance() has to keep the SID of the module it came from. The
  // cast is unchecked and relies on that instance being an NTAuthentication.
  EXPECT_EQ(std::static_pointer_cast<NTAuthentication>(bySid.get_instance())->adminGroupSid(), "S-1-5-32-544");

  NTAuthentication withoutSid;
  EXPECT_EQ(withoutSid.get_admin_groupname(), "zuvoadmin");

  LogCapture log;
  // A SID without a mapping is not fatal: the error is logged and the configured name "ZuvoAdmin"
  // is used, in lower case.
  fake->unmappedSids = {"S-1-5-21-9-512"};
  NTAuthentication unmapped("S-1-5-21-9-512");
  EXPECT_EQ(unmapped.get_admin_groupname(), "zuvoadmin");
  EXPECT_TRUE(log.contains(common::logging::ERROR,
                           "Failed to lookup group with sid 'S-1-5-21-9-512': [Error 1332] No mapping between account "
                           "names and security IDs was done."))
      << log.joined();
}

TEST_F(NtLogin, NetworkLogonOfTheLocalAccount) {
  NTAuthentication module;
  module.authenticate("alice", "pass wörd");
  ASSERT_EQ(fake->logons.size(), 1u);
  // The recorded logon shows the account qualified with ".", the local machine, and the password
  // with its space and umlaut unchanged.
  EXPECT_EQ(fake->logons[0], ".\\alice pass wörd " + std::to_string(win::kLOGON32_LOGON_NETWORK) + " 0");
  EXPECT_TRUE(fake->openHandles.empty()) << "the logon token is released";

  // Failures are keyed by the name of the API function. The module has to turn this WindowsError
  // into a BackendAuthenticationError that names the user and keeps the number 1326.
  fake->failures.emplace("LogonUser", win::WindowsError("The user name or password is incorrect.", 1326));
  EXPECT_EQ(failure(module, "alice", "wrong"),
            "Win32security authentication failed for user 'alice': [Error 1326] The user name or password is "
            "incorrect.");
}

TEST_F(NtLogin, GroupsWithTheUserAmongTheirMembers) {
  // Five groups over three pages; members over several pages; an orphaned SID.
  fake->localGroups = {
      {"Administratoren", {"S-1-5-21-7-500", "S-1-5-21-7-404", "S-1-5-21-7-1001"}},
      {"Benutzer", {"S-1-5-21-7-1002"}},
      {"Gäste", {}},
      {"Remote Desktop Users", {"S-1-5-21-7-1002", "S-1-5-21-7-1003", "S-1-5-21-7-1004", "S-1-5-21-7-1001"}},
      {"ZuvoAdmin", {"S-1-5-21-7-1001"}},
  };
  fake->sidNames["S-1-5-21-7-500"] = "Administrator";
  fake->sidNames["S-1-5-21-7-1003"] = "alice.smith";
  fake->sidNames["S-1-5-21-7-1004"] = "ALICE2";
  // The orphaned SID stands before Alice's in the first group, so a walk that stopped at it would
  // lose "administratoren" from her result.
  fake->unmappedSids = {"S-1-5-21-7-404"};
  NTAuthentication module;
  EXPECT_EQ(module.get_groupnames("ALICE"),
            (std::vector<std::string>{"administratoren", "remote desktop users", "zuvoadmin"}));
  EXPECT_EQ(module.get_groupnames("bob"), (std::vector<std::string>{"benutzer", "remote desktop users"}));
  EXPECT_TRUE(module.get_groupnames("carol").empty());
  // This module was built without a SID, so the configured "zuvoadmin" decides: Alice is a member
  // of that group, bob is not.
  EXPECT_TRUE(module.user_is_admin("alice"));
  EXPECT_FALSE(module.user_is_admin("bob"));

  // Any other failure of a lookup fails the listing.
  fake->unmappedSids.clear();
  fake->sidNames.erase("S-1-5-21-7-404");
  fake->failures.emplace("NetLocalGroupEnum", win::WindowsError("Access is denied.", 5));
  EXPECT_THROW(module.get_groupnames("alice"), win::WindowsError);
}

TEST_F(NtLogin, ListingGoesOnPageByPage) {
  // With one entry per page, the number ending each recorded call is the position to go on from.
  // Group A is read with its members at 0 and 1 before the enumeration resumes at 1 and finds B.
  fake->pageSize = 1;
  fake->localGroups = {{"A", {"S-1-5-21-7-1002", "S-1-5-21-7-1001"}}, {"B", {"S-1-5-21-7-1001"}}};
  NTAuthentication module;
  EXPECT_EQ(module.get_groupnames("alice"), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> listings;
  // rfind with position 0 is a prefix test; it keeps the two group listing functions and drops
  // other recorded account calls.
  for (const auto& call : fake->accountCalls)
    if (call.rfind("NetLocal", 0) == 0) listings.push_back(call);
  EXPECT_EQ(listings, (std::vector<std::string>{"NetLocalGroupEnum  0", "NetLocalGroupGetMembers  A 0",
                                                "NetLocalGroupGetMembers  A 1", "NetLocalGroupEnum  1",
                                                "NetLocalGroupGetMembers  B 0"}));
}

TEST_F(NtLogin, AccessControlLayerLogsInWithLocalGroups) {
  fake->localGroups = {{"Administratoren", {"S-1-5-21-7-1001"}}, {"Benutzer", {"S-1-5-21-7-1002"}}};
  testing::HostStore hosts;
  // The access control object is given a pointer to the host data, so the host store is declared
  // first and outlives it.
  BackendAccessControl acl(&hosts.data,
                           Map{{"authModule", authModuleValue(std::make_shared<NTAuthentication>("S-1-5-32-544"))}});
  acl.authenticate(Value("alice"), Value("secret"));
  auto store = acl.user_store();
  EXPECT_TRUE(store->authenticated);
  EXPECT_EQ(store->userGroups, (std::vector<std::string>{"administratoren"}));
  EXPECT_TRUE(store->isAdmin);
  // A second login on the same object has to replace the first result: bob is in "Benutzer" alone,
  // so Alice's admin flag must not remain.
  acl.authenticate(Value("bob"), Value("secret"));
  EXPECT_FALSE(acl.user_store()->isAdmin);
}

}  // namespace
}  // namespace zuvo::legacy::backend

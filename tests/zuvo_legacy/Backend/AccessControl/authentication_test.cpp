// PAM logins through a private configuration directory (the machine's
// /etc/pam.d is never read or changed): pam_exec with a checker script for
// the password, pam_permit or pam_deny for the account.
#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/require.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_store.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory with a checker script and two PAM services, which
// PAMAuthentication is pointed at for as long as the test runs.
class PamLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE(fs::exists("/usr/lib/x86_64-linux-gnu/security/pam_exec.so") ||
                     fs::exists("/lib/security/pam_exec.so") || fs::exists("/usr/lib/security/pam_exec.so"),
                 "pam_exec is not installed: run scripts/bootstrap");
    std::string checker = dir / "check-password";
    // The exit status of the last command is the script's answer: 0 when the password matches. tr
    // drops NUL bytes, so one after the password does no harm. The "ü" also shows that bytes
    // beyond ASCII arrive unchanged.
    std::ofstream(checker) << "#!/bin/sh\n"
                              "password=$(tr -d '\\000')\n"
                              "[ \"$password\" = \"good pass-ü\" ]\n";
    // pam_exec runs the script directly, so it needs the execute permission.
    fs::permissions(checker, fs::perms::owner_all);
    fs::create_directories(dir / "pam.d");
    // The two services differ in the account module alone, so a different outcome for the same
    // password comes from the account step.
    writeService("zuvo-test", "pam_permit.so");
    writeService("zuvo-test-deny", "pam_deny.so");
    PAMAuthentication::setConfigDirForTests(dir / "pam.d");
  }
  // The directory is set through a static method and would otherwise stay in force for later
  // tests. GoogleTest calls TearDown after a failed assertion too.
  void TearDown() override { PAMAuthentication::setConfigDirForTests(std::nullopt); }
  void writeService(const std::string& name, const std::string& account) {
    // pam_permit in the auth stack answers the credentials step, which pam_exec ignores.
    std::ofstream(dir / ("pam.d/" + name)) << "auth required pam_exec.so expose_authtok quiet " << (dir / "check-password")
                                           << "\nauth optional pam_permit.so\naccount required " << account << "\n";
  }
  // Gives the error text, or "no error" when the login succeeds, so that a missing failure shows
  // up in the comparison.
  std::string failure(PAMAuthentication& module, const char* user, const char* password) {
    try {
      module.authenticate(user, password);
    } catch (const BackendAuthenticationError& e) {
      return e.message();
    }
    return "no error";
  }
  test::TempDir dir;
};

TEST_F(PamLogin, PasswordAndAccountChecks) {
  PAMAuthentication module("zuvo-test");
  // The checker script decides on the password, so root's real one plays no part; root merely has
  // to be a user that exists.
  EXPECT_NO_THROW(module.authenticate("root", "good pass-ü"));
  // pam_exec reports a failing checker as a system error.
  EXPECT_EQ(failure(module, "root", "bad pass"), "PAM authentication failed for user 'root': System error");
  PAMAuthentication denying("zuvo-test-deny");
  // The password is right this time. The refusal comes from pam_deny in the account step, which
  // must count as a failed login.
  EXPECT_EQ(failure(denying, "root", "good pass-ü"),
            "PAM authentication failed for user 'root': Authentication failure");
  // A new instance must keep the service name, or it would log in against another PAM
  // configuration.
  EXPECT_EQ(std::static_pointer_cast<PAMAuthentication>(module.get_instance())->service(), "zuvo-test");
}

TEST_F(PamLogin, LayerLogsInWithSystemGroups) {
  // The main configuration (administrators' group) from a private tree.
  test::TempDir root;
  // The private tree and its file are put in place before the configuration is reset and given its
  // file, so that the settings come from there.
  common::setSystemRootForTests(root.path());
  fs::create_directories(root / "etc/zuvo");
  // Makes "root" the administrators' group. As it is also the primary group of the user root, the
  // login below must yield an administrator.
  std::ofstream(root / "etc/zuvo/zuvo.conf") << "[groups]\nadmingroup = \"root\"\n";
  common::config::ZuvoConfig::resetForTests();
  common::config::ZuvoConfig::set_config_file(common::config::ZUVO_CONFIG_FILE);
  testing::HostStore hosts;
  // No "authModule" is passed here, so the layer has to create the system's module itself, with
  // the service named in "pamService".
  BackendAccessControl acl(&hosts.data, Map{{"pamService", "zuvo-test"}});
  acl.authenticate(Value("root"), Value("good pass-ü"));
  auto store = acl.user_store();
  EXPECT_TRUE(store->authenticated);
  // Must stop the test when the list is empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(store->userGroups.empty());
  EXPECT_EQ(store->userGroups.front(), "root");  // the primary group first
  EXPECT_TRUE(store->isAdmin);
  try {
    acl.authenticate(Value("root"), Value("bad pass"));
    ADD_FAILURE();
  } catch (const BackendAuthenticationError& e) {
    // The layer wraps the module's complete message in its own, which is why the user name appears
    // twice.
    EXPECT_EQ(e.message(),
              "Authentication failed for user 'root': PAM authentication failed for user 'root': System error "
              "(auth_type=auth-module)");
  }
  // The fixture's TearDown puts back the PAM directory but not these two process-wide settings.
  common::config::ZuvoConfig::resetForTests();
  common::setSystemRootForTests("");
}

TEST(PamService, ChosenByTheServiceFileThenTheDistribution) {
  test::TempDir root;
  common::setSystemRootForTests(root.path());
  // The private root has no service file yet, so the name must be some other one, depending on the
  // distribution.
  EXPECT_NE(PAMAuthentication().service(), "zuvo-auth");
  fs::create_directories(root / "etc/pam.d");
  std::ofstream(root / "etc/pam.d/zuvo-auth") << "auth required pam_deny.so\n";
  EXPECT_EQ(PAMAuthentication().service(), "zuvo-auth");
  // A name given explicitly wins although the zuvo-auth file is still there.
  EXPECT_EQ(PAMAuthentication("other").service(), "other");
  common::setSystemRootForTests("");
}

TEST(PamService, TheSystemsModuleIsPamWithTheGivenService) {
  const auto module = systemAuthenticationModule(std::string("other"));
  // The cast yields null when the module is of another class; the assertion then ends the test
  // before the pointer is used.
  const auto* pam = dynamic_cast<const PAMAuthentication*>(module.get());
  ASSERT_NE(pam, nullptr);
  EXPECT_EQ(pam->service(), "other");
}

TEST(PamGroups, UnknownUserFails) {
  // Needs no PAM directory, since looking up groups involves no login.
  PAMAuthentication module("zuvo-test");
  EXPECT_THROW(module.get_groupnames("no-such-user-here"), BackendMissingDataError);
  EXPECT_FALSE(module.get_groupnames("root").empty());
}

}  // namespace
}  // namespace zuvo::legacy::backend

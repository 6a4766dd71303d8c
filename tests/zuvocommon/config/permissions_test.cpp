/*
 * Checks, on a throwaway directory tree, which owners and modes set_rights gives to files and
 * directories, and how settings are read from an external zuvoconfd command. The rights tests
 * write configuration files first, because the permission rules take their users and groups from
 * them, then call set_rights and compare the result on disk. The query tests put a shell script
 * named zuvoconfd at the front of PATH and replace its body to vary the answer. Both fixtures
 * share process-wide state with the code they test (registry, configuration, remembered answer,
 * PATH), so each resets it before and after every test.
 */
#include "zuvocommon/config/permissions.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common::config {
namespace {

namespace fs = std::filesystem;

// Accounts that exist on every Debian machine; none is created by the tests.
constexpr const char* kServiceUser = "daemon";
// The two groups differ from each other, as do the service and depot users, so an owner check
// shows which configured name a rule used.
constexpr const char* kAdminGroup = "nogroup";
constexpr const char* kFileAdminGroup = "daemon";
constexpr const char* kDepotUser = "nobody";

class RightsTest : public testing::Test {
 protected:
  test::TempDir root;

  void SetUp() override {
    ZUVO_REQUIRE_ROOT("setting owners needs root");
    // The configuration and the registry outlive a single test, so both are dropped before the new
    // root is set. Rule paths carry that root, which means the registry must not be built until
    // the root and the configuration files are in place.
    ZuvoConfig::resetForTests();
    PermissionRegistry::resetForTests();
    setSystemRootForTests(root.path());
    write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    write("etc/zuvo/zuvoconfd.conf", std::string("run-as-user = ") + kServiceUser + "\n");
    write("etc/zuvo/zuvo.conf", std::string("[host]\nid = \"cfg.example.org\"\nkey = \"\"\nserver-role = \"configserver\"\n") +
                                    "[service]\nurl = \"https://localhost:4447\"\n[groups]\nadmingroup = \"" +
                                    kAdminGroup + "\"\nfileadmingroup = \"" + kFileAdminGroup + "\"\n[depot_user]\n" +
                                    "username = \"" + kDepotUser + "\"\nhome = \"/var/lib/zuvo\"\n");
  }
  void TearDown() override {
    PermissionRegistry::resetForTests();
    ZuvoConfig::resetForTests();
    setSystemRootForTests("");
  }
  std::string p(const std::string& rel) { return root / rel; }
  // The mode is set by an explicit chmod after writing, so the umask of the test run cannot change
  // the starting value.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    test::writeFile(p(rel), text);
    ::chmod(p(rel).c_str(), mode);
  }
  void dir(const std::string& rel, mode_t mode = 0755) {
    fs::create_directories(p(rel));
    ::chmod(p(rel).c_str(), mode);
  }
  // Uses lstat, so a link reports its own mode and not its target's. The mask 07777 drops the file
  // type but keeps the setgid bit, which is why a directory can be compared with 02770.
  unsigned mode(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::lstat(p(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  std::pair<uid_t, gid_t> owner(const std::string& rel) {
    struct stat st;
    ::lstat(p(rel).c_str(), &st);
    return {st.st_uid, st.st_gid};
  }
  static uid_t uidOf(const char* n) { return ::getpwnam(n)->pw_uid; }
  static gid_t gidOf(const char* n) { return ::getgrnam(n)->gr_gid; }
};

TEST_F(RightsTest, WholeSystemTreatsEveryRuleOnce) {
  write("etc/zuvo/backends/file.conf", "x", 0644);
  dir("etc/zuvo/ssl");
  write("etc/zuvo/ssl/server.pem", "x", 0644);
  write("var/lib/zuvo/repository/p_1.0-1.zuvo", "x", 0755);
  write("var/lib/zuvo/depot/p/setup.sh", "x", 0755);
  write("var/lib/zuvo/public/readme", "x", 0600);
  dir("var/lib/zuvo/.ssh");
  write("var/lib/zuvo/.ssh/id_rsa", "k", 0644);
  write("var/lib/zuvo/.ssh/known_hosts", "k", 0644);

  set_rights(p(""));

  EXPECT_EQ(mode("etc/zuvo"), 0770u);
  EXPECT_EQ(mode("etc/zuvo/backends/file.conf"), 0660u);
  EXPECT_EQ(owner("etc/zuvo/backends/file.conf"), std::make_pair(uidOf(kServiceUser), gidOf(kAdminGroup)));
  EXPECT_EQ(mode("etc/zuvo/ssl"), 0750u);
  EXPECT_EQ(mode("etc/zuvo/ssl/server.pem"), 0644u);  // not recursive
  EXPECT_EQ(mode("var/lib/zuvo/repository"), 02770u);
  // This file starts with 0755 just as setup.sh below does, but ends without any execute bit: the
  // repository rule drops what the depot rule keeps.
  EXPECT_EQ(mode("var/lib/zuvo/repository/p_1.0-1.zuvo"), 0660u);
  // From 0755, owner and group are granted read and write and so keep execute, giving 0770; others
  // get no read and lose their execute bit too.
  EXPECT_EQ(mode("var/lib/zuvo/depot/p/setup.sh"), 0770u);  // execute kept where read is granted
  EXPECT_EQ(mode("var/lib/zuvo/depot/p"), 02770u);
  EXPECT_EQ(mode("var/lib/zuvo/public/readme"), 0664u);
  EXPECT_EQ(owner("var/lib/zuvo/public/readme"), std::make_pair(uidOf(kServiceUser), gidOf(kFileAdminGroup)));
  EXPECT_EQ(mode("var/lib/zuvo/.ssh"), 0750u);
  EXPECT_EQ(mode("var/lib/zuvo/.ssh/id_rsa"), 0640u);
  EXPECT_EQ(owner("var/lib/zuvo/.ssh/id_rsa"), std::make_pair(uidOf(kDepotUser), gidOf(kFileAdminGroup)));
  EXPECT_EQ(mode("var/lib/zuvo/.ssh/known_hosts"), 0644u);
  EXPECT_EQ(mode("var/lib/zuvo"), 0770u);
}

TEST_F(RightsTest, SingleFileGetsTheEnclosingRuleAndNothingIsWalked) {
  write("var/lib/zuvo/workbench/pkg/p_1.0-1.zuvo", "x", 0754);
  write("var/lib/zuvo/workbench/other", "x", 0600);
  set_rights(p("var/lib/zuvo/workbench/pkg/p_1.0-1.zuvo"));
  // Others lose the read bit they had in 0754, while owner and group keep execute and gain write
  // where it was lacking.
  EXPECT_EQ(mode("var/lib/zuvo/workbench/pkg/p_1.0-1.zuvo"), 0770u);
  EXPECT_EQ(owner("var/lib/zuvo/workbench/pkg/p_1.0-1.zuvo"), std::make_pair(uidOf(kServiceUser), gidOf(kFileAdminGroup)));
  EXPECT_EQ(mode("var/lib/zuvo/workbench/other"), 0600u);
}

TEST_F(RightsTest, PathsOutsideEveryRuleAreLeftAlone) {
  write("srv/data/file", "x", 0600);
  set_rights(p("srv/data"));
  EXPECT_EQ(mode("srv/data/file"), 0600u);
  // The argument lies above the rules this time: the rule for the depot below it must still run,
  // although the named directory keeps its 0700.
  dir("var/lib", 0700);
  dir("var/lib/zuvo/depot");
  set_rights(p("var/lib"));
  EXPECT_EQ(mode("var/lib"), 0700u);  // above every rule: untouched
  EXPECT_EQ(mode("var/lib/zuvo/depot"), 02770u);
}

TEST_F(RightsTest, PlantedLinksNeverRedirectAChange) {
  test::TempDir outside;
  std::string victim = outside / "victim";
  test::writeFile(victim, "secret");
  ::chmod(victim.c_str(), 0600);
  ::chown(victim.c_str(), 0, 0);
  dir("var/lib/zuvo/repository");
  fs::create_symlink(victim, p("var/lib/zuvo/repository/link.zuvo"));
  // A file rule whose own path is a link.
  dir("var/lib/zuvo/.ssh");
  fs::create_symlink(victim, p("var/lib/zuvo/.ssh/id_rsa"));

  // The first call meets one link while walking the repository and the other as the path of a file
  // rule; the second call names a link directly.
  set_rights(p(""));
  set_rights(p("var/lib/zuvo/repository/link.zuvo"));

  struct stat st;
  // Looks at the real file outside the tree, which must still have the mode and owner given at the
  // start.
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(RightsTest, UnreadableMainConfigurationLeavesNoRegistryWithoutRules) {
  write("etc/zuvo/zuvo.conf", "[groups\n");
  EXPECT_THROW(PermissionRegistry::instance(), ValueError);
  // Mended, the next construction fills the default rules.
  write("etc/zuvo/zuvo.conf", std::string("[groups]\nadmingroup = \"") + kAdminGroup + "\"\n");
  // No reset is called after the failure, so this passes only if the failed attempt left neither
  // an empty registry nor a stale configuration behind.
  EXPECT_EQ(PermissionRegistry::instance().permissions().size(), 13u);
  EXPECT_TRUE(PermissionRegistry::instance().permissions().count(p("etc/zuvo")));
}

TEST_F(RightsTest, UnknownOwnerFailsNamingTheUser) {
  PermissionRegistry& reg = PermissionRegistry::instance();
  // Clears the default rules, so the one registered next is the only one that can apply and its
  // unknown user must cause the error.
  reg.remove_permissions();
  dir("opt/x");
  reg.register_permission(std::make_shared<DirPermission>(p("opt/x"), "no-such-user-here", std::nullopt, 0640, 0750));
  try {
    set_rights(p("opt/x"));
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_EQ(e.message(), "user 'no-such-user-here' does not exist");
  }
}

// The service user missing: the run fails naming it before any mode or
// owner has changed, also of the rules that come before the first owner.
TEST_F(RightsTest, MissingServiceUserChangesNothing) {
  write("etc/zuvo/zuvoconfd.conf", "run-as-user = no-such-service-user\n");
  // The rules must be built from the rewritten file, so any registry made earlier is dropped
  // first.
  PermissionRegistry::resetForTests();
  // Every starting mode here differs from the one a successful run sets (0755 against 0770 for
  // etc/zuvo, 0644 against 0640 for id_rsa), so even a partly applied run would show.
  dir("etc/zuvo", 0755);
  write("etc/zuvo/backends/file.conf", "x", 0644);
  dir("var/lib/zuvo/repository", 0755);
  dir("var/lib/zuvo/.ssh", 0755);
  write("var/lib/zuvo/.ssh/id_rsa", "k", 0644);
  try {
    set_rights(p(""));
    FAIL() << "the rights were set";
  } catch (const LookupError& e) {
    EXPECT_EQ(e.message(), "user 'no-such-service-user' does not exist");
  }
  EXPECT_EQ(mode("etc/zuvo"), 0755u);
  EXPECT_EQ(mode("etc/zuvo/backends/file.conf"), 0644u);
  EXPECT_EQ(mode("var/lib/zuvo/repository"), 0755u);
  EXPECT_EQ(mode("var/lib/zuvo/.ssh"), 0755u);
  EXPECT_EQ(mode("var/lib/zuvo/.ssh/id_rsa"), 0644u);
}

class ConfdQuery : public testing::Test {
 protected:
  test::TempDir bin;
  // Read when the fixture is constructed, before SetUp changes PATH, so TearDown can restore the
  // original value.
  std::string oldPath = std::getenv("PATH");
  void SetUp() override {
    resetZuvoconfdConfigForTests();
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    resetZuvoconfdConfigForTests();
  }
  // Each call overwrites the script, so the next query that really runs the command gets the new
  // answer.
  void confd(const std::string& body) {
    test::writeFile(bin / "zuvoconfd", "#!/bin/sh\n" + body);
    ::chmod((bin / "zuvoconfd").c_str(), 0755);
  }
};

TEST_F(ConfdQuery, TemplateKeysOnlyAndSecretsRegistered) {
  confd("[ \"$1\" = get-config ] || exit 3\n"
        "echo '{\"ssl_server_cert\": \"/etc/zuvo/ssl/cert.pem\", \"ssl_server_key\": \"/etc/zuvo/ssl/key.pem\","
        " \"ssl_server_key_passphrase\": \"pass-phrase-1\", \"admin_password\": \"admin-pw-2\", \"port\": 4447}'\n");
  Map templ{{"ssl_server_cert", ""}, {"ssl_server_key", ""}, {"ssl_server_key_passphrase", ""}};
  Map got = get_zuvoconfd_config(templ);
  EXPECT_EQ(Value(got), Value(Map{{"ssl_server_cert", "/etc/zuvo/ssl/cert.pem"},
                                  {"ssl_server_key", "/etc/zuvo/ssl/key.pem"},
                                  {"ssl_server_key_passphrase", "pass-phrase-1"}}));
  // The admin password was not in the template, yet it is masked: secrets are registered from the
  // whole answer, before or regardless of the cut to the template's keys.
  EXPECT_EQ(logging::mask_secrets("x pass-phrase-1 admin-pw-2"), "x ***secret*** ***secret***");
  EXPECT_EQ(get_zuvoconfd_config().size(), 5u);
  // Both key names sound secret, but their values are a boolean and a number; masking them would
  // blot out ordinary words and figures in the log.
  confd("echo '{\"password_required\": false, \"private_key_bits\": 40960}'\n");
  // Without this the remembered first answer would be returned and the new script would not run.
  resetZuvoconfdConfigForTests();
  get_zuvoconfd_config();
  EXPECT_EQ(logging::mask_secrets("False 40960"), "False 40960");
}

TEST_F(ConfdQuery, FailuresGiveTheTemplateOrReachTheCaller) {
  Map templ{{"ssl_server_cert", ""}, {"ssl_server_key", ""}, {"ssl_server_key_passphrase", ""}};
  ::setenv("PATH", bin.path().c_str(), 1);  // no zuvoconfd anywhere
  EXPECT_EQ(Value(get_zuvoconfd_config(templ)), Value(templ));
  // PATH now holds only the script directory, which suffices because the interpreter is given by
  // absolute path and echo and exit are shell built-ins.
  confd("echo 'not json'\n");
  EXPECT_EQ(Value(get_zuvoconfd_config(templ)), Value(templ));
  // With false as second argument the failure reaches the caller, and its type tells the cause:
  // ValueError for unparsable output, RuntimeError for a failing exit status.
  EXPECT_THROW(get_zuvoconfd_config(templ, false), ValueError);
  confd("exit 1\n");
  EXPECT_THROW(get_zuvoconfd_config(templ, false), RuntimeError);
  confd("echo '{\"ssl_server_cert\": \"c\"}'\n");
  // There was no reset since the failed queries, so this also shows that a failure is not
  // remembered and the command is tried again.
  EXPECT_EQ(get_zuvoconfd_config(templ).at("ssl_server_cert"), Value("c"));
  confd("exit 1\n");  // remembered after the first success
  EXPECT_EQ(get_zuvoconfd_config(templ).at("ssl_server_cert"), Value("c"));
}

}  // namespace
}  // namespace zuvo::common::config

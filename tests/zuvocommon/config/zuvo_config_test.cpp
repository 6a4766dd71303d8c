/*
 * Runs the configuration object and the functions that derive host id, key, role and service
 * address against files in a temporary system root. ZuvoConfig is one shared object per process:
 * the first call of instance fixes whether the file may be converted and created, and the file is
 * read at get. The fixture therefore resets it around each test. Outside commands are replaced by
 * shell scripts placed first in PATH, so the tests can see what was passed to them.
 */
#include "zuvocommon/config/zuvo_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common::config {
namespace {

namespace fs = std::filesystem;

// Redirects what the code looks up outside itself: the system root, the command path and the two
// host name variables. These belong to the whole process, so tests using this fixture can't run
// side by side in one process.
class ConfigTest : public testing::Test {
 protected:
  test::TempDir root;
  // Copied into a string, because the pointer from getenv need not survive the setenv in SetUp.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  // The ZUVO_ variables are cleared since they can supply the host id, and one set by an earlier
  // test would leak in. The test's bin directory goes in front of the old PATH: stubs win, while
  // tools such as cat are still found.
  void SetUp() override {
    ZuvoConfig::resetForTests();
    setSystemRootForTests(root.path());
    fs::create_directories(root / "etc/zuvo");
    fs::create_directories(root / "bin");
    ::unsetenv("ZUVO_HOST_ID");
    ::unsetenv("ZUVO_HOSTNAME");
    ::setenv("PATH", (root / "bin:" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    ZuvoConfig::resetForTests();
    setSystemRootForTests("");
    ::setenv("PATH", oldPath.c_str(), 1);
  }
  // Also appears literally in the expected error messages, so it has to be the path the code
  // itself builds from the root.
  std::string conf() { return root / "etc/zuvo/zuvo.conf"; }
  void write(const std::string& rel, const std::string& text) { test::writeFile(root / rel, text); }
  // Puts an executable stub under the given name into the test's bin directory. Calling it again
  // with the same name replaces the behaviour in the middle of a test.
  void script(const std::string& name, const std::string& body) {
    write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod((root / ("bin/" + name)).c_str(), 0755);
  }
};

// The line is split at the first equals sign, so a=b=c becomes a="b=c". True and False in any of
// the tested spellings become TOML booleans and lose trailing blanks, whereas a string keeps them
// inside its quotes. Lines with nothing on one side of the sign, headers and quoted values pass
// through unchanged.
TEST(LegacyLine, ConversionRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"admingroup = MyAdmins", "admingroup = \"MyAdmins\""},
      {"use_pigz = False", "use_pigz = false"},
      {"use_pigz=TRUE  ", "use_pigz=true"},
      {"url = \"https://x\"", "url = \"https://x\""},
      {"path = C:\\dir\\file", "path = \"C:\\\\dir\\\\file\""},
      {"v = a\\b\\c", "v = \"a\\\\b\\c\""},
      {"v = a\\\\b", "v = \"a\\\\b\""},
      {"[groups]", "[groups]"},
      {"", ""},
      {"=x", "=x"},
      {"x=", "x="},
      {"k =  value with blank  ", "k =  \"value with blank  \""},
      {"a=b=c", "a=\"b=c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(convertLegacyLine(c.in), c.out) << c.in;
}

TEST_F(ConfigTest, OlderFormConvertsKeepingCommentsAndOrder) {
  write("etc/zuvo/zuvo.conf",
        "# main configuration\n[groups]\nadmingroup = MyAdmins\nfileadmingroup=\"zuvofileadmins\"\n\n"
        "[packages]\n# compression\nuse_pigz = False\n\n[service]\nurl = https://cfg.example.org:4447\n");
  write("etc/zuvo/global.conf", "[global]\nhostname = Cfg.Example.Org\n");
  auto& cfg = ZuvoConfig::instance(true);
  // Group names are lower-cased when read; the converted file below keeps the spelling MyAdmins.
  EXPECT_EQ(cfg.get("groups", "admingroup"), Value("myadmins"));
  EXPECT_EQ(cfg.get("packages", "use_pigz"), Value(false));
  // Values missing from the file are appended as a [host] table, with the id taken in lower case
  // from global.conf. The key stays empty because no backend file supplies one, and the existing
  // service address is kept.
  EXPECT_EQ(test::readFile(conf()),
            "# main configuration\n[groups]\nadmingroup = \"MyAdmins\"\nfileadmingroup=\"zuvofileadmins\"\n\n"
            "[packages]\n# compression\nuse_pigz = false\n\n[service]\nurl = \"https://cfg.example.org:4447\"\n\n"
            "[host]\nserver-role = \"configserver\"\nid = \"cfg.example.org\"\nkey = \"\"\n");
  EXPECT_EQ(cfg.get("host", "id"), Value("cfg.example.org"));
}

TEST_F(ConfigTest, OlderFormWithCrLfLineEndsConverts) {
  write("etc/zuvo/zuvo.conf", "[groups]\r\nadmingroup = MyAdmins\r\n[packages]\r\nuse_pigz = False\r\n");
  write("etc/zuvo/global.conf", "hostname = cfg.example.org\n");
  auto& cfg = ZuvoConfig::instance(true);
  EXPECT_EQ(cfg.get("groups", "admingroup"), Value("myadmins"));
  // A carriage return left on the value would make it "False\r", a string and not a boolean.
  EXPECT_EQ(cfg.get("packages", "use_pigz"), Value(false));
  // Searching backwards from position 0 is a test for a prefix. The rest of the file holds the
  // values added during conversion.
  EXPECT_EQ(test::readFile(conf()).rfind("[groups]\nadmingroup = \"MyAdmins\"\n[packages]\nuse_pigz = false\n", 0), 0u)
      << test::readFile(conf());
}

TEST_F(ConfigTest, CompleteFileIsNotRewritten) {
  const std::string text =
      "[host]\nid = \"cfg.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = \"configserver\"\n"
      "[service]\nurl = \"https://localhost:4447\"\n";
  write("etc/zuvo/zuvo.conf", text);
  // With the time set far back, even a rewrite with identical content would show. The file already
  // has host id, key, server role and service address, so there is nothing to fill in.
  struct utimbuf old {1000000000, 1000000000};
  ASSERT_EQ(::utime(conf().c_str(), &old), 0);
  EXPECT_EQ(ZuvoConfig::instance(true).get("host", "key"), Value("0123456789abcdef0123456789abcdef"));
  struct stat st;
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(test::readFile(conf()), text);
}

TEST_F(ConfigTest, DottedKeysGetTheMissingValuesAsDottedKeys) {
  write("etc/zuvo/zuvo.conf", "host.key = \"0123456789abcdef0123456789abcdef\"\nhost.id = \"cfg.example.org\"\n");
  auto& cfg = ZuvoConfig::instance(true);
  EXPECT_EQ(cfg.get("host", "id"), Value("cfg.example.org"));
  EXPECT_EQ(cfg.get("host", "server-role"), Value("configserver"));
  // The host value follows the dotted style, while service, which the file doesn't mention, gets a
  // header of its own.
  EXPECT_EQ(test::readFile(conf()),
            "host.key = \"0123456789abcdef0123456789abcdef\"\nhost.id = \"cfg.example.org\"\n"
            "host.server-role = \"configserver\"\n\n[service]\nurl = \"https://localhost:4447\"\n");
}

TEST_F(ConfigTest, FileTheEditorCannotFillStaysUntouchedWithAWarning) {
  const std::string text = "[[host]]\nid = \"a\"\n";
  write("etc/zuvo/zuvo.conf", text);
  testing::internal::CaptureStderr();
  // The get is what causes the file to be read, so it has to come after the capture of standard
  // error has begun.
  ZuvoConfig::instance(true).get("groups", "admingroup");
  std::string err = testing::internal::GetCapturedStderr();
  // No value is written at all, not even the service address, which could have been added on its
  // own.
  EXPECT_EQ(test::readFile(conf()), text);
  EXPECT_NE(err.find("config file '" + conf() + "'"), std::string::npos) << err;
}

TEST_F(ConfigTest, MissingFileIsCreatedOnlyWithConversion) {
  {
    auto& cfg = ZuvoConfig::instance(false);
    // Without a file the built-in default is returned.
    EXPECT_EQ(cfg.get("depot_user", "username"), Value("fennick"));
    EXPECT_FALSE(fs::exists(conf()));
    // A later construction asking for conversion gets the first instance.
    EXPECT_EQ(ZuvoConfig::instance(true).get("host", "id"), Value(""));
    EXPECT_FALSE(fs::exists(conf()));
  }
  // 0660 less the umask; its group may read it whatever the umask.
  for (auto [umask, mode] : {std::pair<mode_t, mode_t>{022, 0640}, {077, 0640}, {002, 0660}}) {
    SCOPED_TRACE(umask);
    fs::remove(conf());
    // The shared object has already loaded its values and would not create the file again for the
    // next umask.
    ZuvoConfig::resetForTests();
    setSystemRootForTests(root.path());
    // The umask applies to the whole process, so it is set just around the call that creates the
    // file.
    mode_t old = ::umask(umask);
    ZuvoConfig::instance(true).get("host", "id");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(conf().c_str(), &st), 0);
    // Worked out for umask 077: 0660 becomes 0600, and the group's read bit brings it to 0640.
    // Umask 022 gives 0640 directly and 002 leaves 0660.
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
  ZuvoConfig::resetForTests();
  setSystemRootForTests(root.path());
  fs::remove(conf());
  mode_t old = ::umask(022);
  auto& cfg = ZuvoConfig::instance(true);
  EXPECT_EQ(cfg.get("host", "server-role"), Value("configserver"));
  ::umask(old);
  ASSERT_TRUE(fs::exists(conf()));
  std::string text = test::readFile(conf());
  // The comparison stops at "id = " because the id depends on the machine running the test.
  EXPECT_EQ(text.rfind("[host]\nserver-role = \"configserver\"\nid = ", 0), 0u) << text;
  EXPECT_NE(text.find("\n\n[service]\nurl = \"https://localhost:4447\"\n"), std::string::npos) << text;
  // A new file holds the host and service values; other categories keep working from their
  // defaults without being written.
  EXPECT_EQ(text.find("[groups]"), std::string::npos);
}

TEST_F(ConfigTest, FileThatCannotBeCreatedIsAnErrorNamingIt) {
  fs::remove_all(root / "etc/zuvo");
  auto& cfg = ZuvoConfig::instance(true);
  // Two rounds, because a failed creation must not be remembered as a finished load: the second
  // get has to try again and report the same error.
  for (int i = 0; i < 2; ++i) {
    try {
      cfg.get("groups", "admingroup");
      FAIL() << "no error";
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(e.text(), "[Errno 2] No such file or directory: '" + conf() + "'");
    }
  }
  // Once the directory is there, the next get creates the file.
  fs::create_directories(root / "etc/zuvo");
  EXPECT_EQ(cfg.get("groups", "admingroup"), Value("zuvoadmin"));
  EXPECT_TRUE(fs::exists(conf()));
}

TEST_F(ConfigTest, FileThatCannotBeReadIsAnErrorNamingIt) {
  struct Case {
    const char* what;
    bool upgrade;
    // Permission bits for the file and for etc/zuvo. The file's bits are not used when a directory
    // takes its place.
    unsigned fileMode, dirMode;
    bool directory;
    const char* expected;
  } cases[] = {
      {"unreadable file", false, 0600, 0755, false, "[Errno 13] Permission denied: '"},
      {"unreadable file, converting", true, 0600, 0755, false, "[Errno 13] Permission denied: '"},
      {"directory not searchable", false, 0644, 0700, false, "[Errno 13] Permission denied: '"},
      {"directory not searchable, converting", true, 0644, 0700, false, "[Errno 13] Permission denied: '"},
      {"directory in its place", false, 0, 0755, true, "[Errno 21] Is a directory: '"},
      {"directory in its place, converting", true, 0, 0755, true, "[Errno 21] Is a directory: '"},
  };
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root / "etc").c_str(), 0755);
  // The root and etc have been opened to 0755, so the modes of the case itself are what stands
  // between the other user and the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have left a directory at this path, which a plain remove would refuse
    // if it weren't empty.
    fs::remove_all(conf());
    if (c.directory) {
      fs::create_directories(conf());
    } else {
      write("etc/zuvo/zuvo.conf", "[groups]\nadmingroup = \"admins\"\n");
      ::chmod(conf().c_str(), c.fileMode);
    }
    ::chmod((root / "etc/zuvo").c_str(), c.dirMode);
    // A child process does the read because giving up root can't be undone and would spoil the
    // later tests. The parent never calls instance here, so each child builds its own object with
    // the flag of its case. The result comes back as an exit code: 0 the expected error, 1 no
    // error, 2 another text, 3 or 4 no change of user, 5 another exception.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Another user who may not read the file.
      if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      // The group is changed before the user, since after setuid the process would no longer have
      // the right to do so. _exit keeps the child from running the test program's exit handlers
      // and the fixture's destructors.
      if (::getuid() == 0) ::_exit(4);
      try {
        ZuvoConfig::instance(c.upgrade).get("groups", "admingroup");
        ::_exit(1);
      } catch (const OSError& e) {
        ::_exit(e.text() == c.expected + conf() + "'" ? 0 : 2);
      } catch (...) {
        ::_exit(5);
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((root / "etc/zuvo").c_str(), 0755);
    // Codes 3 and 4 mean that the child never got as far as reading, so they are kept apart from a
    // wrong result.
    ZUVO_REQUIRE(WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4, "cannot switch to another user");
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(ConfigTest, GroupsAreLowerCasedAndBlanksRefusedUntilMended) {
  write("etc/zuvo/zuvo.conf", "[groups]\nAdminGroup = \"Big Admins\"\n");
  auto& cfg = ZuvoConfig::instance(false);
  // The second round shows that the refusal is not cached as a loaded state; the same object then
  // picks up the mended file below.
  for (int i = 0; i < 2; ++i) {
    try {
      cfg.get("groups", "admingroup");
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(),
                "Group names do not allow spaces. Please remove spaces from group names in the config file.");
    }
  }
  write("etc/zuvo/zuvo.conf", "[groups]\nAdminGroup = \"BigAdmins\"\nbogus = \"x\"\n");
  Value groups = cfg.get("groups");
  // AdminGroup is matched regardless of case, the unknown name bogus is dropped, and the names
  // absent from the file come from the defaults.
  EXPECT_EQ(groups, Value::map({{"fileadmingroup", "zuvofileadmins"}, {"admingroup", "bigadmins"}, {"readonly", ""}}));
}

TEST_F(ConfigTest, ErrorsForUnknownNamesAndWrongKinds) {
  write("etc/zuvo/zuvo.conf", "[packages]\nuse_pigz = true\nmisspelt = 1\n");
  auto& cfg = ZuvoConfig::instance(false);
  // Turns a thrown ValueError into its message, so that a call that wrongly succeeds shows up as
  // "no error" in the comparison.
  auto message = [&](auto f) -> std::string {
    try {
      f();
    } catch (const ValueError& e) {
      return e.message();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] { cfg.get("nope"); }), "Invalid category 'nope'");
  // The file does contain misspelt, yet reading it from there doesn't make it a known name.
  EXPECT_EQ(message([&] { cfg.get("packages", "misspelt"); }), "Invalid config 'misspelt' for category 'packages'");
  EXPECT_EQ(message([&] { cfg.set("packages", "use_pigz", Value("yes")); }),
            "Wrong type 'str' for config 'use_pigz' (bool) in category 'packages'");
  // A null value is accepted for a text setting and reads back as the empty string.
  cfg.set("depot_user", "home", Value());
  EXPECT_EQ(cfg.get("depot_user", "home"), Value(""));
}

TEST_F(ConfigTest, ChangedFileIsReadAgainAndOwnWriteIsNot) {
  write("etc/zuvo/zuvo.conf", "[depot_user]\nusername = \"one\"\n");
  auto& cfg = ZuvoConfig::instance(false);
  EXPECT_EQ(cfg.get("depot_user", "username"), Value("one"));
  write("etc/zuvo/zuvo.conf", "[depot_user]\nusername = \"two\"\n");
  // Two writes in quick succession can carry the same modification time, so it is moved well ahead
  // to make the change visible.
  struct utimbuf later {2000000000, 2000000000};
  ::utime(conf().c_str(), &later);
  EXPECT_EQ(cfg.get("depot_user", "username"), Value("two"));
  // With the last argument true the new value also goes to the file, as the text read below shows.
  cfg.set("depot_user", "username", Value("three"), true);
  EXPECT_EQ(cfg.get("depot_user", "username"), Value("three"));
  std::string text = test::readFile(conf());
  // The write puts out the categories from memory and not just the changed key: home was never set
  // here but appears with its default. The host values are empty because this instance was created
  // without conversion.
  EXPECT_EQ(text.rfind("[host]\nid = \"\"\nkey = \"\"\nserver-role = \"\"\n\n[service]\n", 0), 0u) << text;
  EXPECT_NE(text.find("[depot_user]\nusername = \"three\"\nhome = \"/var/lib/zuvo\"\n"), std::string::npos);
}

TEST_F(ConfigTest, DepotServerValuesComeFromTheJsonRpcBackend) {
  write("etc/zuvo/backendManager/dispatch.conf", "# rules\n.* : jsonrpc\n");
  write("etc/zuvo/backends/jsonrpc.conf",
        "module = 'JSONRPC'\nconfig = {\"address\": \"Cfg.Example.Org:4448/rpc\", \"username\": \"depot.example.org\","
        " \"password\": \"0123456789abcdef0123456789abcdef\"}\n");
  // The jsonrpc rule in dispatch.conf marks the machine as a depot server; the tests without that
  // file get configserver.
  EXPECT_EQ(get_role(), "depotserver");
  EXPECT_EQ(get_service_url("depotserver"), "https://cfg.example.org:4448");
  auto& cfg = ZuvoConfig::instance(true);
  // For a depot server the backend's user name serves as the host id and its password as the host
  // key.
  EXPECT_EQ(cfg.get("host", "id"), Value("depot.example.org"));
  EXPECT_EQ(cfg.get("host", "key"), Value("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(cfg.get("service", "url"), Value("https://cfg.example.org:4448"));
}

TEST_F(ConfigTest, ConfigServerKeyComesFromMysqlWithCredentialsOnStandardInput) {
  write("etc/zuvo/backends/mysql.conf",
        "module = 'MySQL'\nconfig = {'address': 'db.example.org', 'database': 'zuvo', 'username': 'zuvo',"
        " 'password': 'sekrit-pw'}\n");
  // The stub stores its arguments and its standard input beside itself, then prints a key with
  // blanks around it to show that the result is trimmed.
  script("mysql", "echo \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\necho ' 0123456789abcdef0123456789abcdef '\n");
  EXPECT_EQ(get_host_key("configserver"), "0123456789abcdef0123456789abcdef");
  // User name and password are absent from the arguments, because a command line can be seen in
  // the process list. They arrive as an option file on standard input, checked next.
  EXPECT_EQ(test::readFile(root / "bin/mysql.args"),
            "--defaults-file=/dev/stdin --skip-column-names -h db.example.org -D zuvo -e SELECT zuvoHostKey FROM "
            "HOST WHERE type='ZuvoConfigserver';\n");
  EXPECT_EQ(test::readFile(root / "bin/mysql.stdin"), "[client]\nuser=zuvo\npassword=sekrit-pw\n");
  script("mysql", "exit 1\n");
  // A failing command gives an empty key, whereas the incomplete backend file below is an error.
  EXPECT_EQ(get_host_key("configserver"), "");
  write("etc/zuvo/backends/mysql.conf", "config = {'address': 'x'}\n");
  EXPECT_THROW(get_host_key("configserver"), ValueError);
}

TEST_F(ConfigTest, HostIdFromEnvironmentWhenGlobalConfigHasNone) {
  ::setenv("ZUVO_HOSTNAME", "Env.Example.Org", 1);
  EXPECT_EQ(get_host_id("configserver"), "env.example.org");
  ::setenv("ZUVO_HOST_ID", "not valid", 1);
  // The value contains a blank and is refused as a host id. What takes its place is left open
  // here.
  EXPECT_NE(get_host_id("configserver"), "not valid");
}

// The system's own name, a single label.
class SingleLabelResolver : public HostResolver {
 public:
  // Has no dot, so it can't pass as a fully qualified name and the lookup has to go on.
  std::string ownFqdn() override { return "cfg"; }
  // Keeps the result independent of the name service on the machine running the test.
  HostEntry reverseLookup(const std::string&) override { throw OSError("Unknown host"); }
};

TEST_F(ConfigTest, HostIdFallsBackToTheHostsFullyQualifiedName) {
  setHostResolverForTests(std::make_shared<SingleLabelResolver>());
  setHostnameCommandTimeoutForTests(10.0);
  // Answers only to -f, so the test also fixes which option the code passes. The reply is in mixed
  // case to show the lower-casing.
  script("hostname", "[ \"$1\" = -f ] && echo Cfg.Example.Org\n");
  EXPECT_EQ(get_host_id("configserver"), "cfg.example.org");
  script("hostname", "exit 1\n");
  const std::string fallback = get_host_id("configserver");
  // The resolver and the timeout are process-wide and TearDown doesn't restore them, so they are
  // put back here, ahead of the final check.
  setHostResolverForTests(nullptr);
  setHostnameCommandTimeoutForTests(std::nullopt);
  // No fully qualified name anywhere: the short name under the internal domain.
  EXPECT_TRUE(fallback.ends_with(".zuvo.internal")) << fallback;
}

TEST_F(ConfigTest, ZuvoconfdUserFromItsConfigFile) {
  // The value stands without quotes and below a comment line, which the reader has to cope with.
  write("etc/zuvo/zuvoconfd.conf", "# settings\nrun-as-user = svcuser\n");
  EXPECT_EQ(get_zuvoconfd_user(), "svcuser");
}

}  // namespace
}  // namespace zuvo::common::config

/*
 * Checks the older library's configuration readers by giving them small inputs and comparing the
 * parsed values, the rewritten file or the error text. Input goes either through a file in a
 * temporary directory or as lines handed straight to parse(). Several tests change state that
 * belongs to the whole process, namely the system root, HOME or the logging setup, and must put it
 * back before they end. The group constants are computed once per process, so their test runs them
 * in forked children.
 */
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/run_process.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_acl_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/host_key_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/zuvo_conf_file.hpp"
#include "zuvo_legacy/Util/zuvorc.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Chosen to sort after kKey0. In the rewritten file client3 with key 0123... therefore comes
// before client1 with key f000..., the reverse of the order by host name.
const std::string kKeyF = "f0000000000000000000000000000000";
// Also the lower-case form expected back when a test sets the same digits in capitals.
const std::string kKey0 = "0123456789abcdef0123456789abcdef";

TEST(HostKeyFile, ReadsGoodLinesAndWritesOrderedByKey) {
  TempDir dir;
  writeFile(dir / "pckeys",
            "/ comment\n"
            "client1.example.org:" + kKeyF + "\n"
            "Client2.Example.org : 0123456789ABCDEF0123456789ABCDEF  \n"
            "bad.example.org:0123\n"
            "spaced.example.org :" + kKey0 + "\n");
  // No parse() call precedes the lookups below, so callers may rely on the file being loaded
  // without asking for it.
  HostKeyFile file(dir / "pckeys");
  EXPECT_EQ(file.getZuvoHostKey("client2.example.org"), std::nullopt);  // blank before colon: bad line
  // Host names match regardless of case.
  EXPECT_EQ(file.getZuvoHostKey("CLIENT1.example.org"), kKeyF);
  EXPECT_EQ(file.getZuvoHostKey("spaced.example.org"), std::nullopt);
  file.setZuvoHostKey("client3.example.org", "0123456789ABCDEF0123456789ABCDEF");
  file.generate();
  // The whole file is compared: the comment and the malformed lines are not carried over, and the
  // key set in capitals is written in lower case.
  EXPECT_EQ(readFile(dir / "pckeys"), "client3.example.org:" + kKey0 + "\nclient1.example.org:" + kKeyF + "\n");

  // Parsing again adds to the map: the set entry stays.
  file.parse();
  file.deleteZuvoHostKey("client1.example.org");
  EXPECT_EQ(file.getZuvoHostKey("client3.example.org"), kKey0);
  EXPECT_EQ(file.getZuvoHostKey("client1.example.org"), std::nullopt);
}

// The key file is never rewritten in place (a kill between cutting it and
// writing it would leave no key at all): a new file with the old one's
// owner, group and mode takes its name whole. A hard link to the old file
// (as an earlier copy may be) keeps the old content.
TEST(HostKeyFile, ARewriteMovesANewFileWithTheOldRightsOverTheOld) {
  TempDir dir;
  const std::string path = dir / "pckeys";
  writeFile(path, "client1.example.org:" + kKeyF + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Giving the file to group 65534 normally needs root, and the test stops here without it. An
  // unusual group is needed to show that the new file copies it and does not just take the group
  // of the process.
  ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);
  // A second name for the same inode: writing in place would show through it, while replacing the
  // file leaves it with the old content.
  ASSERT_EQ(::link(path.c_str(), (dir / "before").c_str()), 0);
  HostKeyFile file(path);
  file.setZuvoHostKey("client3.example.org", kKey0);
  file.generate();
  EXPECT_EQ(readFile(path), "client3.example.org:" + kKey0 + "\nclient1.example.org:" + kKeyF + "\n");
  EXPECT_EQ(readFile(dir / "before"), "client1.example.org:" + kKeyF + "\n");
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link put in its place would not pass for the
  // file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The old inode now has "before" as its name, so a count of 1 shows that the path leads to a new
  // inode.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(HostKeyFile, BadLinesAreLoggedWithoutTheirKey) {
  TempDir dir;
  // Two different reasons for refusal: the first key has 31 digits instead of 32, the second is
  // complete but has a blank before the colon.
  writeFile(dir / "pckeys",
            "bad.example.org:0123456789abcdef0123456789abcde\n"
            "Spaced.example.org :" + kKey0 + "\n");
  std::FILE* console = std::fopen((dir / "console.txt").c_str(), "w+");
  ASSERT_NE(console, nullptr);
  // Sends the log to a file of the test's own, so that the exact text can be searched afterwards.
  common::logging::logging_config({.stderr_level = common::logging::ERROR, .stderr_file = console});
  HostKeyFile file(dir / "pckeys");
  file.parse();
  // Must come before fclose, or the logging setup would still point at a closed stream.
  common::logging::reset_logging();
  std::fclose(console);
  // Read only after fclose, which flushes what is still buffered.
  const std::string log = readFile(dir / "console.txt");
  EXPECT_NE(log.find("Found bad formatted line 'bad.example.org:***redacted***' in pckey file"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Found bad formatted line 'Spaced.example.org :***redacted***' in pckey file"), std::string::npos)
      << log;
  // Both keys start with these 16 digits, so a partly printed key is caught as well as a whole
  // one.
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos) << log;
}

// Runs `body` in a child process and returns what it wrote to the pipe: the
// Config constants are computed once per process.
std::string inChild(const std::function<std::string()>& body) {
  // The pipe carries the only result back. A failed expectation inside `body` would be recorded in
  // the child alone, so the body should return text for the parent to check.
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Whatever the body changes, such as the system root, is gone when the child exits. The child
    // leaves through _exit, so it neither goes on with the parent's tests nor runs exit handlers.
    std::string result = body();
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[256];
  // Ends when the last write end is closed, which is why the parent closes its own copy first.
  // Reading comes before waitpid because a child with more output than the pipe holds would block
  // while the parent waited.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

TEST(Config, GroupsComeFromTheOlderReaderAndFallBackOnTheTomlForm) {
  TempDir dir;
  writeFile(dir / "ini/etc/zuvo/zuvo.conf", "[groups]\nadmingroup = MyAdmins\nfileadmingroup = Files\n");
  // The [host] section is not known to the older reader, so this file leads to the fallback
  // groups.
  writeFile(dir / "toml/etc/zuvo/zuvo.conf", "[host]\nid = \"a.b.c\"\n");
  // The root is captured by value and set inside the child before the constants are first used;
  // setting it later would have no effect on them.
  auto constants = [](std::string root) {
    return [root] {
      common::setSystemRootForTests(root);
      return Config::ZUVO_ADMIN_GROUP() + " " + Config::FILE_ADMIN_GROUP();
    };
  };
  EXPECT_EQ(inChild(constants(dir / "ini")), "myadmins files");
  // The fallback depends on the machine: "fennick" where that group exists, otherwise
  // "zuvofileadmins".
  const std::string fileAdmins = ::getgrnam("fennick") ? "fennick" : "zuvofileadmins";
  EXPECT_EQ(inChild(constants(dir / "toml")), "zuvoadmin " + fileAdmins);
}

TEST(BackendACLFile, ParsesEntriesAndParams) {
  TempDir dir;
  // Has to precede parse(), which replaces {admingroup} with the configured group.
  common::setSystemRootForTests(dir.path());  // no main configuration file: the fallback groups
  BackendACLFile file("acl.conf");
  AclRules rules = file.parse({
      "# comment\n",
      "host_get.*: sys_group({admingroup}, Other); zuvo_client(attributes(!password, description))\n",
      ".*: self(attributes(a)); all\n",
  });
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].first, "host_get.*");
  ASSERT_EQ(rules[0].second.size(), 2u);
  EXPECT_EQ(rules[0].second[0].type, "sys_group");
  // The placeholder becomes the fallback admin group, and "Other" keeps its capital: ids are not
  // lower-cased here.
  EXPECT_EQ(rules[0].second[0].ids, (std::vector<std::string>{"zuvoadmin", "Other"}));
  // The fields are type, ids, allowed attributes and denied attributes. "!password" lands in the
  // denied list without its exclamation mark.
  EXPECT_EQ(rules[0].second[1], (AclEntry{"zuvo_client", {}, {"description"}, {"password"}}));
  EXPECT_EQ(rules[1].second[0], (AclEntry{"self", {}, {"a"}, {}}));
  EXPECT_EQ(rules[1].second[1], (AclEntry{"all", {}, {}, {}}));
  common::setSystemRootForTests("");
}

// One malformed line per case. A semicolon after the last entry is an error too, since it opens an
// empty entry, and sys_user needs parameters while all refuses them.
TEST(BackendACLFile, GrammarErrors) {
  struct Case {
    std::string line, message;
  } cases[] = {
      {"m: all;", "Unhandled acl type: ''"},
      {"m: all(someid)", "Unhandled acl type param 'someid' for acl type 'all'"},
      {"m: sys_user", "Bad formatted acl type 'sys_user': no params given"},
      {"m: sys_user(a", "Bad formatted acl entry 'sys_user(a': trailing ')' missing"},
      {"m: sys_user(a((b)))", "Bad formatted acl type params 'a((b))'"},
      {"m: nobody", "Unhandled acl type: 'nobody'"},
      {"m:", "Found bad formatted line 'm:' in acl file 'acl.conf'"},
  };
  for (const auto& c : cases) {
    // A new object for each line, so that nothing parsed earlier can affect the result. The name
    // serves the last case, whose message quotes it.
    BackendACLFile file("acl.conf");
    try {
      file.parse({c.line + "\n"});
      ADD_FAILURE() << c.line;
    } catch (const ValueError& e) {
      // The whole message is compared, so changing the wording in the parser means changing this
      // table.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(BackendDispatchConfigFile, AddsMissingBackendsToBackendEntries) {
  TempDir dir;
  writeFile(dir / "dispatch.conf",
            "; comment\n"
            "backend_.* : file\n"
            "host_.*    : mysql, file,\n"
            "broken line\n");
  BackendDispatchConfigFile file(dir / "dispatch.conf");
  DispatchRules rules = file.parse();
  // The comment and the line without a colon yield no rule and raise no error.
  ASSERT_EQ(rules.size(), 2u);
  // The file lists only "file" for backend_.*, but host_.* also uses mysql. The missing backend is
  // added in front, which gives mysql, file.
  EXPECT_EQ(rules[0].second, (std::vector<std::string>{"mysql", "file"}));
  // The trailing comma in "mysql, file," adds no empty backend name.
  EXPECT_EQ(rules[1].second, (std::vector<std::string>{"mysql", "file"}));
  EXPECT_EQ(file.getUsedBackends(), (std::set<std::string>{"file", "mysql"}));
}

TEST(ZuvoConfFile, ReadsGroupsPackagesAndLdap) {
  ZuvoConfFile conf("zuvo.conf");
  conf.parse({"# c\n", "[groups]\n", "readonly = Ro1, RO2\n", "admingroup = Admins\n", "[packages]\n",
              "use_pigz = no\n", "[LDAP_AUTH]\n", "ldap_url = ldaps://x.example.org\n", "other = 1\n"});
  // A comma-separated group becomes a list, and its names are lower-cased: "Ro1, RO2" gives ro1
  // and ro2.
  EXPECT_EQ(conf.getZuvoGroups("readonly"), Value::list({"ro1", "ro2"}));
  // An unknown group gives None, not an empty list and not an error.
  EXPECT_TRUE(conf.getZuvoGroups("missing").isNone());
  EXPECT_EQ(conf.getZuvoAdminGroup(), "admins");
  EXPECT_EQ(conf.getZuvoFileAdminGroup(), "fennick");
  EXPECT_FALSE(conf.isPigzEnabled());
  // The key "other" is dropped, and the section is recognised although its name is in capitals.
  EXPECT_EQ(conf.get_ldap_auth_config(), Value::map({{"ldap_url", "ldaps://x.example.org"}}));

  ZuvoConfFile noPackages("zuvo.conf");
  noPackages.parse({"[groups]\n"});
  // With no [packages] section pigz counts as enabled; it takes an explicit "no" to turn it off.
  EXPECT_TRUE(noPackages.isPigzEnabled());
  EXPECT_TRUE(noPackages.get_ldap_auth_config().isNone());
}

TEST(ZuvoConfFile, RefusesUnknownSectionsAndLinesOutsideSections) {
  TempDir dir;
  common::setSystemRootForTests(dir.path());
  writeFile(dir / "etc/zuvo/zuvo.conf", "# TOML form\n\n[host]\nid = \"a.b.c\"\n");
  // Without an argument the path is worked out from the system root, so the root must be set
  // before this line.
  ZuvoConfFile conf;
  EXPECT_EQ(conf.getFilename(), dir / "etc/zuvo/zuvo.conf");
  try {
    conf.parse();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Parse error in line 3: unknown section 'host'");
  }
  ZuvoConfFile outside("x");
  try {
    outside.parse({"a = 1\n"});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Parse error in line 1: not in a section");
  }
  common::setSystemRootForTests("");
}

// The password file is read up to its first line break, from a regular file
// only and within a size cap: /dev/zero or a FIFO fail at once.
TEST(Zuvorc, PasswordFileIsTheFirstLineOfARegularFile) {
  TempDir dir;
  const std::string rc = dir / "zuvorc";
  // Rewrites the rc file on each call, so a case sees only its own password file.
  auto readWith = [&](const std::string& passwordFile) {
    writeFile(rc, "password file = " + passwordFile + "\n");
    return readZuvorc(rc);
  };
  // The second line alone is over the size cap, yet the read must succeed because the cap concerns
  // the first line. The blanks around the password are trimmed.
  writeFile(dir / "secret", " first-line \nsecond line\n" + std::string(100000, 'x'));
  EXPECT_EQ(readWith(dir / "secret").at("password"), Value("first-line"));

  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // 70000 bytes without a line break are more than the 65536 allowed for the first line.
  writeFile(dir / "long", std::string(70000, 'x'));
  writeFile(dir / "latin1", "caf\xe9\n");
  const struct {
    std::string path, message;
  } bad[] = {
      {"/dev/zero", "Password file '/dev/zero' is not a regular file"},
      {dir / "fifo", "is not a regular file"},
      {dir / "long", "the first line is longer than 65536 bytes"},
      {dir / "latin1", "in file '" + (dir / "latin1") + "'"},
  };
  for (const auto& c : bad) {
    try {
      readWith(c.path);
      ADD_FAILURE() << c.path;
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
  // A missing password file has its own exception type and is not reported as a ValueError.
  EXPECT_THROW(readWith(dir / "missing"), FileNotFoundError);

  // "password = " takes positions 0 to 10 and "caf" 11 to 13, so the bad byte is at position 14,
  // counted from zero.
  writeFile(rc, "password = caf\xe9\n");  // the rc file itself is not UTF-8
  try {
    readZuvorc(rc);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("can't decode byte 0xe9 in position 14 in file '" + rc + "'"), std::string::npos)
        << e.message();
  }
}

TEST(Zuvorc, ReadsSettingsUnderHome) {
  TempDir dir;
  common::setSystemRootForTests(dir.path());
  const char* oldHome = getenv("HOME");
  // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
  // variable.
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", "/home/tester", 1);
  // The home directory is placed under the system root, which keeps the test away from real user
  // files.
  EXPECT_EQ(getZuvorcPath(), dir / "home/tester/.zuvo-user/zuvorc");
  // A missing rc file is normal and gives an empty map.
  EXPECT_TRUE(readZuvorc().empty());

  writeFile(dir / "home/tester/secret", "  s3cret-from-file \n");
  writeFile(getZuvorcPath(),
            "# settings\n"
            "address = https://config.example.org:4447\n"
            "username =\n"
            "password = plain-password\n"
            "password file = ~/secret\n"
            "noequals\n"
            "color = blue\n");
  Map rc = readZuvorc();
  // The empty username, the line without an equals sign and the unknown key "color" leave no
  // entry.
  EXPECT_EQ(rc.keys(), (std::vector<std::string>{"address", "password"}));
  EXPECT_EQ(rc.at("address"), Value("https://config.example.org:4447"));
  // The password file, named after the plain password, wins. Its "~" is resolved to HOME under the
  // system root, and the blanks around the text are removed.
  EXPECT_EQ(rc.at("password"), Value("s3cret-from-file"));

  writeFile(getZuvorcPath(), "address = not a url\n");
  EXPECT_THROW(readZuvorc(), ValueError);
  setenv("HOME", savedHome.c_str(), 1);
  common::setSystemRootForTests("");
}

}  // namespace
}  // namespace zuvo::legacy

// zuvo-backup as an administrator runs it: the real binary in the sandbox
// (overlays over /etc and /var, as root) against a fixture /etc/zuvo with a
// file data store, a DHCP configuration file and a MySQL data store on the
// MariaDB test server; the default log file below the overlaid /var.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/backend/backup_root.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvo_legacy/Util/Task/configure_backend.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace fs = std::filesystem;
using zuvo::legacy::testing::snapshot;
using zuvo::test::ProcessResult;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

const char* kStore = "/var/lib/zuvo/config/clients/client1.example.org.ini";
const char* kDHCP = "/etc/dhcp/dhcpd.conf";
const char* kLog = "/var/log/zuvo/zuvo-backup.log";
// The host's name (the machine's own need not be fully qualified).
const char* kHostId = "backup.example.org";

class BackupSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    if (!std::getenv("ZUVO_BINARY")) ::setenv("ZUVO_BINARY", ZUVO_BACKUP_TOOL_BINARY, 1);
    user_ = fmt::format("zuvo_bt_{}_{}", ::getpid(), ++counter_);
    for (const char* host : {"localhost", "%"})
      zuvo::test::mariadbRoot(fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY 'secret pw'; "
                                          "GRANT ALL PRIVILEGES ON *.* TO '{}'@'{}';",
                                          user_, host, user_, host));
    zuvo::test::mariadbRoot("CREATE TABLE HOST (hostId VARCHAR(255) PRIMARY KEY, description TEXT); "
                            "INSERT INTO HOST VALUES ('client1.example.org', 'one');",
                            db_.name());

    box_.writeSystemFile("/etc/zuvo/zuvo.conf", "[service]\nurl = https://localhost:4447\n");
    box_.writeSystemFile("/etc/zuvo/pckeys", "client1.example.org:0123456789abcdef\n");
    box_.writeSystemFile("/etc/zuvo/backends/file.conf",
                         "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/etc/zuvo/pckeys'}\n");
    box_.writeSystemFile("/etc/zuvo/backends/dhcpd.conf",
                         "module = 'DHCPD'\nconfig = {'dhcpdConfigFile': '/etc/dhcp/dhcpd.conf', 'reloadConfigCommand': 'x'}\n");
    mysqlStore(zuvo::test::testMariaDB().socket);
    box_.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", "backend_.* : file, mysql, dhcpd\n.* : file, mysql\n");
    box_.writeSystemFile(kStore, "[info]\ndescription = one\n");
    box_.writeSystemFile("/var/lib/zuvo/config/depots/depot.example.org.ini", "[depotserver]\n");
    box_.writeSystemFile(kDHCP, "subnet 10.0.0.0 netmask 255.0.0.0 {}\n");
    box_.makeSystemDirs({"/var/log/zuvo"});
    box_.setWorkingDirectory(work_.path());
  }
  void TearDown() override {
    if (user_.empty()) return;
    for (const char* host : {"localhost", "%"})
      zuvo::test::mariadbRoot(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user_, host));
  }

  void mysqlStore(const std::string& address) {
    box_.writeSystemFile("/etc/zuvo/backends/mysql.conf",
                         fmt::format("module = 'MySQL'\nconfig = {{'address': '{}', 'username': '{}', "
                                     "'password': 'secret pw', 'database': '{}'}}\n",
                                     address, user_, db_.name()));
  }

  ProcessResult tool(const std::vector<std::string>& args, const std::string& input = {}) {
    return box_.run("zuvo-backup", args, input, {{"ZUVO_HOST_ID", kHostId}});
  }
  std::string description() { return zuvo::test::mariadbRoot("SELECT description FROM HOST", db_.name()); }
  std::string work(const std::string& name) const { return work_ / name; }
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }
  // Changes the data of all three stores.
  void change() {
    box_.writeSystemFile(kStore, "changed\n");
    box_.writeSystemFile(kDHCP, "changed\n");
    zuvo::test::mariadbRoot("UPDATE HOST SET description = 'changed'", db_.name());
  }
  // Whether all three stores hold their data as before change().
  bool restored() {
    const bool store = box_.readSystemFile(kStore) == "[info]\ndescription = one\n";
    const bool dhcp = box_.readSystemFile(kDHCP) == "subnet 10.0.0.0 netmask 255.0.0.0 {}\n";
    const bool mysql = description() == "one\n";
    if (store != dhcp || store != mysql)
      ADD_FAILURE() << "partly restored: store " << store << ", dhcp " << dhcp << ", mysql " << mysql;
    return store && dhcp && mysql;
  }
  std::string createPlain() {
    const std::string archive = work("plain.tar");
    ProcessResult r = tool({"create", archive, "-c"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return archive;
  }

  zuvo::test::Sandbox box_;
  zuvo::test::TestDatabase db_;
  TempDir work_;
  std::string user_;
  static inline int counter_ = 0;
};

std::string head(const std::string& path, std::size_t n) { return readFile(path).substr(0, n); }

TEST_F(BackupSandbox, CreateVerifyListChangeAndRestore) {
  // No destination: a bzip2 archive in the working directory.
  ProcessResult r = tool({"create", "--flush-logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto files = filesIn(work_.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string bz2 = files[0];
  EXPECT_EQ(head(bz2, 3), "BZh");
  EXPECT_NE(r.err.find("zuvo-backup is deprecated, please use `zuvoconfd backup`"), std::string::npos) << r.err;

  // "-c" alone: uncompressed, at exactly the given new path.
  const std::string plain = createPlain();
  EXPECT_EQ(readFile(plain).substr(257, 5), "ustar");
  // gzip into an existing directory, under the generated name.
  fs::create_directories(work("dir"));
  ASSERT_EQ(tool({"create", "-c", "gz", work("dir")}).exitCode, 0);
  files = filesIn(work("dir"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(head(files[0], 2), "\x1f\x8b");
  // An existing file as destination is replaced.
  writeFile(work("old.tar"), "old");
  ASSERT_EQ(tool({"create", "--backends", "file", "--no-configuration", "--compression", "none", work("old.tar")}).exitCode, 0);
  EXPECT_EQ(readFile(work("old.tar")).substr(257, 5), "ustar");

  r = tool({"verify", bz2, plain, files[0]});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Verified\n");
  r = tool({"list", bz2, work("old.tar")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find(bz2 + " contains: configuration, dhcp, file, mysql"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(work("old.tar") + " contains: file "), std::string::npos) << r.err;

  change();
  r = tool({"restore", bz2});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the same system: no question
  EXPECT_TRUE(restored());
  const std::string log = box_.readSystemFile(kLog);
  EXPECT_NE(log.find("Restoring data from backup archive " + bz2 + "."), std::string::npos) << log;
  EXPECT_NE(log.find("Restoration complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret pw"), std::string::npos);
}

TEST_F(BackupSandbox, ACorruptedArchiveIsRestoredOnlyWhenForced) {
  const std::string archive = createPlain();
  std::string bytes = readFile(archive);
  const auto at = bytes.find("description = one");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 14] = 'X';
  writeFile(archive, bytes);
  change();
  const auto etc = snapshot(box_.hostPath("/etc/"));
  const auto lib = snapshot(box_.hostPath("/var/lib/"));
  const auto store = snapshot(box_.hostPath("/var/lib/zuvo/config/"));

  ProcessResult r = tool({"restore", archive});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: Zuvo backup file error: Backup Archive is not valid: File "
                       "CONTENT/BACKENDS/FILE/file/clients/client1.example.org.ini is corrupted\n\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(box_.hostPath("/etc/")), etc);
  EXPECT_EQ(snapshot(box_.hostPath("/var/lib/")), lib);
  EXPECT_EQ(description(), "changed\n");

  // Forced: the verification error is logged at error level, the steps run
  // and the file store's step stops at the damaged member.
  r = tool({"restore", "-f", archive});
  EXPECT_EQ(r.exitCode, 1);
  const std::string log = box_.readSystemFile(kLog);
  EXPECT_NE(log.find("[3] "), std::string::npos) << log;
  EXPECT_NE(log.find("client1.example.org.ini is corrupted"), std::string::npos) << log;
  EXPECT_NE(r.err.find("checksum missmatch"), std::string::npos) << r.err;
  EXPECT_EQ(box_.readSystemFile(kStore), "changed\n");
  EXPECT_EQ(snapshot(box_.hostPath("/var/lib/zuvo/config/")), store);
}

TEST_F(BackupSandbox, AFailedCreateLeavesNoFile) {
  mysqlStore("/nonexistent/mysql.sock");
  ProcessResult r = tool({"create", work("x.tar.bz2")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: Zuvo backup file error: MySQL dump failed for backend mysql"), std::string::npos)
      << r.err;
  EXPECT_EQ(filesIn(work_.path()), std::vector<std::string>{});
}

TEST_F(BackupSandbox, AnArchiveFromAnotherSystemAsksOnStandardInput) {
  const std::string archive = createPlain();
  box_.writeSystemFile("/etc/os-release", "NAME=\"Other Linux\"\nVERSION_ID=\"1\"\nID=other\n");
  const std::string question =
      "WARNING: Your system config is different from the one recorded with this backup.\n"
      "This means the backup was probably taken for another machine and restoring it might leave this zuvo "
      "installation unusable.\nDo you wish to continue? [y/N] ";
  struct Case {
    std::string input;
    bool restores;
  } cases[] = {{"yes\n", false}, {"", false}, {"y\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    change();
    ProcessResult r = tool({"restore", archive}, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, question);
    EXPECT_EQ(restored(), c.restores);
    EXPECT_EQ(r.err.find("Error while reading user input: ") != std::string::npos, c.input.empty()) << r.err;
  }
}

TEST_F(BackupSandbox, TheOldConfigurationQuestionTakesOnlyYOrN) {
  if (!zuvo::test::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string archive = createPlain();
  const std::string question = "Do you really want to restore pre zuvo 4.3 configuration files? (y/n)";
  // The exit code is shown once the tool ends.
  auto start = [&](zuvo::test::TmuxSession& t) {
    std::vector<std::string> argv = {"sh", "-c", "\"$@\"; echo \"EXIT=$?\"; sleep 60", "sh"};
    for (const auto& a : box_.command("zuvo-backup", {"--log-file", "", "restore", "--configuration", archive}))
      argv.push_back(a);
    ASSERT_EQ(t.start(argv, 200, 40, {{"HOME", box_.home()}, {"ZUVO_HOST_ID", kHostId}}).exitCode, 0);
    t.waitFor(question);
  };
  {
    zuvo::test::TmuxSession t;
    start(t);
    box_.writeSystemFile("/etc/zuvo/zuvo.conf", "changed\n");
    t.type("x");
    t.keys({"C-c"});
    t.type("Y");
    ::sleep(1);
    EXPECT_EQ(t.screen().find("EXIT="), std::string::npos) << t.screen();
    t.type("y");
    const std::string screen = t.waitFor("EXIT=0");
    EXPECT_EQ(box_.readSystemFile("/etc/zuvo/zuvo.conf"), "[service]\nurl = https://localhost:4447\n") << screen;
  }
  {
    zuvo::test::TmuxSession t;
    start(t);
    box_.writeSystemFile("/etc/zuvo/zuvo.conf", "changed\n");
    t.type("n");
    t.waitFor("EXIT=1");
    EXPECT_NE(t.screen().find("ERROR: Aborted `zuvo-backup restore` to avoid restoring pre zuvo 4.3 configuration files."),
              std::string::npos)
        << t.screen();
    EXPECT_EQ(box_.readSystemFile("/etc/zuvo/zuvo.conf"), "changed\n");
  }
}

// Renames the configuration server of an SQLite data store after a restore.
TEST_F(BackupSandbox, RestoreUnderANewServerIdRenamesTheConfigServer) {
  using zuvo::legacy::backend::SQLiteBackend;
  using zuvo::legacy::backend::testing::sqliteStoreOptions;
  const std::string archive = work("dhcp.tar");
  ProcessResult r = tool({"create", "--backends", "dhcp", "--no-configuration", "-c", "none", archive});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  box_.makeSystemDirs({"/var/lib/zuvo", "/etc/zuvo/backendManager/extend.d"});
  const std::string store = box_.hostPath("/var/lib/zuvo/zuvo.sqlite");
  zuvo::legacy::backend::testing::copySQLiteSchema(store);
  {
    SQLiteBackend seed(sqliteStoreOptions(store));
    for (const char* type : {"ZuvoConfigserver", "ZuvoClient"})
      seed.call("host_insertObject",
                {zuvo::Value(zuvo::Map{{"type", type},
                                       {"id", std::string(type) == "ZuvoClient" ? "client1.example.org" : "config.example.org"}})});
    seed.backend_exit();
  }
  box_.writeSystemFile("/etc/zuvo/backends/sqlite.conf",
                       "module = 'SQLite'\nconfig = " +
                           zuvo::legacy::backendConfigText(sqliteStoreOptions("/var/lib/zuvo/zuvo.sqlite")) + "\n");
  box_.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", "backend_.* : sqlite, dhcpd\n.* : sqlite\n");
  auto hosts = [&] {
    SQLiteBackend read(sqliteStoreOptions(store));
    std::vector<std::string> out;
    for (const zuvo::Value& v : zuvo::common::forceList(read.call("host_getObjects")))
      out.push_back(zuvo::common::asBaseObject(v)->getType() + " " + zuvo::common::asBaseObject(v)->get("id").str());
    read.backend_exit();
    std::sort(out.begin(), out.end());
    return out;
  };

  r = tool({"restore", "--backends", "dhcp", "--new-server-id", "New.Example.org", archive});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(hosts(), (std::vector<std::string>{"ZuvoClient client1.example.org", "ZuvoConfigserver new.example.org"}));
  std::string log = box_.readSystemFile(kLog);
  EXPECT_NE(log.find("Cleaning up audit software on clients"), std::string::npos) << log;
  EXPECT_NE(log.find("Renaming config server to 'new.example.org'"), std::string::npos) << log;

  r = tool({"restore", "--backends", "dhcp", "--new-server-id", "new.example.org", archive});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: Failed to rename config server to 'new.example.org': Backend error: Cannot rename: "
                       "host 'new.example.org' already exists\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(hosts(), (std::vector<std::string>{"ZuvoClient client1.example.org", "ZuvoConfigserver new.example.org"}));
}

}  // namespace

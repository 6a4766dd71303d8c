// zuvo-backup as an administrator runs it: the real binary in the sandbox
// (overlays over /etc and /var, as root) against a fixture /etc/zuvo with a
// file data store, a DHCP configuration file and a MySQL data store on the
// MariaDB test server; the default log file below the overlaid /var.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/backend/backup_root.hpp"
#include "support/eventually.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/pty_terminal.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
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

// How a run stopped by Ctrl-C ended: its exit code and what it showed.
struct Stopped {
  int exitCode = 0;
  std::string shown;
};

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
  Stopped ctrlCDuring(const std::string& program, const std::string& when, const std::vector<std::string>& args,
                      bool afterTheCall = false);
  std::string stagingDatabases();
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

// A full disk at the destination is named as the system names it, and the
// destination keeps nothing of the archive.
TEST_F(BackupSandbox, AFullDestinationSaysNoSpaceLeftAndKeepsNothing) {
  std::string random(1 << 21, '\0');
  unsigned state = 12345;
  for (char& c : random) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  box_.writeSystemFile("/var/lib/zuvo/config/big.bin", random);
  box_.makeSystemDirs({"/var/backups-full"});
  const std::string tool = work("zuvo-backup");
  fs::create_symlink(std::getenv("ZUVO_BINARY"), tool);
  ProcessResult r = box_.runProgram(
      "/bin/sh",
      {"-c",
       "mount -t tmpfs -o size=256k tmpfs /var/backups-full || exit 77\n"
       "\"$@\"; rc=$?; echo \"LEFT:$(ls -A /var/backups-full)\"; exit $rc",
       "sh", tool, "create", "--backends", "file", "/var/backups-full"},
      {}, {{"ZUVO_HOST_ID", kHostId}});
  ZUVO_REQUIRE(r.exitCode != 77, "no tmpfs in the sandbox here");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: [Errno 28] No space left on device: '/var/backups-full/"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "LEFT:\n");
}

// Ctrl-C while the file store is read into the archive (a file far too
// large to pack before the key arrives): the run ends at once, says
// "Interrupted", exits with 1 and leaves nothing at the destination.
TEST_F(BackupSandbox, CtrlCEndsCreateAndLeavesNothing) {
  ZUVO_REQUIRE_TMUX();
  box_.writeSystemFile("/var/lib/zuvo/config/huge.img", "");
  fs::resize_file(box_.hostPath("/var/lib/zuvo/config/huge.img"), std::uintmax_t{1} << 40);  // holes: hours of work
  // The shell waits for the tool through the interrupt and shows its exit code.
  std::vector<std::string> argv = {"sh", "-c", "trap : INT; \"$@\"; echo \"EXIT=$?\"; sleep 60", "sh"};
  for (const auto& a : box_.command("zuvo-backup", {"--log-file", "", "-v", "-l", "7", "create", "--backends", "file",
                                                    "--no-configuration", work_.path()}))
    argv.push_back(a);
  zuvo::test::TmuxSession t;
  ASSERT_EQ(t.start(argv, 200, 40, {{"HOME", box_.home()}, {"ZUVO_HOST_ID", kHostId}}).exitCode, 0);
  t.waitFor("Backing up file backend.");
  t.keys({"C-c"});
  const std::string screen = t.waitFor("EXIT=");
  EXPECT_NE(screen.find("Interrupted\nEXIT=1"), std::string::npos) << screen;
  EXPECT_EQ(filesIn(work_.path()), std::vector<std::string>{}) << screen;
}

// Runs zuvo-backup with `args` on a terminal, with a stand-in for the
// client `program` first on PATH: a call whose arguments ("$*") match the
// shell pattern `when` writes its process id and "ready" and blocks (with
// `afterTheCall`, only the first such call, once the real client made it);
// every other call is the real client's. Ctrl-C once that call blocks; returns the tool's exit
// code and what it showed, once the blocked call ended.
Stopped BackupSandbox::ctrlCDuring(const std::string& program, const std::string& when,
                                   const std::vector<std::string>& args, bool afterTheCall) {
  const std::string real = zuvo::test::runProcess({"sh", "-c", "command -v " + program}).out;
  EXPECT_FALSE(real.empty()) << program;
  const std::string ready = work(program + ".ready");
  fs::remove(ready);
  writeFile(work("bin/" + program), fmt::format("#!/bin/sh\n"
                                                "case \"$*\" in {2}) {3}echo $$ >> '{0}'; echo ready >> '{0}'; "
                                                "exec sleep 3600;; esac\n"
                                                "exec {1} \"$@\"\n",
                                                ready, real.substr(0, real.find('\n')), when,
                                                afterTheCall ? fmt::format("[ -s '{0}' ] && exec {1} \"$@\"; {1} \"$@\"; ", ready,
                                                                           real.substr(0, real.find('\n')))
                                                             : ""));
  fs::permissions(work("bin/" + program), fs::perms::owner_all);
  std::vector<std::string> all = {"--log-file", ""};
  all.insert(all.end(), args.begin(), args.end());
  Stopped out;
  {
    zuvo::test::Terminal t(box_.command("zuvo-backup", all),
                           {{"HOME", box_.home()}, {"ZUVO_HOST_ID", kHostId}, {"PATH", work("bin") + ":/usr/bin:/bin"}});
    const bool blocked = zuvo::test::eventually(
        [&] {
          t.readAvailable();
          return fs::exists(ready) && readFile(ready).find("ready\n") != std::string::npos;
        },
        120);
    if (blocked) t.type("\x03");
    out.exitCode = t.finish();
    out.shown = t.shown();
    EXPECT_TRUE(blocked) << out.shown;
    if (blocked) {
      const pid_t client = static_cast<pid_t>(std::stol(readFile(ready)));
      EXPECT_TRUE(zuvo::test::eventually([&] { return zuvo::test::processEnded(client); })) << client;
    }
  }
  fs::remove(work("bin/" + program));
  return out;
}

// The staging databases of restores of the test's store.
std::string BackupSandbox::stagingDatabases() { return zuvo::test::restoreStagingDatabases(db_.name()); }

// Ctrl-C while the MySQL client imports the dump into the staging database
// (after the file store was restored): the signal reaches the client, the
// import's steps that need it whole never run (the live tables are not
// swapped), the staging goes, no client is left running, and the run says
// what it restored before the interrupt. The next restore works.
TEST_F(BackupSandbox, CtrlCDuringAMySQLImportKeepsTheLiveStore) {
  const std::string archive = createPlain();
  change();
  // The import goes into "<staging>-new", its last argument.
  const Stopped r = ctrlCDuring("mysql", "*-new", {"restore", "--backends", "file", "--backends", "mysql", archive});
  EXPECT_EQ(r.exitCode, 1) << r.shown;
  EXPECT_NE(r.shown.find("Restore interrupted: restored before the interrupt: file backend file; everything else is "
                         "as it was before the restore"),
            std::string::npos)
      << r.shown;
  EXPECT_NE(r.shown.find("Interrupted"), std::string::npos) << r.shown;
  EXPECT_EQ(box_.readSystemFile(kStore), "[info]\ndescription = one\n");
  EXPECT_EQ(description(), "changed\n");
  EXPECT_EQ(stagingDatabases(), "");
  ProcessResult again = tool({"restore", "--backends", "mysql", archive});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(description(), "one\n");
}

// A MySQL restore under way (its import held up by a stand-in of the
// client) holds the store's lock: a backup started meanwhile says, at the
// default log level, what it waits for, leaves the restore's staging
// databases alone and goes on once the restore has ended.
TEST_F(BackupSandbox, ASecondMySQLRunWaitsForTheFirstSayingWhatFor) {
  const std::string archive = createPlain();
  change();
  const std::string real = zuvo::test::runProcess({"sh", "-c", "command -v mysql"}).out;
  ASSERT_FALSE(real.empty());
  const std::string ready = work("mysql.ready");
  writeFile(work("bin/mysql"), fmt::format("#!/bin/sh\n"
                                           "case \"$*\" in *-new) echo $$ >> '{0}'; echo ready >> '{0}'; "
                                           "exec sleep 3600;; esac\n"
                                           "exec {1} \"$@\"\n",
                                           ready, real.substr(0, real.find('\n'))));
  fs::permissions(work("bin/mysql"), fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"HOME", box_.home()}, {"ZUVO_HOST_ID", kHostId}, {"PATH", work("bin") + ":/usr/bin:/bin"}};
  zuvo::test::Terminal first(box_.command("zuvo-backup", {"--log-file", "", "restore", "--backends", "mysql", archive}), env);
  ASSERT_TRUE(zuvo::test::eventually(
      [&] {
        first.readAvailable();
        return fs::exists(ready) && readFile(ready).find("ready\n") != std::string::npos;
      },
      120))
      << first.shown();
  const std::string staging = stagingDatabases();
  ASSERT_NE(staging, "");
  const std::string second = work("second.tar");
  zuvo::test::Terminal other(box_.command("zuvo-backup", {"--log-file", "", "create", "--backends", "mysql",
                                                          "--no-configuration", "-c", "none", second}),
                             env);
  EXPECT_TRUE(other.waitFor("Waiting for another run that changes or reads MySQL backend mysql (database '" +
                                db_.name() + "'",
                            0, 120))
      << other.shown();
  EXPECT_EQ(stagingDatabases(), staging);
  EXPECT_FALSE(fs::exists(second));
  // The held-up import ends: the restore fails, keeping the store as it was.
  ::kill(static_cast<pid_t>(std::stol(readFile(ready))), SIGTERM);
  EXPECT_EQ(first.finish(), 1) << first.shown();
  EXPECT_EQ(other.finish(), 0) << other.shown();
  EXPECT_EQ(first.shown().find("Waiting for another run"), std::string::npos) << first.shown();
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(stagingDatabases(), "");
  EXPECT_EQ(description(), "changed\n");
  fs::remove(work("bin/mysql"));
}

// The MySQL store's lock is a session on the server, idle while the
// restore works. A server that ends its user's sessions after two idle
// seconds leaves it to the restore for as long as the restore runs; a
// session the server ends all the same (killed) ends the run before its
// next step, the store as it was and the staging gone.
TEST_F(BackupSandbox, TheMySQLLockLastsTheRunOrEndsItCleanly) {
  const std::string archive = createPlain();
  const std::string real = zuvo::test::runProcess({"sh", "-c", "command -v mysql"}).out;
  ASSERT_FALSE(real.empty());
  const std::string ready = work("mysql.ready"), release = work("mysql.release");
  // The import into "<staging>-new" waits for the test (ten minutes at most).
  writeFile(work("bin/mysql"), fmt::format("#!/bin/sh\n"
                                           "case \"$*\" in *-new) echo ready >> '{0}'; n=0; "
                                           "while [ ! -e '{1}' ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n+1)); done;; "
                                           "esac\n"
                                           "exec {2} \"$@\"\n",
                                           ready, release, real.substr(0, real.find('\n'))));
  fs::permissions(work("bin/mysql"), fs::perms::owner_all);
  // The server ends idle sessions of this test's user after two seconds
  // (init_connect, which runs for users without the right to administer
  // connections).
  for (const char* host : {"localhost", "%"})
    zuvo::test::mariadbRoot(fmt::format("REVOKE SUPER, CONNECTION ADMIN ON *.* FROM '{}'@'{}'", user_, host));
  const std::string before = zuvo::test::mariadbRoot("SELECT @@GLOBAL.init_connect");
  zuvo::test::mariadbRoot(fmt::format(
      "SET GLOBAL init_connect = 'SET SESSION wait_timeout = IF(SUBSTRING_INDEX(USER(), ''@'', 1) = ''{}'', 2, "
      "@@SESSION.wait_timeout)'",
      user_));
  struct Restore {
    std::string value;
    ~Restore() {
      std::string quoted;
      for (char c : value.substr(0, value.find('\n'))) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      zuvo::test::mariadbRoot("SET GLOBAL init_connect = '" + quoted + "'");
    }
  } restoreAfter{before};
  const std::map<std::string, std::string> env = {
      {"HOME", box_.home()}, {"ZUVO_HOST_ID", kHostId}, {"PATH", work("bin") + ":/usr/bin:/bin"}};
  struct Case {
    const char* what;
    bool killed;
  } cases[] = {{"idle past the server's limit", false}, {"ended by the server", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    change();
    fs::remove(ready);
    fs::remove(release);
    zuvo::test::Terminal run(box_.command("zuvo-backup", {"--log-file", "", "restore", "--backends", "mysql", archive}),
                             env);
    ASSERT_TRUE(zuvo::test::eventually(
        [&] {
          run.readAvailable();
          return fs::exists(ready);
        },
        120))
        << run.shown();
    const std::string holder = zuvo::test::restoreLockHolder(db_.name());
    ASSERT_NE(holder, "0\n");
    if (c.killed) {
      zuvo::test::mariadbRoot("KILL " + holder.substr(0, holder.find('\n')));
    } else {
      // Longer than the server lets the session idle.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      EXPECT_EQ(zuvo::test::restoreLockHolder(db_.name()), holder);
    }
    writeFile(release, "");
    const int code = run.finishWithin(300);
    if (c.killed) {
      EXPECT_EQ(code, 1) << run.shown();
      EXPECT_NE(run.shown().find("This run lost the lock"), std::string::npos) << run.shown();
      EXPECT_EQ(description(), "changed\n");
    } else {
      EXPECT_EQ(code, 0) << run.shown();
      EXPECT_EQ(description(), "one\n");
    }
    EXPECT_EQ(stagingDatabases(), "");
  }
  fs::remove(work("bin/mysql"));
}

// Ctrl-C right after the MySQL client made the restore's staging
// databases (the first call with neither a query of names, the store's
// lock nor the import): they go with the run, which ends interrupted
// leaving the store as it was.
TEST_F(BackupSandbox, CtrlCAfterTheStagingDatabasesAreMadeDropsThem) {
  const std::string archive = createPlain();
  change();
  std::string real = zuvo::test::runProcess({"sh", "-c", "command -v mysql"}).out;
  real = real.substr(0, real.find('\n'));
  ASSERT_FALSE(real.empty());
  const Stopped r = ctrlCDuring("mysql", "*--batch*|*--unbuffered*|*-new) exec " + real + " \"$@\";; *",
                                {"restore", "--backends", "mysql", archive}, true);
  EXPECT_EQ(r.exitCode, 1) << r.shown;
  EXPECT_NE(r.shown.find("Interrupted"), std::string::npos) << r.shown;
  EXPECT_EQ(stagingDatabases(), "");
  EXPECT_EQ(description(), "changed\n");
}

// Ctrl-C while mysqldump writes the dump: it ends, the run says
// "Interrupted", exits with 1 and leaves nothing at the destination; the
// next run creates the archive.
TEST_F(BackupSandbox, CtrlCDuringMysqldumpLeavesNothing) {
  const std::string out = work("out");
  fs::create_directories(out);
  const Stopped r = ctrlCDuring("mysqldump", "*", {"create", "--backends", "mysql", "--no-configuration", out});
  EXPECT_EQ(r.exitCode, 1) << r.shown;
  EXPECT_NE(r.shown.find("Interrupted"), std::string::npos) << r.shown;
  EXPECT_EQ(filesIn(out), std::vector<std::string>{}) << r.shown;
  ProcessResult again = tool({"create", "--backends", "mysql", "--no-configuration", out});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(filesIn(out).size(), 1u);
}

// An interrupt that comes after the restore's last safe point (here while
// the client drops the staging databases, a step that runs to its end):
// the restore is whole, and the run says so before it ends as interrupted.
TEST_F(BackupSandbox, AnInterruptAfterTheLastSafePointSaysTheRestoreCompleted) {
  const std::string archive = createPlain();
  change();
  const std::string real = zuvo::test::runProcess({"sh", "-c", "command -v mysql"}).out;
  ASSERT_FALSE(real.empty());
  // The client's input is read first: a run that drops the staging
  // databases interrupts the tool (its parent), then the real client runs.
  writeFile(work("bin/mysql"), fmt::format("#!/bin/sh\n"
                                           "case \"$*\" in *--unbuffered*) exec {0} \"$@\";; esac\n"
                                           "if [ ! -p /dev/stdin ]; then exec {0} \"$@\"; fi\n"
                                           "input=$(cat)\n"
                                           "case \"$input\" in *'DROP DATABASE IF EXISTS'*) kill -INT $PPID;; esac\n"
                                           "printf '%s\\n' \"$input\" | exec {0} \"$@\"\n",
                                           real.substr(0, real.find('\n'))));
  fs::permissions(work("bin/mysql"), fs::perms::owner_all);
  ProcessResult r = box_.run("zuvo-backup", {"restore", "--backends", "file", "--backends", "mysql", archive}, {},
                             {{"ZUVO_HOST_ID", kHostId}, {"PATH", work("bin") + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Interrupted after the restore completed: restored file backend file, mysql backend mysql"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Interrupted\n"), std::string::npos) << r.err;
  EXPECT_EQ(box_.readSystemFile(kStore), "[info]\ndescription = one\n");
  EXPECT_EQ(description(), "one\n");
  EXPECT_EQ(stagingDatabases(), "");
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
  ZUVO_REQUIRE_TMUX();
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

// "--name=" is the empty value: no log file, and the next word is the command.
TEST_F(BackupSandbox, AnEmptyLogFileValueWrittenWithEqualsWritesNoLogFile) {
  const std::string archive = createPlain();
  fs::remove(box_.hostPath(kLog));
  ProcessResult r = tool({"--log-file=", "verify", archive});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Verified\n");
  EXPECT_FALSE(fs::exists(box_.hostPath(kLog)));
}

// On a machine without /var/log/zuvo, root's run makes the folder and
// logs there; a user who may not make it goes on without the file, saying
// so in one warning line. An archive in a folder the user may not search
// is reported with the system's reason, not as missing.
TEST_F(BackupSandbox, WithoutTheLogFolderARunMakesItWhereItMayElseGoesOnWithoutIt) {
  const std::string archive = createPlain();
  TempDir open;
  fs::permissions(open.path(), fs::perms(0755));
  const std::string readable = open / "plain.tar";
  fs::copy_file(archive, readable);
  fs::permissions(readable, fs::perms(0644));
  fs::remove_all(box_.hostPath("/var/log/zuvo"));
  for (const char* command : {"verify", "list"}) {
    SCOPED_TRACE(command);
    ProcessResult r = tool({command, readable});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("Errno"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(box_.hostPath(kLog)));
  }
  fs::remove_all(box_.hostPath("/var/log/zuvo"));
  box_.runAsUser(65534, 65534);
  ProcessResult r = tool({"verify", readable});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Verified\n");
  EXPECT_NE(r.err.find("Writing no log file: [Errno 13] Permission denied: '/var/log/zuvo'"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(box_.hostPath("/var/log/zuvo")));

  r = tool({"verify", archive});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR: [Errno 13] Permission denied: '" + archive + "'"), std::string::npos) << r.err;
}

// The log folder is written by a group: a link or a FIFO that a member put
// at the log file's name is neither written through nor waited on; the run
// goes on without the file, saying why in one warning line.
TEST_F(BackupSandbox, ALinkOrAFifoAtTheLogFileIsNeitherFollowedNorWaitedOn) {
  const std::string archive = createPlain();
  const std::string victim = box_.hostPath("/var/log/zuvo/victim");
  struct Case {
    const char* put;
    std::string warning;
  } cases[] = {
      {"link", "Writing no log file: '/var/log/zuvo/zuvo-backup.log' is a symbolic link, which is not followed"},
      {"fifo", "Writing no log file: '/var/log/zuvo/zuvo-backup.log' is not a regular file but a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    fs::remove(box_.hostPath(kLog));
    writeFile(victim, "precious");
    if (c.put == std::string("link")) fs::create_symlink("/var/log/zuvo/victim", box_.hostPath(kLog));
    else ASSERT_EQ(::mkfifo(box_.hostPath(kLog).c_str(), 0600), 0);
    // Bounded: a run that waits on the FIFO is ended after five minutes.
    std::vector<std::string> argv{"timeout", "-k", "10", "300"};
    for (const std::string& word : box_.command("zuvo-backup", {"verify", archive})) argv.push_back(word);
    ProcessResult r = zuvo::test::runProcess(argv, {}, {{"ZUVO_HOST_ID", kHostId}, {"HOME", box_.home()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Verified\n");
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(readFile(victim), "precious");
  }
}

TEST_F(BackupSandbox, TheOldConfigurationQuestionWithoutATerminalSaysWhatItNeeds) {
  const std::string archive = createPlain();
  box_.writeSystemFile("/etc/zuvo/zuvo.conf", "changed\n");
  ProcessResult r = tool({"restore", "--configuration", archive}, "y\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: restore --configuration asks a question and needs a terminal on standard input\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Errno"), std::string::npos) << r.err;
  EXPECT_EQ(box_.readSystemFile("/etc/zuvo/zuvo.conf"), "changed\n");
}

// A host whose name has fewer than three labels is backed up and restored
// (its own private UTS namespace; the name resolves from /etc/hosts).
TEST_F(BackupSandbox, AHostWithAShortNameIsBackedUp) {
  box_.writeSystemFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 vm\n");
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"unshare", "--uts", "--", "/bin/sh", "-c", "hostname vm && exec \"$@\"", "sh"};
    for (const auto& a : box_.command("zuvo-backup", args)) argv.push_back(a);
    return zuvo::test::runProcess(argv, {}, {{"HOME", box_.home()}, {"ZUVO_HOST_ID", ""}, {"ZUVO_HOSTNAME", ""}});
  };
  ProcessResult r = run({"create", "--backends", "file", "-c", "none", work("vm.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string listing = zuvo::test::runProcess({"tar", "-xOf", work("vm.tar"), "CONTROL/sysinfo"}).out;
  EXPECT_NE(listing.find("hostname: vm\nfqdn: vm\ndomainname: \n"), std::string::npos) << listing;
  change();
  r = run({"restore", "--backends", "file", work("vm.tar")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the same system: no question
  EXPECT_EQ(box_.readSystemFile(kStore), "[info]\ndescription = one\n");
}

// ---- a new server id after a restore: File store and MySQL store ----

using zuvo::Map;
using zuvo::Value;
using zuvo::List;
const char* kOldServer = "config.test.local";
const char* kNewServer = "newcfg.test.local";

Value object(const char* type, Map attributes) {
  attributes.set("type", type);
  return Value(std::move(attributes));
}

void seedRenameData(zuvo::legacy::backend::Backend& store) {
  const List hosts{object("ZuvoConfigserver", {{"id", kOldServer},
                                               {"repositoryRemoteUrl", "webdavs://config.test.local:4447/repository"}}),
                   object("ZuvoDepotserver", {{"id", "depot1.test.local"}, {"masterDepotId", kOldServer}}),
                   object("ZuvoClient", {{"id", "client1.test.local"}})};
  for (const Value& host : hosts) store.call("host_insertObject", {host});
  store.call("config_insertObject",
             {object("UnicodeConfig", {{"id", "clientconfig.depot.id"},
                                       {"defaultValues", List{kOldServer}},
                                       {"possibleValues", List{kOldServer, "depot1.test.local"}},
                                       {"editable", true}})});
  store.call("config_insertObject",
             {object("UnicodeConfig", {{"id", "clientconfig.configserver.url"},
                                       {"defaultValues", List{"https://config.test.local:4447/rpc"}},
                                       {"possibleValues", List{"https://config.test.local:4447/rpc"}},
                                       {"editable", true}})});
  store.call("configState_insertObject",
             {object("ConfigState", {{"configId", "clientconfig.depot.id"},
                                     {"objectId", "client1.test.local"},
                                     {"values", List{kOldServer}}})});
  store.call("product_insertObject",
             {object("LocalbootProduct", {{"id", "p1"}, {"productVersion", "1.0"}, {"packageVersion", "1"}})});
  for (const char* depot : {kOldServer, "depot1.test.local"})
    store.call("productOnDepot_insertObject",
               {object("ProductOnDepot", {{"productId", "p1"},
                                          {"productVersion", "1.0"},
                                          {"packageVersion", "1"},
                                          {"productType", "LocalbootProduct"},
                                          {"depotId", depot}})});
}

// What a rename changes, as sorted lines (list values sorted too).
std::vector<std::string> renameContents(zuvo::legacy::backend::Backend& store) {
  auto sorted = [](const Value& v) {
    if (v.isNone()) return std::string("-");
    std::vector<std::string> items;
    for (const Value& item : zuvo::common::forceList(v)) items.push_back(item.str());
    std::sort(items.begin(), items.end());
    return fmt::format("[{}]", fmt::join(items, ","));
  };
  auto text = [](const Value& v) { return v.isNone() ? std::string("-") : v.str(); };
  std::vector<std::string> out;
  auto each = [&](const char* method, auto line) {
    for (const Value& v : zuvo::common::forceList(store.call(method, {Value(List{})}, Map{})))
      out.push_back(line(*zuvo::common::asBaseObject(v)));
  };
  each("host_getObjects", [&](const zuvo::common::BaseObject& o) {
    return fmt::format("host {} {} master={} repo={}", o.getType(), text(o.get("id")), text(o.get("masterDepotId")),
                       text(o.get("repositoryRemoteUrl")));
  });
  each("config_getObjects", [&](const zuvo::common::BaseObject& o) {
    return fmt::format("config {} default={} possible={}", text(o.get("id")), sorted(o.get("defaultValues")),
                       sorted(o.get("possibleValues")));
  });
  each("configState_getObjects", [&](const zuvo::common::BaseObject& o) {
    return fmt::format("state {} {} {}", text(o.get("configId")), text(o.get("objectId")), sorted(o.get("values")));
  });
  each("product_getObjects", [&](const zuvo::common::BaseObject& o) { return "product " + o.identText(); });
  each("productOnDepot_getObjects", [&](const zuvo::common::BaseObject& o) {
    return fmt::format("productOnDepot {} {}", text(o.get("productId")), text(o.get("depotId")));
  });
  std::sort(out.begin(), out.end());
  return out;
}

// A File store that is a mount point of its own under a read-only parent (a
// tmpfs /var/lib/zuvo/config under a read-only /var/lib/zuvo), with its
// host-key file in a writable /etc/zuvo mount under a read-only /etc, is
// restored: the journal lies inside the store, beside the staging, and
// nothing is left behind.
TEST_F(BackupSandbox, MountedStoresUnderReadOnlyParentsAreRestored) {
  ProcessResult r = tool({"create", "--backends", "file", "--no-configuration", "-c", "none", work("f.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  box_.writeSystemFile("/etc/zuvo/pckeys", "changed\n");
  box_.writeSystemFile(kStore, "changed\n");
  const std::string binary = work("zuvo-backup");
  fs::create_symlink(std::getenv("ZUVO_BINARY"), binary);
  TempDir keep;
  r = box_.runProgram(
      "/bin/sh",
      {"-c",
       "tool=$1 keep=$2; shift 2\n"
       "for d in /etc/zuvo /var/lib/zuvo/config; do mkdir -p \"$keep/before$d\"; cp -a \"$d/.\" \"$keep/before$d/\"; done\n"
       "for p in /etc /var/lib/zuvo; do mount --bind \"$p\" \"$p\" && mount -o remount,bind,ro \"$p\" || exit 77; done\n"
       "for d in /etc/zuvo /var/lib/zuvo/config; do\n"
       "  mount -t tmpfs -o mode=0755 tmpfs \"$d\" || exit 77; cp -a \"$keep/before$d/.\" \"$d/\"\n"
       "done\n"
       "touch /etc/x 2>/dev/null && exit 78\n"  // not read-only after all
       "\"$tool\" \"$@\"; rc=$?\n"
       "cp -a /etc/zuvo \"$keep/etc\"; cp -a /var/lib/zuvo/config \"$keep/config\"\n"
       "ls -a /etc /etc/zuvo /var/lib/zuvo /var/lib/zuvo/config >\"$keep/names\"\n"
       "exit $rc",
       "sh", binary, keep.path(), "restore", "--backends", "file", work("f.tar")},
      {}, {{"ZUVO_HOST_ID", kHostId}});
  ZUVO_REQUIRE(r.exitCode != 77, "no tmpfs or read-only bind mounts in the sandbox here");
  ASSERT_NE(r.exitCode, 78);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(readFile(keep / "etc/pckeys"), "client1.example.org:0123456789abcdef\n");
  EXPECT_EQ(readFile(keep / "config/clients/client1.example.org.ini"), "[info]\ndescription = one\n");
  EXPECT_EQ(readFile(keep / "names").find(".zuvo-"), std::string::npos) << readFile(keep / "names");
}

// The configuration itself restored where /etc/zuvo is a mount of its own
// under a read-only /etc (the question answered on a terminal): its
// journal and staging lie inside it, the archive's files are back and
// nothing of the exchange is left.
TEST_F(BackupSandbox, ConfigurationMountedUnderAReadOnlyEtcIsRestored) {
  ProcessResult r = tool({"create", "--backends", "file", "-c", "none", work("c.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string conf = box_.readSystemFile("/etc/zuvo/zuvo.conf");
  box_.writeSystemFile("/etc/zuvo/zuvo.conf", "changed\n");
  box_.writeSystemFile("/etc/zuvo/added-since.conf", "new\n");
  const std::string binary = work("zuvo-backup");
  fs::create_symlink(std::getenv("ZUVO_BINARY"), binary);
  TempDir keep;
  const std::string script =
      "tool=$1 keep=$2; shift 2\n"
      "mkdir -p \"$keep/before\"; cp -a /etc/zuvo/. \"$keep/before/\"\n"
      "mount --bind /etc /etc && mount -o remount,bind,ro /etc || exit 77\n"
      "mount -t tmpfs -o mode=0755 tmpfs /etc/zuvo || exit 77; cp -a \"$keep/before/.\" /etc/zuvo/\n"
      "touch /etc/x 2>/dev/null && exit 78\n"  // not read-only after all
      "\"$tool\" --log-file '' \"$@\"; rc=$?\n"
      "cp -a /etc/zuvo \"$keep/etc\"; ls -a /etc /etc/zuvo >\"$keep/names\"\n"
      "exit $rc";
  int code = -1;
  std::string shown;
  {
    zuvo::test::Terminal t(box_.programCommand("/bin/sh", {"-c", script, "sh", binary, keep.path(), "restore",
                                                           "--configuration", "--backends", "file", work("c.tar")}),
                           {{"HOME", box_.home()}, {"ZUVO_HOST_ID", kHostId}});
    if (t.waitFor("(y/n)", 0, 60)) t.type("y");
    code = t.finish();
    shown = t.shown();
  }
  ZUVO_REQUIRE(code != 77, "no tmpfs or read-only bind mounts in the sandbox here");
  ASSERT_NE(code, 78);
  EXPECT_EQ(code, 0) << shown;
  EXPECT_EQ(readFile(keep / "etc/zuvo.conf"), conf) << shown;
  EXPECT_FALSE(fs::exists(keep / "etc/added-since.conf"));
  EXPECT_EQ(readFile(keep / "names").find(".zuvo-"), std::string::npos) << readFile(keep / "names");
}

class RenameSandbox : public BackupSandbox {
 protected:
  void SetUp() override {
    BackupSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    zuvo::legacy::backend::testing::cloneMariaDBSchema(full_.name());
    fs::remove_all(box_.hostPath("/var/lib/zuvo/config"));
    box_.makeSystemDirs({"/var/lib/zuvo/config", "/etc/zuvo/backendManager/extend.d"});
    box_.writeSystemFile("/etc/zuvo/pckeys", "");
    box_.writeSystemFile("/etc/zuvo/backends/file.conf",
                         "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': "
                         "'/etc/zuvo/pckeys', 'fileUserName': 'root', 'fileGroupName': 'root'}\n");
    Map mysql = zuvo::legacy::backend::testing::mysqlStoreOptions(full_.name());
    mysql.set("username", user_);
    mysql.set("password", "secret pw");
    box_.writeSystemFile("/etc/zuvo/backends/mysql.conf",
                         "module = 'MySQL'\nconfig = " + zuvo::legacy::backendConfigText(mysql) + "\n");
    hostId(kOldServer);
    {
      zuvo::legacy::backend::FileBackend file(fileOptions());
      file.backend_createBase();
      seedRenameData(file);
      zuvo::legacy::backend::MySQLBackend store(zuvo::legacy::backend::testing::mysqlStoreOptions(full_.name()));
      seedRenameData(store);
      store.backend_exit();
    }
  }
  void TearDown() override {
    if (!oldHostId_.empty()) ::setenv("ZUVO_HOST_ID", oldHostId_.c_str(), 1); else ::unsetenv("ZUVO_HOST_ID");
    BackupSandbox::TearDown();
  }
  void hostId(const char* id) {
    if (!saved_) {
      saved_ = true;
      if (const char* old = std::getenv("ZUVO_HOST_ID")) oldHostId_ = old;
    }
    ::setenv("ZUVO_HOST_ID", id, 1);
  }
  Map fileOptions() const {
    return Map{{"baseDir", box_.hostPath("/var/lib/zuvo/config")},
               {"hostKeyFile", box_.hostPath("/etc/zuvo/pckeys")},
               {"fileUserName", "root"},
               {"fileGroupName", "root"}};
  }
  void useOnly(const std::string& name) {
    box_.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", fmt::format("backend_.* : {0}\n.* : {0}\n", name));
  }
  ProcessResult as(const char* host, const std::vector<std::string>& args, const std::string& input = {}) {
    return box_.run("zuvo-backup", args, input, {{"ZUVO_HOST_ID", host}});
  }
  // Runs the tool with a tmpfs mounted at the File store's base directory,
  // holding what the sandbox holds there before and giving it back after.
  ProcessResult onMountedBase(const char* host, const std::vector<std::string>& args) {
    const std::string tool = work("zuvo-backup");
    if (!fs::is_symlink(tool)) fs::create_symlink(std::getenv("ZUVO_BINARY"), tool);
    TempDir keep;
    std::vector<std::string> argv = {
        "-c",
        "set -e; tool=$1; base=$2; keep=$3; shift 3\n"
        "cp -a \"$base/.\" \"$keep/\"\n"
        "mount -t tmpfs -o mode=0755 tmpfs \"$base\" || exit 77\n"
        "cp -a \"$keep/.\" \"$base/\"\n"
        "rc=0; \"$tool\" \"$@\" || rc=$?\n"
        "find \"$keep\" -mindepth 1 -delete; cp -a \"$base/.\" \"$keep/\"\n"
        "umount \"$base\"; find \"$base\" -mindepth 1 -delete; cp -a \"$keep/.\" \"$base/\"\n"
        "exit $rc",
        "sh", tool, "/var/lib/zuvo/config", keep.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box_.runProgram("/bin/sh", argv, {}, {{"ZUVO_HOST_ID", host}});
  }
  std::vector<std::string> fileContents(const char* host) {
    hostId(host);
    zuvo::legacy::backend::FileBackend file(fileOptions());
    return renameContents(file);
  }
  std::vector<std::string> mysqlContents() {
    zuvo::legacy::backend::MySQLBackend store(zuvo::legacy::backend::testing::mysqlStoreOptions(full_.name()));
    auto out = renameContents(store);
    store.backend_exit();
    return out;
  }

  zuvo::test::TestDatabase full_;
  bool saved_ = false;
  std::string oldHostId_;
};

// Run under the old name or already under the new one, a restore with a new
// id gives the File store what the same restore gives a MySQL store.
TEST_F(RenameSandbox, AFileStoreEndsAsAMySQLStoreWhateverTheMachinesName) {
  useOnly("mysql");
  ProcessResult r = as(kOldServer, {"create", "--backends", "mysql", "--no-configuration", "-c", "none", work("m.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = as(kOldServer, {"restore", "--backends", "mysql", "--new-server-id", kNewServer, work("m.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = mysqlContents();
  EXPECT_NE(std::find(expected.begin(), expected.end(),
                      "host ZuvoDepotserver depot1.test.local master=newcfg.test.local repo=-"),
            expected.end())
      << fmt::format("{}", fmt::join(expected, "\n"));

  useOnly("file");
  r = as(kOldServer, {"create", "--backends", "file", "--no-configuration", "-c", "none", work("f.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto archived = snapshot(box_.hostPath("/var/lib/zuvo/config/"));
  struct Case {
    const char* machine;
    std::string input;  // the question on another system's archive
  } cases[] = {{kOldServer, ""}, {kNewServer, "y\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    r = as(c.machine, {"restore", "--backends", "file", "--new-server-id", kNewServer, work("f.tar")}, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileContents(kNewServer), expected);
    EXPECT_NE(snapshot(box_.hostPath("/var/lib/zuvo/config/")), archived);
    for (const auto& e : fs::directory_iterator(box_.hostPath("/var/lib/zuvo")))
      EXPECT_EQ(e.path().filename().string().find("zuvo-re"), std::string::npos) << e.path();
  }
}

// A rename that fails on its last write leaves the store as the restore
// left it, on a plain base directory, on one that is a mount point (a
// tmpfs in the tool's namespace, filled from the sandbox and emptied back
// into it) and on one that is a symbolic link to the tree: the depot whose
// master is renamed is a link, which the store never writes through.
TEST_F(RenameSandbox, AFailedRenameLeavesTheFileStoreAsRestored) {
  const std::string depot = box_.hostPath("/var/lib/zuvo/config/depots/depot1.test.local.ini");
  fs::rename(depot, box_.hostPath("/var/lib/zuvo/config/depot1-real.ini"));
  fs::create_symlink("../depot1-real.ini", depot);
  useOnly("file");
  ProcessResult r = as(kOldServer, {"create", "--backends", "file", "--no-configuration", "-c", "none", work("f.tar")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto archived = snapshot(box_.hostPath("/var/lib/zuvo/config/"));
  const std::vector<std::string> restore = {"restore", "--backends", "file", "--new-server-id", kNewServer, work("f.tar")};
  const std::string keys = box_.readSystemFile("/etc/zuvo/pckeys");
  enum class Base { plain, mounted, linked };
  const std::string config = box_.hostPath("/var/lib/zuvo/config"), real = box_.hostPath("/var/lib/zuvo/real");
  for (Base base : {Base::plain, Base::mounted, Base::linked}) {
    SCOPED_TRACE(base == Base::mounted ? "mounted base" : base == Base::linked ? "linked base" : "plain base");
    box_.writeSystemFile("/var/lib/zuvo/config/clients/late.test.local.ini", "[info]\n");
    if (base == Base::linked) {
      fs::create_directories(real);
      fs::rename(config, real + "/config");
      fs::create_symlink("real/config", config);
    }
    r = base == Base::mounted ? onMountedBase(kOldServer, restore) : as(kOldServer, restore);
    if (base == Base::linked) {
      EXPECT_EQ(fs::read_symlink(config), "real/config");
      for (const auto& e : fs::directory_iterator(real))
        EXPECT_EQ(e.path().filename().string().find("zuvo-re"), std::string::npos) << e.path();
      fs::remove(config);
      fs::rename(real + "/config", config);
      fs::remove_all(real);
    }
    ZUVO_REQUIRE(r.exitCode != 77, "no tmpfs in the sandbox here");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ERROR: Failed to rename config server to 'newcfg.test.local': "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed to put back"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(box_.hostPath("/var/lib/zuvo/config/")), archived);
    EXPECT_EQ(box_.readSystemFile("/etc/zuvo/pckeys"), keys);
    for (const char* dir : {"/var/lib/zuvo", "/var/lib/zuvo/config", "/etc/zuvo"})
      for (const auto& e : fs::directory_iterator(box_.hostPath(dir)))
        EXPECT_EQ(e.path().filename().string().find("zuvo-re"), std::string::npos) << e.path();
  }
}

}  // namespace

// The MySQL data store of a script: zuvo-python in the sandbox builds it on
// a database of the MariaDB test server, creates, reads and deletes one
// entry there, and backs the store up and restores it.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mariadb_server.hpp"
#include "support/sandbox.hpp"

namespace {

// The account, database and directory a test works with. The database and the directory are
// members, so they exist before SetUp and go only after TearDown; the account is made and dropped
// by hand with the server's root access. GoogleTest runs TearDown even when SetUp ends early, so
// an empty user_ is the mark that no account was begun.
class PythonMySQLStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    if (!std::getenv("ZUVO_BINARY")) ::setenv("ZUVO_BINARY", ZUVO_BACKUP_TOOL_BINARY, 1);
    // Set before the first CREATE USER, so that TearDown also drops what a half-finished loop
    // made. The process id keeps test processes running side by side apart: process 4321 uses
    // zuvo_py_4321.
    user_ = fmt::format("zuvo_py_{}", ::getpid());
    // MariaDB takes a name at 'localhost' and the same name at '%' for two accounts, so both are
    // created here and both are dropped in TearDown.
    for (const char* host : {"localhost", "%"})
      // A restore stages the store in databases of its own beside it.
      zuvo::test::mariadbRoot(fmt::format("CREATE USER '{0}'@'{1}' IDENTIFIED BY 'secret pw'; "
                                          "GRANT ALL PRIVILEGES ON *.* TO '{0}'@'{1}';",
                                          user_, host));
  }
  void TearDown() override {
    if (user_.empty()) return;
    for (const char* host : {"localhost", "%"})
      zuvo::test::mariadbRoot(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user_, host));
  }

  zuvo::test::TestDatabase db_;
  zuvo::test::TempDir dir_;
  std::string user_;
};

TEST_F(PythonMySQLStore, CreateReadDeleteBackUpAndRestore) {
  zuvo::test::Sandbox box;
  // Doubled braces come out of fmt as single ones, so the file holds a Python dictionary. The
  // script hands the archive no store; the archive knows it by the name of this file, "mysql".
  box.writeSystemFile("/etc/zuvo/backends/mysql.conf",
                      fmt::format("module = 'MySQL'\nconfig = {{'address': '{}', 'username': '{}', "
                                  "'password': 'secret pw', 'database': '{}'}}\n",
                                  zuvo::test::testMariaDB().socket, user_, db_.name()));
  box.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", ".* : mysql\n");
  const std::string script = dir_ / "script.py";
  // The text passes through fmt: {0} to {3} are the socket, the account, the database and the
  // directory, and a brace meant for Python would have to be doubled.
  zuvo::test::writeFile(script, fmt::format(R"PY(
from ZUVO.Backend import Backend
from ZUVO.Backend.MySQL import MySQLBackend
from ZUVO.Object import ZuvoClient
from ZUVO.Util.File.Zuvo import ZuvoBackupArchive

options = dict(address="{0}", username="{1}", database="{2}")
store = MySQLBackend(password="secret pw", **options)
assert isinstance(store, Backend)
store.backend_createBase()
store.host_insertObject(ZuvoClient("client1.example.org", description="one"))
assert [(h.id, h.description) for h in store.host_getObjects(id="client1.example.org")] == \
    [("client1.example.org", "one")]

# A backup of the store, taken and restored through the backup archive.
archive = ZuvoBackupArchive("{3}/backup.tar.bz2", "w")
archive.backupMySQLBackend()
archive.close()
store.host_deleteObjects([ZuvoClient("client1.example.org")])
assert store.host_getObjects() == []
read = ZuvoBackupArchive("{3}/backup.tar.bz2")
assert read.hasMySQLBackend() and read.hasMySQLBackend("mysql") and not read.hasMySQLBackend("other")
read.restoreMySQLBackend()
read.close()
assert [h.id for h in store.host_getObjects()] == ["client1.example.org"]
store.host_deleteObjects([ZuvoClient("client1.example.org")])
try:
    MySQLBackend(password="wrong", **options).host_getObjects()
    raise AssertionError("no error")
except Exception as e:
    assert "Access denied" in str(e), repr(e)
print("done")
)PY",
                                            zuvo::test::testMariaDB().socket, user_, db_.name(), dir_.path()));
  auto r = box.run("zuvo-python", {script}, {}, {{"ZUVO_HOST_ID", "config.example.org"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  // Read straight from the server, past the store: the restored client was deleted again at the
  // end of the script, so no row may be left.
  EXPECT_EQ(zuvo::test::mariadbRoot("SELECT COUNT(*) FROM HOST", db_.name()), "0\n");
  // The restore's staging databases are gone (other tests' may be in use).
  EXPECT_EQ(zuvo::test::restoreStagingDatabases(db_.name()), "");
}

}  // namespace

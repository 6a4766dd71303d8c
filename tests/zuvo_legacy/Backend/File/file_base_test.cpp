// Construction, creating and deleting the tree, rights, file choice and the
// store's refusal to work through links.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store_tree.hpp"
#include "support/backend/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

using file::FileKind;

// lstat reports on the name itself, so a symbolic link is described as a link and not as its
// target. A failed call is recorded, but the zeroed struct still comes back: modeOf() then yields
// 0, which matches no mode expected below.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}
// Masking with 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
// A directory whose st_mode is 040770 gives 0770, so directories and files can both be compared
// with plain octal modes.
mode_t modeOf(const std::string& path) { return statOf(path).st_mode & 07777; }

// What backend_createBase() must leave behind, relative to the base: these as directories with
// mode 0770, those in kFiles as files with mode 0660. The host key file is in neither list because
// its path is configured separately, so tests check it by itself.
const std::vector<std::string> kDirectories = {"", "clients", "depots", "products", "audit", "templates"};
const std::vector<std::string> kFiles = {"templates/pcproto.ini", "config.ini", "clientgroups.ini", "productgroups.ini"};

TEST(FileBackend, OptionsInAnyCaseAndUnknownAccountsFailConstruction) {
  StoreTree tree;
  // Each key differs in case from the spelling used in the other tests, and the getters below show
  // that its value still arrived. The account names are those of the running process, so the
  // lookup finds them and fileUid() can be compared with geteuid().
  FileBackend store(Map{{"BASEDIR", tree.base()},
                        {"hostkeyfile", tree.hostKeys()},
                        {"FileUserName", userName(::geteuid())},
                        {"filegroupname", groupName(::getegid())}});
  EXPECT_EQ(store.baseDir(), tree.base());
  EXPECT_EQ(store.hostKeyFile(), tree.hostKeys());
  EXPECT_EQ(store.fileUid(), ::geteuid());
  EXPECT_EQ(store.serverId(), kServerId);
  EXPECT_EQ(store.className(), "FileBackend");
  EXPECT_FALSE(std::filesystem::exists(tree.path("clients")));  // nothing created

  // A try block instead of EXPECT_THROW, because the message counts too: it has to name the
  // account that was not found.
  try {
    tree.store("no-such-user-here");
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_NE(e.message().find("no-such-user-here"), std::string::npos);
  }
  // The first argument is left empty so that the group is the unknown account in this call.
  EXPECT_THROW(tree.store({}, "no-such-group-here"), KeyError);
}

TEST(FileBackend, RegisteredAsTheKindFile) {
  StoreTree tree;
  // The registry hands back a description of the backend whose create() takes the options, so the
  // test gets its store without naming the class to construct.
  BackendKind kind = backendKind("File", "file.conf");
  EXPECT_EQ(kind.className, "FileBackend");
  auto backend = kind.create(Map{{"baseDir", tree.base()},
                                 {"hostKeyFile", tree.hostKeys()},
                                 {"fileUserName", userName(::geteuid())},
                                 {"fileGroupName", groupName(::getegid())}});
  // create() returns a pointer to a more general type; the cast shows which class is behind it.
  // ASSERT ends the test here, since the call below would dereference a null pointer.
  ASSERT_NE(dynamic_cast<FileBackend*>(backend.get()), nullptr);
  // Calls the method by its name through the general interface, which also shows that the store
  // answers to that name. The directory checked next proves that the call reached the right tree.
  backend->call("backend_createBase");
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("depots")));
}

TEST(FileBackend, CreateBaseTwiceKeepsContentAndOnlySetsRights) {
  StoreTree tree;
  // The base must be missing for the first call to create it, which is what the notice checked
  // below reports.
  std::filesystem::remove_all(tree.base());
  auto store = tree.store();
  LogCapture logs;
  store->backend_createBase();
  EXPECT_TRUE(logs.contains(common::logging::NOTICE, "Creating base path: '" + tree.base() + "'"));
  for (const auto& d : kDirectories) {
    EXPECT_TRUE(std::filesystem::is_directory(tree.path(d))) << d;
    // The comparison is exact, so a mode narrowed by the umask, such as 0750, fails as well as one
    // that is too wide.
    EXPECT_EQ(modeOf(tree.path(d)), 0770u) << d;
  }
  for (const auto& f : kFiles) {
    EXPECT_EQ(tree.read(f), "") << f;
    EXPECT_EQ(modeOf(tree.path(f)), 0660u) << f;
  }
  EXPECT_EQ(modeOf(tree.hostKeys()), 0660u);

  // Between the two calls the files get content and config.ini and clients get narrower modes,
  // 0600 and 0700. The second call must bring these back to 0660 and 0770 without truncating or
  // rewriting what the files hold.
  tree.write("config.ini", "[kept]\ntype = UnicodeConfig\n");
  test::writeFile(tree.hostKeys(), "client1.test.local:0123456789abcdef0123456789abcdef\n");
  ::chmod(tree.path("config.ini").c_str(), 0600);
  ::chmod(tree.path("clients").c_str(), 0700);
  store->backend_createBase();
  EXPECT_EQ(tree.read("config.ini"), "[kept]\ntype = UnicodeConfig\n");
  EXPECT_EQ(test::readFile(tree.hostKeys()), "client1.test.local:0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(modeOf(tree.path("config.ini")), 0660u);
  EXPECT_EQ(modeOf(tree.path("clients")), 0770u);
}

TEST(FileBackend, CreateBaseNeedsTheParentOfTheBase) {
  StoreTree tree;
  // Two levels are absent here, "missing" and "missing/config". The store creates its base but not
  // the directory above it, and this shows up in backend_createBase(), not in the constructor.
  FileBackend store(Map{{"baseDir", tree.outside("missing/config")},
                        {"hostKeyFile", tree.hostKeys()},
                        {"fileUserName", userName(::geteuid())},
                        {"fileGroupName", groupName(::getegid())}});
  EXPECT_THROW(store.backend_createBase(), FileNotFoundError);
}

TEST(FileBackend, DeleteBaseRemovesTheTreeAndAHostKeyFileOutsideIt) {
  StoreTree tree;
  tree.fill();
  // This directory lies outside the base but can be reached from inside it through clients/linked.
  // A recursive delete that followed the link would take "keep" with it.
  std::filesystem::create_directories(tree.outside("elsewhere"));
  test::writeFile(tree.outside("elsewhere/keep"), "kept");
  std::filesystem::create_directory_symlink(tree.outside("elsewhere"), tree.path("clients/linked"));
  auto store = tree.store();
  LogCapture logs;
  store->backend_deleteBase();
  EXPECT_TRUE(logs.contains(common::logging::NOTICE, "Deleting base path: '" + tree.base() + "'"));
  EXPECT_FALSE(std::filesystem::exists(tree.base()));
  EXPECT_FALSE(std::filesystem::exists(tree.hostKeys()));
  EXPECT_EQ(test::readFile(tree.outside("elsewhere/keep")), "kept");  // the link went, not its target
  // Deleting can be repeated: with the tree and the host key file both gone, the call has to
  // return normally.
  store->backend_deleteBase();  // nothing left: no error

  // The constructor accepts these bases; the refusal comes from backend_deleteBase(). "//" is in
  // the list because it leads to the root directory too, so a comparison with "/" alone would not
  // be enough.
  for (const std::string base : {"/", "//", ""}) {
    SCOPED_TRACE(base);
    FileBackend refusing(Map{{"baseDir", base},
                             {"hostKeyFile", tree.hostKeys()},
                             {"fileUserName", userName(::geteuid())},
                             {"fileGroupName", groupName(::getegid())}});
    EXPECT_THROW(refusing.backend_deleteBase(), BackendBadValueError);
  }
}

TEST(FileBackend, FileChoice) {
  StoreTree tree;
  tree.fill();
  auto store = tree.store();
  // The object id decides the directory: the server's own id leads to depots, while the client id
  // in the next check leads to clients.
  EXPECT_EQ(store->_getConfigFile("ConfigState", {{"configId", "x"}, {"objectId", kServerId}}, FileKind::ini),
            tree.path("depots/config.test.local.ini"));
  EXPECT_EQ(store->_getConfigFile("ProductPropertyState", {{"objectId", "client1.test.local"}}, FileKind::ini),
            tree.path("clients/client1.test.local.ini"));
  // The name is built as id_productVersion-packageVersion. The ident gives no product type, yet
  // the path ends in ".netboot", so the suffix does not come from the caller.
  EXPECT_EQ(store->_getConfigFile("Product", {{"id", "winpe"}, {"productVersion", "5.0"}, {"packageVersion", "1"}},
                                  FileKind::pro),
            tree.path("products/winpe_5.0-1.netboot"));
  // Host keys of all hosts share one file, so the resulting path does not contain the id.
  EXPECT_EQ(store->_getConfigFile("ZuvoClient", {{"id", "new.test.local"}}, FileKind::key), tree.hostKeys());
  EXPECT_EQ(store->_getConfigFile("ObjectToGroup", {{"groupType", "ProductGroup"}}, FileKind::ini),
            tree.path("productgroups.ini"));
  EXPECT_EQ(store->_getConfigFile("AuditHardwareOnHost", {{"hostId", "client1.test.local"}}, FileKind::hw),
            tree.path("audit/client1.test.local.hw"));

  // One lookup that must fail, with its complete message. Since the message prints the ident, a
  // change in how maps are printed breaks these rows too.
  struct Row {
    std::string type;
    Map ident;
    FileKind kind;
    std::string message;
  };
  // Four different reasons to fail: a host whose file does not exist, a product version that
  // matches no file, a group type without a file, and a file kind that does not fit the object
  // type.
  const std::vector<Row> rows = {
      {"ConfigState", {{"configId", "x"}, {"objectId", "nohost.test.local"}}, FileKind::ini,
       "ConfigState needs existing file '" + tree.path("clients/nohost.test.local.ini") +
           "' ident '{'configId': 'x', 'objectId': 'nohost.test.local'}', fileType 'ini'"},
      {"ProductProperty",
       {{"productId", "firefox"}, {"productVersion", "9.9"}, {"packageVersion", "1"}, {"propertyId", "lang"}},
       FileKind::pro,
       "No config-file returned! objType 'ProductProperty', ident '{'productId': 'firefox', 'productVersion': '9.9', "
       "'packageVersion': '1', 'propertyId': 'lang'}', fileType 'pro'"},
      {"Group", {{"id", "g"}, {"type", "OtherGroup"}}, FileKind::ini,
       "Unable to determine config file for object type 'Group' and ident {'id': 'g', 'type': 'OtherGroup'}"},
      {"ZuvoClient", {{"id", "client1.test.local"}}, FileKind::pro,
       "No config-file returned! objType 'ZuvoClient', ident '{'id': 'client1.test.local'}', fileType 'pro'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    try {
      store->_getConfigFile(row.type, row.ident, row.kind);
      ADD_FAILURE() << "no error";
    } catch (const ZuvoError& e) {
      // The rows raise different classes, so they are caught by their common base and compared by
      // text. The two checks after the loop pin down the classes.
      EXPECT_EQ(e.message(), row.message);
    }
  }
  // These idents carry just the key that decides the outcome; the first has no configId and still
  // fails on the missing host file.
  EXPECT_THROW(store->_getConfigFile("ConfigState", {{"objectId", "nohost.test.local"}}, FileKind::ini), BackendIOError);
  EXPECT_THROW(store->_getConfigFile("Group", {{"type", "OtherGroup"}}, FileKind::ini), BackendUnaccomplishableError);
}

TEST(FileBackend, AsRootOwnerAndGroupBecomeTheConfiguredOnes) {
  // Giving files to another user takes root, and the test reads the new owner back from the file
  // system.
  ZUVO_REQUIRE_ROOT("needs root");
  StoreTree tree;
  std::filesystem::remove_all(tree.base());
  auto store = tree.store("nobody", "nogroup");
  store->backend_createBase();
  // The entries can be used without a null check: the store was built with the same two names, and
  // an unknown name would already have thrown KeyError.
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getgrnam("nogroup")->gr_gid;
  for (const auto& path : {tree.base(), tree.path("clients"), tree.path("config.ini"), tree.hostKeys()}) {
    EXPECT_EQ(statOf(path).st_uid, nobody) << path;
    EXPECT_EQ(statOf(path).st_gid, nogroup) << path;
  }
}

TEST(FileBackend, UnprivilegedOnlyTheGroupChanges) {
  ZUVO_REQUIRE_ROOT("needs root to drop to another user");
  const passwd* nobodyEntry = ::getpwnam("nobody");
  const group* nogroupEntry = ::getgrnam("nogroup");
  const group* usersEntry = ::getgrnam("users");
  ASSERT_TRUE(nobodyEntry && nogroupEntry && usersEntry);
  const uid_t nobody = nobodyEntry->pw_uid;
  const gid_t nogroup = nogroupEntry->gr_gid, users = usersEntry->gr_gid;
  StoreTree tree;
  // The child has to create the base itself, as an unprivileged user. The chmod opens the parent
  // directory for that, as it belongs to the user running the test.
  std::filesystem::remove_all(tree.base());
  ::chmod(std::filesystem::path(tree.base()).parent_path().c_str(), 0777);
  // Giving up root cannot be undone within a process, so it happens in a child while the parent
  // stays root to inspect the result.
  pid_t child = ::fork();
  // Groups are changed before the user, because after setuid() the process may no longer change
  // them. The child leaves through _exit() on each path, so it runs neither the rest of the tests
  // nor the destructors of objects copied from the parent. Its exit code tells the parent what
  // happened: 10 for a failed change of ids, 11 for an exception, 0 for success.
  if (child == 0) {
    // nogroup only as a supplementary group: the files start out in "users".
    if (::setgroups(1, &nogroup) != 0 || ::setgid(users) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    try {
      // An unprivileged process cannot give files to root, yet the configured owner "root" must
      // not make the call fail. Changing the group is allowed to the owner of a file who belongs
      // to the new group.
      FileBackend store(Map{{"baseDir", tree.base()},
                            {"hostKeyFile", tree.hostKeys()},
                            {"fileUserName", "root"},
                            {"fileGroupName", "nogroup"}});
      store.backend_createBase();
    } catch (...) {
      ::_exit(11);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal has to be
  // caught first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The owner is still the user who created the files, although "root" was configured; the group
  // is the configured one.
  for (const auto& path : {tree.base(), tree.path("products"), tree.path("productgroups.ini"), tree.hostKeys()}) {
    EXPECT_EQ(statOf(path).st_uid, nobody) << path;
    EXPECT_EQ(statOf(path).st_gid, nogroup) << path;
  }
}

TEST(FileBackend, PlantedLinksLeaveTheirTargetsUntouched) {
  StoreTree tree;
  tree.fill();
  const std::string target = tree.outside("target");
  // The content is a well-formed client file with an old section name, so a read that followed the
  // link would find something to work on. Mode 0604 differs from the 0660 that the store sets, so
  // a chmod through the link would show.
  test::writeFile(target, "[LocalbootProduct_product_states]\nfirefox = installed:setup\n\n"
                          "[firefox-state]\nproducttype = LocalbootProduct\n");
  ::chmod(target.c_str(), 0604);
  // Taken before the store does anything; unchanged() compares owner, group, mode and content with
  // this state after the steps below.
  const struct stat before = statOf(target);
  auto unchanged = [&] {
    const struct stat now = statOf(target);
    EXPECT_EQ(now.st_uid, before.st_uid);
    EXPECT_EQ(now.st_gid, before.st_gid);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(test::readFile(target), "[LocalbootProduct_product_states]\nfirefox = installed:setup\n\n"
                                      "[firefox-state]\nproducttype = LocalbootProduct\n");
  };
  // The configured accounts differ from the owner of the target when the test runs as root, so a
  // chown that followed the link would be noticed.
  auto store = tree.store("nobody", "nogroup");

  // A link at config.ini, then creating the base.
  std::filesystem::remove(tree.path("config.ini"));
  // With a link to an existing file, the call neither fails nor replaces the link, and the target
  // keeps its rights.
  std::filesystem::create_symlink(target, tree.path("config.ini"));
  store->backend_createBase();
  unchanged();
  EXPECT_TRUE(std::filesystem::is_symlink(tree.path("config.ini")));

  // A dangling link where the base creates a file: the creation fails naming it.
  std::filesystem::remove(tree.path("productgroups.ini"));
  // The target does not exist, so a test for existence that follows the link would report the file
  // as missing. Creating it through the link would then make "created-elsewhere" outside the base,
  // which is checked after the error.
  std::filesystem::create_symlink(tree.outside("created-elsewhere"), tree.path("productgroups.ini"));
  try {
    store->backend_createBase();
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(e.text().find(tree.path("productgroups.ini")), std::string::npos) << e.text();
  }
  EXPECT_FALSE(std::filesystem::exists(tree.outside("created-elsewhere")));
  std::filesystem::remove(tree.path("productgroups.ini"));

  // A link at a client file holding an old section, then a read.
  std::filesystem::create_symlink(target, tree.path("clients/client9.test.local.ini"));
  // Reading is refused as well as writing, and the error names the path inside the store.
  try {
    store->_read("ProductOnClient", {}, {{"clientId", "client9.test.local"}});
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(e.text().find(tree.path("clients/client9.test.local.ini")), std::string::npos) << e.text();
  }
  unchanged();
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing

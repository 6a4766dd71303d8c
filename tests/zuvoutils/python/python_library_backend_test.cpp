// The backend stack's layers and the text user interface as administrators'
// scripts reach them: one script per module family, run by zuvo-python in
// the sandbox. Each script checks its results itself (an assertion that
// fails ends it with its trace and exit code 1) and prints "done" last.
#include "support/fake_service.hpp"
#include "support/tmux_session.hpp"
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;
using test::Sandbox;

/// Two clients with host keys and hardware addresses in a SQLite store,
/// wrapped in the extended layer: the backend the layers of the scripts sit on.
const std::string kStore = R"PY(
from ZUVO.Backend import ExtendedConfigDataBackend
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Object import ZuvoClient
CLIENT_KEY = "0123456789abcdef0123456789abcdef"
store = SQLiteBackend(database="WORK/store.sqlite")
store.backend_createBase()
data = ExtendedConfigDataBackend(store)
data.host_createObjects([
    ZuvoClient("client.example.org", zuvoHostKey=CLIENT_KEY, hardwareAddress="00:11:22:33:44:55",
               ipAddress="127.0.0.1"),
    ZuvoClient("other.example.org", zuvoHostKey="fedcba9876543210fedcba9876543210"),
])
)PY";

// Scripts run through script() find the names store, data and CLIENT_KEY already set: the bare
// SQLite backend, the extended layer over it, and the host key of client.example.org. The second
// client has no address, which some of the checks need.
class PythonBackendLayersTest : public LibraryScriptTest {
 protected:
  /// Runs the store set-up and `text` as one script.
  ProcessResult script(const std::string& text, const std::map<std::string, std::string>& env = {}) {
    // The set-up text comes first because the test's own text uses its names and imports. The
    // environment goes to the whole run.
    return runScript(kStore + text, env);
  }
};

TEST_F(PythonBackendLayersTest, DispatcherAndExtender) {
  // The dispatcher's configuration names the same database file as the set-up, so the client
  // created through data is found through the dispatcher too. The extension file counts host ids
  // by prefix: without one it finds 2, and ext_greet asks for "client" and gets 1, hence "hello
  // you! 1". Methods with a leading underscore are not taken over. Where an error is due, the try
  // block raises AssertionError itself, which the except clause for the expected class lets
  // through, so a missing error ends the script with code 1.
  auto r = script(R"PY(
import os
from ZUVO.Backend import Backend
from ZUVO.Backend.Manager.Dispatcher import BackendDispatcher
from ZUVO.Backend.Manager.Extender import BackendExtender
from ZUVO.Backend.Manager.AccessControl import BackendAccessControl
import ZUVO.Backend.BackendManager as M
from ZUVO.Exceptions import BackendConfigurationError

# The manager's module offers the layers beside the service client.
assert (M.BackendDispatcher, M.BackendExtender, M.BackendAccessControl) == \
    (BackendDispatcher, BackendExtender, BackendAccessControl)
assert M.BackendManager.__name__ == "BackendManager"

os.makedirs("WORK/backends")
with open("WORK/backends/sqlite.conf", "w") as f:
    f.write("module = 'SQLite'\nconfig = {'database': 'WORK/store.sqlite'}\n")
with open("WORK/dispatch.conf", "w") as f:
    f.write("host_.* : sqlite\n.* : sqlite\n")
dispatcher = BackendDispatcher(dispatchConfigFile="WORK/dispatch.conf", backendConfigDir="WORK/backends")
assert isinstance(dispatcher, Backend)
assert dispatcher.dispatcher_getBackendNames() == ["sqlite"]
assert [h.id for h in dispatcher.host_getObjects(id="client.example.org")] == ["client.example.org"]
try:
    BackendDispatcher(dispatchConfigFile="WORK/missing.conf", backendConfigDir="WORK/backends")
    raise AssertionError("no error")
except BackendConfigurationError as e:
    assert "Dispatch config file 'WORK/missing.conf' not found" in str(e), str(e)

# Extension files and a script's extension class on the extended layer.
os.makedirs("WORK/extend.d")
with open("WORK/extend.d/10_count.conf", "w") as f:
    f.write("def ext_count(self, prefix=''):\n"
            "    return len([i for i in self.host_getIdents() if i.startswith(prefix)])\n")
class Extension:
    def ext_greet(self, name, punctuation="!"):
        return "hello " + name + punctuation + " " + str(self.ext_count("client"))
    def _helper(self):
        return 0
extender = BackendExtender(ExtendedConfigDataBackend(dispatcher), extensionConfigDir="WORK/extend.d",
                           extensionClass=Extension)
assert extender.ext_count() == 2
assert extender.ext_greet("you") == "hello you! 1", extender.ext_greet("you")
assert extender.ext_greet(name="all", punctuation=".") == "hello all. 1"
assert "ext_greet" in [m["name"] for m in extender.backend_getInterface()]
assert not hasattr(extender, "_helper")
try:
    BackendExtender(store)
    raise AssertionError("no error")
except TypeError as e:
    assert str(e) == "BackendExtender needs instance of ExtendedBackend , BackendDispatcher or " \
        "BackendAccessControl as backend, got SQLiteBackend", str(e)
try:
    BackendExtender(data, extensionConfigDir="WORK/nowhere")
    raise AssertionError("no error")
except BackendConfigurationError as e:
    assert "extension directory WORK/nowhere does not exist" in str(e), str(e)
print("done")
)PY");
  // The exit code is checked first and stops the test, so a failed Python assertion shows its
  // traceback here and not as a mere difference in output.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(PythonBackendLayersTest, AccessControlAndAuthenticationModules) {
  // The first access rule gives host_getObjects to any host for itself, the second gives every
  // method to the group zuvoadmin. The client is let in by its host key and is in no such group,
  // so it gets its own object but no host_getIdents. The admin gets both ids because Table names
  // zuvoadmin as a group. A failed second login must also end the earlier one, and the Grouped
  // class shows that get_groupnames of a script's subclass decides, not the system's groups.
  auto r = script(R"PY(
from ZUVO.Backend.Manager.AccessControl import BackendAccessControl
from ZUVO.Backend.Manager.Authentication import AuthenticationModule, PAMAuthentication
from ZUVO.Exceptions import BackendAuthenticationError, BackendPermissionDeniedError, BackendMissingDataError

acl = [["host_getObjects", [{"type": "self"}]], [".*", [{"type": "sys_group", "ids": ["zuvoadmin"]}]]]
# A client by its host key sees itself only; other methods are refused.
client = BackendAccessControl(data, acl=acl, username="client.example.org", password=CLIENT_KEY)
assert client.accessControl_authenticated() and not client.accessControl_userIsAdmin()
assert [h.id for h in client.host_getObjects()] == ["client.example.org"]
try:
    client.host_getIdents()
    raise AssertionError("no error")
except BackendPermissionDeniedError as e:
    assert "Access to method 'host_getIdents' denied for user 'client.example.org'" in str(e), str(e)
try:
    BackendAccessControl(data, acl=acl, username="client.example.org", password="wrong")
    raise AssertionError("no error")
except BackendAuthenticationError as e:
    assert "Authentication of host 'client.example.org' failed (auth_type=zuvo-hostkey)" in str(e), str(e)
try:
    BackendAccessControl(acl=acl)
    raise AssertionError("no error")
except BackendAuthenticationError as e:
    assert "No backend specified" in str(e), str(e)

# A script's own authentication module for system users.
class Table(AuthenticationModule):
    def authenticate(self, username, password):
        if (username, password) != ("admin", "secret"):
            raise BackendAuthenticationError("bad credentials")
    def get_groupnames(self, username):
        return {"zuvoadmin", "staff"}
admin = BackendAccessControl(data, acl=acl, auth_module=Table(), username="admin", password="secret")
assert admin.accessControl_userIsAdmin() and sorted(admin.accessControl_getUserGroups()) == ["staff", "zuvoadmin"]
assert sorted(admin.host_getIdents()) == ["client.example.org", "other.example.org"]
try:
    admin.authenticate("admin", "nope")
    raise AssertionError("no error")
except BackendAuthenticationError as e:
    assert "bad credentials" in str(e) and "(auth_type=auth-module)" in str(e), str(e)
assert not admin.accessControl_authenticated()
assert Table().user_is_admin("admin") and not Table().user_is_read_only("admin")

base = AuthenticationModule()
assert base.get_admin_groupname() == "zuvoadmin" and base.get_groupnames("x") == set()
try:
    base.authenticate("user", "password")
    raise AssertionError("no error")
except BackendAuthenticationError as e:
    assert "Not implemented" in str(e), str(e)

pam = PAMAuthentication(pam_service="zuvo-test")
assert isinstance(pam, AuthenticationModule) and pam.service == "zuvo-test"
assert PAMAuthentication().service == "common-auth"
assert "root" in pam.get_groupnames("root")
assert pam.get_instance().service == "zuvo-test"
# A script's PAM module with groups of its own: the layer asks the script's method.
class Grouped(PAMAuthentication):
    def authenticate(self, username, password):
        pass
    def get_groupnames(self, username):
        return {"zuvoadmin"}
grouped = BackendAccessControl(data, acl=acl, auth_module=Grouped(pam_service="zuvo-test"), username="root",
                               password="unused")
assert grouped.accessControl_getUserGroups() == ["zuvoadmin"] and grouped.accessControl_userIsAdmin()
try:
    pam.get_groupnames("no-such-user-here")
    raise AssertionError("no error")
except BackendMissingDataError:
    pass
try:
    from ZUVO.Backend.Manager.Authentication import NTAuthentication
    raise AssertionError("no error")
except ImportError as e:
    assert str(e) == "NTAuthentication needs the Windows API, which this build does not have", str(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(PythonBackendLayersTest, HostControlLayers) {
  // Wake-up datagrams and agent connections stay in a network of the run's own.
  box_->usePrivateNetwork();
  auto r = script(R"PY(
import socket
from ZUVO.Backend.HostControl import HostControlBackend
from ZUVO.Backend.HostControlSafe import HostControlSafeBackend
from ZUVO.Exceptions import BackendMissingDataError

listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listener.bind(("0.0.0.0", 0))
table = {"127.0.0.0/8": {"127.255.255.255": [listener.getsockname()[1]]}}
layer = HostControlBackend(data, broadcastAddresses=table)
assert layer.hostControl_start(["client.example.org"]) == {"client.example.org": {"result": "sent", "error": None}}
assert listener.recv(200) == b"\xff" * 6 + bytes.fromhex("001122334455") * 16
try:
    layer.hostControl_shutdown()
    raise AssertionError("no error")
except BackendMissingDataError as e:
    assert "No host ids given" in str(e), str(e)
try:
    HostControlBackend(data, broadcastAddresses={"127.0.0.1/8": {}})
    raise AssertionError("no error")
except ValueError:
    pass

agent = socket.socket()
agent.bind(("127.0.0.1", 0))
agent.listen()
layer = HostControlSafeBackend(data, zuvoclientdPort=agent.getsockname()[1])
assert layer.hostControlSafe_reachable(["client.example.org"]) == {"client.example.org": True}
assert layer.hostControl_reachable(["other.example.org"]) == {"other.example.org": False}
try:
    layer.hostControlSafe_start([])
    raise AssertionError("no error")
except BackendMissingDataError as e:
    assert "No matching host ids found" in str(e), str(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(PythonBackendLayersTest, DepotLayer) {
  // The layer looks for a depot named after the machine's full host name, so its constructor fails
  // until the script has created that depot in the store, and the same call then succeeds. The
  // checksum is compared with Python's own MD5 of the same bytes, and host_getIdents shows that
  // calls still reach the backend below.
  auto r = script(R"PY(
import hashlib, os, socket
from ZUVO.Backend.Depotserver import DepotserverBackend
from ZUVO.Object import ZuvoDepotserver
from ZUVO.Exceptions import BackendMissingDataError

try:
    DepotserverBackend(data)
    raise AssertionError("no error")
except BackendMissingDataError as e:
    assert "Depot '%s' not found in backend" % socket.getfqdn() in str(e), str(e)
os.makedirs("WORK/depot")
with open("WORK/depot/file", "wb") as f:
    f.write(b"depot content")
data.host_createObjects([ZuvoDepotserver(socket.getfqdn(), depotLocalUrl="file://WORK/depot")])
depot = DepotserverBackend(data)
assert depot.depot_getMD5Sum("WORK/depot/file") == hashlib.md5(b"depot content").hexdigest()
assert depot.host_getIdents(type="ZuvoDepotserver") == [socket.getfqdn()]
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// The plain UI answers without asking: yesno gives True, getValue None, and its size is 0 by 0.
// Ten lines by 30 columns are below the 24 by 40 that SnackUI needs, so asking for it by name
// raises an error, while UIFactory() without a name falls back to the plain UI.
TEST_F(PythonBackendLayersTest, TextUserInterfaceWithoutATerminal) {
  // Standard output is no terminal: newt takes the size from LINES and
  // COLUMNS, too small for a SnackUI.
  auto r = script(R"PY(
import ZUVO.UI as U
from ZUVO.Util.Message import ProgressSubject

ui = U.UIFactory("dummy")
assert type(ui) is U.UI and type(U.UIFactory("UI")) is U.UI
assert ui.yesno("Go on?") is True and ui.getValue(title="Name") is None
assert ui.getSelection([{"name": "a", "selected": True}], radio=True) == []
entries = [{"name": "n", "value": "v", "multivalue": False}]
assert ui.getValues(entries) == entries
assert (ui.getWidth(), ui.getHeight()) == (0, 0)
ui.showMessage("shown nowhere", seconds=1)
ui.setConfidentialStrings(["secret"])
ui.addConfidentialString("secret")
try:
    ui.addConfidentialString("")
    raise AssertionError("no error")
except ValueError as e:
    assert "Cannot use empty string as confidential string" in str(e), str(e)
box = ui.createCopyProgressBox(total=10)
assert isinstance(box, U.ProgressBox) and type(box) is U.CopyProgressBox
box.setState(3)
box.show()
dual = ui.createCopyDualProgressBox()
assert isinstance(dual, U.DualProgressBox)
dual.setOverallProgressSubject(ProgressSubject(id="all", end=10))
assert type(ui.getMessageBox()) is U.MessageBox
assert type(U.ProgressBox(ui, total=5)) is U.ProgressBox
assert issubclass(U.SnackCopyProgressBox, U.SnackMessageBox) and issubclass(U.SnackCopyProgressBox, U.CopyProgressBox)

for make in (U.SnackUI, lambda: U.UIFactory("snack")):
    try:
        make()
        raise AssertionError("no error")
    except RuntimeError as e:
        assert "Display to small (at least 24 lines by 40 columns needed)" in str(e), str(e)
assert type(U.UIFactory()) is U.UI
print("done")
)PY",
                  {{"TERM", "xterm"}, {"LINES", "10"}, {"COLUMNS", "30"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // newt wrote its screen set-up to standard output before it measured.
  EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
  // The script catches the errors and prints nothing about them, so this text comes from the
  // library itself.
  EXPECT_NE(r.err.find("Failed to create SnackUI: Display to small"), std::string::npos) << r.err;
}

// Plays a user at a real terminal: the script asks two questions, the test answers them by key
// presses, and the answers come back through a file, because the screen is taken up by the
// dialogs.
TEST_F(PythonBackendLayersTest, TextUserInterfaceOnATerminal) {
  ZUVO_REQUIRE_TMUX();
  // The script gets this path as the constant RESULT, written in front of its text.
  const std::string result = dir_ / "work/result";
  const std::string path = dir_ / "ui.py";
  // The RESULT line is followed by a raw string that starts with a line break, so the Python text
  // begins on a line of its own.
  test::writeFile(path, "RESULT = '" + result + "'\n" + R"PY(
import ZUVO.UI as U
ui = U.UIFactory("snack")
assert type(ui) is U.SnackUI and (ui.getWidth(), ui.getHeight()) == (100, 30)
ui.addConfidentialString("hunter2")
name = ui.getValue(title="Your name", text="The password hunter2 stays hidden")
answer = ui.yesno("Proceed?")
ui.exit()
with open(RESULT, "w") as f:
    f.write(repr([name, answer]))
)PY");
  test::TmuxSession term;
  auto started = startOnTerminal(term, path);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  // Waiting for the dialog keeps the keys from being sent before there is a field to take them.
  // The screen text returned is used for the next check.
  const std::string asking = term.waitFor("Your name");
  // The script registered "hunter2" as confidential before it used the word in the dialog's text,
  // so the screen must show the replacement in its place.
  EXPECT_NE(asking.find("The password *** confidential *** stays hidden"), std::string::npos) << asking;
  term.type("Ada");
  // F12 confirms the dialog with the text typed so far.
  term.keys({"F12"});
  // The second F12 must meet the second dialog; sent too early it could still go to the first.
  term.waitFor("Proceed?");
  term.keys({"F12"});
  // The script writes its result after it has left the screen mode, so the file is read only once
  // the script has ended.
  term.waitFor("script-ended-0");
  // The file holds the Python repr of both answers: the typed name as a string and True for the
  // confirmed yes-or-no question.
  EXPECT_EQ(test::readFile(result), "['Ada', True]");
}

// Needs the fake service as its base class, so it keeps a temporary directory and a sandbox of its
// own instead of taking them from LibraryScriptTest. The scripts get address and credentials as
// values, and no zuvo.conf is written.
class PythonJsonRpcBackendTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    FakeServiceTest::SetUp();
    box_ = std::make_unique<Sandbox>();
  }
  test::TempDir dir_;
  std::unique_ptr<Sandbox> box_;
};

TEST_F(PythonJsonRpcBackendTest, RemoteMethodsOfTheService) {
  const std::string path = dir_ / "remote.py";
  // Address, CA path, user and password are known to the C++ side alone and become Python
  // constants at the top of the script. They stand between single quotes without escaping, so none
  // of them may contain a quote or a backslash.
  test::writeFile(path, "URL = '" + fake().baseUrl() + "/rpc'\nCA = '" + fake().caCert() + "'\nUSER = '" +
                            test::FakeService::kUser + "'\nPASSWORD = '" + test::FakeService::kPassword + "'\n" +
                            R"PY(
from ZUVO.Backend.JSONRPC import JSONRPCBackend
from ZUVO.Backend import Backend
from ZUVO.Object import ZuvoClient
from ZUVO.Exceptions import BackendAuthenticationError

options = dict(caCertFile=CA, proxyUrl="", connectTimeout=5)
remote = JSONRPCBackend(URL, username=USER, password=PASSWORD, **options)
assert isinstance(remote, Backend) and remote.hostname == "127.0.0.1"
clients = remote.host_getObjects(["id"], id="client1.zuvo.test")
assert [type(c) for c in clients] == [ZuvoClient] and clients[0].id == "client1.zuvo.test", clients
assert "host_getObjects" in [m["name"] for m in remote.backend_getInterface()]
remote.backend_exit()
try:
    JSONRPCBackend(URL, username=USER, password="wrong", **options)
    raise AssertionError("no error")
except BackendAuthenticationError:
    pass
print("done")
)PY");
  auto r = box_->run("zuvo-python", {path});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  // The remote call went out positionally with the backend's own user agent.
  List rpcs = fake().rpcRequests();
  // Tells after the loop whether the call was seen at all; without it a service that recorded no
  // such call would pass.
  bool found = false;
  for (const Value& rpc : rpcs) {
    // The script makes other calls too, such as backend_getInterface, and they do not matter here.
    if (rpc["rpc"]["method"] != Value("host_getObjects")) continue;
    found = true;
    EXPECT_EQ(rpc["headers"]["user-agent"], Value("zuvo-jsonrpc-backend/4.3.11.0"));
    // The script passes ["id"] as the attributes and id="client1.zuvo.test" as a keyword. On the
    // wire these are two positional parameters: the list of attributes, then one map holding the
    // keyword filters.
    EXPECT_EQ(rpc["rpc"]["params"], Value::list({Value::list({"id"}), Value(Map{{"id", "client1.zuvo.test"}})}));
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zuvo::utils

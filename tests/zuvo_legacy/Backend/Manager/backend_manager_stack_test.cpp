// The whole stack in a subprocess: a test program builds backend managers
// through the public API on the default paths inside the sandbox (overlays
// over /etc and /var, its own HOME) and runs the calls given as JSON. The
// system user is authenticated by real PAM (pam_unix) from passwd, shadow
// and group files written into the overlay; the remote backend talks to the
// fake service over HTTPS on loopback.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using test::FakeService;

constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kSystemUser = "zuvotester";
// Holds a letter outside ASCII, a space and a dash, so a login works only if the same bytes reach
// both the hash made by openssl and PAM, the latter by way of JSON.
constexpr const char* kSystemPassword = "Pässwort -1";

// SetUp writes a complete configuration into the overlay. A test then lists its steps, run hands
// them to the driver as JSON, and answers[i] belongs to steps[i]. The steps of one run share a
// process and its current manager, so their order matters, and inserting a step shifts the indexes
// checked below it.
class ManagerStack : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    // The base class comes first because the address of the fake service is written into
    // jsonrpc.conf below.
    test::FakeServiceTest::SetUp();
    ZUVO_REQUIRE_SANDBOX();
    box.makeSystemDirs({"/etc/zuvo/backendManager/extend.d", "/var/lib/zuvo", "/var/log/zuvo"});
    // One rule for everything, so the dispatcher loads the memory backend alone. The jsonrpc
    // backend is used only where a test names it.
    box.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", "# every method\n.*: memory\n");
    // The snapshot file lies in the overlay, where a test can look for the stored hosts after the
    // manager has ended.
    box.writeSystemFile("/etc/zuvo/backends/memory.conf",
                        "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json', "
                        "'depotId': 'depot.domain.test', 'snapshotFile': '/var/lib/zuvo/memory.json'}\n");
    box.writeSystemFile("/etc/zuvo/backends/hostcontrol.conf",
                        "module = 'HostControl'\nconfig = {'broadcastAddresses': "
                        "{'0.0.0.0/0': {'127.255.255.255': [7, 9, 12287]}}, 'hostRpcTimeout': 2}\n");
    box.writeSystemFile("/etc/zuvo/backends/jsonrpc.conf",
                        "module = 'JSONRPC'\nconfig = {'address': '" + fake().baseUrl() + "/rpc', 'username': '" +
                            FakeService::kUser + "', 'password': '" + FakeService::kPassword +
                            "', 'proxy_url': '', 'connectTimeout': 5}\n");
    // Adds a method to the stack from a file. It calls host_getObjects through self, so it works
    // on the data of the layers below; the default prefix lets the test call it without arguments.
    box.writeSystemFile("/etc/zuvo/backendManager/extend.d/10_site.conf",
                        "def site_clientIds(self, prefix='c'):\n"
                        "    \"The ids of the clients whose id begins with prefix.\"\n"
                        "    return [h.id for h in self.host_getObjects(type='ZuvoClient') if h.id.startswith(prefix)]\n");
    // A client may read its own host through "self". Everything else, host_getIdents and
    // backend_exit included, falls to the second line and needs the admin group.
    box.writeSystemFile("/etc/zuvo/backendManager/acl.conf",
                        "host_getObjects: self; sys_group(zuvoadmin)\n.*: sys_group(zuvoadmin)\n");
    // An ASSERT inside the helper ends the helper and not SetUp, so it stands last, with nothing
    // depending on it afterwards.
    writeSystemUser();
  }

  // The user, its password hash and its groups as files of the overlay.
  void writeSystemUser() {
    // The password goes in on standard input and so does not appear among the arguments; -6
    // selects the SHA-512 crypt format that pam_unix understands.
    test::ProcessResult hash = test::runProcess({"openssl", "passwd", "-6", "-stdin"}, std::string(kSystemPassword) + "\n");
    ASSERT_EQ(hash.exitCode, 0) << hash.err;
    // The line end is cut off, since it would break the shadow entry in two.
    std::string crypted = hash.out.substr(0, hash.out.find('\n'));
    // Reads the machine's own file and writes the extended copy into the overlay, so the existing
    // users and groups stay known inside the sandbox. The file has to end with a line break for
    // the new entry to stand on its own line.
    auto append = [&](const std::string& path, const std::string& line) {
      box.writeSystemFile(path, test::readFile(path) + line + "\n");
    };
    // The "x" sends pam_unix to the shadow file for the hash. The group id 4242 is that of
    // zuvoadmin below.
    append("/etc/passwd", std::string(kSystemUser) + ":x:4242:4242::/nonexistent:/usr/sbin/nologin");
    // After the hash come the day of the last change, and a minimum of 0 and a maximum of 99999
    // days, so the password does not count as expired in the account check.
    append("/etc/shadow", std::string(kSystemUser) + ":" + crypted + ":19000:0:99999:7:::");
    append("/etc/group", std::string("zuvoadmin:x:4242:") + kSystemUser);
    // auth checks the password and account checks that the user may log in at present; both are
    // required.
    box.writeSystemFile("/etc/pam.d/zuvo-auth", "auth required pam_unix.so\naccount required pam_unix.so\n");
  }

  // Runs the steps; one answer per step.
  List run(const List& steps) {
    test::ProcessResult r = box.runProgram(ZUVO_BACKEND_MANAGER_DRIVER, {}, json_encode(Value(steps)));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    List answers;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      answers.push_back(json_decode(r.out.substr(start, end - start)));
      start = end + 1;
    }
    // Only an expectation, so the test goes on. The list is then filled up with "missing" errors,
    // which keeps answers[i] valid for each step when the driver ended early.
    EXPECT_EQ(answers.size(), steps.size()) << r.out << r.err;
    while (answers.size() < steps.size()) answers.emplace_back(Map{{"error", "missing"}});
    // Kept so that a test can check that no password or key was logged.
    stderrText = r.err;
    return answers;
  }

  // A step is a map with one key naming the action, such as {"build": {}}; an action without
  // options carries None.
  static Value step(const char* key, Value value = Value()) { return Value(Map{{key, std::move(value)}}); }
  // Calls a method of the current manager by name, with positional and named arguments kept apart.
  static Value call(const char* method, List args = {}, Map kwargs = {}) {
    return Value(Map{{"call", method}, {"args", Value(std::move(args))}, {"kwargs", Value(std::move(kwargs))}});
  }
  // Without a key the field is left out instead of being set empty, as for the depots.
  static Value host(const char* type, const char* id, const char* key = nullptr) {
    Map m{{"type", type}, {"id", id}};
    if (key) m.set("zuvoHostKey", key);
    return Value(std::move(m));
  }
  // Reports an error answer as a failure but does not stop the test. The result comes back as JSON
  // text, so comparisons depend on the order of elements and keys.
  static std::string ok(const Value& answer) {
    EXPECT_FALSE(answer.asMap().contains("error")) << json_encode(answer);
    return json_encode(answer.asMap().get("ok", Value()));
  }
  // Gives an empty text for a step that succeeded, so a check for an expected error then fails
  // instead of throwing.
  static std::string error(const Value& answer) { return answer.asMap().get("error", Value("")).str(); }

  test::Sandbox box;
  std::string stderrText;
};

// Builds with no options, which makes the manager use the files at the default paths. After the
// exit the rules and the backend file are replaced by ones that could not be loaded, and the
// second build in the same process has to work all the same.
TEST_F(ManagerStack, DefaultPathsDataAndEditedFilesNotReadAgain) {
  // Every client belongs to depot.domain.test unless a config state says otherwise.
  Value depotConfig(Map{{"type", "UnicodeConfig"},
                        {"id", "clientconfig.depot.id"},
                        {"possibleValues", Value::list({"depot.domain.test", "depot2.domain.test"})},
                        {"defaultValues", Value::list({"depot.domain.test"})},
                        {"editable", true},
                        {"multiValue", false}});
  // Moves one client to the second depot. The state for c2 is created only after the mapping has
  // been asked for, so that c2 still shows the default there and host_delete later has a state to
  // remove.
  auto depotState = [](const char* client) {
    return Value(Map{{"type", "ConfigState"},
                     {"configId", "clientconfig.depot.id"},
                     {"objectId", client},
                     {"values", Value::list({"depot2.domain.test"})}});
  };
  List answers = run(List{
      step("build", Value(Map{})),
      step("layers"),
      call("backend_getInterface"),
      call("host_createObjects", List{Value::list({host("ZuvoDepotserver", "depot.domain.test"),
                                                   host("ZuvoDepotserver", "depot2.domain.test"),
                                                   host("ZuvoClient", "c1.domain.test", kHostKey),
                                                   host("ZuvoClient", "c2.domain.test", kHostKey)})}),
      call("config_createObjects", List{Value::list({depotConfig})}),
      call("configState_createObjects", List{Value::list({depotState("c1.domain.test")})}),
      call("configState_getClientToDepotserver", {}, Map{{"clientIds", Value::list({"c1.domain.test", "c2.domain.test"})}}),
      call("configState_createObjects", List{Value::list({depotState("c2.domain.test")})}),
      call("host_delete", List{"c2.domain.test"}),
      call("configState_getObjects", {}, Map{{"objectId", "c2.domain.test"}}),
      call("host_getIdents", {}, Map{{"returnType", "unicode"}}),
      call("log_write", List{"clientconnect", "connected: Grüße", "c1.domain.test"}),
      call("log_read", List{"clientconnect", "c1.domain.test"}),
      call("site_clientIds"),
      step("exit"),
      // Edited files are not read again by the same process.
      step("write", Value(Map{{"path", "/etc/zuvo/backendManager/dispatch.conf"}, {"text", ".*: missing\n"}})),
      step("write", Value(Map{{"path", "/etc/zuvo/backends/memory.conf"}, {"text", "module = 'Nowhere'\n"}})),
      step("build", Value(Map{})),
      call("host_getIdents", {}, Map{{"returnType", "unicode"}}),
      step("exit"),
  });
  ok(answers[0]);
  // From the bottom up. No access-control layer appears because the build was given no login.
  EXPECT_EQ(ok(answers[1]),
            R"(["BackendDispatcher","ExtendedConfigDataBackend","HostControlBackend","HostControlSafeBackend","BackendExtender"])");
  std::set<std::string> names;
  Value description = answers[2].asMap().get("ok", Value(List{}));
  for (const Value& entry : description.asList()) names.insert(entry["name"].str());
  for (const char* name : {"host_getObjects", "config_getObjects", "configState_getClientToDepotserver",
                           "product_getObjects", "productOnClient_getObjects", "host_createZuvoClient",
                           "hostControl_start", "hostControlSafe_reachable", "dispatcher_getBackendNames",
                           "backend_getInterface"})
    EXPECT_TRUE(names.contains(name)) << name;
  // None of the layers listed above serves depot_ methods, so the interface must not advertise
  // any.
  for (const auto& name : names) EXPECT_FALSE(name.starts_with("depot_")) << name;
  for (std::size_t i = 3; i <= 5; ++i) ok(answers[i]);
  std::string mapping = ok(answers[6]);
  // c1 follows its config state and c2 the default value of the config.
  EXPECT_NE(mapping.find(R"("depotId":"depot2.domain.test","clientId":"c1.domain.test")"), std::string::npos) << mapping;
  EXPECT_NE(mapping.find(R"("depotId":"depot.domain.test","clientId":"c2.domain.test")"), std::string::npos) << mapping;
  ok(answers[7]);
  ok(answers[8]);
  EXPECT_EQ(ok(answers[9]), "[]") << "deleting the host removed its config states";
  // In the order of creation; c2 is gone because it was deleted before this was asked.
  const std::string hosts = R"(["depot.domain.test","depot2.domain.test","c1.domain.test"])";
  EXPECT_EQ(ok(answers[10]), hosts);
  ok(answers[11]);
  EXPECT_EQ(ok(answers[12]), R"("connected: Grüße")");
  // The log is a file of its own per log type and client, and the umlaut reaches it as UTF-8.
  EXPECT_NE(box.readSystemFile("/var/log/zuvo/clientconnect/c1.domain.test.log").find("connected: Grüße"),
            std::string::npos);
  EXPECT_EQ(ok(answers[13]), R"(["c1.domain.test"])") << "the method of the extension file";
  for (std::size_t i = 14; i <= 17; ++i) ok(answers[i]);
  // Read again, the rules would lead to a backend "missing" without a file, and the build would
  // fail. The hosts created through the first manager are also still there for the second.
  EXPECT_EQ(ok(answers[18]), hosts) << "the cached dispatch rules and backend configuration";
  ok(answers[19]);
  EXPECT_NE(box.readSystemFile("/var/lib/zuvo/memory.json").find("c1.domain.test"), std::string::npos);
}

// An error whose text holds bytes that are not UTF-8 (here the name of an
// extension file) is answered as any other, the bytes replaced.
TEST_F(ManagerStack, ErrorTextsThatAreNotUtf8AreAnswered) {
  // The byte 0xff cannot occur in UTF-8, and the unfinished parameter list makes the file
  // unreadable as code, so the build fails with an error that names the file.
  box.writeSystemFile("/etc/zuvo/backendManager/extend.d/20_\xff.conf", "def broken(:\n");
  List answers = run(List{step("build", Value(Map{})), step("layers")});
  ASSERT_EQ(answers.size(), 2u);
  const std::string built = error(answers[0]);
  // EF BF BD is U+FFFD, the replacement character, standing where the byte 0xff was.
  EXPECT_NE(built.find("Error reading file '/etc/zuvo/backendManager/extend.d/20_\xEF\xBF\xBD.conf'"),
            std::string::npos)
      << built;
  // The failed build leaves no manager behind, yet the driver goes on and answers the next step.
  EXPECT_EQ(error(answers[1]), "Error: no manager built");
}

// The first manager has no access control and only creates the hosts. The logins that follow work
// on this stored data: the client by its key, then the system user through PAM, each also with a
// wrong password. The remote backend at the end needs neither.
TEST_F(ManagerStack, FactoryAuthenticatesHostsBySystemUsersAndRemoteServices) {
  List answers = run(List{
      step("build", Value(Map{})),
      call("host_createObjects", List{Value::list({host("ZuvoDepotserver", "depot.domain.test"),
                                                   host("ZuvoClient", "c1.domain.test", kHostKey),
                                                   host("ZuvoClient", "c2.domain.test", "fedcba9876543210fedcba9876543210")})}),
      step("exit"),
      // A client by its host key sees its own host only.
      step("factory", Value(Map{{"user", "c1.domain.test"}, {"password", kHostKey}})),
      call("host_getObjects", {}, Map{{"type", "ZuvoClient"}}),
      call("host_getIdents", {}, Map{{"returnType", "unicode"}}),
      step("exit"),
      step("factory", Value(Map{{"user", "c1.domain.test"}, {"password", "fedcba9876543210fedcba9876543210"}})),
      // A system user of the admin group through PAM.
      step("factory", Value(Map{{"user", kSystemUser}, {"password", kSystemPassword}})),
      call("host_getIdents", {}, Map{{"returnType", "unicode"}}),
      call("accessControl_userIsAdmin"),
      step("exit"),
      step("factory", Value(Map{{"user", kSystemUser}, {"password", "wrong"}})),
      // A remote backend by name, verified with the CA it fetches on first contact.
      step("build", Value(Map{{"backend", "jsonrpc"}, {"backendConfigDir", "/etc/zuvo/backends"}})),
      call("host_getIdents", {}, Map{{"returnType", "unicode"}, {"type", "ZuvoClient"}}),
      step("exit"),
  });
  // Covers the unprotected setup and the client's login, which succeeds with the key stored for
  // its host.
  for (std::size_t i = 0; i <= 3; ++i) ok(answers[i]);
  std::string own = ok(answers[4]);
  EXPECT_NE(own.find("c1.domain.test"), std::string::npos) << own;
  EXPECT_EQ(own.find("c2.domain.test"), std::string::npos) << own;
  // host_getIdents has no entry for "self" in the ACL, so the client is refused outright instead
  // of getting a shortened list.
  EXPECT_TRUE(error(answers[5]).starts_with("ZuvoServicePermissionError")) << error(answers[5]);
  // Ending the stack is a protected call too, which the ACL refuses the client.
  EXPECT_EQ(error(answers[6]), "ZuvoServicePermissionError: Access to method 'backend_exit' denied for user 'c1.domain.test'");
  // The password offered here is the key of c2. It is valid for that host, but must not open a
  // session as c1.
  EXPECT_TRUE(error(answers[7]).starts_with("ZuvoServiceAuthenticationError")) << error(answers[7]);
  EXPECT_EQ(error(answers[7]).find("fedcba"), std::string::npos) << "the key is never shown";
  EXPECT_EQ(stderrText.find(kSystemPassword), std::string::npos) << "nor the password logged";
  // Covers the whole run, including the login where this key was accepted.
  EXPECT_EQ(stderrText.find(kHostKey), std::string::npos);
  ok(answers[8]);
  // The same call the client was refused shows a member of zuvoadmin all three hosts.
  EXPECT_EQ(ok(answers[9]), R"(["depot.domain.test","c1.domain.test","c2.domain.test"])");
  EXPECT_EQ(ok(answers[10]), "true");
  ok(answers[11]);
  EXPECT_TRUE(error(answers[12]).starts_with("ZuvoServiceAuthenticationError")) << error(answers[12]);
  // The user exists and only the password is wrong, so the refusal comes from PAM.
  EXPECT_NE(error(answers[12]).find("PAM authentication failed"), std::string::npos) << error(answers[12]);
  ok(answers[13]);
  std::string remote = ok(answers[14]);
  // This host was never created in the memory store, so the answer must come from the fake
  // service.
  EXPECT_NE(remote.find("client1.zuvo.test"), std::string::npos) << remote;
  ok(answers[15]);
  // A loopback service's CA file is kept under the name "localhost".
  std::string caFile = box.home() + "/.config/zuvo/services/localhost_" + std::to_string(fake().port()) + "/ca-certs.pem";
  // Ends the test here if the file is missing, since the next line reads it. The path lies in the
  // sandbox's own HOME.
  ASSERT_TRUE(fs::exists(caFile));
  // Looks for the certificate within the file, so further certificates beside it would not matter.
  EXPECT_NE(test::readFile(caFile).find(test::readFile(fake().caCert())), std::string::npos);
}

}  // namespace
}  // namespace zuvo::legacy::backend

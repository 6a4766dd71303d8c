// Building the manager's stack from options, in temporary directories.
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend.hpp"
#include "support/backend/memory_backend_kind.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/AccessControl/access_control_backend.hpp"
#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using Layers = std::vector<std::string>;
// Text of backends/a.conf in these tests. Both assignments are needed for a usable backend: the
// tests further down show that a missing module or a non-dict config is an error.
constexpr const char* kMemory =
    "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json', 'depotId': 'depot.domain.test'}\n";

// Gives each test its own directory with one backend "a", a dispatch file and an extension
// directory that starts empty, so that paths() by itself is enough to build a complete stack.
// Fixtures derived from it must call its SetUp() and TearDown() themselves.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::registerTestBackendKinds();
    // Backend configuration files are read once per path. Emptying the caches before the files are
    // written keeps text remembered by an earlier test from being used in this one.
    resetReadingCachesForTests();
    fs::create_directory(dir / "backends");
    fs::create_directory(dir / "extend.d");
    test::writeFile(dir / "backends/a.conf", kMemory);
    // The pattern matches every method name, so each call that reaches the dispatcher goes to
    // backend "a".
    test::writeFile(dir / "dispatch.conf", ".*: a\n");
  }
  void TearDown() override { common::resetHardwareConfigForTests(); }
  Map paths(Map more = {}) {
    Map out{{"dispatchConfigFile", Value(dir / "dispatch.conf")},
            {"backendConfigDir", Value(dir / "backends")},
            {"extensionConfigDir", Value(dir / "extend.d")}};
    // Applied after the three defaults, so a test can replace a path or blank it out, as with an
    // empty extensionConfigDir.
    for (auto& [k, v] : more) out.set(k, v);
    return out;
  }
  test::TempDir dir;
};

TEST(ManagerOptions, MergeWithDefaults) {
  // Option names are matched to the defaults without regard to case: DEPOTBACKEND fills
  // depotBackend and adds no key of its own. A name with no default, such as username, is appended
  // after the six defaults.
  Map merged = mergeBackendManagerOptions(Map{{"DEPOTBACKEND", true}, {"username", "u"}});
  EXPECT_EQ(merged.keys(), (std::vector<std::string>{"dispatchConfigFile", "backendConfigDir", "extensionConfigDir",
                                                     "depotBackend", "hostControlBackend", "hostControlSafeBackend",
                                                     "username"}));
  EXPECT_EQ(merged.get("depotBackend", Value()), Value(true));
  // With "backend" given no default is filled in, so a caller who names a backend must also pass
  // everything that backend needs, such as backendConfigDir.
  Map exact = mergeBackendManagerOptions(Map{{"backend", "a"}, {"extend", false}});
  EXPECT_EQ(exact.keys(), (std::vector<std::string>{"backend", "extend"}));
  // "Backend" matches no default and is appended to all six of them, which makes 7 keys.
  EXPECT_EQ(mergeBackendManagerOptions(Map{{"Backend", "a"}}).size(), 7u) << "only the exact key drops the defaults";
}

TEST_F(Manager, DefaultStackAndMissingHostControlConfig) {
  backend::testing::LogCapture log;
  // Switched off first so that the check after construction proves that the manager itself turns
  // this process-wide flag on.
  common::set_copy_from_hash(false);
  BackendManager manager(paths());
  EXPECT_TRUE(common::copy_from_hash());
  // Layers are listed from the innermost to the outermost: the dispatcher sits next to the store,
  // and the last name is the one topLayer() returns.
  EXPECT_EQ(manager.layerNames(), (Layers{"BackendDispatcher", "ExtendedConfigDataBackend", "HostControlBackend",
                                          "HostControlSafeBackend", "BackendExtender"}));
  // No aclFile is among the options, so no access control layer is built and the accessor returns
  // null. Callers have to check for that.
  EXPECT_EQ(manager.backendAccessControl(), nullptr);
  EXPECT_EQ(manager.get_jsonrpc_backend(), nullptr);
  int failures = 0;
  // The prefix is also the start of the message for HostControlSafe, so the loop counts both
  // layers. SetUp() writes no hostcontrol.conf, which gives one error for each and a total of 2,
  // yet both layers are still in the stack.
  for (const auto& [level, message] : log.records())
    if (level == common::logging::ERROR && message.starts_with("Failed to load configuration for HostControl"))
      ++failures;
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Failed to load configuration for HostControlSafeBackend: "));

  // The manager offers the whole stack: families, host control, no depot methods.
  EXPECT_TRUE(manager.hasMethod("host_createZuvoClient"));
  EXPECT_TRUE(manager.hasMethod("hostControlSafe_start"));
  EXPECT_TRUE(manager.hasMethod("dispatcher_getBackendNames"));
  EXPECT_FALSE(manager.hasMethod("depot_getMD5Sum"));
  // Goes in at the top and has to reach the store through all five layers; the read that follows
  // shows that the object was kept there.
  manager.call("host_createZuvoClient", List{Value("c1.domain.test")});
  Value hosts = manager.call("host_getIdents", {}, Map{{"returnType", "unicode"}});
  EXPECT_EQ(hosts, Value::list({Value("c1.domain.test")}));
}

TEST_F(Manager, HostControlConfigurationReachesBothLayers) {
  // One file serves both host control layers; there is no separate file for the safe one. It must
  // exist before the manager is built, since the layers take their settings during construction.
  test::writeFile(dir / "backends/hostcontrol.conf",
                  "module = 'HostControl'\nconfig = {'maxConnections': 7, 'broadcastAddresses': {'0.0.0.0/0': {'127.255.255.255': [9]}}}\n");
  BackendManager manager(paths());
  Backend* layer = &manager.topLayer();
  int seen = 0;
  // Walks from the outermost layer inwards until a layer wraps nothing. Layers that are not host
  // control fail the cast and are passed over.
  for (; layer; layer = layer->wrappedBackend())
    if (auto* hc = dynamic_cast<HostControlBackend*>(layer)) {
      EXPECT_EQ(hc->maxConnections(), 7);
      ++seen;
    }
  // Without this count the test would also pass if the loop met no host control layer at all. The
  // value 2 also shows that the safe layer is a HostControlBackend too.
  EXPECT_EQ(seen, 2);
}

TEST_F(Manager, StackCompositionFromOptions) {
  std::string acl = dir / "acl.conf";
  test::writeFile(acl, ".*: all\n");
  struct Case {
    Map options;
    Layers layers;
  };
  // The first two cases name a backend, so they get just the layers they ask for. An
  // extensionClass key brings back the extended layer despite extend being false, even when its
  // value is None. In the last case, with an empty extension directory and both host control
  // layers off, the dispatcher stands alone without the extended layer.
  std::vector<Case> cases{
      {Map{{"backend", "a"}, {"backendConfigDir", Value(dir / "backends")}}, {"MemoryConfigDataBackend"}},
      {Map{{"backend", "A"}, {"backendConfigDir", Value(dir / "backends")}, {"extend", true}},
       {"MemoryConfigDataBackend", "ExtendedConfigDataBackend"}},
      {paths({{"extend", false}}),
       {"BackendDispatcher", "HostControlBackend", "HostControlSafeBackend", "BackendExtender"}},
      {paths({{"extend", false}, {"extensionClass", Value()}}),
       {"BackendDispatcher", "ExtendedConfigDataBackend", "HostControlBackend", "HostControlSafeBackend",
        "BackendExtender"}},
      {paths({{"hostControlBackend", false}, {"HOSTCONTROLSAFEBACKEND", false}, {"aclFile", Value(acl)}}),
       {"BackendDispatcher", "ExtendedConfigDataBackend", "BackendAccessControl", "BackendExtender"}},
      {paths({{"extensionConfigDir", ""}, {"hostControlBackend", false}, {"hostControlSafeBackend", false}}),
       {"BackendDispatcher"}},
  };
  for (auto& c : cases) {
    BackendManager manager(c.options);
    EXPECT_EQ(manager.layerNames(), c.layers) << Value(c.options).repr();
  }
}

TEST_F(Manager, BackendByNameKeepsTheGivenNameAndCredentials) {
  // Rewrites a.conf with a user name of its own, to show that the caller's name wins over it. This
  // has to happen before the first manager reads the file, because the text is remembered from
  // then on.
  test::writeFile(dir / "backends/a.conf",
                  "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json', "
                  "'depotId': 'depot.domain.test', 'username': 'fileuser'}\n");
  // The name "A" finds a.conf, so the file is looked up in lower case, while the layer keeps the
  // name as the caller wrote it.
  BackendManager manager(Map{{"backend", "A"}, {"backendConfigDir", Value(dir / "backends")}});
  EXPECT_EQ(manager.topLayer().name(), std::optional<std::string>("A"));

  BackendManager dispatched(paths({{"username", "caller"}, {"password", "caller-secret-1"}, {"extend", false},
                                   {"hostControlBackend", false}, {"hostControlSafeBackend", false},
                                   {"extensionConfigDir", ""}}));
  // All optional layers are switched off above so that the top layer is the dispatcher itself.
  // With another layer on top, this reference cast would throw std::bad_cast.
  Backend* store = dynamic_cast<BackendDispatcher&>(dispatched.topLayer()).loadedBackend("a");
  EXPECT_EQ(store->username(), std::optional<std::string>("caller"));
  EXPECT_EQ(store->password(), std::optional<std::string>("caller-secret-1"));
  // The store's context is the manager, not the dispatcher that loaded it, so calls the store
  // makes through its context start at the whole stack.
  EXPECT_EQ(&store->_getContext(), &dispatched);
  // Building the manager also registers the password with the logger as a secret.
  EXPECT_TRUE(common::logging::secrets().contains("caller-secret-1"));
}

TEST_F(Manager, ConfigurationErrors) {
  test::writeFile(dir / "backends/nomodule.conf", "config = {}\n");
  test::writeFile(dir / "backends/listconfig.conf", "module = 'Memory'\nconfig = []\n");
  // Returns the message of the error that building a manager raises. A manager that builds without
  // error yields "no error", which matches none of the expected texts, so a missing error fails
  // the comparison.
  auto failure = [](const Map& options) -> std::string {
    try {
      BackendManager manager(options);
    } catch (const Exception& e) {
      return e.message();
    }
    return "no error";
  };
  std::string backends = dir / "backends";
  EXPECT_EQ(failure(Map{{"backend", "nomodule"}, {"backendConfigDir", Value(backends)}}),
            "No module defined in backend config file for 'nomodule'");
  EXPECT_EQ(failure(Map{{"backend", "listconfig"}, {"backendConfigDir", Value(backends)}}),
            "Bad type for 'config' var in backend config file for 'listconfig': has to be dict");
  // A name with path parts is rejected for its form, with a message of its own and not the one for
  // a missing file.
  EXPECT_EQ(failure(Map{{"backend", "../a"}, {"backendConfigDir", Value(backends)}}), "Bad backend config name '../a'");
  // Naming a backend drops the defaults, so no configuration directory is filled in here.
  EXPECT_EQ(failure(Map{{"backend", "a"}}), "Backend config dir not given");
  EXPECT_EQ(failure(Map{{"backend", "a"}, {"backendConfigDir", Value(dir / "none")}}),
            "Backend config dir '" + (dir / "none") + "' not found");
  // An empty path counts as not given. With no backend named either, there is nothing to build the
  // stack on.
  EXPECT_EQ(failure(paths({{"dispatchConfigFile", ""}})), "Neither backend nor dispatch config given");
  ::setenv("ZUVO_HOST_ID", "nodepot.domain.test", 1);
  // The depot layer looks up its own host id, taken from ZUVO_HOST_ID, in the store below it. The
  // store is empty here, so construction fails.
  EXPECT_EQ(failure(paths({{"depotBackend", true}})), "Depot 'nodepot.domain.test' not found in backend");
  ::unsetenv("ZUVO_HOST_ID");
  // The inner error is kept whole inside the outer one, including its "Backend configuration
  // error: " prefix, so the message names both the option's directory and the cause.
  EXPECT_EQ(failure(paths({{"extensionConfigDir", Value(dir / "noext")}})),
            "Failed to read extensions from '" + (dir / "noext") +
                "': Backend configuration error: No extensions loaded: extension directory " + (dir / "noext") +
                " does not exist");
}

TEST_F(Manager, BackendConfigFileIsNotReadAgain) {
  Map first = loadBackendConfig(dir / "backends/a.conf");
  // If the file were read again, the module would now be "Other" and config would be gone. The
  // next check still expects the first text.
  test::writeFile(dir / "backends/a.conf", "module = 'Other'\n");
  EXPECT_EQ(Value(loadBackendConfig(dir / "backends/a.conf")), Value(first));
  // Changes the caller's copy only; the remembered configuration must not pick up the new key.
  first.set("extra", 1);
  EXPECT_FALSE(loadBackendConfig(dir / "backends/a.conf").contains("extra")) << "every call returns a fresh map";
}

TEST_F(Manager, FactoryPaths) {
  BackendManagerRequest request;
  request.dispatchConfigFile = dir / "dispatch.conf";
  request.backendConfigDir = dir / "backends";
  request.extensionConfigDir = dir / "extend.d";
  request.aclFile = dir / "acl.conf";
  test::writeFile(request.aclFile, ".*: all\n");
  // The path "backend/a" gives that backend alone under access control. The request's dispatch
  // file and extension directory are set but add no layers.
  request.postpath = {"backend", "a"};
  EXPECT_EQ(backendManagerFactory(request)->layerNames(), (Layers{"MemoryConfigDataBackend", "BackendAccessControl"}));
  request.postpath = {"extend", "../x"};
  try {
    backendManagerFactory(request);
    // Reached only when the factory accepts the path.
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Extension config path '../x' refused");
  }
  // The path "extend/more" needs this subdirectory of the extension directory. It may be empty:
  // the extender is then built without extra functions, whereas a missing directory is an error.
  fs::create_directory(dir / "extend.d/more");
  request.postpath = {"extend", "more"};
  EXPECT_EQ(backendManagerFactory(request)->layerNames().back(), "BackendExtender");
  request.postpath = {"rpc"};
  request.depotId = "depot.domain.test";
  ::setenv("ZUVO_HOST_ID", "depot.domain.test", 1);
  // The depot layer refuses to start unless its host is in the store, so the snapshot seeds the
  // depot object before the factory builds the stack.
  test::writeFile(dir / "snapshot.json",
                  R"({"host": [{"type": "ZuvoDepotserver", "id": "depot.domain.test"}]})");
  // Configuration files are read once per path: the seeded store gets files of its own.
  test::writeFile(dir / "backends/seeded.conf",
                  "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json', "
                  "'depotId': 'depot.domain.test', 'snapshotFile': '" + (dir / "snapshot.json") + "'}\n");
  test::writeFile(dir / "seeded-dispatch.conf", ".*: seeded\n");
  request.dispatchConfigFile = dir / "seeded-dispatch.conf";
  EXPECT_EQ(backendManagerFactory(request)->layerNames(),
            (Layers{"BackendDispatcher", "ExtendedConfigDataBackend", "DepotserverBackend", "HostControlBackend",
                    "HostControlSafeBackend", "BackendAccessControl", "BackendExtender"}));
  ::unsetenv("ZUVO_HOST_ID");
}

// The depot layer in the stack: its methods are offered and the access
// control protects every one of them.
TEST_F(Manager, DepotLayerMethodsAreOfferedAndProtected) {
  // Each key is stored with its host object and then given as the password for that host id, so
  // the two uses must stay equal for the login to work.
  constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";
  constexpr const char* kClientKey = "0123456789abcdef0123456789abcdef";
  ::setenv("ZUVO_HOST_ID", "depot.domain.test", 1);
  test::TempDir root;
  // Stands in for the machine's own key file. With the system root moved here, the depot method
  // returns exactly this text, newline included, whatever the host has installed.
  test::writeFile(root / "etc/ssh/ssh_host_rsa_key.pub", "ssh-rsa AAAA depot\n");
  common::setSystemRootForTests(root.path());
  // Shared by both managers below and handed to them as an object, not by name. Being declared
  // before them, it is destroyed after them.
  testing::MemoryConfigDataBackend store(Map{{"depotId", "depot.domain.test"}, {"auditHardwareConfigFile", "/nonexistent.json"}});
  store.call("host_insertObject", List{Value(Map{{"type", "ZuvoDepotserver"}, {"id", "depot.domain.test"},
                                                 {"zuvoHostKey", kDepotKey}})});
  store.call("host_insertObject",
             List{Value(Map{{"type", "ZuvoClient"}, {"id", "c1.domain.test"}, {"zuvoHostKey", kClientKey}})});
  std::string acl = dir / "acl.conf";
  // The order of the rules matters. The last line matches every method, yet clients are refused
  // the depot and workbench methods because the earlier, narrower lines decide.
  test::writeFile(acl, "depot_.*: zuvo_depotserver\nworkbench_.*: zuvo_depotserver\n.*: all\n");
  // Both managers differ only in who logs in, so a different outcome can only come from the user.
  auto manager = [&](const char* user, const char* password) {
    return std::make_unique<BackendManager>(Map{{"backend", backendValue(store)},
                                                {"depotBackend", true},
                                                {"aclFile", Value(acl)},
                                                {"username", user},
                                                {"password", password}});
  };

  auto depot = manager("depot.domain.test", kDepotKey);
  // A store passed in as an object is not listed as a layer. Since "backend" is given, the
  // defaults are dropped too, and with them host control and the extender.
  EXPECT_EQ(depot->layerNames(), (Layers{"ExtendedConfigDataBackend", "DepotserverBackend", "BackendAccessControl"}));
  // Runs over the layer's own method table, so a method added there later is checked without
  // touching this test.
  for (const auto& entry : DepotserverBackend::classMethodTable().entries()) {
    EXPECT_TRUE(depot->hasMethod(entry.signature.name)) << entry.signature.name;
    EXPECT_TRUE(protectedMethodNames().contains(entry.signature.name)) << entry.signature.name;
  }
  EXPECT_EQ(depot->call("depot_getHostRSAPublicKey"), Value("ssh-rsa AAAA depot\n"));

  auto client = manager("c1.domain.test", kClientKey);
  // Shows that the client's login works and that ordinary methods are open to it. The refusals
  // below therefore come from the rules and not from a failed login.
  EXPECT_EQ(client->call("host_getIdents", List{}, Map{{"id", "c1.domain.test"}}).asList().size(), 1u);
  const std::pair<const char*, List> calls[] = {{"depot_getHostRSAPublicKey", List{}},
                                                {"workbench_buildPackage", List{Value("x")}}};
  for (const auto& [method, arguments] : calls) {
    try {
      client->call(method, arguments);
      ADD_FAILURE() << method;
    } catch (const BackendPermissionDeniedError& e) {
      EXPECT_EQ(e.message(), std::string("Access to method '") + method + "' denied for user 'c1.domain.test'");
    } catch (const Exception& e) {
      // A different error would mean that the call got past access control and failed elsewhere,
      // so it is reported with its text.
      ADD_FAILURE() << method << ": " << e.message();
    }
  }
  // The system root and the environment variable belong to the whole process and must be put back
  // for the tests that follow.
  common::setSystemRootForTests("");
  ::unsetenv("ZUVO_HOST_ID");
}

class Extensions : public Manager {
 protected:
  void SetUp() override {
    Manager::SetUp();
    // Returns the runner that was set before, which TearDown() has to restore because the runner
    // is shared by the whole process.
    previous_ = setExtensionRunner([](const std::string& path, const std::string& text) {
      std::vector<ExtensionFunction> functions;
      std::string name = text.substr(0, text.find('\n'));
      std::string file = fs::path(path).filename().string();
      MethodSpec method(name);
      // The file name is captured by copy, since the function is called long after the runner has
      // returned.
      functions.push_back(
          {method.arg("value", Value()).signature(), [file](Backend&, rpc::BoundArguments&) { return Value(file); }});
      return functions;
    });
    // Written out of order on purpose: 20_b comes before 10_a, so the order seen in the tests must
    // come from sorting by name.
    test::writeFile(dir / "extend.d/20_b.conf", "ext_hello\n");
    test::writeFile(dir / "extend.d/10_a.conf", "ext_hello\n");
    test::writeFile(dir / "extend.d/30_c.conf", "backend_getOptions\n");
    test::writeFile(dir / "extend.d/00_z.txt", "ext_ignored\n");
    // A directory whose name ends in .conf; it must be passed over, not read as a file.
    fs::create_directory(dir / "extend.d/sub.conf");
  }
  void TearDown() override {
    setExtensionRunner(previous_);
    Manager::TearDown();
  }
  Map stackOptions(Map more = {}) {
    return paths([&] {
      Map m{{"hostControlBackend", false}, {"hostControlSafeBackend", false}};
      // Applied over the two host control switches, and the result then goes over the defaults in
      // paths(), so a test's own values win at both steps.
      for (auto& [k, v] : more) m.set(k, v);
      return m;
    }());
  }
  ExtensionRunner previous_;
};

TEST_F(Extensions, OrderAndReplaceFlag) {
  BackendManager replacing(stackOptions());
  // Files are loaded as 10_a, 20_b, 30_c. With replacing on, which is the default, 20_b takes
  // ext_hello over from 10_a; with it off, the first one loaded stays.
  EXPECT_EQ(replacing.call("ext_hello"), Value("20_b.conf"));
  EXPECT_EQ(replacing.topLayer().call("backend_getOptions"), Value("30_c.conf")) << "the extender's own method is replaced";
  EXPECT_TRUE(replacing.call("backend_getOptions").isMap()) << "the manager's own method keeps its place";
  EXPECT_FALSE(replacing.hasMethod("ext_ignored"));

  BackendManager keeping(stackOptions({{"extensionReplaceMethods", false}}));
  EXPECT_EQ(keeping.call("ext_hello"), Value("10_a.conf"));
  EXPECT_TRUE(keeping.topLayer().call("backend_getOptions").isMap());
}

TEST_F(Extensions, WithoutARunnerFilesRunInTheInterpreter) {
  // Null selects the embedded interpreter. The returned runner is not kept, so previous_ still
  // holds the one that TearDown() must restore.
  setExtensionRunner(nullptr);
  try {
    BackendManager manager(stackOptions());
    ADD_FAILURE();
  } catch (const BackendConfigurationError& e) {
    // The first file is no Python program.
    EXPECT_NE(e.message().find("Error reading file '" + (dir / "extend.d/10_a.conf") + "': NameError"),
              std::string::npos)
        << e.message();
  }
}

TEST_F(Extensions, ClassFunctionsAreBoundBeforeTheFiles) {
  ClassMethodEntries functions;
  // Each takes the extender as its object and reaches the rest of the stack through it.
  functions.push_back(MethodSpec("ext_count").arg("prefix", Value("c")).handler([](Backend& self, rpc::BoundArguments& a) {
    Value idents = self.callNamed("host_getObjects", Map{});
    return Value(a.positional[0].str() + std::to_string(idents.asList().size()) + " " + self.className());
  }));
  functions.push_back(MethodSpec("host_getIdents").arg("returnType", Value("str")).handler([](Backend&, rpc::BoundArguments&) {
    return Value("class");
  }));
  functions.push_back(MethodSpec("ext_hello").handler([](Backend&, rpc::BoundArguments&) { return Value("class"); }));
  // This function and the next must not be offered: one because of its leading underscore, the
  // other because it is marked as not exported.
  functions.push_back(MethodSpec("_ext_private").handler([](Backend&, rpc::BoundArguments&) { return Value(); }));
  functions.push_back(MethodSpec("ext_hidden").noExport().handler([](Backend&, rpc::BoundArguments&) { return Value(); }));
  auto extensionClass = std::make_shared<ClassMethodTable>(std::move(functions));

  // The class alone turns on the extended layer and the extender.
  Map options = stackOptions({{"extensionConfigDir", ""}, {"extend", false}, {"extensionClass", extensionClassValue(extensionClass)}});
  BackendManager manager(options);
  EXPECT_EQ(manager.layerNames(), (Layers{"BackendDispatcher", "ExtendedConfigDataBackend", "BackendExtender"}));
  EXPECT_EQ(manager.call("host_getIdents"), Value("class")) << "a class function replaces the forwarder";
  manager.call("host_createZuvoClient", List{Value("c1.domain.test")});
  // One client was created, so the result is the prefix "n=", the count 1, a space and the class
  // name of the object the function was given, the extender.
  EXPECT_EQ(manager.call("ext_count", {}, Map{{"prefix", "n="}}), Value("n=1 BackendExtender"));
  EXPECT_FALSE(manager.hasMethod("_ext_private"));
  EXPECT_FALSE(manager.hasMethod("ext_hidden"));

  // Files come after the class: with replacing on, a file's function wins; off, the class's stays.
  options.set("extensionConfigDir", Value(dir / "extend.d"));
  // The order is class, 10_a, 20_b, so the last file wins here. With replacing off, the class came
  // first and keeps the name.
  EXPECT_EQ(BackendManager(options).call("ext_hello"), Value("20_b.conf"));
  options.set("extensionReplaceMethods", false);
  EXPECT_EQ(BackendManager(options).call("ext_hello"), Value("class"));

  options.set("extensionClass", Value("NotAClass"));
  // A value of the wrong kind is a TypeError, not a configuration error.
  EXPECT_THROW(BackendManager manager(options), TypeError);
}

TEST(Extender, WrappedBackendMustBeALayer) {
  Backend plain;
  try {
    BackendExtender extender(plain);
    ADD_FAILURE();
  } catch (const TypeError& e) {
    // The check names the class it was given. The text is compared exactly, including the space
    // before the first comma.
    EXPECT_EQ(e.message(),
              "BackendExtender needs instance of ExtendedBackend , BackendDispatcher or BackendAccessControl as "
              "backend, got Backend");
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend

// The JSON-RPC backend against the fake service over real HTTPS on loopback;
// the fake decodes and records every request with Python's own codecs.
#include "zuvo_legacy/Backend/JSONRPC/jsonrpc_backend.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/backend/memory_backend_kind.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_home.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using zuvo::json_encode;
using test::FakeService;


/// A loopback port with nothing listening on it.
int closedPort() {
  // The zero port lets the kernel choose a free one. It has to be read with getsockname before
  // close, because the binding ends with the socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class JsonRpcBackendTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    test::FakeServiceTest::SetUp();
    // The tests pass this copy as caCertFile, so the file a backend is configured with lies in the
    // temporary directory and not at the fake's own path.
    test::writeFile(dir / "ca.pem", test::readFile(fake().caCert()));
  }
  // Options of a backend that verifies the fake with a copy of its CA.
  Map options(Map more = {}) {
    // The empty proxyUrl turns proxies off, so settings of the machine running the tests cannot
    // redirect the loopback connection.
    Map out{{"address", Value(fake().baseUrl() + "/rpc")},
            {"username", FakeService::kUser},
            {"password", FakeService::kPassword},
            {"caCertFile", Value(dir / "ca.pem")},
            {"proxyUrl", ""},
            {"connectTimeout", 5}};
    // set() replaces an entry with the same key, so a test can override a default such as password
    // by passing the same spelling.
    for (auto& [k, v] : more) out.set(k, v);
    return out;
  }
  List rpcRequests() { return fake().rpcRequests(); }
  test::TempDir dir;
  test::ScopedHome home;
};

TEST_F(JsonRpcBackendTest, RemoteMethodsSendPositionalParametersWithTheKeywordMapLast) {
  JSONRPCBackend backend(options());
  EXPECT_EQ(backend.hostname(), "127.0.0.1");
  // Constructing the backend already connected to the service, so those requests are dropped
  // before the call under test is counted.
  fake().clearRequests();
  Value hosts = backend.call("host_getObjects", List{List{"id"}}, Map{{"id", "client1.zuvo.test"}});
  List rpcs = rpcRequests();
  ASSERT_EQ(rpcs.size(), 1u);
  // The positional attribute list comes first and the keyword arguments follow as one JSON object
  // at the end.
  EXPECT_EQ(json_encode(rpcs[0]["rpc"]["params"]), R"([["id"],{"id":"client1.zuvo.test"}])");
  EXPECT_EQ(rpcs[0]["headers"]["user-agent"], Value("zuvo-jsonrpc-backend/4.3.11.0"));
  ASSERT_EQ(hosts.asList().size(), 1u);
  ASSERT_TRUE(hosts.asList()[0].isObject()) << "results become objects";
  EXPECT_EQ(hosts.asList()[0].asObject()->className(), "ZuvoClient");

  // Defaults come from the description; named arguments fill their places.
  backend.callNamed("host_getIdents", Map{{"returnType", "tuple"}});
  // The keyword map is sent even when it is empty, which gives the trailing {} after the filled-in
  // returnType.
  EXPECT_EQ(json_encode(rpcRequests().back()["rpc"]["params"]), R"(["tuple",{}])");
  // Binding failures are raised before anything is sent.
  std::size_t before = rpcRequests().size();
  EXPECT_THROW(backend.call("host_getObjects", List{List{}, 1, 2}), TypeError);
  EXPECT_EQ(rpcRequests().size(), before);
}

TEST_F(JsonRpcBackendTest, InterfaceWithoutACallAndExitLogsOut) {
  // The application option replaces the default user agent, which is checked on the echo request
  // below.
  JSONRPCBackend backend(options({{"application", "my-app/1.0"}}));
  fake().clearRequests();
  Value description = backend.call("backend_getInterface");
  EXPECT_TRUE(fake().requests().asList().empty()) << "answered from the description of the connect";
  // Looks for one method known to be in the fake's interface, which is enough to tell a real
  // description from an empty answer.
  bool found = false;
  for (const Value& entry : description.asList()) found = found || entry["name"] == Value("productProperty_updateObject");
  EXPECT_TRUE(found);

  // The umlaut and the sharp s make the request carry text outside ASCII, and "-x" is a plain
  // string that starts with a dash.
  backend.call("echo", List{Value("Grüße"), Value("-x")});
  EXPECT_EQ(rpcRequests().back()["headers"]["user-agent"], Value("my-app/1.0"));
  backend.backend_exit();
  EXPECT_FALSE(backend.service().connected());
  // The logout must be the last request of the session, so the final entry is the one checked.
  Value last = fake().requests().asList().back();
  EXPECT_EQ(last["path"], Value("/session/logout"));
}

TEST_F(JsonRpcBackendTest, WithoutConnectOnInitMethodsComeWithTheConnection) {
  JSONRPCBackend backend(options({{"connect_on_init", false}}));
  // With connect_on_init off, the constructor sends nothing, and without a description from the
  // service there are no remote methods to bind yet.
  EXPECT_TRUE(fake().requests().asList().empty());
  EXPECT_FALSE(backend.hasMethod("host_getObjects"));
  backend.service().connect();
  // The listener callback binds them on a thread of the service client.
  for (int i = 0; i < 100 && !backend.hasMethod("host_getObjects"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(backend.hasMethod("host_getObjects"));

  // A later connection binds them again from the description it receives.
  fake().setScenario(R"({"interface": [{"name": "echo", "params": ["*args"], "args": ["self"], "varargs": "args",
                         "keywords": null, "defaults": null, "deprecated": false, "alternative_method": null,
                         "doc": null, "annotations": {}}]})");
  backend.service().connect();
  // Waits at most 100 times 50 ms, so 5 s, for host_getObjects to disappear. Waiting for echo
  // would prove nothing, since the first interface offers it too.
  for (int i = 0; i < 100 && backend.hasMethod("host_getObjects"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(backend.hasMethod("host_getObjects"));
  EXPECT_TRUE(backend.hasMethod("echo"));
}

TEST(JsonRpcBackendOptions, SpellingsAndDefaults) {
  // The option translation is a free function, so it can be checked without a server or a
  // connection.
  auto o = jsonrpcServiceClientOptions(Map{});
  EXPECT_EQ(o.user_agent, std::optional<std::string>("zuvo-jsonrpc-backend/4.3.11.0"));
  EXPECT_EQ(o.verify, (std::vector<std::string>{"zuvo_ca", "qel_zuvo_ca"}));
  EXPECT_EQ(o.proxy_url, std::optional<std::string>("system")) << "no proxyurl: the system's settings";
  EXPECT_TRUE(o.jsonrpc_create_objects);
  EXPECT_TRUE(o.jsonrpc_create_methods);

  // Case and underscores in option names do not matter: Connect_Timeout, VERIFY_SERVER_CERT and
  // cacertfile are all recognised.
  o = jsonrpcServiceClientOptions(Map{{"Connect_Timeout", 3},
                                      {"VERIFY_SERVER_CERT", false},
                                      {"proxy_url", ""},
                                      {"session_lifetime", 0},
                                      {"cacertfile", ""},
                                      {"username", Value()},
                                      {"sessionId", "zuvo-session=abc"}});
  EXPECT_EQ(o.connect_timeout, 3.0);
  EXPECT_EQ(o.verify, std::vector<std::string>{"accept_all"});
  EXPECT_EQ(o.proxy_url, std::nullopt) << "empty: no proxy";
  // A lifetime of 0 is not taken literally; the client's own default stays in place.
  EXPECT_EQ(o.session_lifetime, common::client::ServiceClientOptions().session_lifetime);
  EXPECT_EQ(o.ca_cert_file, std::nullopt);
  // Null and empty are treated per option: a null username becomes an empty string, whereas the
  // empty cacertfile above leaves the path unset.
  EXPECT_EQ(o.username, std::optional<std::string>(""));
  EXPECT_EQ(o.session_cookie, std::optional<std::string>("zuvo-session=abc"));

  // verifyServerCert and verify both write the same field, so their order in the map decides the
  // result: the first would give accept_all, and the second then replaces it.
  o = jsonrpcServiceClientOptions(Map{{"verifyServerCert", false}, {"verify", Value::list({"strict_check"})},
                                      {"sessionLifetime", 30}, {"proxyURL", "http://127.0.0.1:3128"}});
  EXPECT_EQ(o.verify, std::vector<std::string>{"strict_check"}) << "a later option wins";
  EXPECT_EQ(o.session_lifetime, 30);
  EXPECT_EQ(o.proxy_url, std::optional<std::string>("http://127.0.0.1:3128"));
}

TEST_F(JsonRpcBackendTest, ProxyOptionIsUsed) {
  // A name that only the fake's proxy resolves.
  std::string address = fake().baseUrl("https", fake().proxyOnlyHost()) + "/rpc";
  // Only the proxy can resolve this host name, so a working echo already means that the traffic
  // went through it. The recorded proxy requests confirm it.
  JSONRPCBackend backend(options({{"address", Value(address)}, {"proxyUrl", Value(fake().proxyUrl())}}));
  EXPECT_EQ(backend.hostname(), fake().proxyOnlyHost());
  backend.call("echo", List{1});
  EXPECT_FALSE(fake().proxyRequests().asList().empty());
  // The same address without the proxy must fail in the constructor, which shows that the name
  // does not resolve by another route.
  EXPECT_THROW(JSONRPCBackend(options({{"address", Value(address)}, {"proxyUrl", ""}})), ZuvoServiceConnectionError)
      << "empty: no proxy";
}

TEST_F(JsonRpcBackendTest, FailedConnectionsFailTheConstructionPromptly) {
  // An empty message accepts any text, because find("") returns 0 and not npos. Those rows check
  // just the type of the exception.
  struct Case {
    const char* what;
    Map options;
    std::string message;
  };
  test::writeFile(dir / "broken.pem", "not a certificate\n");
  std::vector<Case> cases{
      {"refused", options({{"address", Value("https://127.0.0.1:" + std::to_string(closedPort()))}}), ""},
      {"wrong password", options({{"password", "wrong"}}), ""},
      // Fails before the connect reaches its listeners.
      {"unusable CA file", options({{"caCertFile", Value(dir / "broken.pem")}}), "Cannot use CA cert file"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    try {
      // The backend connects while it is being constructed, so the error must come from this line.
      // Reaching the next one means that the bad options were accepted.
      JSONRPCBackend backend(c.options);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ZuvoServiceError& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.what << ": " << e.message();
    }
    // A generous upper bound. It is there to catch a constructor that keeps waiting for a
    // connection that has already failed, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << c.what;
  }
}

TEST_F(JsonRpcBackendTest, DefaultVerificationFetchesTheCaIntoHome) {
  // Without caCertFile the default verification applies, and the backend has to obtain the CA from
  // the service by itself.
  Map o = options();
  o.erase("caCertFile");
  JSONRPCBackend backend(o);
  std::string caFile = common::client::ServiceClient::get_ca_cert_file_path(fake().baseUrl());
  // The path must lie under the scoped home, otherwise the test would write into the real home
  // directory of the user running it.
  EXPECT_TRUE(caFile.starts_with(home.path()));
  // Searches for the CA inside the stored file instead of comparing the two, so the file may hold
  // more than this one certificate.
  EXPECT_NE(test::readFile(caFile).find(test::readFile(fake().caCert())), std::string::npos);
  // Later connects verify with it.
  JSONRPCBackend again(o);
  EXPECT_EQ(again.call("echo", List{7}).asList()[0], Value(7));
}

TEST_F(JsonRpcBackendTest, DispatcherOverItServesTheExtendedInterface) {
  registerStandardBackendKinds();
  testing::registerTestBackendKinds();
  // The reading caches outlive a single manager, so they are emptied before this test writes its
  // own configuration files.
  resetReadingCachesForTests();
  fs::create_directories(dir / "backends");
  // The file name gives the backend its name, jsonrpc, which the dispatch rule below refers to.
  // The address is given without the /rpc path that options() appends.
  test::writeFile(dir / "backends/jsonrpc.conf",
                  "module = 'JSONRPC'\nconfig = {'address': '" + fake().baseUrl() + "', 'username': '" +
                      FakeService::kUser + "', 'password': '" + FakeService::kPassword + "', 'cacertfile': '" +
                      (dir / "ca.pem") + "', 'proxy_url': ''}\n");
  // The pattern matches any method name, so the dispatcher sends all calls to the one backend.
  test::writeFile(dir / "dispatch.conf", ".*: jsonrpc\n");
  // With no extension directory and both host-control layers switched off, the dispatcher is the
  // single layer left, as the next check confirms.
  BackendManager manager(Map{{"dispatchConfigFile", Value(dir / "dispatch.conf")},
                             {"backendConfigDir", Value(dir / "backends")},
                             {"extensionConfigDir", ""},
                             {"hostControlBackend", false},
                             {"hostControlSafeBackend", false}});
  EXPECT_EQ(manager.layerNames(), std::vector<std::string>{"BackendDispatcher"});
  auto& dispatcher = dynamic_cast<BackendDispatcher&>(manager.topLayer());
  EXPECT_TRUE(dispatcher.is_extended_config_data_backend());
  EXPECT_TRUE(manager.hasMethod("host_createObjects"));
  // An ASSERT, because the pointer is dereferenced on the next line.
  ASSERT_NE(manager.get_jsonrpc_backend(), nullptr);
  EXPECT_EQ(manager.get_jsonrpc_backend()->className(), "JSONRPCBackend");
  Value idents = manager.callNamed("host_getIdents", Map{{"type", "ZuvoClient"}});
  EXPECT_FALSE(idents.asList().empty());
  manager.backend_exit();
  // The exit of the manager must reach the backend behind the dispatcher and end its connection.
  // The backend object still exists then, so it can be asked.
  EXPECT_FALSE(dynamic_cast<JSONRPCBackend*>(manager.get_jsonrpc_backend())->service().connected());
}

}  // namespace
}  // namespace zuvo::legacy::backend

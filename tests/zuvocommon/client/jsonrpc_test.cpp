// JSON-RPC calls and generated methods against the fake service, whose own
// codecs (Python's json, gzip, lz4, msgpack) decode what we send and record it.
#include <gtest/gtest.h>

#include "fake_client_options.hpp"
#include "support/fake_service.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::client {
namespace {

// Scenarios that change the server version or the interface are set before connect(), because the
// client picks both up while it connects. The canned answers of the error test are set after it
// instead, so that the connect does not use them up.
class JsonRpcTest : public test::FakeServiceTest {
 protected:
  // The two switches are independent: objects decides whether results become objects or stay maps,
  // methods whether the client keeps an interface and a method table. The client is returned
  // unconnected, so a test can also watch what its first call does.
  std::unique_ptr<ServiceClient> makeClient(bool objects = true, bool methods = true) {
    ServiceClientOptions o = fakeServiceOptions(fake());
    o.jsonrpc_create_objects = objects;
    o.jsonrpc_create_methods = methods;
    return std::make_unique<ServiceClient>(fake().baseUrl(), o);
  }
  // The recorded JSON-RPC requests (decoded by the fake), oldest first.
  List rpcRequests() { return fake().rpcRequests(); }
  // Needs at least one recorded RPC, since back() on an empty list is undefined. After a connect
  // that fetched the interface, that fetch is already in the list, so this is the test's own call
  // only once one was sent.
  Value lastRpc() { return rpcRequests().back(); }
  // Comparing the parameters as JSON text checks their order, nulls and nesting in a single
  // expectation.
  std::string lastParams() { return json_encode(lastRpc()["rpc"]["params"]); }
};

TEST_F(JsonRpcTest, EncodingFollowsTheAnnouncedServerVersion) {
  struct Case {
    const char* version;
    const char* encoding;
    const char* contentType;
    const char* contentEncoding;
    const char* acceptEncoding;
  };
  const Case cases[] = {
      {"4.1.9.9", "json", "application/json", "", "deflate, gzip, lz4"},
      {"4.2.0.0", "json-gzip", "application/json", "gzip", "gzip"},
      {"4.2.0.170", "json-gzip", "application/json", "gzip", "gzip"},
      {"4.2.0.171", "msgpack-lz4", "application/msgpack", "lz4", "lz4"},
      {"4.3.1.2", "msgpack-lz4", "application/msgpack", "lz4", "lz4"},
  };
  for (const auto& c : cases) {
    fake().setScenario(std::string(R"({"server_header": "zuvoconfd )") + c.version + "\"}");
    auto client = makeClient();
    // Without this explicit connect the echo would itself trigger it and go out as plain JSON,
    // whatever the version.
    client->connect();
    // Non-ASCII text and a nested map survive both codecs both ways.
    Value result = client->jsonrpc("echo", Value::list({1, "Grüße", Value::map({{"k", 2.5}})}));
    EXPECT_EQ(json_encode(result), R"([1,"Grüße",{"k":2.5}])") << c.version;
    Value r = lastRpc();
    EXPECT_EQ(r["rpc_encoding"], Value(c.encoding)) << c.version;
    const Map& h = r["headers"].asMap();
    EXPECT_EQ(h.get("content-type", ""), Value(c.contentType)) << c.version;
    EXPECT_EQ(h.get("accept", ""), Value(c.contentType)) << c.version;
    EXPECT_EQ(h.get("content-encoding", ""), Value(c.contentEncoding)) << c.version;
    EXPECT_EQ(h.get("accept-encoding", ""), Value(c.acceptEncoding)) << c.version;
    // The request map as the service reads it.
    EXPECT_EQ(r["rpc"]["jsonrpc"], Value("2.0"));
    EXPECT_EQ(r["rpc"]["method"], Value("echo"));
    EXPECT_EQ(r["rpc"]["id"].asText().size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 follows 8 + 1 + 4 + 1 characters and holds
    // the version digit, so '4' means a random UUID.
    EXPECT_EQ(r["rpc"]["id"].asText()[14], '4');
  }
}

// The encoding of the first call is settled before its implicit connect has learned the version,
// so it is plain JSON. The interface fetch inside that connect already knows the version and uses
// msgpack, as does the second call.
TEST_F(JsonRpcTest, FirstCallOfAnUnconnectedClientIsPlainJson) {
  fake().setScenario(R"({"server_header": "zuvoconfd 4.3.1.2"})");
  auto client = makeClient();
  client->jsonrpc("echo", Value::list({1}));
  List rpcs = rpcRequests();
  ASSERT_EQ(rpcs.size(), 2u);  // the interface fetch of the connect, then the call
  EXPECT_EQ(rpcs[0]["rpc"]["method"], Value("backend_getInterface"));
  EXPECT_EQ(rpcs[0]["rpc_encoding"], Value("msgpack-lz4"));
  EXPECT_EQ(rpcs[1]["rpc"]["method"], Value("echo"));
  EXPECT_EQ(rpcs[1]["rpc_encoding"], Value("json"));
  client->jsonrpc("echo", Value::list({2}));
  EXPECT_EQ(lastRpc()["rpc_encoding"], Value("msgpack-lz4"));
}

TEST_F(JsonRpcTest, CallByNameReturnsObjectsAndHashMethodsKeepMaps) {
  auto client = makeClient();
  client->connect();
  Value depots = client->call_jsonrpc_method("host_getObjects", {}, Map{{"type", "ZuvoDepotserver"}});
  // The attributes left out are filled in as an empty list, and the keyword arguments are gathered
  // into one filter map behind it.
  EXPECT_EQ(lastParams(), R"([[],{"type":"ZuvoDepotserver"}])");
  ASSERT_TRUE(depots.isList());
  ASSERT_EQ(depots.asList().size(), 2u);
  ASSERT_TRUE(depots.asList()[0].isObject());
  // The filter asks for ZuvoDepotserver but also yields the config server, and each object takes
  // the class of its own type rather than that of the filter.
  EXPECT_EQ(depots.asList()[0].asObject()->className(), "ZuvoConfigserver");
  EXPECT_EQ(depots.asList()[1].asObject()->className(), "ZuvoDepotserver");

  Value hashes = client->call_jsonrpc_method("host_getHashes", {}, Map{{"type", "ZuvoDepotserver"}});
  ASSERT_EQ(hashes.asList().size(), 2u);
  EXPECT_TRUE(hashes.asList()[0].isMap());

  // Without jsonrpc_create_objects results stay maps.
  auto plain = makeClient(false);
  plain->connect();
  Value maps = plain->call_jsonrpc_method("host_getObjects", {List{"id"}}, Map{{"id", "client1.zuvo.test"}});
  EXPECT_EQ(json_encode(maps), R"([{"type":"ZuvoClient","id":"client1.zuvo.test"}])");
}

TEST_F(JsonRpcTest, ObjectsTravelInTheirWireForm) {
  auto client = makeClient();
  client->connect();
  Value hosts = client->call_jsonrpc_method("host_getObjects", {}, Map{{"id", "client1.zuvo.test"}});
  ASSERT_EQ(hosts.asList().size(), 1u);
  // Kept so that the same object can be created again after the delete below.
  Value copy = hosts.asList()[0];
  client->call_jsonrpc_method("host_deleteObjects", {hosts});
  // The indexes go through the parameter list, then its first argument, which is the list of
  // hosts, then the first host. The object must have arrived as a map with an "ident" key.
  EXPECT_EQ(json_encode(lastRpc()["rpc"]["params"].asList()[0].asList()[0]["ident"]), R"("client1.zuvo.test")");
  EXPECT_TRUE(client->call_jsonrpc_method("host_getObjects", {}, Map{{"id", "client1.zuvo.test"}}).asList().empty());
  client->call_jsonrpc_method("host_createObjects", {Value::list({copy})});
  EXPECT_EQ(client->call_jsonrpc_method("host_getIdents", {}, Map{{"type", "ZuvoClient"}}).asList().size(), 2u);
}

TEST_F(JsonRpcTest, DefaultsComeFromTheInterface) {
  auto client = makeClient();
  client->connect();
  client->call_jsonrpc_method("depot_installPackage", {"p_1.0-1.zuvo"});
  // One argument was given; the other five positions are sent with their defaults from the
  // interface, nulls included.
  EXPECT_EQ(lastParams(), R"(["p_1.0-1.zuvo",false,{},null,null,false])");
  client->call_jsonrpc_method("depot_installPackage", {"p_1.0-1.zuvo"}, Map{{"tempDir", "/tmp/x"}});
  // A keyword argument replaces the default at its own position, here index 3, and the defaults
  // after it are still sent.
  EXPECT_EQ(lastParams(), R"(["p_1.0-1.zuvo",false,{},"/tmp/x",null,false])");
  // Variable arguments go as one list after the positional ones.
  client->call_jsonrpc_method("echo", {0, 1, 2});
  // The first value fills the one positional parameter; 1 and 2 are left over and form the nested
  // list.
  EXPECT_EQ(lastParams(), "[0,[1,2]]");
}

TEST_F(JsonRpcTest, NamedParametersFollowTheParameterMap) {
  auto client = makeClient();
  client->connect();
  client->jsonrpc("depot_installPackage", Map{{"force", true}});
  // With a map, jsonrpc() ends the list at the last parameter named, unlike call_jsonrpc_method(),
  // which sends all defaults. "force" is at index 1, so two values go out, and the required
  // parameter before it becomes null instead of raising an error.
  EXPECT_EQ(lastParams(), "[null,true]");
  client->jsonrpc("depot_installPackage", Map{{"tempDir", "/t"}});
  // "tempDir" is at index 3: the positions before it take null or their default, and nothing
  // follows it.
  EXPECT_EQ(lastParams(), R"([null,false,{},"/t"])");
  client->jsonrpc("depot_installPackage", Map{});
  EXPECT_EQ(lastParams(), "[]");
  try {
    client->jsonrpc("depot_installPackage", Map{{"bogus", 1}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid param 'bogus' for method 'depot_installPackage'");
  }
  try {
    client->jsonrpc("not_described", Map{{"a", 1}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Method 'not_described' not found in interface description");
  }
  try {
    client->get_jsonrpc_method("not_described");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Method 'not_described' not found in JSON-RPC interface");
  }
  EXPECT_EQ(client->get_jsonrpc_method("echo")["varargs"], Value("args"));
}

TEST_F(JsonRpcTest, BindingFailuresSendNothing) {
  auto client = makeClient();
  client->connect();
  // Counted after the connect, whose own requests would otherwise spoil the comparison at the end.
  const auto before = fake().requests().asList().size();
  // The cases in order: a positional argument too many, a required one missing, one given both by
  // position and by name, and an unknown name. These are TypeErrors, while a method the interface
  // lacks is a ValueError.
  EXPECT_THROW(client->call_jsonrpc_method("host_getObjects", {List{}, 2}), TypeError);
  EXPECT_THROW(client->call_jsonrpc_method("depot_installPackage", {}), TypeError);
  EXPECT_THROW(client->call_jsonrpc_method("depot_installPackage", {"f"}, Map{{"filename", "g"}}), TypeError);
  EXPECT_THROW(client->call_jsonrpc_method("depot_installPackage", {"f"}, Map{{"nope", 1}}), TypeError);
  EXPECT_THROW(client->call_jsonrpc_method("no_such_method"), ValueError);
  EXPECT_EQ(fake().requests().asList().size(), before);
}

TEST_F(JsonRpcTest, ErrorsBecomeRpcErrorsWithTheServiceMessage) {
  auto client = makeClient();
  client->connect();
  // Only ZuvoRpcError is turned into text; an exception of another type leaves the lambda and
  // fails the test.
  auto messageOf = [&](const std::string& method) {
    try {
      client->jsonrpc(method);
    } catch (const ZuvoRpcError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(messageOf("method_the_service_lacks"), "Method 'method_the_service_lacks' is not valid");
  // Each answer serves one request ("times": 1) and they are used in order, so calls "a" to "d"
  // below must keep the order of this list.
  fake().setScenario(R"({"responses": [
      {"method": "POST", "path": "/rpc", "status": 500, "times": 1,
       "headers": {"Content-Type": "application/json"}, "body": "{\"error\": {\"message\": \"boom\"}}"},
      {"method": "POST", "path": "/rpc", "status": 500, "times": 1, "body": ""},
      {"method": "POST", "path": "/rpc", "status": 200, "times": 1,
       "headers": {"Content-Type": "application/json"}, "body": "{\"result\": null, \"error\": \"plain text\"}"},
      {"method": "POST", "path": "/rpc", "status": 200, "times": 1,
       "headers": {"Content-Type": "application/json"}, "body": "not json"}]})");
  EXPECT_EQ(messageOf("a"), "boom");
  // With an empty body there is no error text to take, so the message is built from the status
  // code and its reason phrase.
  EXPECT_EQ(messageOf("b"), "500 - Internal Server Error");
  // The status is 200 here, so it is the "error" entry that makes the call fail; being a plain
  // string, it is the message itself.
  EXPECT_EQ(messageOf("c"), "plain text");
  EXPECT_THROW(client->jsonrpc("d"), ValueError);  // the decoder's error
}

TEST_F(JsonRpcTest, WholeAnswerOnRequest) {
  auto client = makeClient();
  client->connect();
  JsonRpcOptions o;
  // The same call raises ZuvoRpcError by default; with this option the error comes back as part of
  // the answer map.
  o.return_result_only = false;
  Value answer = client->jsonrpc("method_the_service_lacks", Value(), o);
  EXPECT_EQ(answer["error"]["message"], Value("Method 'method_the_service_lacks' is not valid"));
}

TEST_F(JsonRpcTest, ReadTimeoutsPerMethod) {
  EXPECT_EQ(get_rpc_timeout("hostControl_start"), 60);
  EXPECT_EQ(get_rpc_timeout("depot_installPackage"), 14400);
  EXPECT_EQ(get_rpc_timeout("depot_librsyncPatchFile"), 86400);
  EXPECT_EQ(get_rpc_timeout("depot_getMD5Sum"), 3600);
  EXPECT_EQ(get_rpc_timeout("host_getObjects"), 300);
  EXPECT_EQ(get_rpc_timeout("host_getObjects"), 300);  // from the memo
}

TEST_F(JsonRpcTest, LocalMethodsAndOlderServerLogout) {
  fake().setScenario(R"({"server_header": "zuvoconfd 4.2.0.100"})");
  auto client = makeClient();
  client->connect();
  const auto before = fake().requests().asList().size();
  Value iface = client->call_jsonrpc_method("backend_getInterface");
  EXPECT_EQ(fake().requests().asList().size(), before);  // answered locally
  EXPECT_EQ(json_encode(iface), json_encode(Value(client->jsonrpc_interface())));
  EXPECT_GT(iface.asList().size(), 5u);

  client->call_jsonrpc_method("backend_exit");  // disconnects
  EXPECT_FALSE(client->connected());
  Value logout = fake().requests().asList().back();
  EXPECT_EQ(logout["path"], Value("/rpc"));
  EXPECT_EQ(logout["rpc"]["method"], Value("backend_exit"));
  EXPECT_EQ(logout["rpc_encoding"], Value("json-gzip"));
}

TEST_F(JsonRpcTest, BrokenInterfaceEntriesAreSkipped) {
  fake().setScenario(R"({"interface": [
      {"name": "good", "params": ["a"], "args": ["self", "a"], "varargs": null, "keywords": null, "defaults": null},
      {"name": "lacks_args", "params": [], "varargs": null, "keywords": null, "defaults": null},
      "not a map",
      {"name": "after", "params": [], "args": ["self"], "varargs": null, "keywords": null, "defaults": null}]})");
  auto client = makeClient();
  client->connect();  // the failure is logged, the connect goes on
  EXPECT_TRUE(client->connected());
  auto table = client->jsonrpc_methods().load();
  EXPECT_NE(table->find("good"), nullptr);
  EXPECT_EQ(table->find("lacks_args"), nullptr);
  EXPECT_EQ(table->find("after"), nullptr);  // what came after the failure is not stored
  // Two of the four entries stay in the interface although only "good" got a method, so the list
  // and the method table can differ after a failure.
  EXPECT_EQ(client->jsonrpc_interface().size(), 2u);

  // A client that does not generate methods has none, and named parameters fail.
  auto bare = makeClient(true, false);
  bare->connect();
  EXPECT_TRUE(bare->jsonrpc_interface().empty());
  EXPECT_TRUE(bare->jsonrpc_methods().load()->empty());
  // The service does describe "good", but this client holds no interface to map the name "a" to a
  // position.
  EXPECT_THROW(bare->jsonrpc("good", Map{{"a", 1}}), ValueError);
  // An empty map needs no interface: it is an empty parameter list.
  EXPECT_EQ(json_encode(bare->jsonrpc("echo", Map{})), "[]");
}

}  // namespace
}  // namespace zuvo::common::client

#include "support/run_process.hpp"
#include "zuvocommon/logging/config.hpp"

namespace zuvo::common::client {
namespace {

TEST_F(JsonRpcTest, TraceLineRedactsSecretParameters) {
  fake().setScenario(R"({"interface": [
      {"name": "user_setCredentials", "params": ["username", "password"], "args": ["self", "username", "password"],
       "varargs": null, "keywords": null, "defaults": null},
      {"name": "echo", "params": ["*args"], "args": ["self"], "varargs": "args", "keywords": null, "defaults": null}]})");
  test::TempDir dir;
  logging::LoggingConfig cfg;
  cfg.log_file = dir / "trace.log";
  cfg.file_level = 9;
  logging::logging_config(cfg);
  auto client = makeClient();
  client->connect();
  try {
    // The values are passed by position, so only the interface's parameter names tell that the
    // second one is a password.
    client->jsonrpc("user_setCredentials", List{Value("admin"), Value("Sup3r-Secret-PW")});
  } catch (const ZuvoRpcError&) {
  }
  try {
    // Here the secret sits inside a map passed as a variable argument, so its key is the only hint
    // that it must be hidden.
    client->jsonrpc("echo", List{Value::map({{"user", "u"}, {"otpSecret", "OTP-SECRET-123"}})});
  } catch (const ZuvoRpcError&) {
  }
  // The logging setup outlives the client, so it is reset before the file is read and before other
  // tests run.
  logging::reset_logging();
  std::string log = test::readFile(dir / "trace.log");
  // Shows that the trace line was written at all; without it the two absence checks below would
  // also pass on an empty log.
  EXPECT_NE(log.find("RPC: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Sup3r-Secret-PW"), std::string::npos) << log;
  EXPECT_EQ(log.find("OTP-SECRET-123"), std::string::npos) << log;
  EXPECT_NE(log.find("'admin', '***redacted***'"), std::string::npos) << log;
}

}  // namespace
}  // namespace zuvo::common::client

// get_service_client and BackendManager: a main configuration file in a
// temporary system root, a stand-in "zuvoconfd" first on PATH that prints
// settings from a file and records its arguments, and the fake service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::client {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr const char* kHostId = "config.zuvo.test";
constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

class ServiceClientFactoryTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    root_ = tmp_.path() + "/root";
    fs::create_directories(root_ + "/etc/zuvo/ssl");
    fs::create_directories(tmp_.path() + "/home");
    fs::create_directories(tmp_.path() + "/bin");
    setSystemRootForTests(root_);
    saveEnv("HOME", tmp_.path() + "/home");
    saveEnv("PATH", tmp_.path() + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    writeFile(tmp_.path() + "/bin/zuvoconfd",
              "#!/bin/sh\necho \"$@\" >> '" + tmp_.path() + "/zuvoconfd.args'\ncat '" + tmp_.path() +
                  "/zuvoconfd.json'\nexit $(cat '" + tmp_.path() + "/zuvoconfd.rc' 2>/dev/null || echo 0)\n");
    fs::permissions(tmp_.path() + "/bin/zuvoconfd", fs::perms::owner_all);
    daemonSettings("{}");
    fake().setScenario(std::string(R"({"users": {")") + kHostId + R"(": ")" + kHostKey + R"("}})");
  }
  void TearDown() override {
    for (auto& [name, value] : savedEnv_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    setSystemRootForTests("");
    config::ZuvoConfig::resetForTests();
    config::resetZuvoconfdConfigForTests();
  }
  void saveEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void mainConfig(const std::string& role, const std::string& url) {
    config::ZuvoConfig::resetForTests();
    std::string path = root_ + "/etc/zuvo/zuvo.conf";
    writeFile(path, std::string("[host]\nid = \"") + kHostId + "\"\nkey = \"" + kHostKey + "\"\nserver-role = \"" +
                        role + "\"\n\n[service]\nurl = \"" + url + "\"\n");
    config::ZuvoConfig::set_config_file(config::ZUVO_CONFIG_FILE);  // below the system root
  }
  void daemonSettings(const std::string& json, int rc = 0) {
    writeFile(tmp_.path() + "/zuvoconfd.json", json);
    writeFile(tmp_.path() + "/zuvoconfd.rc", std::to_string(rc));
    config::resetZuvoconfdConfigForTests();
  }
  // The daemon's certificate and key: the fake's client certificate.
  void daemonWithClientCertificate() {
    daemonSettings(json_encode(Value::map({{"ssl_server_cert", fake().clientCert()},
                                           {"ssl_server_key", fake().clientKey()},
                                           {"ssl_server_key_passphrase", fake().clientKeyPassword()}})));
  }
  bool daemonAsked() { return fs::exists(tmp_.path() + "/zuvoconfd.args"); }
  std::string zuvoCaFile() { return systemPath(config::ZUVO_CA_CERT_FILE); }
  Value lastRequest() { return fake().requests().asList().back(); }

  test::TempDir tmp_;
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

TEST_F(ServiceClientFactoryTest, HostWithoutRoleUsesConfiguredServiceAndHostCredentials) {
  mainConfig("", fake().baseUrl() + "/rpc");
  GetServiceClientOptions o;
  o.auto_connect = false;
  auto client = get_service_client(o);
  ASSERT_EQ(client->addresses().size(), 1u);
  EXPECT_EQ(client->addresses()[0], fake().baseUrl());
  EXPECT_EQ(client->username().value_or(""), kHostId);
  EXPECT_EQ(client->password().value_or(""), kHostKey);
  ASSERT_EQ(client->verify().size(), 1u);
  EXPECT_EQ(client->verify()[0], ServiceVerificationFlags::ZUVO_CA);
  EXPECT_EQ(client->ca_cert_file().value_or(""),
            tmp_.path() + "/home/.config/zuvo/services/localhost_" + std::to_string(fake().port()) + "/ca-certs.pem");
  EXPECT_FALSE(client->client_cert_file());
  EXPECT_EQ(client->default_headers().get("User-Agent").value_or("").rfind("service-client/", 0), 0u);
  EXPECT_FALSE(daemonAsked());

  // Connected, the methods are made from the interface and results are objects.
  o.auto_connect = true;
  o.verify = {"accept_all"};
  o.proxy_url = std::nullopt;
  auto connected = get_service_client(o);
  EXPECT_TRUE(connected->connected());
  EXPECT_EQ(lastRequest()["user"], Value(kHostId));
  Value hosts = connected->call_jsonrpc_method("host_getObjects", {}, Map{{"type", "ZuvoClient"}});
  ASSERT_EQ(hosts.asList().size(), 2u);
  EXPECT_TRUE(hosts.asList()[0].isObject());
}

TEST_F(ServiceClientFactoryTest, ConfigServerTalkingToItsOwnService) {
  mainConfig("configserver", fake().baseUrl());
  fs::copy_file(fake().caCert(), zuvoCaFile());
  daemonWithClientCertificate();
  GetServiceClientOptions o;
  o.proxy_url = std::nullopt;
  auto client = get_service_client(o);
  EXPECT_EQ(client->ca_cert_file().value_or(""), zuvoCaFile());
  ASSERT_EQ(client->verify().size(), 1u);
  EXPECT_EQ(client->verify()[0], ServiceVerificationFlags::STRICT_CHECK);
  EXPECT_EQ(client->client_cert_file().value_or(""), fake().clientCert());
  EXPECT_EQ(client->client_key_file().value_or(""), fake().clientKey());
  EXPECT_EQ(readFile(tmp_.path() + "/zuvoconfd.args"), "get-config\n");
  // Verified against the configuration service's CA file, known by the certificate.
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(lastRequest()["auth"], Value("client_cert"));

  // With "accept_all" the CA file is still set and the certificate still asked for.
  o.auto_connect = false;
  o.verify = {"accept_all"};
  auto lax = get_service_client(o);
  EXPECT_EQ(lax->ca_cert_file().value_or(""), zuvoCaFile());
  EXPECT_EQ(lax->verify()[0], ServiceVerificationFlags::ACCEPT_ALL);
  EXPECT_EQ(lax->client_cert_file().value_or(""), fake().clientCert());
}

TEST_F(ServiceClientFactoryTest, ClientKeyAndCaFileAskForTheDaemonsCertificate) {
  mainConfig("", fake().baseUrl());
  GetServiceClientOptions o;
  o.auto_connect = false;
  o.ca_cert_file = fake().caCert();
  o.client_key_file = fake().clientKey();

  // The query names existing files: they replace the single file given.
  daemonWithClientCertificate();
  auto withCert = get_service_client(o);
  EXPECT_EQ(withCert->client_cert_file().value_or(""), fake().clientCert());
  EXPECT_EQ(withCert->client_key_password().value_or(""), fake().clientKeyPassword());

  // Files that do not exist, or a failing query: no client certificate.
  daemonSettings(R"({"ssl_server_cert": "/nonexistent/cert.pem", "ssl_server_key": "/nonexistent/key.pem"})");
  EXPECT_FALSE(get_service_client(o)->client_cert_file());
  daemonSettings("not json", 1);
  EXPECT_FALSE(get_service_client(o)->client_cert_file());

  // An address given with a path is reduced to scheme, host and port.
  o.address = fake().baseUrl("https2") + "/rpc";
  EXPECT_EQ(get_service_client(o)->addresses()[0], fake().baseUrl("https2"));
}

TEST_F(ServiceClientFactoryTest, BackendManagerConnectsAtOnceAndIgnoresOlderOptions) {
  mainConfig("", fake().baseUrl() + "/rpc");
  fs::copy_file(fake().caCert(), zuvoCaFile());
  BackendManager manager(std::nullopt, std::nullopt, Map{{"dispatchConfigFile", "/etc/zuvo/backendManager/x.conf"}});
  EXPECT_TRUE(manager.connected());
  EXPECT_EQ(manager.addresses()[0], fake().baseUrl() + "/rpc");
  EXPECT_EQ(manager.verify()[0], ServiceVerificationFlags::STRICT_CHECK);
  EXPECT_EQ(lastRequest()["user"], Value(kHostId));
  EXPECT_EQ(lastRequest()["headers"]["user-agent"].asText().rfind("BackendManager/", 0), 0u);
  EXPECT_EQ(manager.call_jsonrpc_method("host_getIdents", {"list"}, Map{{"id", "depot1.zuvo.test"}}).str(),
            "[['depot1.zuvo.test']]");
}

}  // namespace
}  // namespace zuvo::common::client

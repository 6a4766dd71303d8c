#include "zuvocommon/utils/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../logging/log_fixture.hpp"
#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::test {
namespace {

using common::ProcessEnvironment;

class ProxyTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
    ProcessEnvironment::instance().resetForTests();
    common::setSystemRootForTests(root_.path());
  }
  void TearDown() override {
    common::setSystemRootForTests("");
    ProcessEnvironment::instance().resetForTests();
    LogTest::TearDown();
  }
  std::vector<std::string> noProxy() {
    std::vector<std::string> out;
    std::string v = ProcessEnvironment::instance().get("no_proxy").value_or("");
    std::size_t pos = 0;
    while (pos <= v.size()) {
      auto c = v.find(',', pos);
      out.push_back(v.substr(pos, c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir root_;
};

TEST_F(ProxyTest, SystemProxyFromEtcEnvironment) {
  writeFile(root_ / "etc/environment", "# comment\nexport HTTP_PROXY=\"proxy.example:3128\"\nfoo=bar\n");
  auto session = common::prepare_proxy_environment("service.example");
  EXPECT_TRUE(session.proxies.empty());
  EXPECT_EQ(ProcessEnvironment::instance().get("http_proxy"), "http://proxy.example:3128");
  EXPECT_EQ(noProxy(), (std::vector<std::string>{"127.0.0.1", "::1", "ip6-localhost", "ip6-loopback", "localhost"}));
  // Children see it; the real environment is untouched.
  auto env = ProcessEnvironment::instance().childEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "http_proxy=http://proxy.example:3128"), env.end());
  EXPECT_EQ(::getenv("http_proxy"), nullptr);
}

TEST_F(ProxyTest, FirstFileWinsAndEnvironmentIsKept) {
  ::setenv("https_proxy", "http://mine:1", 1);
  writeFile(root_ / "etc/environment", "no_proxy=a.example\n");
  writeFile(root_ / "etc/sysconfig/proxy", "NO_PROXY='b.example'\nhttps_proxy=other:2\n");
  common::update_environment_from_config_files();
  EXPECT_EQ(ProcessEnvironment::instance().get("no_proxy"), "a.example");
  EXPECT_EQ(ProcessEnvironment::instance().get("https_proxy"), "http://mine:1");
  ::unsetenv("https_proxy");
}

TEST_F(ProxyTest, ExplicitProxyForNoProxyHostIsNotUsed) {
  auto session = common::prepare_proxy_environment("localhost", std::string("proxy:8080"));
  EXPECT_TRUE(session.proxies.empty());
  EXPECT_EQ(noProxy(), (std::vector<std::string>{"127.0.0.1", "::1", "ip6-localhost", "ip6-loopback", "localhost"}));
}

TEST_F(ProxyTest, ExplicitProxyPasswordNeverLogged) {
  common::logging::logging_config({.stderr_level = common::logging::LOG_DEBUG});
  auto session = common::prepare_proxy_environment("service.example", std::string("http://user:pw-xyz-123@proxy:8080"));
  EXPECT_EQ(session.proxies.at("https"), "http://user:pw-xyz-123@proxy:8080");
  std::string text = errText();
  EXPECT_EQ(text.find("pw-xyz-123"), std::string::npos);
  EXPECT_NE(text.find("http_proxy='http://user:***secret***@proxy:8080'"), std::string::npos) << text;
}

TEST_F(ProxyTest, NoProxyAtAll) {
  common::prepare_proxy_environment("x", std::nullopt);
  EXPECT_EQ(ProcessEnvironment::instance().get("no_proxy"), "*");
}

// On Windows a name means one variable in any letter case: a second entry
// the process inherited is dropped (the first stays), and the program's own
// changes keep the name the variable has.
TEST_F(ProxyTest, WindowsKeepsOneVariablePerNameWithoutLetterCase) {
  ScopedSystem windows("windows");
  ::setenv("ZUVO_CASE_TWICE", "first", 1);
  ::setenv("Zuvo_Case_Twice", "second", 1);
  auto& env = ProcessEnvironment::instance();
  const auto named = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : env.variables())
      if (name == "ZUVO_CASE_TWICE" || name == "Zuvo_Case_Twice" || name == "zuvo_case_twice") out[name] = value;
    return out;
  };
  EXPECT_EQ(named(), (std::map<std::string, std::string>{{"ZUVO_CASE_TWICE", "first"}}));
  EXPECT_EQ(env.get("zuvo_case_twice"), "first");
  env.set("zuvo_case_twice", "mine");
  EXPECT_EQ(named(), (std::map<std::string, std::string>{{"ZUVO_CASE_TWICE", "mine"}}));
  EXPECT_EQ(env.get("Zuvo_Case_Twice"), "mine");
  env.unset("Zuvo_CASE_twice");
  EXPECT_EQ(named(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(env.get("ZUVO_CASE_TWICE"), std::nullopt);
  ::unsetenv("ZUVO_CASE_TWICE");
  ::unsetenv("Zuvo_Case_Twice");
}

TEST_F(ProxyTest, WindowsProxyStepExtendsTheUsersNoProxyUnderItsOwnName) {
  ScopedSystem windows("windows");
  ::setenv("NO_PROXY", "example.org", 1);
  common::prepare_proxy_environment("service.example");
  std::map<std::string, std::string> noProxy;
  for (const auto& [name, value] : ProcessEnvironment::instance().variables())
    if (name == "NO_PROXY" || name == "no_proxy") noProxy[name] = value;
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(noProxy, (std::map<std::string, std::string>{
                         {"NO_PROXY", "example.org,::1,127.0.0.1,ip6-localhost,ip6-loopback,localhost"}}));
}

}  // namespace
}  // namespace zuvo::test

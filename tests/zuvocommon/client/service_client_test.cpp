#include "zuvocommon/client/service_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/fake_service.hpp"
#include "zuvocommon/logging/context.hpp"

namespace zuvo::common::client {
namespace {

using test::FakeService;

// ---------------------------------------------------------------- addresses (no network)

TEST(ServiceAddressTest, Normalisation) {
  struct Case {
    const char* in;
    const char* base;
    const char* path;
  };
  const Case cases[] = {
      {"server.test", "https://server.test:4447", ""},
      {"10.1.2.3", "https://10.1.2.3:4447", ""},
      {"https://server.test:4448/rpc/", "https://server.test:4448", "/rpc"},
      {"https://client.test:4441/zuvoclientd", "https://client.test:4441", "/zuvoclientd"},
      {"::1", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"https://[::1]:4441", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4441", ""},
      {"[::1]", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"https://[fe80::1]/rpc", "https://[fe80:0000:0000:0000:0000:0000:0000:0001]:4447", "/rpc"},
      {"https://user:pw@host.test", "https://user:pw@host.test:4447", ""},
  };
  for (const auto& c : cases) {
    auto [base, path] = ServiceClient::normalize_service_address(c.in);
    EXPECT_EQ(base, c.base) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
  try {
    ServiceClient::normalize_service_address("http://server.test");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Protocol http not supported");
  }
  EXPECT_THROW(ServiceClient::normalize_service_address("HTTPS://server.test"), ValueError);
  for (const char* bad : {"server.test:port", "server.test:", "[::1]:"})
    EXPECT_THROW(ServiceClient::normalize_service_address(bad), ValueError) << bad;
}

TEST(ServiceAddressTest, RpcPathUsernamesAndFlags) {
  ServiceClient client("https://client.test:4441/zuvoclientd");
  EXPECT_EQ(client.rpc_path(), "/zuvoclientd");
  client.set_addresses({"https://other.test:4447/rpc/"});
  EXPECT_EQ(client.rpc_path(), "/zuvoclientd");  // "/rpc" leaves it as it was

  ServiceClientOptions o;
  o.username = "alice";
  EXPECT_THROW(ServiceClient("https://bob@host.test", o), ValueError);
  ServiceClient same("https://alice:secret-pw@host.test", o);
  EXPECT_EQ(same.password().value_or(""), "secret-pw");

  auto flags = [](std::vector<std::string> in) {
    std::string out;
    for (auto f : normalize_verification_flags(in)) out += std::string(to_string(f)) + " ";
    return out;
  };
  EXPECT_EQ(flags({"qel_zuvo_ca"}), "qel_zuvo_ca zuvo_ca ");
  EXPECT_EQ(flags({"strict_check", "qel_zuvo_ca"}), "strict_check zuvo_ca ");
  EXPECT_EQ(flags({"accept_all", "zuvo_ca"}), "accept_all zuvo_ca ");
  EXPECT_EQ(flags({}), "strict_check ");
  EXPECT_THROW(flags({"nope"}), ValueError);
}

TEST(ServiceAddressTest, SessionCookieSetter) {
  ServiceClient client;
  EXPECT_THROW(client.set_session_cookie("novalue"), ValueError);
  client.set_session_cookie("name=a=b");
  EXPECT_EQ(client.session_cookie().value_or(""), "name=a=b");
  client.set_session_cookie("");
  EXPECT_FALSE(client.session_cookie());
  try {
    (void)client.base_url();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Service address undefined");
  }
  EXPECT_THROW(client.connect(), ZuvoServiceConnectionError);
}

TEST(ServiceAddressTest, HttpDateParsing) {
  EXPECT_EQ(parse_http_date_utc("Thu, 01 Jan 1970 00:00:10"), 10);
  EXPECT_EQ(parse_http_date_utc("Wed, 21 Oct 2015 07:28:00"), 1445412480);
  EXPECT_THROW(parse_http_date_utc("Mit, 21 Okt 2015 07:28:00"), ValueError);
  EXPECT_THROW(parse_http_date_utc("2015-10-21 07:28:00"), ValueError);
}

// ---------------------------------------------------------------- against the fake

/// Records every callback with the thread it ran on.
class RecordingListener : public ServiceConnectionListener {
 public:
  void connection_open(ServiceClient&) override {
    {
      std::lock_guard lock(mutex);
      openContext = logging::current_context();
    }
    add("open");
  }
  void connection_established(ServiceClient&) override { add("established"); }
  void connection_closed(ServiceClient&) override { add("closed"); }
  void connection_failed(ServiceClient&, std::exception_ptr) override { add("failed"); }
  void address_changed(ServiceClient&, const std::string& address) override {
    std::lock_guard lock(mutex);
    addresses.push_back(address);
    addressThreads.insert(std::this_thread::get_id());
  }

  /// Waits until `n` threaded callbacks arrived (the bound only ends a hung
  /// test); returns them as a multiset.
  std::multiset<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
    std::multiset<std::string> out(events.begin(), events.end());
    events.clear();
    return out;
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::set<std::string> threadNames;
  std::set<std::thread::id> threadIds;
  std::vector<std::string> addresses;
  std::set<std::thread::id> addressThreads;
  Map openContext;

 private:
  void add(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    threadNames.insert(current_thread_name());
    threadIds.insert(std::this_thread::get_id());
    cv.notify_all();
  }
};

class ServiceClientTest : public test::FakeServiceTest {
 protected:
  ServiceClientOptions options(bool withPassword = true) {
    ServiceClientOptions o;
    if (withPassword) {
      o.username = FakeService::kUser;
      o.password = FakeService::kPassword;
    }
    o.ca_cert_file = fake().caCert();
    o.proxy_url = std::nullopt;
    o.connect_timeout = 5;
    return o;
  }
  std::vector<Value> requests() { return fake().requests().asList(); }
};

TEST_F(ServiceClientTest, BasicAuthConnectReadsServerAndLogsOut) {
  fake().setScenario(R"({"server_header": "zuvoconfd 4.3.1.2",
                         "extra_headers": {"x-zuvo-new-host-id": "Depot.Zuvo.Test.",
                                           "x-zuvo-new-host-key": "0123456789ABCDEF0123456789abcdef"}})");
  ServiceClient client(fake().baseUrl(), options());
  client.connect();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.server_name(), "zuvoconfd 4.3.1.2");
  EXPECT_EQ(client.server_version(), "4.3.1.2");
  EXPECT_TRUE(client.messagebus_available());
  EXPECT_EQ(client.new_host_id().value_or(""), "depot.zuvo.test");
  EXPECT_EQ(client.new_host_key().value_or(""), "0123456789abcdef0123456789abcdef");
  auto probe = requests().back();
  EXPECT_EQ(probe["method"].asText(), "HEAD");
  EXPECT_EQ(probe["path"].asText(), "/rpc");
  EXPECT_EQ(probe["auth"].asText(), "basic");
  EXPECT_EQ(probe["headers"]["x-zuvo-session-lifetime"].asText(), "150");
  EXPECT_EQ(probe["headers"]["user-agent"].asText().rfind("zuvo-service-client/", 0), 0u);
  ASSERT_TRUE(client.session_cookie());

  // Later requests go with the session cookie (and Basic auth).
  auto answer = client.post("/rpc", R"({"id": 1, "method": "echo", "params": [3]})");
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_NE(answer.content.find("[3]"), std::string::npos);
  EXPECT_FALSE(requests().back()["cookies"].asMap().empty());

  client.disconnect();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.server_version(), "0");
  auto logout = requests().back();
  EXPECT_EQ(logout["method"].asText(), "POST");
  EXPECT_EQ(logout["path"].asText(), "/session/logout");
  // Disconnecting a client that is not connected sends nothing.
  auto before = requests().size();
  client.disconnect();
  EXPECT_EQ(requests().size(), before);
}

TEST_F(ServiceClientTest, ClockCheckSetsTheSystemClock) {
  // The clock setter is replaced: a test never sets the machine's clock.
  std::vector<DateTime> set;
  auto o = options();
  o.max_time_diff = 5;
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  fake().setScenario(R"({"extra_headers": {"x-date-unix-timestamp": )" + std::to_string(ahead) + "}}");
  ServiceClient client(fake().baseUrl(), o);
  client.system_clock_setter = [&](const DateTime& utc) { set.push_back(utc); };
  client.connect();
  std::time_t t = static_cast<std::time_t>(ahead);
  std::tm tm{};
  gmtime_r(&t, &tm);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], (DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0}));

  // Only a "date" header in another zone than UTC: nothing is set.
  fake().setScenario(R"({"extra_headers": {"Date": "Wed, 21 Oct 2015 07:28:00 GMT"}})");
  client.connect();
  EXPECT_EQ(set.size(), 1u);
  // The same header in UTC sets the clock.
  fake().setScenario(R"({"extra_headers": {"Date": "Wed, 21 Oct 2015 07:28:00 UTC"}})");
  client.connect();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[1], (DateTime{2015, 10, 21, 7, 28, 0, 0}));
  // Within the allowed difference nothing is set.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  fake().setScenario(R"({"extra_headers": {"x-date-unix-timestamp": )" + std::to_string(now + 2) + "}}");
  client.connect();
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(ServiceClientTest, BadNewHostIdIsIgnored) {
  fake().setScenario(R"({"extra_headers": {"x-zuvo-new-host-id": "not a host", "x-zuvo-new-host-key": "xyz"}})");
  ServiceClient client(fake().baseUrl(), options());
  client.connect();
  EXPECT_TRUE(client.connected());
  EXPECT_FALSE(client.new_host_id());
  EXPECT_FALSE(client.new_host_key());
}

TEST_F(ServiceClientTest, OlderServersLogOutThroughTheHookAndUnknownServerKeepsVersion) {
  fake().setScenario(R"({"server_header": "zuvoconfd 4.2.0.100"})");
  ServiceClient client(fake().baseUrl(), options());
  int hookCalls = 0;
  client.legacy_logout_hook = [&](ServiceClient&, double timeout) {
    ++hookCalls;
    EXPECT_EQ(timeout, 3.0);
  };
  client.connect();
  EXPECT_EQ(client.server_version(), "4.2.0.100");
  EXPECT_FALSE(client.messagebus_available());
  EXPECT_THROW(client.connect_messagebus(), RuntimeError);
  client.disconnect();
  EXPECT_EQ(hookCalls, 1);
  EXPECT_NE(requests().back()["path"].asText(), "/session/logout");

  fake().setScenario(R"({"server_header": "other-server 5.0"})");
  client.connect();
  EXPECT_EQ(client.server_version(), "0");
  EXPECT_EQ(client.server_name(), "other-server 5.0");
}

TEST_F(ServiceClientTest, WrongPasswordForbiddenUserAndProbe405) {
  auto o = options();
  o.password = "wrong-password";
  ServiceClient wrong(fake().baseUrl(), o);
  EXPECT_THROW(wrong.connect(), ZuvoServiceAuthenticationError);
  EXPECT_FALSE(wrong.connected());

  fake().setScenario(R"({"forbidden_users": ["adminuser"]})");
  ServiceClient forbidden(fake().baseUrl(), options());
  try {
    forbidden.connect();
    FAIL();
  } catch (const ZuvoServicePermissionError& e) {
    EXPECT_EQ(e.status_code.value_or(0), 403);
    EXPECT_EQ(e.content.value_or("x"), "");  // the probe is a HEAD request
  }

  fake().setScenario(R"({"forbidden_users": [], "responses": [{"method": "HEAD", "path": "/rpc", "status": 405}]})");
  ServiceClient client(fake().baseUrl(), options());
  client.connect();
  EXPECT_TRUE(client.connected());
}

TEST_F(ServiceClientTest, ClientCertificateWithEncryptedKey) {
  auto o = options(false);
  o.client_cert_file = fake().clientCert();
  o.client_key_file = fake().clientKey();
  o.client_key_password = fake().clientKeyPassword();
  ServiceClient client(fake().baseUrl("mtls"), o);
  client.connect();
  EXPECT_EQ(requests().back()["auth"].asText(), "client_cert");
  EXPECT_EQ(requests().back()["peer_cn"].asText(), "client.zuvo.test");

  // Without a certificate the handshake is refused.
  ServiceClient without(fake().baseUrl("mtls"), options(false));
  EXPECT_THROW(without.connect(), ZuvoServiceClientCertificateError);

  // A wrong pass phrase ends the construction.
  o.client_key_password = "not-the-pass-phrase";
  try {
    ServiceClient bad(fake().baseUrl("mtls"), o);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message().rfind("Failed to load private key from '" + fake().clientKey() + "': ", 0), 0u)
        << e.message();
  }
}

TEST_F(ServiceClientTest, SessionCookieLastOfSeveralWins) {
  fake().setScenario(R"({"session_cookie_names": ["zuvo-old", "zuvo-session"]})");
  ServiceClient first(fake().baseUrl(), options());
  first.connect();
  auto cookie = first.session_cookie();
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->rfind("zuvo-session=", 0), 0u);
  EXPECT_EQ(first.session().cookies().size(), 1u);

  // A client with the cookie alone authenticates by it.
  auto o = options(false);
  o.session_cookie = cookie;
  ServiceClient second(fake().baseUrl(), o);
  second.connect();
  auto probe = requests().back();
  EXPECT_EQ(probe["auth"].asText(), "cookie");
  EXPECT_FALSE(probe["headers"].contains("authorization"));
  EXPECT_EQ(probe["cookies"]["zuvo-session"].asText(), cookie->substr(13));
}

TEST_F(ServiceClientTest, OneTimePasswordHeader) {
  fake().setScenario(R"({"otp": "123456"})");
  ServiceClient without(fake().baseUrl(), options());
  EXPECT_THROW(without.connect(), ZuvoServiceAuthenticationError);
  auto o = options();
  o.totp = "123456";
  ServiceClient client(fake().baseUrl(), o);
  client.connect();
  EXPECT_EQ(requests().back()["headers"]["x-zuvo-mfa-otp"].asText(), "123456");
  // The one-time password goes only with the probe.
  client.post("/rpc", R"({"id": 1, "method": "echo", "params": []})");
  EXPECT_FALSE(requests().back()["headers"].contains("x-zuvo-mfa-otp"));
}

TEST_F(ServiceClientTest, SingleSignOnThroughBrowserOpenerOnPath) {
  test::TempDir bin;
  test::writeFile(bin / "xdg-open",
                  "#!/usr/bin/python3\n"
                  "import ssl, sys, urllib.request\n"
                  "ctx = ssl.create_default_context(cafile='" + fake().caCert() + "')\n"
                  "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),\n"
                  "                                     urllib.request.HTTPSHandler(context=ctx))\n"
                  "opener.open(sys.argv[1]).read()\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

  auto o = options(false);
  o.sso = true;
  ServiceClient client(fake().baseUrl(), o);
  client.connect();
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(client.connected());
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r["path"].asText());
  EXPECT_EQ(paths, (std::vector<std::string>{"/auth/session_id", "/auth/saml/login", "/auth/wait_authenticated"}));
  EXPECT_NE(requests()[1]["query"].asText().find("redirect=close_window"), std::string::npos);

  // A client given the signed-on session's cookie only asks.
  fake().clearRequests();
  auto withCookie = o;
  withCookie.session_cookie = client.session_cookie();
  ServiceClient again(fake().baseUrl(), withCookie);
  again.browser_opener = [](const std::string&) { FAIL() << "browser opened again"; };
  again.connect();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests().back()["path"].asText(), "/auth/authenticated");
  again.post("/rpc", R"({"id": 1, "method": "echo", "params": []})");
  EXPECT_EQ(requests().back()["auth"].asText(), "cookie");

  // A browser that cannot be opened.
  ServiceClient failing(fake().baseUrl(), o);
  failing.browser_opener = [](const std::string&) { throw RuntimeError("no display"); };
  try {
    failing.connect();
    FAIL();
  } catch (const ZuvoServiceAuthenticationError& e) {
    EXPECT_EQ(e.message(), "SSO failed: failed to open browser: no display");
  }

  // The default opener reports a failing "xdg-open" with its exit status.
  test::TempDir failingBin;
  test::writeFile(failingBin / "xdg-open", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(failingBin / "xdg-open", std::filesystem::perms::owner_all);
  setenv("PATH", (failingBin.path() + ":" + oldPath).c_str(), 1);
  ServiceClient exitsNonZero(fake().baseUrl(), o);
  try {
    exitsNonZero.connect();
    setenv("PATH", oldPath.c_str(), 1);
    FAIL();
  } catch (const ZuvoServiceAuthenticationError& e) {
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(e.message(), "SSO failed: failed to open browser: xdg-open failed with status 3");
  }
}

TEST_F(ServiceClientTest, FailOverToSecondAddressAndListenerCallbacks) {
  RecordingListener listener;
  std::string refused = "https://127.0.0.1:1";
  std::string second = fake().baseUrl("https2");
  auto o = options();
  ServiceClient client(std::vector<std::string>{refused, second}, o);
  ScopedListenerRegistration registration(client, listener);
  {
    logging::LogContext context(Map{{"instance", Value("client test")}});
    client.connect();
  }
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.address_index(), 1u);
  EXPECT_EQ(client.base_url(), second);
  EXPECT_EQ(listener.waitFor(2), (std::multiset<std::string>{"open", "established"}));
  EXPECT_EQ(listener.openContext.get("instance", Value()).str(), "client test");  // the connecting thread's context
  EXPECT_EQ(listener.addresses, (std::vector<std::string>{second}));
  EXPECT_EQ(listener.addressThreads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(requests().back()["listener"].asText(), "https2");

  // Connecting again: closed (logout first), open, address back to the first, established.
  client.connect();
  EXPECT_EQ(listener.waitFor(3), (std::multiset<std::string>{"closed", "open", "established"}));
  EXPECT_EQ(listener.addresses, (std::vector<std::string>{second, refused, second}));
  EXPECT_EQ(listener.threadNames, std::set<std::string>{"zuvoservice-CallbackThread"});
  EXPECT_FALSE(listener.threadIds.count(std::this_thread::get_id()));

  // Setting the same list again tells nobody.
  client.set_addresses({refused, second});
  EXPECT_EQ(listener.addresses.size(), 3u);

  // Both addresses failing: connection_failed once, the last error raised.
  client.set_addresses({refused, "https://127.0.0.1:2"});
  EXPECT_THROW(client.connect(), ZuvoServiceConnectionError);
  EXPECT_EQ(listener.waitFor(3), (std::multiset<std::string>{"closed", "open", "failed"}));
  EXPECT_FALSE(client.connected());
}

// A 503 answer closes the client's gate for its Retry-After: while it holds
// (2 minutes, far beyond the test's run) every request fails with the same
// error and nothing is sent; once it has passed (1 second, waited out in
// full) the next request goes out.
TEST_F(ServiceClientTest, UnavailableGateHonoursRetryAfter) {
  fake().setScenario(R"({"responses": [
      {"method": "POST", "path": "/held", "status": 503, "headers": {"Retry-After": "120"}, "body": "busy", "times": 1},
      {"method": "POST", "path": "/rpc", "status": 503, "headers": {"Retry-After": "1"}, "body": "busy", "times": 1}]})");
  {
    ServiceClient held(fake().baseUrl(), options());
    held.connect();
    auto sent = requests().size();
    std::exception_ptr first;
    try {
      held.post("/held", "{}");
      FAIL();
    } catch (const ZuvoServiceUnavailableError& e) {
      EXPECT_EQ(e.status_code.value_or(0), 503);
      EXPECT_EQ(e.content.value_or(""), "busy");
      first = std::current_exception();
    }
    // While the gate holds: the same error object, nothing sent.
    try {
      held.post("/rpc", "{}");
      FAIL();
    } catch (const ZuvoServiceUnavailableError&) {
      EXPECT_EQ(std::current_exception(), first);
    }
    EXPECT_EQ(requests().size(), sent + 1);
  }
  ServiceClient client(fake().baseUrl(), options());
  client.connect();
  EXPECT_THROW(client.post("/rpc", "{}"), ZuvoServiceUnavailableError);
  // A slower machine only lets more of the gate's second pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(client.post("/rpc", R"({"id": 1, "method": "echo", "params": []})").status_code, 200);
}

TEST_F(ServiceClientTest, RetryAfterClampingAndOtherStatuses) {
  struct Case {
    const char* retryAfter;
    double wait;
  };
  const Case cases[] = {{"0", 1}, {"100000", 7200}, {"Wed, 21 Oct 2015 07:28:00 GMT", 60}, {nullptr, 60}};
  for (const auto& c : cases) {
    std::string headers = c.retryAfter ? std::string(R"({"Retry-After": ")") + c.retryAfter + "\"}" : "{}";
    fake().setScenario(R"({"responses": [{"method": "POST", "path": "/gate", "status": 503, "headers": )" + headers +
                       "}]}");
    ServiceClient client(fake().baseUrl(), options());
    // The gate ends its wait after the answer: between the request's start
    // and the error's arrival, plus the wait, however long the request took.
    auto monotonic = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const double start = monotonic();
    try {
      client.post("/gate", "{}");
      FAIL();
    } catch (const ZuvoServiceUnavailableError& e) {
      const double end = monotonic();
      SCOPED_TRACE(c.retryAfter ? c.retryAfter : "none");
      EXPECT_GE(*e.until, start + c.wait);
      EXPECT_LE(*e.until, end + c.wait);
    }
  }
  fake().setScenario(R"({"responses": [{"path": "/missing", "status": 404, "body": "not here"},
                                       {"path": "/cached", "status": 304}]})");
  ServiceClient client(fake().baseUrl(), options());
  try {
    client.get("/missing");
    FAIL();
  } catch (const ZuvoServiceError& e) {
    EXPECT_EQ(e.kindName(), "ZuvoServiceError");
    EXPECT_EQ(e.status_code.value_or(0), 404);
    EXPECT_EQ(e.content.value_or(""), "not here");
    EXPECT_NE(e.message().find("/missing"), std::string::npos);
  }
  EXPECT_EQ(client.get("/cached").status_code, 304);
}

TEST_F(ServiceClientTest, PasswordOfTheAddressNeverInErrorText) {
  fake().setScenario(R"({"responses": [{"path": "/missing", "status": 404, "body": "not here"}]})");
  auto o = options(false);
  std::string base = fake().baseUrl();
  std::string address = "https://" + std::string(FakeService::kUser) + ":" + FakeService::kPassword + "@" +
                        base.substr(std::string("https://").size());
  ServiceClient client(address, o);
  try {
    client.get("/missing");
    FAIL();
  } catch (const ZuvoServiceError& e) {
    EXPECT_EQ(e.status_code.value_or(0), 404);
    EXPECT_NE(e.message().find("/missing"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(FakeService::kPassword), std::string::npos) << e.message();
  }
}

TEST_F(ServiceClientTest, InactivityTimeoutAndVerificationFailure) {
  fake().setScenario(R"({"responses": [{"path": "/slow", "delay": 3, "body": "late"}]})");
  ServiceClient client(fake().baseUrl(), options());
  RequestOptions slow;
  slow.read_timeout = 1;
  EXPECT_THROW(client.get("/slow", slow), ZuvoServiceTimeoutError);

  // strict_check without a CA file: the fake's CA is in no default store.
  auto o = options();
  o.ca_cert_file.reset();
  ServiceClient strict(fake().baseUrl(), o);
  EXPECT_THROW(strict.connect(), ZuvoServiceVerificationError);
  o.verify = {"accept_all"};
  ServiceClient acceptAll(fake().baseUrl(), o);
  acceptAll.connect();
  EXPECT_TRUE(acceptAll.connected());
}

TEST_F(ServiceClientTest, ExplicitProxyForNonLoopbackAddresses) {
  auto o = options();
  o.proxy_url = "127.0.0.1:" + std::to_string(fake().proxyPort());  // "http://" is added
  ServiceClient viaIp(fake().baseUrl("https2"), o);
  viaIp.connect();
  ServiceClient viaName(fake().baseUrl("https", fake().proxyOnlyHost()), o);
  viaName.connect();
  ServiceClient loopback(fake().baseUrl(), o);
  loopback.connect();
  auto connects = fake().proxyRequests().asList();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0]["target"].asText(), "127.0.0.2:" + std::to_string(fake().port("https2")));
  EXPECT_EQ(connects[1]["target"].asText(), fake().proxyOnlyHost() + ":" + std::to_string(fake().port()));

  // "none" means no proxy: the name only the proxy knows does not resolve.
  o.proxy_url = "none";
  ServiceClient direct(fake().baseUrl("https", fake().proxyOnlyHost()), o);
  EXPECT_THROW(direct.connect(), ZuvoServiceConnectionError);
}

// A connect while another thread connects returns at once: the first
// caller is held inside its connect (in the interface hook, which runs
// while the connect is under way) until the second caller has returned.
TEST_F(ServiceClientTest, ConcurrentConnectReturnsAtOnceForTheSecondCaller) {
  ServiceClient client(fake().baseUrl(), options());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hooks{0};
  client.interface_hook = [&](ServiceClient&) {
    if (hooks++ != 0) return;
    entered.set_value();
    released.wait();
  };
  std::thread first([&] { client.connect(); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { client.connect(); });
  // The bound only ends a hung test: a second caller that waited for the
  // first would wait here until the first is released.
  const bool returned = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the second caller waited for the first";
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(hooks.load(), 1);
  release.set_value();
  second.get();
  client.assert_connected();  // waits for the connect to end
  EXPECT_TRUE(client.connected());
  first.join();
}

}  // namespace
}  // namespace zuvo::common::client

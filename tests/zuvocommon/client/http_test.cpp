#include "zuvocommon/client/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_service.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "support/run_process.hpp"

namespace zuvo::common::http {
namespace {

using test::FakeService;

class HttpTest : public test::FakeServiceTest {
 protected:
  Request rpcHead(std::string_view listener = "https") {
    Request r;
    r.method = "HEAD";
    r.url = fake().baseUrl(listener) + "/rpc";
    return r;
  }
  void login(HttpSession& s) {
    s.setVerification(Verification::caFile(fake().caCert()));
    s.setBasicAuth(std::make_pair(std::string(FakeService::kUser), std::string(FakeService::kPassword)));
  }
};

TEST_F(HttpTest, VerificationModes) {
  HttpSession s;
  s.setBasicAuth(std::make_pair(std::string(FakeService::kUser), std::string(FakeService::kPassword)));
  // The fake's CA is in no default store.
  try {
    s.send(rpcHead());
    FAIL() << "verified against the default store";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::tls) << e.message();
  }
  s.setVerification(Verification::none());
  EXPECT_EQ(s.send(rpcHead()).status_code, 200);
  s.setVerification(Verification::caFile(fake().caCert()));
  EXPECT_EQ(s.send(rpcHead()).status_code, 200);
  // A per-request setting wins over the session's.
  Request r = rpcHead();
  r.verify = Verification::caFile(fake().path("ca_cert") + ".missing");
  try {
    s.send(r);
    FAIL();
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::ca_file) << e.message();
  }
}

TEST_F(HttpTest, BasicAuthCookiesAndHeaders) {
  HttpSession s;
  s.setVerification(Verification::caFile(fake().caCert()));
  Headers defaults;
  defaults.set("User-Agent", "zuvo-test/1");
  defaults.set("X-Default", "a");
  s.setDefaultHeaders(defaults);
  EXPECT_EQ(s.send(rpcHead()).status_code, 401);
  EXPECT_TRUE(s.cookies().empty());

  fake().setScenario(R"({"session_cookie_names": ["first", "second"]})");
  login(s);
  Request r = rpcHead();
  r.headers.set("x-default", "b");
  auto resp = s.send(r);
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.reason, "OK");
  EXPECT_EQ(resp.headers.get("SERVER").value_or(""), "zuvoconfd 4.3.1.2");
  auto cookies = s.cookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].name, "first");
  EXPECT_EQ(cookies[1].name, "second");
  EXPECT_EQ(cookies[1].domain, "127.0.0.1");

  // The cookies alone authenticate the next request.
  s.setBasicAuth(std::nullopt);
  EXPECT_EQ(s.send(rpcHead()).status_code, 200);
  auto requests = fake().requests().asList();
  const auto& last = requests.back();
  EXPECT_EQ(last["auth"].asText(), "cookie");
  EXPECT_EQ(last["headers"]["user-agent"].asText(), "zuvo-test/1");
  EXPECT_EQ(last["headers"]["x-default"].asText(), "a");
  EXPECT_EQ(requests[requests.size() - 2]["headers"]["x-default"].asText(), "b");
  // Cookies are kept per host: 127.0.0.2 does not get them.
  EXPECT_EQ(s.send(rpcHead("https2")).status_code, 401);
}

TEST_F(HttpTest, PostBodyStreamedUploadAndCustomMethod) {
  HttpSession s;
  login(s);
  Request r;
  r.method = "POST";
  r.url = fake().baseUrl() + "/rpc";
  r.body = R"({"id": 1, "method": "echo", "params": ["x"]})";
  auto [resp, body] = s.fetch(r);
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_NE(body.find(R"("result": ["x"])"), std::string::npos) << body;

  std::string payload = R"({"id": 2, "method": "echo", "params": ["streamed"]})";
  std::size_t pos = 0;
  r.body.reset();
  r.body_reader = [&](char* buf, std::size_t size) {
    std::size_t n = std::min<std::size_t>(size, std::min<std::size_t>(7, payload.size() - pos));
    std::copy_n(payload.data() + pos, n, buf);
    pos += n;
    return n;
  };
  auto [resp2, body2] = s.fetch(r);
  EXPECT_NE(body2.find("streamed"), std::string::npos) << body2;

  Request p;
  p.method = "PROPFIND";
  p.url = fake().baseUrl() + "/rpc";
  EXPECT_EQ(s.fetch(p).first.status_code, 405);
}

TEST_F(HttpTest, ClientCertificateWithEncryptedKey) {
  HttpSession s;
  s.setVerification(Verification::caFile(fake().caCert()));
  try {
    s.fetch(rpcHead("mtls"));
    FAIL() << "the mtls listener answered without a client certificate";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::tls) << e.message();
  }
  s.setClientCertificate(fake().clientCert(), fake().clientKey(), fake().clientKeyPassword());
  EXPECT_EQ(s.fetch(rpcHead("mtls")).first.status_code, 200);
  EXPECT_EQ(fake().requests().asList().back()["peer_cn"].asText(), "client.zuvo.test");
}

TEST_F(HttpTest, InactivityTimeoutBeforeHeadersAndInBody) {
  fake().setScenario(R"({"responses": [{"path": "/slow", "delay": 3, "body": "late"},
                                       {"path": "/stall", "stall": 3, "body": "stalled body"}]})");
  HttpSession s;
  login(s);
  Request r;
  r.url = fake().baseUrl() + "/slow";
  r.read_timeout = 1;
  try {
    s.fetch(r);
    FAIL();
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::timeout) << e.message();
    EXPECT_EQ(e.message(), "Read timed out after 1 seconds (no data received)");
  }
  r.url = fake().baseUrl() + "/stall";
  auto resp = s.send(r);  // headers come at once
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_THROW(resp.readAll(), HttpTransportError);
  r.read_timeout = 10;
  EXPECT_EQ(s.fetch(r).second, "stalled body");
}

TEST_F(HttpTest, GzipAndDeflateAnswersAreDecoded) {
  std::string text(100000, 'z');
  text += "end";
  fake().setScenario(R"({"responses": [{"path": "/gzip", "encoding": "gzip", "body": ")" + text + R"("},
                                       {"path": "/zlib", "encoding": "deflate", "body": ")" + text + R"("},
                                       {"path": "/raw", "encoding": "raw-deflate", "body": ")" + text + R"("}]})");
  HttpSession s;
  login(s);
  for (const char* path : {"/gzip", "/zlib", "/raw"}) {
    Request r;
    r.url = fake().baseUrl() + path;
    auto [resp, body] = s.fetch(r);
    EXPECT_EQ(body, text) << path;
    EXPECT_TRUE(resp.headers.contains("Content-Encoding"));
  }
  Request raw;
  raw.url = fake().baseUrl() + "/gzip";
  raw.decode_content = false;
  auto body = s.fetch(raw).second;
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
}

TEST_F(HttpTest, DecodedBodyIsCapped) {
  std::string text(900000, 'z');  // 900 kB that gzip makes about 1 kB
  fake().setScenario(R"({"responses": [{"path": "/bomb", "encoding": "gzip", "body": ")" + text + R"("}]})");
  HttpSession s;
  login(s);
  Request r;
  r.url = fake().baseUrl() + "/bomb";
  Response resp = s.send(r);
  try {
    resp.readAll(100000);
    FAIL();
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.message(), "Response body exceeds the limit of 100000 bytes after content-encoding gzip");
  }
}

// A gzip answer of 4 MB that inflates to 4 GiB is refused as soon as its
// ratio shows, within a few seconds of this thread's CPU time and a small
// part of the memory the cap would allow.
TEST_F(HttpTest, DecodedBombIsRefusedCheaply) {
  fake().setScenario(R"({"responses": [{"path": "/bomb", "gzip_zeros_mib": 4096}]})");
  HttpSession s;
  login(s);
  Request r;
  r.url = fake().baseUrl() + "/bomb";
  Response resp = s.send(r);
  // The peak resident size counts from here (kernel's own accounting).
  test::writeFile("/proc/self/clear_refs", "5");
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  try {
    resp.readAll(std::size_t{1} << 31);
    FAIL() << "the bomb was read";
  } catch (const HttpTransportError& e) {
    // The ratio rule refused it, long before the size limit.
    EXPECT_EQ(e.message().rfind("Response body exceeds 200 times its encoded size after content-encoding gzip: ", 0),
              0u)
        << e.message();
    EXPECT_EQ(e.message().find("2147483648"), std::string::npos) << e.message();
  }
  ::getrusage(RUSAGE_THREAD, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  EXPECT_LT(cpu, 5.0);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer's quarantine and shadow memory would count too.)
  const std::string status = test::readFile("/proc/self/status");
  const auto hwm = status.find("VmHWM:");
  ASSERT_NE(hwm, std::string::npos);
  EXPECT_LT(std::stoll(status.substr(hwm + 6)), 300 * 1024) << "peak resident kB";
#endif
}

// A server that sends a byte now and then never trips the inactivity
// time-out; its rate ends the transfer after the read time-out.
TEST_F(HttpTest, TricklingAnswerEndsNamingTheUrl) {
  fake().setScenario(R"({"responses": [{"path": "/trickle", "trickle": 0.3, "body": ")" + std::string(100, 'x') +
                     R"("}]})");
  HttpSession s;
  login(s);
  Request r;
  r.url = fake().baseUrl() + "/trickle";
  r.read_timeout = 2;
  try {
    s.fetch(r);
    FAIL() << "the trickle was read to its end";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::timeout) << e.message();
    EXPECT_EQ(e.message().rfind("Transfer from " + r.url + " stalled: ", 0), 0u) << e.message();
  }
}

/// A loopback server for one connection: it reads the request, writes
/// `answer` and closes. Its URL is url().
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      for (std::size_t done = 0; done < answer.size();) {
        ssize_t n = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    });
  }
  ~OneAnswerServer() {
    server_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread server_;
};

// A server that closes the connection inside the header block: a connection
// error, not an empty answer with status 200.
TEST_F(HttpTest, ConnectionClosedInsideTheHeaders) {
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Ty");
  HttpSession s;
  Request r;
  r.url = server.url();
  try {
    s.fetch(r);
    ADD_FAILURE() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(e.kind(), HttpTransportError::Kind::timeout) << e.message();
  }
}

// Header blocks beyond what the transport takes, as one line or as many:
// the error names the server.
TEST_F(HttpTest, OversizedHeadersNameTheServer) {
  for (const std::string& headers :
       {"X-Big: " + std::string(8 << 20, 'h') + "\r\n", [] {
          std::string many;
          for (int i = 0; many.size() < (8u << 20); ++i) many += "X-Many-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
          return many;
        }()}) {
    OneAnswerServer server("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\nok");
    HttpSession s;
    Request r;
    r.url = server.url();
    try {
      s.fetch(r);
      ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(e.message(), "Response headers too large from " + r.url);
    }
  }
}

TEST_F(HttpTest, ProxyTunnelAndNoProxyList) {
  HttpSession s;
  login(s);
  ProxySettings proxies;
  proxies.https_proxy = fake().proxyUrl();
  s.setProxies(proxies);
  // 127.0.0.2 is not a loopback name: it goes through the proxy.
  EXPECT_EQ(s.fetch(rpcHead("https2")).first.status_code, 200);
  // A name that only the proxy resolves.
  Request r = rpcHead();
  r.url = fake().baseUrl("https", fake().proxyOnlyHost()) + "/rpc";
  EXPECT_EQ(s.fetch(r).first.status_code, 200);
  // 127.0.0.1 never goes through a proxy.
  EXPECT_EQ(s.fetch(rpcHead()).first.status_code, 200);
  auto connects = fake().proxyRequests().asList();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0]["target"].asText(), "127.0.0.2:" + std::to_string(fake().port("https2")));
  EXPECT_EQ(connects[1]["target"].asText(), fake().proxyOnlyHost() + ":" + std::to_string(fake().port()));
  // Hosts on the no-proxy list go directly.
  proxies.no_proxy = {"127.0.0.2"};
  s.setProxies(proxies);
  EXPECT_EQ(s.fetch(rpcHead("https2")).first.status_code, 200);
  EXPECT_EQ(fake().proxyRequests().asList().size(), 2u);
}

TEST_F(HttpTest, RangeHeaderAndRefusedConnection) {
  HttpSession s;
  login(s);
  Request r;
  r.url = fake().baseUrl() + "/rpc";
  r.range = std::make_pair(std::int64_t{10}, std::optional<std::int64_t>{});
  s.fetch(r);
  EXPECT_EQ(fake().requests().asList().back()["headers"]["range"].asText(), "bytes=10-");
  Request refused;
  refused.url = "https://127.0.0.1:1/rpc";
  try {
    s.fetch(refused);
    FAIL();
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::connect) << e.message();
  }
}

// A server that ends the connection in the middle of the body: every byte
// that arrived is read before the failure shows, also when the bytes and
// the end of the connection come in one go.
TEST_F(HttpTest, CutBodyHandsOutEveryByteThatArrived) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{70000}, std::size_t{300000}, std::size_t{1500000}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size * 2) + "\r\n\r\n" + body);
    HttpSession s;
    Request r;
    r.url = server.url();
    std::string got;
    bool failed = false;
    try {
      Response answer = s.send(r);
      char chunk[32768];
      while (std::size_t n = answer.read(chunk, sizeof chunk)) got.append(chunk, n);
    } catch (const HttpTransportError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == body);
  }
}

// After a keyboard interrupt the transfers of an interruptible session end
// at once, waiting for the answer or reading a trickling body; other
// sessions go on.
TEST_F(HttpTest, InterruptEndsTheTransfersOfInterruptibleSessions) {
  fake().setScenario(R"({"responses": [{"path": "/trickle", "trickle": 0.3, "body": ")" + std::string(200, 'x') +
                     R"("}, {"path": "/late", "delay": 30, "body": "late"}]})");
  for (const bool interruptible : {false, true}) {
    SCOPED_TRACE(interruptible);
    clearInterrupt();
    HttpSession s;
    login(s);
    s.setInterruptible(interruptible);
    Request r;
    r.url = fake().baseUrl() + "/trickle";
    Response answer = s.send(r);
    noteInterrupt();
    char byte = 0;
    if (interruptible) {
      EXPECT_THROW(answer.read(&byte, 1), Interrupted);
    } else {
      EXPECT_EQ(answer.read(&byte, 1), 1u);
      EXPECT_EQ(byte, 'x');
    }
  }
  // Waiting for the headers of a late answer.
  clearInterrupt();
  HttpSession s;
  login(s);
  s.setInterruptible(true);
  Request r;
  r.url = fake().baseUrl() + "/late";
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    noteInterrupt();
  });
  EXPECT_THROW(s.send(r), Interrupted);
  interrupter.join();
  clearInterrupt();
}

}  // namespace
}  // namespace zuvo::common::http

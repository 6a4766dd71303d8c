/*
 * Runs a Python service as a child process for tests and steers it over HTTP on a loopback control
 * port. The constructor keeps the service's ready answer, and the port, URL and file path getters
 * read from it. Scenario changes, resets and record queries go through one control call, which
 * opens a new connection each time and decodes the JSON answer. The fixture keeps one instance per
 * suite in a static pointer and resets it by the same route before each test.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "zuvocommon/utils/json.hpp"

namespace zuvo::test {

namespace {

/// One plain HTTP/1.0 exchange with 127.0.0.1:port; returns the body.
std::string httpExchange(int port, std::string_view method, std::string_view path, std::string_view body) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    throw std::runtime_error("cannot reach the fake service's control port");
  }
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body);
  // send() may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
  // closed by the service into an error return instead of a SIGPIPE that would end the test
  // program; whatever answer arrived is still read and judged below.
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[65536];
  // The request is HTTP/1.0 without keep-alive, so the closing of the connection marks the end of
  // the body; the length header of the answer is not looked at.
  ssize_t n;
  while ((n = recv(s, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
  close(s);
  auto head = answer.find("\r\n\r\n");
  if (head == std::string::npos) throw std::runtime_error("bad answer from the control port");
  // Twelve characters cover version and status, as in "HTTP/1.0 200", so a 204 or a 500 throws
  // with its status line in the message.
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0)
    throw std::runtime_error("control call failed: " + answer.substr(0, answer.find("\r\n")));
  return answer.substr(head + 4);
}

}  // namespace

FakeService::FakeService() {
  // Its own log (tracebacks of dropped connections are expected noise).
  process_ = std::make_unique<ReadyProcess>(
      std::vector<std::string>{ZUVO_TEST_PYTHON, std::string(ZUVO_TEST_SOURCE_DIR) + "/support/fake_service/fake_service.py",
                               dir_.path()},
      dir_.path() + "/fake_service.log", "fake service");
  ready_ = process_->ready();
  proxyOnlyHost_ = ready_["proxy_only_host"].asText();
}

// Closing its standard input ends the service (ReadyProcess).
FakeService::~FakeService() = default;

int FakeService::port(std::string_view listener) const {
  return static_cast<int>(ready_["ports"][listener].asInt());
}

std::string FakeService::baseUrl(std::string_view listener, std::string_view host) const {
  std::string h(host);
  if (h.empty()) h = listener == "https2" ? "127.0.0.2" : "127.0.0.1";
  return "https://" + h + ":" + std::to_string(port(listener));
}

std::string FakeService::repositoryUrl(std::string_view listener) const {
  if (listener == "http") return "http://127.0.0.1:" + std::to_string(port("http")) + "/repository";
  return baseUrl(listener) + "/repository";
}

std::string FakeService::proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxyPort()); }

std::string FakeService::path(std::string_view key) const { return ready_["paths"][key].asText(); }

Value FakeService::control(std::string_view method, std::string_view path, std::string_view body) {
  return json_decode(httpExchange(port("control"), method, path, body));
}

void FakeService::setScenario(std::string_view jsonObject) { control("POST", "/scenario", jsonObject); }
void FakeService::reset() { control("POST", "/reset", "{}"); }
void FakeService::clearRequests() { control("POST", "/clear_requests", "{}"); }
Value FakeService::requests() { return control("GET", "/requests"); }
// Filters a list fetched at the time of the call; requests that the service records later need
// another call.
List FakeService::rpcRequests() {
  List out;
  Value all = requests();
  for (auto& r : all.asList())
    if (r.asMap().contains("rpc")) out.push_back(r);
  return out;
}
Value FakeService::proxyRequests() { return control("GET", "/proxy_requests"); }

FakeService* FakeServiceTest::fake_ = nullptr;

void FakeServiceTest::SetUpTestSuite() {
  if (!fake_) fake_ = new FakeService();
}

// The pointer goes back to null so that the next suite in the same program starts a new service
// instead of using the deleted one.
void FakeServiceTest::TearDownTestSuite() {
  delete fake_;
  fake_ = nullptr;
}

void FakeServiceTest::SetUp() { fake_->reset(); }

}  // namespace zuvo::test

// The fake service for tests: starts tests/support/fake_service/fake_service.py
// on Debian's python, reads its READY line and talks to its control port.
//
// One FakeService per test suite is enough: FakeServiceTest starts it in
// SetUpTestSuite and resets its scenario and records before every test.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/ready_process.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::test {

class FakeService {
 public:
  /// Listener names: "https" (127.0.0.1), "https2" (127.0.0.2), "mtls"
  /// (127.0.0.1, client certificate required in the handshake); "http"
  /// (127.0.0.1, plain HTTP, the package repository only).
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port(std::string_view listener = "https") const;
  int proxyPort() const { return port("proxy"); }
  /// "https://<host>:<port>" of a listener; `host` defaults to its own address.
  std::string baseUrl(std::string_view listener = "https", std::string_view host = {}) const;
  /// The proxy as "http://127.0.0.1:<port>".
  std::string proxyUrl() const;
  /// A host name that only the fake's proxy resolves (to 127.0.0.1).
  const std::string& proxyOnlyHost() const { return proxyOnlyHost_; }

  // PEM files made at start.
  std::string caCert() const { return path("ca_cert"); }
  std::string clientCaCert() const { return path("client_ca_cert"); }
  std::string clientCert() const { return path("client_cert"); }
  /// The client key, encrypted with clientKeyPassword().
  std::string clientKey() const { return path("client_key"); }
  std::string clientKeyPassword() const { return path("client_key_password"); }
  std::string path(std::string_view key) const;

  // Package repository: a static tree served below "/repository/".
  /// The directory whose files the repository serves.
  std::string repositoryRoot() const { return path("repository_root"); }
  /// "http://127.0.0.1:<port>/repository" on the plain listener "http", or
  /// the HTTPS form on another listener.
  std::string repositoryUrl(std::string_view listener = "http") const;

  /// The user and password the default scenario accepts.
  static constexpr const char* kUser = "adminuser";
  static constexpr const char* kPassword = "adminpass-123";

  // Control API.
  /// Merges the map (JSON object text) over the current scenario.
  void setScenario(std::string_view jsonObject);
  /// Default scenario, no records, no sessions.
  void reset();
  void clearRequests();
  /// Recorded service requests (list of maps: listener, method, path, query,
  /// headers (lower-case names), cookies, body, peer_cn, auth, user, status).
  Value requests();
  /// The recorded JSON-RPC requests (those with the decoded "rpc" map).
  List rpcRequests();
  /// Recorded CONNECT requests (list of maps: method, target, headers, result).
  Value proxyRequests();
  /// Raw control call; returns the decoded JSON answer.
  Value control(std::string_view method, std::string_view path, std::string_view body = {});

 private:
  TempDir dir_;
  std::unique_ptr<ReadyProcess> process_;
  Value ready_;
  std::string proxyOnlyHost_;
};

/// Fixture: one fake service per suite, reset before every test.
class FakeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static FakeService& fake() { return *fake_; }

 private:
  static FakeService* fake_;
};

}  // namespace zuvo::test

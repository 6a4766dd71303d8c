/*
 * Follows a client's CA file from its path through reading, writing and judging it to its use in
 * connect(). The first tests need no connection; the later ones run a ServiceClient against a
 * local fake whose scenario selects the server certificate and the download answer. They then
 * compare the fingerprints in the file and the requests the fake recorded. Without accept_all, an
 * unverified probe is made just while the file holds no CA of the service, or an expired one that
 * may be replaced. A file that exists but cannot be used makes connect() fail before a request is
 * sent.
 */
#include "zuvocommon/client/ca_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fake_service.hpp"
#include "support/scoped_home.hpp"
#include "support/scoped_system.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/environment.hpp"

namespace zuvo::common::client {
namespace {

using test::FakeService;
using test::readFile;
using test::TempDir;
using test::writeFile;

using test::ScopedHome;

// The fingerprint serves to tell certificates apart in the expectations, whatever the line breaks
// of their PEM text.
std::string fingerprintOfFile(const std::string& pemPath) {
  return ssl::X509Certificate::fromPem(readFile(pemPath)).sha1Fingerprint();
}

/// Fingerprints of the certificates in a CA file, in file order.
std::vector<std::string> fingerprints(const std::string& caFile) {
  std::vector<std::string> out;
  for (const auto& c : certs_from_pem(readFile(caFile))) out.push_back(c.sha1Fingerprint());
  return out;
}

// The root CA is parsed at the first call; the static string lives on, so the returned reference
// stays valid.
const std::string& qelFingerprint() {
  static const std::string fp = parse_qel_zuvo_ca().sha1Fingerprint();
  return fp;
}

// ---------------------------------------------------------------- no network

TEST(CaFilePathTest, DirectoryPerHostAndPort) {
  ScopedHome home;
  const std::string services = home.path() + "/.config/zuvo/services/";
  struct Case {
    const char* address;
    const char* dir;
  };
  // Loopback addresses share the name localhost, in IPv4 and IPv6 form alike, and a missing port
  // counts as 4447. Other IPv6 addresses are written out in full with dots for colons, host names
  // are lower-cased, and credentials in the address do not reach the path.
  const Case cases[] = {
      {"https://127.0.0.1:4447", "localhost_4447"},
      {"localhost", "localhost_4447"},
      {"https://[::1]:4441/zuvoclientd", "localhost_4441"},
      {"fd00::5", "fd00.0000.0000.0000.0000.0000.0000.0005_4447"},
      {"https://Config.Example.Test:4448", "config.example.test_4448"},
      {"https://admin:pw@10.9.8.7", "10.9.8.7_4447"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServiceClient::get_ca_cert_file_path(c.address), services + c.dir + "/ca-certs.pem") << c.address;

  // Only zuvo_ca (or an explicit file) gives a client a CA file.
  ServiceClientOptions o;
  o.verify = {"strict_check"};
  EXPECT_FALSE(ServiceClient("config.example.test", o).ca_cert_file());
  o.verify = {"zuvo_ca"};
  EXPECT_EQ(ServiceClient("config.example.test", o).ca_cert_file().value_or(""),
            services + "config.example.test_4447/ca-certs.pem");

  ScopedHome other;  // the remembered path follows a changed home
  EXPECT_EQ(ServiceClient::get_ca_cert_file_path("localhost"),
            other.path() + "/.config/zuvo/services/localhost_4447/ca-certs.pem");
}

TEST(CaFilePathTest, OnWindowsUnderAppData) {
  test::ScopedSystem windows("windows");
  auto& env = ProcessEnvironment::instance();
  // The environment belongs to the whole process, so the old value is remembered and put back at
  // the end. If APPDATA was not set before, the unset below already restores that.
  const std::optional<std::string> old = env.get("APPDATA");
  env.set("APPDATA", "C:\\Users\\a\\AppData\\Roaming");
  EXPECT_EQ(ServiceClient::get_ca_cert_file_path("https://[::1]:4441/zuvoclientd"),
            "C:\\Users\\a\\AppData\\Roaming\\zuvo\\services\\localhost_4441\\ca-certs.pem");
  env.unset("APPDATA");
  try {
    ServiceClient::get_ca_cert_file_path("config.example.test");
    ADD_FAILURE() << "a path without APPDATA";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "APPDATA environment variable not set");
  }
  if (old) env.set("APPDATA", *old);
}

TEST(CaFilePathTest, MissingCaFileFailsReadAndWrite) {
  ServiceClient client("config.example.test");  // strict_check, no file
  try {
    client.read_ca_cert_file();
    FAIL();
  } catch (const ZuvoServiceError& e) {
    EXPECT_EQ(e.message(), "No CA cert file defined");
  }
  EXPECT_THROW(client.write_ca_cert_file({}), ZuvoServiceError);
  EXPECT_THROW(client.handle_qel_zuvo_ca_in_cert_file("add"), ZuvoServiceError);
  // The queries answer where the functions above raise: having no file counts as having no
  // certificates, and so as UNAVAILABLE.
  EXPECT_TRUE(client.get_zuvo_ca_certs().empty());
  EXPECT_EQ(client.get_zuvo_ca_certs_state(), ZuvoCaState::UNAVAILABLE);
}

class CaFileFormatTest : public test::FakeServiceTest {
 protected:
  ssl::X509Certificate cert(const char* key) { return ssl::X509Certificate::fromPem(readFile(fake().path(key))); }
};

TEST_F(CaFileFormatTest, PemTextSkipsBrokenBlocksAndKeepsOrder) {
  std::string service = readFile(fake().caCert());
  std::string rotated = readFile(fake().path("rotated_ca_cert"));
  // Windows line breaks, a longer hyphen run and a block that does not parse.
  std::string crlf;
  // Turns each line feed into a carriage return and line feed and copies other characters as they
  // are.
  for (char c : rotated) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The two extra hyphens run into the five that begin the marker line of the last block, and the
  // reader must still recognise it.
  std::string text = "junk before\n" + service +
                     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
                     "--" + crlf + "trailing text";
  auto certs = certs_from_pem(text);
  // The broken block is passed over without ending the scan, so the certificate after it is found
  // as well.
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].sha1Fingerprint(), fingerprintOfFile(fake().caCert()));
  EXPECT_EQ(certs[1].sha1Fingerprint(), fingerprintOfFile(fake().path("rotated_ca_cert")));
  EXPECT_TRUE(certs_from_pem("").empty());
}

TEST_F(CaFileFormatTest, WriteDropsRepeatedSubjectsAndReadsBack) {
  TempDir dir;
  // Neither directory exists yet, so writing the file has to create them.
  std::string path = dir.path() + "/a/b/ca-certs.pem";
  // The expired CA has the service CA's subject: only the first is kept.
  write_ca_file(path, {cert("ca_cert"), cert("expired_ca_cert"), cert("rotated_ca_cert")});
  std::string text = readFile(path);
  // The file is the plain sequence of the PEM texts, with nothing added between them.
  EXPECT_EQ(text, readFile(fake().caCert()) + readFile(fake().path("rotated_ca_cert")));
  EXPECT_EQ(fingerprints(path),
            (std::vector<std::string>{fingerprintOfFile(fake().caCert()),
                                      fingerprintOfFile(fake().path("rotated_ca_cert"))}));
  // Rewriting with fewer certificates leaves nothing of the longer text.
  write_ca_file(path, {cert("rotated_ca_cert")});
  EXPECT_EQ(readFile(path), readFile(fake().path("rotated_ca_cert")));
}

TEST_F(CaFileFormatTest, StateIsDecidedByTheFirstServiceCa) {
  const auto root = parse_qel_zuvo_ca();
  const auto rootCn = root.commonName();
  const auto now = static_cast<std::int64_t>(time(nullptr));
  EXPECT_EQ(ca_certs_state({}, rootCn, now), ZuvoCaState::UNAVAILABLE);
  // The root CA is recognised by its common name and left out of the decision, so a list with
  // nothing else is judged like an empty one.
  EXPECT_EQ(ca_certs_state({root}, rootCn, now), ZuvoCaState::UNAVAILABLE);
  // After the root, the expired CA comes first and settles the state, although a valid one
  // follows. In the next check the order is turned round, and so is the result.
  EXPECT_EQ(ca_certs_state({root, cert("expired_ca_cert"), cert("ca_cert")}, rootCn, now), ZuvoCaState::EXPIRED);
  EXPECT_EQ(ca_certs_state({cert("ca_cert"), cert("expired_ca_cert")}, rootCn, now), ZuvoCaState::AVAILABLE);
  // At the very end of validity a certificate counts as expired.
  auto end = cert("ca_cert").notValidAfter();
  EXPECT_EQ(ca_certs_state({cert("ca_cert")}, rootCn, end), ZuvoCaState::EXPIRED);
  EXPECT_EQ(ca_certs_state({cert("ca_cert")}, rootCn, end - 1), ZuvoCaState::AVAILABLE);
}

// ---------------------------------------------------------------- connecting

class CaFileConnectTest : public test::FakeServiceTest {
 protected:
  ServiceClientOptions options(std::vector<std::string> verify) {
    ServiceClientOptions o;
    o.username = FakeService::kUser;
    o.password = FakeService::kPassword;
    o.proxy_url = std::nullopt;
    o.connect_timeout = 5;
    o.verify = std::move(verify);
    return o;
  }
  // Tests make several clients in turn to show that what one wrote to the CA file governs the
  // next.
  std::unique_ptr<ServiceClient> client(std::vector<std::string> verify) {
    return std::make_unique<ServiceClient>(fake().baseUrl(), options(std::move(verify)));
  }
  /// The per-service CA file of the fake under the test's home.
  std::string caFile() const {
    // The fake's loopback address becomes localhost, and its port is part of the directory name,
    // so the path has to be computed.
    return home_.path() + "/.config/zuvo/services/localhost_" + std::to_string(fake().port()) + "/ca-certs.pem";
  }
  std::string fp(const char* key) { return fingerprintOfFile(fake().path(key)); }
  // Writes the file without a client, in the order given. "qel" names no file of the fake but the
  // built-in root CA, whose text gets a line break so that the next block begins on a line of its
  // own.
  void putInCaFile(std::initializer_list<const char*> keys) {
    std::string text;
    for (const char* k : keys) text += k == std::string("qel") ? std::string(qel_zuvo_ca_pem()) + "\n"
                                                               : readFile(fake().path(k));
    writeFile(caFile(), text);
  }
  /// Paths of the recorded requests, in order.
  std::vector<std::string> paths() {
    // Kept in a variable because a temporary would be destroyed before the loop runs over its
    // list.
    std::vector<std::string> out;
    const Value recorded = fake().requests();
    for (const auto& r : recorded.asList()) out.push_back(r["method"].asText() + " " + r["path"].asText());
    return out;
  }

  // Lives as long as the test, so the clients' default CA path lies in a temporary home.
  ScopedHome home_;
};

TEST_F(CaFileConnectTest, FirstContactWritesTheFileAndTheNextConnectVerifiesAgainstIt) {
  auto first = client({"zuvo_ca"});
  EXPECT_EQ(first->ca_cert_file().value_or(""), caFile());
  EXPECT_EQ(first->get_zuvo_ca_certs_state(), ZuvoCaState::UNAVAILABLE);
  first->connect();  // the fake's CA is in no default store: this probe went unverified
  EXPECT_TRUE(first->connected());
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("ca_cert")});
  // The probe comes first and the download second; the file is written from the answer to the
  // download.
  EXPECT_EQ(paths(), (std::vector<std::string>{"HEAD /rpc", "GET /ssl/zuvo-ca-cert.pem"}));
  EXPECT_EQ(first->get_zuvo_ca_certs_state(), ZuvoCaState::AVAILABLE);

  // The next connect verifies against the file: a server certificate from
  // another CA is refused before any request is answered.
  fake().clearRequests();
  fake().setScenario(R"({"server_ca": "rotated"})");
  auto second = client({"zuvo_ca"});
  EXPECT_THROW(second->connect(), ZuvoServiceVerificationError);
  EXPECT_FALSE(second->connected());
  // The TLS handshake failed, so not even the probe reached the fake's record.
  EXPECT_TRUE(paths().empty());

  // With this server header the client asks for /ssl/ca-certs.pem; with the fake's default answer
  // above it asked for /ssl/zuvo-ca-cert.pem.
  fake().setScenario(R"({"server_ca": "service", "server_header": "zuvoconfd 4.3.18.15"})");
  // The same client connects after its refused attempt, so a failed connect leaves it usable.
  second->connect();
  EXPECT_EQ(paths(), (std::vector<std::string>{"HEAD /rpc", "GET /ssl/ca-certs.pem"}));
  EXPECT_EQ(second->session().verification(), http::Verification::caFile(caFile()));
  EXPECT_EQ(second->request("HEAD", "/rpc").status_code, 200);  // later requests verify against the file too
}

TEST_F(CaFileConnectTest, StrictCheckNeedsTheServiceCa) {
  EXPECT_THROW(client({"strict_check"})->connect(), ZuvoServiceVerificationError);

  auto o = options({"strict_check"});
  o.ca_cert_file = home_.path() + "/missing.pem";  // probe: default store; later requests: the file
  EXPECT_THROW(ServiceClient(fake().baseUrl(), o).connect(), ZuvoServiceVerificationError);

  o.ca_cert_file = fake().caCert();
  ServiceClient withCa(fake().baseUrl(), o);
  withCa.connect();
  EXPECT_TRUE(withCa.connected());
  // The given file is read where it lies; nothing is created at the default path.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.config"));
  EXPECT_EQ(paths().back(), "HEAD /rpc");  // strict_check downloads nothing
}

TEST_F(CaFileConnectTest, AcceptAllNeverTouchesACaFileUnlessZuvoCaIsGiven) {
  putInCaFile({"rotated_ca_cert"});  // would refuse the fake's certificate if it were used
  auto plain = client({"accept_all"});
  plain->connect();
  EXPECT_EQ(plain->session().verification(), http::Verification::none());
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("rotated_ca_cert")});
  EXPECT_EQ(paths(), std::vector<std::string>{"HEAD /rpc"});

  // Adding zuvo_ca brings back the download, which replaces the rotated CA in the file, yet the
  // connection itself stays unverified because of accept_all.
  auto fetching = client({"accept_all", "zuvo_ca"});
  fetching->connect();
  EXPECT_EQ(fetching->session().verification(), http::Verification::none());
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("ca_cert")});
}

TEST_F(CaFileConnectTest, ExpiredCaInTheFile) {
  putInCaFile({"expired_ca_cert"});
  auto plain = client({"zuvo_ca"});
  EXPECT_EQ(plain->get_zuvo_ca_certs_state(), ZuvoCaState::EXPIRED);
  // Without replace_expired_ca the probe verifies against the expired CA.
  EXPECT_THROW(plain->connect(), ZuvoServiceVerificationError);
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("expired_ca_cert")});

  auto replacing = client({"zuvo_ca", "replace_expired_ca"});
  replacing->connect();  // probe and download unverified
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("ca_cert")});
  EXPECT_EQ(replacing->get_zuvo_ca_certs_state(), ZuvoCaState::AVAILABLE);
  // This client failed above and now succeeds without a change to its options, since the file it
  // verifies against was replaced by the other client.
  plain->connect();
  EXPECT_TRUE(plain->connected());
}

TEST_F(CaFileConnectTest, RotatedCa) {
  putInCaFile({"ca_cert"});
  // A rotation that was not announced is refused.
  fake().setScenario(R"({"server_ca": "rotated"})");
  // The file holds just the old CA while the server certificate comes from the new one, so the
  // probe cannot be verified.
  EXPECT_THROW(client({"zuvo_ca"})->connect(), ZuvoServiceVerificationError);

  // Announced: the service hands out both CAs before it moves.
  fake().setScenario(R"({"server_ca": "service", "ca_download": "several"})");
  // The server still uses the old certificate, so this connect is verified and brings in both CAs.
  // From then on the file accepts the new one too.
  client({"zuvo_ca"})->connect();
  EXPECT_EQ(fingerprints(caFile()), (std::vector<std::string>{fp("ca_cert"), fp("rotated_ca_cert")}));
  fake().setScenario(R"({"server_ca": "rotated", "ca_download": "one"})");
  // The probe is verified through the second CA in the file. The download then offers one CA, and
  // rewriting the file drops the old one.
  client({"zuvo_ca"})->connect();
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("rotated_ca_cert")});
}

TEST_F(CaFileConnectTest, MakersRootCaIsPutInOrTakenOut) {
  // Only the root CA: no CA of the service yet, so the first contact is unverified.
  putInCaFile({"qel"});
  auto qel = client({"qel_zuvo_ca"});
  EXPECT_EQ(qel->get_zuvo_ca_certs_state(), ZuvoCaState::UNAVAILABLE);
  qel->connect();
  // The downloaded CA goes first and the root CA after it.
  EXPECT_EQ(fingerprints(caFile()), (std::vector<std::string>{fp("ca_cert"), qelFingerprint()}));
  qel->connect();  // verified; the root CA stays last
  EXPECT_EQ(fingerprints(caFile()), (std::vector<std::string>{fp("ca_cert"), qelFingerprint()}));

  // zuvo_ca alone takes it out before the probe (seen here because the
  // download that would rewrite the file fails).
  fake().setScenario(R"({"ca_download": "404"})");
  // The connect as a whole fails at the download, but the change made to the file before the probe
  // stays.
  EXPECT_THROW(client({"zuvo_ca"})->connect(), ZuvoServiceVerificationError);
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("ca_cert")});
  // ... and qel_zuvo_ca puts it back in before the probe.
  EXPECT_THROW(client({"qel_zuvo_ca"})->connect(), ZuvoServiceVerificationError);
  EXPECT_EQ(fingerprints(caFile()), (std::vector<std::string>{fp("ca_cert"), qelFingerprint()}));
}

TEST_F(CaFileConnectTest, DownloadAnswers) {
  struct Case {
    const char* mode;
    std::vector<std::string> file;  // empty: the download fails
    const char* error;
  };
  const Case cases[] = {
      {"duplicates", {fp("ca_cert")}, ""},
      {"several", {fp("ca_cert"), fp("rotated_ca_cert")}, ""},
      {"garbage", {}, "Failed to fetch zuvo-ca-cert.pem: No certificates in response"},
      {"empty", {}, "Failed to fetch zuvo-ca-cert.pem: No certificates in response"},
      {"404", {}, "Failed to fetch zuvo-ca-cert.pem: 404 Client Error: Not Found for url: "},
  };
  for (const auto& c : cases) {
    // Makes each case a first contact. With the file of the case before, the client would verify
    // against it, and the check for a missing file after a failed download would mean nothing.
    std::filesystem::remove_all(home_.path() + "/.config");
    fake().setScenario(std::string(R"({"ca_download": ")") + c.mode + "\"}");
    auto cl = client({"zuvo_ca"});
    if (c.file.empty()) {
      try {
        cl->connect();
        ADD_FAILURE() << c.mode;
      } catch (const ZuvoServiceVerificationError& e) {
        // The message starts with a fixed text and carries the cause further on. The cause is
        // searched for and not compared whole, because the 404 text goes on with an address whose
        // port can change.
        EXPECT_EQ(e.message().rfind("Failed to fetch CA certs: ", 0), 0u) << e.message();
        EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
      }
      EXPECT_FALSE(cl->connected()) << c.mode;
      // A failed download must not leave a file behind, not even an empty one.
      EXPECT_FALSE(std::filesystem::exists(caFile())) << c.mode;
    } else {
      cl->connect();
      EXPECT_EQ(fingerprints(caFile()), c.file) << c.mode;
    }
  }
}

TEST_F(CaFileConnectTest, TheConfigurationServicesOwnCaFileIsNeverWritten) {
  TempDir root;
  struct RootGuard {
    // The destructor resets the system root on every way out of the test, also when an assertion
    // returns early. The guard is declared after the directory and so is destroyed before it.
    explicit RootGuard(const std::string& path) { setSystemRootForTests(path); }
    ~RootGuard() { setSystemRootForTests(""); }
  } guard(root.path());
  // The path is built after the guard has set the root, so it lies in the temporary directory and
  // not in the real system.
  const std::string own = systemPath(config::ZUVO_CA_CERT_FILE);
  writeFile(own, readFile(fake().caCert()));
  // The download offers a second CA, so writing the file would change it; equal content therefore
  // shows that the write was left out.
  fake().setScenario(R"({"ca_download": "several"})");
  auto o = options({"zuvo_ca"});
  o.ca_cert_file = own;
  ServiceClient cl(fake().baseUrl(), o);
  cl.connect();  // verified against the file, download done, file untouched
  EXPECT_EQ(readFile(own), readFile(fake().caCert()));
  EXPECT_EQ(paths().back(), "GET /ssl/zuvo-ca-cert.pem");
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.config"));
}

// A CA file that exists but cannot be used never leads to an unverified
// connect: the connect fails before anything is sent.
TEST_F(CaFileConnectTest, UnusableCaFileFailsClosed) {
  std::filesystem::create_directories(caFile());  // a directory in its place
  auto cl = client({"zuvo_ca"});
  EXPECT_THROW(cl->connect(), ZuvoServiceVerificationError);
  EXPECT_TRUE(cl->get_zuvo_ca_certs().empty());  // the lenient reader only logs
  // Asking for the state raises for the same path, so a caller of this function has to expect file
  // errors.
  EXPECT_THROW(cl->get_zuvo_ca_certs_state(), IsADirectoryError);
  std::filesystem::remove(caFile());

  writeFile(caFile(), "this is no certificate\n");
  try {
    // Even with replace_expired_ca, content that cannot be read does not count as an expired CA
    // that may be replaced.
    client({"zuvo_ca", "replace_expired_ca"})->connect();
    FAIL();
  } catch (const ZuvoServiceVerificationError& e) {
    EXPECT_NE(e.message().find("No certificate could be read"), std::string::npos) << e.message();
  }
  // Covers both refused connects: the one with the directory in place of the file and the one with
  // the unreadable text.
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(readFile(caFile()), "this is no certificate\n");  // not overwritten

  writeFile(caFile(), " \n");  // blank counts as empty: the normal first contact
  client({"zuvo_ca"})->connect();
  EXPECT_EQ(fingerprints(caFile()), std::vector<std::string>{fp("ca_cert")});
}

TEST_F(CaFileConnectTest, CaFileLockedByAnotherProcessFailsClosed) {
  putInCaFile({"ca_cert"});
  // The child reports through this pipe that it holds the lock. Without that the connect could run
  // first and find the file free.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself, after the fork, so the lock belongs to its own descriptor.
    // It leaves through _exit, which runs no destructors and so does not clean up the parent's
    // temporary home.
    int fd = open(caFile().c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    // Holds the lock until the parent kills the child.
    pause();
    _exit(0);
  }
  // With its own copy of the write end closed, the parent's read returns 0 and the assertion fails
  // if the child exits without the lock; otherwise it would block forever.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  try {
    // Waits for the lock until the time limit of five seconds runs out, so this test takes at
    // least that long.
    client({"zuvo_ca"})->connect();
    ADD_FAILURE();
  } catch (const ZuvoServiceVerificationError& e) {
    EXPECT_NE(e.message().find("Failed to lock file after 5.00 seconds"), std::string::npos) << e.message();
  }
  kill(child, SIGKILL);
  // Once the child has been reaped its descriptors are closed and the lock is released, so the
  // connect below cannot meet it by chance.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(paths().empty());
  client({"zuvo_ca"})->connect();  // the lock is gone
}

}  // namespace
}  // namespace zuvo::common::client

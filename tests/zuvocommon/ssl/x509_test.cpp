#include "zuvocommon/ssl/x509.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/run_process.hpp"
#include "test_keys.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::ssl {
namespace {

using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

const PrivateKey& caKey() { return testing::testKey(0); }
const PrivateKey& serverKey() { return testing::testKey(1); }

/// `openssl <args...>` on a PEM text given as a file; returns standard output.
std::string opensslText(const std::string& pem, std::vector<std::string> args) {
  TempDir dir;
  writeFile(dir / "in.pem", pem);
  args.insert(args.begin(), "openssl");
  args.insert(args.end(), {"-in", dir / "in.pem"});
  auto r = runProcess(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string certText(const X509Certificate& cert) {
  return opensslText(as_pem(cert), {"x509", "-noout", "-text", "-nameopt", "RFC2253"});
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- names -------------------------------------------------------------------

TEST(X509Name, RoundTripsThroughDictInFixedOrder) {
  NameDict in = {{"emailAddress", "a@b.c"}, {"CN", "Ünïcode CA"}, {"O", "Org"}, {"C", "DE"}, {"mail", "ignored"}};
  NameDict out = x509_name_to_dict(x509_name_from_dict(in));
  NameDict expected = {{"C", "DE"}, {"O", "Org"}, {"CN", "Ünïcode CA"}, {"emailAddress", "a@b.c"}};
  EXPECT_EQ(out, expected);
}

TEST(X509Name, LongKeyWinsAndEmptyValuesAreLeftOut) {
  struct Case {
    NameDict in;
    NameDict expected;
  } cases[] = {
      {{{"CN", "short"}, {"commonName", "long"}}, {{"CN", "long"}}},
      {{{"CN", "short"}, {"commonName", ""}}, {{"CN", "short"}}},
      {{{"mail", "x@y.z"}}, {}},
      {{{"OU", ""}, {"emailAddress", ""}, {"localityName", "Town"}}, {{"L", "Town"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(x509_name_to_dict(x509_name_from_dict(c.in)), c.expected);
}

/// PEM of a certificate whose subject has the given entries, made directly with
/// OpenSSL so that it can hold what our own builder never writes.
std::string certWithSubject(const std::vector<std::pair<std::string, std::string>>& entries) {
  X509* x = X509_new();
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [k, v] : entries)
    X509_NAME_add_entry_by_txt(name, k.c_str(), V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("issuer"), -1, -1, 0);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  X509_free(x);
  return pem;
}

TEST(X509Name, ToDictTakesFirstAttributeOfEachTypeAndSkipsEmptyOnes) {
  auto cert = X509Certificate::fromPem(
      certWithSubject({{"OU", "first"}, {"OU", "second"}, {"CN", "two units"}, {"emailAddress", ""}}));
  NameDict expected = {{"OU", "first"}, {"CN", "two units"}};
  EXPECT_EQ(x509_name_to_dict(cert.subject()), expected);
}

TEST(X509Name, CreateOverlaysDefaultSubject) {
  NameDict expected = default_subject();
  for (auto& [k, v] : expected)
    if (k == "CN") v = "my ca";
  EXPECT_EQ(x509_name_to_dict(create_x509_name(NameDict{{"CN", "my ca"}})), expected);
  EXPECT_EQ(x509_name_to_dict(create_x509_name()), default_subject());
  // A long key in the given map wins over the default's short key.
  auto withLong = x509_name_to_dict(create_x509_name(NameDict{{"organizationName", "Long Org"}}));
  EXPECT_EQ(std::find(withLong.begin(), withLong.end(), std::pair<std::string, std::string>{"O", "Long Org"}) !=
                withLong.end(),
            true);
}

// --- PEM and load_key -----------------------------------------------------------

TEST(X509Pem, CertificateWithPassphraseIsRefused) {
  auto [ca, key] = create_ca({.subject = NameDict{{"CN", "ca"}}, .valid_days = 1, .key = caKey()});
  EXPECT_TRUE(contains(as_pem(ca), "-----BEGIN CERTIFICATE-----"));
  try {
    as_pem(ca, std::string("secret"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Passphrase not supported for certificates");
  }
}

class LoadKey : public ::testing::Test {
 protected:
  TempDir dir;
  std::string write(const std::string& name, const std::string& content) {
    writeFile(dir / name, content);
    return dir / name;
  }
  static std::string failureText(const std::string& path, const std::optional<std::string>& pass) {
    try {
      load_key(path, pass);
    } catch (const RuntimeError& e) {
      return e.message();
    }
    return "<no failure>";
  }
};

TEST_F(LoadKey, PlainAndEncryptedPkcs8RoundTrip) {
  std::string plain = write("plain.pem", as_pem(serverKey()));
  EXPECT_TRUE(contains(readFile(plain), "-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(load_key(plain).publicKeyPem(), serverKey().publicKeyPem());

  std::string enc = write("enc.pem", as_pem(serverKey(), std::string("pässwörd")));
  EXPECT_TRUE(contains(readFile(enc), "-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  EXPECT_EQ(load_key(enc, std::string("pässwörd")).publicKeyPem(), serverKey().publicKeyPem());

  // Standard PKCS#8 readers open it with the pass phrase.
  auto r = runProcess({"openssl", "pkey", "-in", enc, "-passin", "pass:pässwörd", "-pubout"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, serverKey().publicKeyPem());
}

TEST_F(LoadKey, EncryptedKeyOpensOnlyWithItsPassphrase) {
  std::string enc = write("enc.pem", as_pem(serverKey(), std::string("right one")));
  const std::string prefix = "Failed to load private key from '" + enc + "': ";
  for (const std::optional<std::string>& pass : {std::optional<std::string>("wrong one"), std::optional<std::string>()}) {
    std::string text = failureText(enc, pass);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_FALSE(contains(text, "wrong one")) << "pass phrase leaked into: " << text;
  }
  EXPECT_EQ(failureText(enc, std::string("wrong one")), prefix + "Bad decrypt. Incorrect password?");
  EXPECT_EQ(failureText(enc, std::nullopt), prefix + "Password was not given but private key is encrypted");
}

TEST_F(LoadKey, TraditionalEncryptedRsaKeyFromOtherTools) {
  std::string path = dir / "trad.pem";
  auto r = runProcess({"openssl", "genrsa", "-traditional", "-aes128", "-passout", "pass:tradpass", "-out", path, "1024"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(load_key(path, std::string("tradpass")).bits(), 1024);
  EXPECT_TRUE(contains(failureText(path, std::string("nope")), "Bad decrypt"));
}

TEST_F(LoadKey, NonRsaAndMalformedContentFailWithRuntimeError) {
  std::string ec = dir / "ec.pem";
  auto r = runProcess({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string prefix = "Failed to load private key from '" + ec + "': Not a RSA private key, but ";
  EXPECT_EQ(failureText(ec, std::nullopt).rfind(prefix, 0), 0u) << failureText(ec, std::nullopt);

  std::string junk = write("junk.pem", "-----BEGIN PRIVATE KEY-----\nnot base64 !!\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(failureText(junk, std::nullopt).rfind("Failed to load private key from '" + junk + "': Could not", 0), 0u);

  std::string plain = write("plain.pem", as_pem(serverKey()));
  EXPECT_EQ(failureText(plain, std::string("unneeded")),
            "Failed to load private key from '" + plain + "': Password was given but private key is not encrypted.");
}

TEST_F(LoadKey, UnopenableFileFailsWithSystemError) {
  EXPECT_THROW(load_key(dir / "missing.pem"), FileNotFoundError);
  EXPECT_THROW(load_key(dir.path()), IsADirectoryError);
}

// --- creating certificates ------------------------------------------------------

TEST(CreateCa, SelfSignedRootCarriesSubjectValidityAndExtensions) {
  auto [ca, key] = create_ca({.subject = NameDict{{"C", "DE"}, {"O", "Test Org"}, {"CN", "Root CA"}},
                              .valid_days = 30,
                              .key = caKey(),
                              .permitted_domains = std::vector<std::string>{".example.test", "..lan.test", "x.test"}});
  EXPECT_TRUE(is_self_signed(ca));
  EXPECT_EQ(key.publicKeyPem(), caKey().publicKeyPem());
  std::string text = certText(ca);
  EXPECT_TRUE(contains(text, "Version: 3 (0x2)")) << text;
  EXPECT_TRUE(contains(text, "Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_TRUE(contains(text, "Subject: CN=Root CA,O=Test Org,C=DE"));
  EXPECT_TRUE(contains(text, "Issuer: CN=Root CA,O=Test Org,C=DE"));
  EXPECT_TRUE(contains(text, "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"));
  EXPECT_TRUE(contains(text, "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign\n"));
  EXPECT_TRUE(contains(text, "X509v3 Name Constraints: critical\n                Permitted:\n"
                             "                  DNS:example.test\n                  DNS:lan.test\n"
                             "                  DNS:x.test\n"))
      << text;
  // Extension order: SKI, AKI, basic constraints, key usage, name constraints.
  auto ski = text.find("Subject Key Identifier"), aki = text.find("Authority Key Identifier"),
       bc = text.find("Basic Constraints"), ku = text.find("Key Usage"), nc = text.find("Name Constraints");
  EXPECT_TRUE(ski < aki && aki < bc && bc < ku && ku < nc) << text;

  // Validity: now to now + 30 days, and the certificate checks out against itself.
  auto r = runProcess({"openssl", "x509", "-noout", "-checkend", std::to_string(29 * 86400), "-in", "/dev/stdin"},
                      as_pem(ca));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = runProcess({"openssl", "x509", "-noout", "-checkend", std::to_string(30 * 86400 + 60), "-in", "/dev/stdin"},
                 as_pem(ca));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  auto serial = opensslText(as_pem(ca), {"x509", "-noout", "-serial"});
  EXPECT_LE(serial.size(), std::string("serial=\n").size() + 40);
}

TEST(CreateCa, IntermediateIsSignedByGivenCa) {
  auto [root, rootKey] = create_ca({.subject = NameDict{{"CN", "Root"}}, .valid_days = 10, .key = caKey()});
  auto [sub, subKey] = create_ca({.subject = NameDict{{"CN", "Sub"}},
                                  .valid_days = 10,
                                  .key = serverKey(),
                                  .ca_key = rootKey,
                                  .ca_cert = root});
  EXPECT_FALSE(is_self_signed(sub));
  EXPECT_EQ(x509_name_to_dict(sub.issuer()), (NameDict{{"CN", "Root"}}));
  auto rootKeyId = opensslText(as_pem(root), {"x509", "-noout", "-ext", "subjectKeyIdentifier"});
  auto subText = certText(sub);
  std::string id = rootKeyId.substr(rootKeyId.find('\n') + 1);
  id = id.substr(id.find_first_not_of(' '));
  ASSERT_EQ(id.size(), 60u) << rootKeyId;  // 20 bytes as "AB:CD:..." and a line feed
  EXPECT_TRUE(contains(subText, "Authority Key Identifier: \n                " + id) ||
              contains(subText, "Authority Key Identifier: \n                keyid:" + id))
      << subText;

  TempDir dir;
  writeFile(dir / "root.pem", as_pem(root));
  writeFile(dir / "sub.pem", as_pem(sub));
  auto r = runProcess({"openssl", "verify", "-x509_strict", "-CAfile", dir / "root.pem", dir / "sub.pem"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(CreateCa, MissingCommonNameFailsBeforeKeyGeneration) {
  for (const NameDict& subject : {NameDict{{"O", "no cn"}}, NameDict{{"CN", ""}}}) {
    try {
      // A huge key size would take ages: the check must come first.
      create_ca({.subject = subject, .valid_days = 1, .key_size = 16384});
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "commonName missing in subject");
    }
  }
}

TEST(CreateServerCert, CarriesNamesUsagesAndVerifiesAgainstCa) {
  auto [ca, caPriv] = create_ca({.subject = NameDict{{"CN", "Server CA"}}, .valid_days = 10, .key = caKey()});
  ServerCertArgs args{.subject = NameDict{{"CN", "srv.example.test"}, {"O", "Org"}},
                      .valid_days = 5,
                      .ip_addresses = {"127.0.0.1", "::1"},
                      .hostnames = {"alias.example.test"},
                      .ca_key = caPriv,
                      .ca_cert = ca,
                      .key = serverKey()};
  auto [cert, key] = create_server_cert(args);
  EXPECT_EQ(args.hostnames, (std::vector<std::string>{"alias.example.test", "srv.example.test"}));
  std::string text = certText(cert);
  EXPECT_TRUE(contains(text, "Issuer: CN=Server CA\n")) << text;
  EXPECT_TRUE(contains(text, "X509v3 Basic Constraints: critical\n                CA:FALSE"));
  EXPECT_TRUE(contains(text, "X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment\n"));
  EXPECT_TRUE(contains(text, "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
                             "Authentication, Code Signing, E-mail Protection\n"))
      << text;
  EXPECT_TRUE(contains(text, "X509v3 Subject Alternative Name: \n                DNS:alias.example.test, "
                             "DNS:srv.example.test, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"))
      << text;
  EXPECT_FALSE(contains(text, "critical\n                TLS Web"));

  TempDir dir;
  writeFile(dir / "ca.pem", as_pem(ca));
  writeFile(dir / "srv.pem", as_pem(cert));
  auto r = runProcess({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", dir / "ca.pem",
                       dir / "srv.pem"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(CreateServerCert, EmptyHostListGetsCommonNameAndBadAddressFails) {
  auto [ca, caPriv] = create_ca({.subject = NameDict{{"CN", "CA"}}, .valid_days = 1, .key = caKey()});
  ServerCertArgs args{.subject = NameDict{{"CN", "only.test"}}, .valid_days = 1, .ca_key = caPriv, .ca_cert = ca,
                      .key = serverKey()};
  auto [cert, key] = create_server_cert(args);
  EXPECT_EQ(args.hostnames, std::vector<std::string>{"only.test"});
  EXPECT_TRUE(contains(certText(cert), "X509v3 Subject Alternative Name: \n                DNS:only.test\n"));

  try {
    create_server_cert({.subject = NameDict{{"CN", "x"}}, .valid_days = 1, .ip_addresses = {"300.1.1.1"},
                        .ca_key = caPriv, .ca_cert = ca, .key = serverKey()});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "'300.1.1.1' does not appear to be an IPv4 or IPv6 address");
  }
}

TEST(CreateServerCsr, CarriesSubjectConstraintsAndNames) {
  ServerCsrArgs args{.subject = NameDict{{"CN", "csr.test"}}, .ip_addresses = {"10.0.0.1"}, .key = serverKey()};
  auto [csr, key] = create_server_cert_signing_request(args);
  std::string text = opensslText(csr.pem(), {"req", "-noout", "-text", "-verify", "-nameopt", "RFC2253"});
  EXPECT_TRUE(contains(text, "Subject: CN=csr.test\n")) << text;
  EXPECT_TRUE(contains(text, "X509v3 Basic Constraints: critical\n                    CA:FALSE")) << text;
  EXPECT_TRUE(contains(text, "X509v3 Subject Alternative Name: \n                    DNS:csr.test, IP Address:10.0.0.1"))
      << text;
  EXPECT_TRUE(contains(text, "Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_EQ(x509_name_to_dict(csr.subject()), (NameDict{{"CN", "csr.test"}}));
}

TEST(CreateCa, GeneratesRsaKeyWithExponent65537WhenNoneGiven) {
  auto [ca, key] = create_ca({.subject = NameDict{{"CN", "gen"}}, .valid_days = 1, .key_size = 1024});
  EXPECT_EQ(key.bits(), 1024);
  std::string text = opensslText(as_pem(key), {"pkey", "-noout", "-text"});
  EXPECT_TRUE(contains(text, "publicExponent: 65537 (0x10001)")) << text;
}

}  // namespace
}  // namespace zuvo::common::ssl

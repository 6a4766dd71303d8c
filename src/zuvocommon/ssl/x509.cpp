// X.509 names, certificates, signing requests and RSA keys on OpenSSL 3.
#include "zuvocommon/ssl/x509.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::common::ssl {

namespace detail {
// Each handle owns one reference to its OpenSSL object.
#define ZUVO_SSL_HANDLE(Name, Type, FreeFn)      \
  struct Name {                                  \
    explicit Name(Type* p) : p(p) {}             \
    Name(const Name&) = delete;                  \
    Name& operator=(const Name&) = delete;       \
    ~Name() { FreeFn(p); }                       \
    Type* p;                                     \
  };
ZUVO_SSL_HANDLE(NameHandle, X509_NAME, X509_NAME_free)
ZUVO_SSL_HANDLE(CertHandle, X509, X509_free)
ZUVO_SSL_HANDLE(RequestHandle, X509_REQ, X509_REQ_free)
ZUVO_SSL_HANDLE(KeyHandle, EVP_PKEY, EVP_PKEY_free)
#undef ZUVO_SSL_HANDLE
}  // namespace detail

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
void freeExtensions(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<freeExtensions>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;

/// Text of the pending OpenSSL errors (and clears them).
std::string openSslReason() {
  std::string reason;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!reason.empty()) reason += "; ";
    reason += buf;
  }
  return reason.empty() ? "unknown error" : reason;
}

[[noreturn]] void fail(const std::string& what) { throw RuntimeError(what + ": " + openSslReason()); }

template <class T>
T* check(T* p, const char* what) {
  if (!p) fail(what);
  return p;
}

void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

BioPtr memBio() { return BioPtr(check(BIO_new(BIO_s_mem()), "BIO_new")); }

X509Name wrapName(X509_NAME* p) { return X509Name(std::make_shared<const detail::NameHandle>(p)); }
PrivateKey wrapKey(EVP_PKEY* p) { return PrivateKey(std::make_shared<const detail::KeyHandle>(p)); }
X509Certificate wrapCert(X509* p) {
  return X509Certificate(std::make_shared<const detail::CertHandle>(p));
}

std::string asn1Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

/// Value of the first attribute of `nid` (empty when missing).
std::string firstAttribute(const X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  return asn1Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
}

struct AttributeType {
  int nid;
  const char* shortKey;
  const char* longKey;  // nullptr: only the short key
};

// The seven known attribute types, in their fixed order.
constexpr AttributeType kAttributes[] = {
    {NID_countryName, "C", "countryName"},
    {NID_stateOrProvinceName, "ST", "stateOrProvinceName"},
    {NID_localityName, "L", "localityName"},
    {NID_organizationName, "O", "organizationName"},
    {NID_organizationalUnitName, "OU", "organizationalUnitName"},
    {NID_commonName, "CN", "commonName"},
    {NID_pkcs9_emailAddress, "emailAddress", nullptr},
};

const std::string* lookup(const NameDict& dict, std::string_view key) {
  for (const auto& [k, v] : dict)
    if (k == key) return &v;
  return nullptr;
}

X509Name subjectName(const Subject& subject) {
  if (const auto* name = std::get_if<X509Name>(&subject)) return *name;
  return x509_name_from_dict(std::get<NameDict>(subject));
}

void requireCommonName(const X509Name& name) {
  if (firstAttribute(name.handle().p, NID_commonName).empty())
    throw ValueError("commonName missing in subject");
}

PrivateKey keyOrGenerate(const std::optional<PrivateKey>& key, int bits, int level, const char* message) {
  if (key) return *key;
  logger().log(level, message);
  return generate_rsa_key(bits);
}

// --- extensions ------------------------------------------------------------

/// SHA-1 of the public key bits (RFC 5280, method 1).
ASN1_OCTET_STRING* keyIdentifier(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  check(X509_PUBKEY_set(&pub, key), "X509_PUBKEY_set");
  const unsigned char* bits = nullptr;
  int len = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  int ok = EVP_Digest(bits, static_cast<size_t>(len), md, &mdLen, EVP_sha1(), nullptr);
  X509_PUBKEY_free(pub);
  check(ok, "EVP_Digest");
  ASN1_OCTET_STRING* id = check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new");
  ASN1_OCTET_STRING_set(id, md, static_cast<int>(mdLen));
  return id;
}

class Extensions {
 public:
  Extensions() : stack_(check(sk_X509_EXTENSION_new_null(), "sk_X509_EXTENSION_new_null")) {}

  void subjectKeyId(EVP_PKEY* key) {
    ASN1_OCTET_STRING* id = keyIdentifier(key);
    add(NID_subject_key_identifier, id, false);
    ASN1_OCTET_STRING_free(id);
  }

  void authorityKeyId(EVP_PKEY* signingKey) {
    AUTHORITY_KEYID* akid = check(AUTHORITY_KEYID_new(), "AUTHORITY_KEYID_new");
    akid->keyid = keyIdentifier(signingKey);
    add(NID_authority_key_identifier, akid, false);
    AUTHORITY_KEYID_free(akid);
  }

  void basicConstraints(bool ca) {
    BASIC_CONSTRAINTS* bc = check(BASIC_CONSTRAINTS_new(), "BASIC_CONSTRAINTS_new");
    if (ca) {
      bc->ca = 0xFF;
      bc->pathlen = ASN1_INTEGER_new();
      ASN1_INTEGER_set(bc->pathlen, 0);
    }
    add(NID_basic_constraints, bc, true);
    BASIC_CONSTRAINTS_free(bc);
  }

  void keyUsage(std::initializer_list<int> bits) {
    ASN1_BIT_STRING* ku = check(ASN1_BIT_STRING_new(), "ASN1_BIT_STRING_new");
    for (int bit : bits) ASN1_BIT_STRING_set_bit(ku, bit, 1);
    add(NID_key_usage, ku, true);
    ASN1_BIT_STRING_free(ku);
  }

  void extendedKeyUsage(std::initializer_list<int> nids) {
    EXTENDED_KEY_USAGE* eku = check(sk_ASN1_OBJECT_new_null(), "sk_ASN1_OBJECT_new_null");
    for (int nid : nids) sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(nid));
    add(NID_ext_key_usage, eku, false);
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  }

  void subjectAltNames(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipBytes) {
    GenNamesPtr names(check(sk_GENERAL_NAME_new_null(), "sk_GENERAL_NAME_new_null"));
    for (const auto& dns : dnsNames) sk_GENERAL_NAME_push(names.get(), generalName(GEN_DNS, dns));
    for (const auto& ip : ipBytes) sk_GENERAL_NAME_push(names.get(), generalName(GEN_IPADD, ip));
    add(NID_subject_alt_name, names.get(), false);
  }

  void nameConstraints(const std::vector<std::string>& domains) {
    NAME_CONSTRAINTS* nc = check(NAME_CONSTRAINTS_new(), "NAME_CONSTRAINTS_new");
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    for (const auto& domain : domains) {
      GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
      GENERAL_NAME_free(subtree->base);
      subtree->base = generalName(GEN_DNS, domain.substr(std::min(domain.find_first_not_of('.'), domain.size())));
      sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
    }
    add(NID_name_constraints, nc, true);
    NAME_CONSTRAINTS_free(nc);
  }

  void addTo(X509* cert) const {
    for (int i = 0; i < sk_X509_EXTENSION_num(stack_.get()); ++i)
      check(X509_add_ext(cert, sk_X509_EXTENSION_value(stack_.get(), i), -1), "X509_add_ext");
  }
  void addTo(X509_REQ* req) const { check(X509_REQ_add_extensions(req, stack_.get()), "X509_REQ_add_extensions"); }

 private:
  static GENERAL_NAME* generalName(int type, const std::string& value) {
    ASN1_STRING* s = check(type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new(), "ASN1_STRING_new");
    ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME* name = check(GENERAL_NAME_new(), "GENERAL_NAME_new");
    GENERAL_NAME_set0_value(name, type, s);
    return name;
  }

  void add(int nid, void* value, bool critical) {
    STACK_OF(X509_EXTENSION)* s = stack_.get();
    check(X509V3_add1_i2d(&s, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND), "X509V3_add1_i2d");
  }

  ExtStackPtr stack_;
};

/// The addresses as raw network-order bytes; ValueError for one that does not parse.
std::vector<std::string> parseAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> result;
  for (const auto& text : addresses) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1)
      result.emplace_back(reinterpret_cast<char*>(buf), 4);
    else if (inet_pton(AF_INET6, text.c_str(), buf) == 1)
      result.emplace_back(reinterpret_cast<char*>(buf), 16);
    else
      throw ValueError("'" + text + "' does not appear to be an IPv4 or IPv6 address");
  }
  return result;
}

/// Positive random serial number of at most 20 octets (RFC 5280).
void setRandomSerial(X509* cert) {
  unsigned char bytes[20];
  BnPtr bn(check(BN_new(), "BN_new"));
  do {
    check(RAND_bytes(bytes, sizeof bytes), "RAND_bytes");
    check(BN_bin2bn(bytes, sizeof bytes, bn.get()) != nullptr, "BN_bin2bn");
    check(BN_rshift1(bn.get(), bn.get()), "BN_rshift1");
  } while (BN_is_zero(bn.get()));
  ASN1_INTEGER* serial = check(BN_to_ASN1_INTEGER(bn.get(), nullptr), "BN_to_ASN1_INTEGER");
  int ok = X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  check(ok, "X509_set_serialNumber");
}

/// A version 3 certificate with random serial and validity from now for `days`.
X509Certificate newCertificate(const X509Name& subject, const X509Name& issuer, const PrivateKey& key, int days) {
  X509Certificate result = wrapCert(check(X509_new(), "X509_new"));
  X509* cert = result.handle().p;
  check(X509_set_version(cert, X509_VERSION_3), "X509_set_version");
  setRandomSerial(cert);
  check(X509_set_subject_name(cert, subject.handle().p), "X509_set_subject_name");
  check(X509_set_issuer_name(cert, issuer.handle().p), "X509_set_issuer_name");
  time_t now = std::time(nullptr);
  check(X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) != nullptr, "X509_time_adj_ex");
  check(X509_time_adj_ex(X509_getm_notAfter(cert), days, 0, &now) != nullptr, "X509_time_adj_ex");
  check(X509_set_pubkey(cert, key.handle().p), "X509_set_pubkey");
  return result;
}

bool isRsa(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

const char* keyKind(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "unknown";
}

}  // namespace

// --- handles ---------------------------------------------------------------

bool X509Name::operator==(const X509Name& other) const { return X509_NAME_cmp(h_->p, other.h_->p) == 0; }

int PrivateKey::bits() const { return EVP_PKEY_get_bits(h_->p); }

std::string PrivateKey::publicKeyPem() const {
  BioPtr bio = memBio();
  check(PEM_write_bio_PUBKEY(bio.get(), h_->p), "PEM_write_bio_PUBKEY");
  return bioText(bio.get());
}

X509Certificate X509Certificate::fromPem(std::string_view pem) {
  BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
  ERR_clear_error();
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) throw ValueError("Unable to load certificate: " + openSslReason());
  return wrapCert(cert);
}

X509Certificate X509Certificate::fromDer(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
    throw ValueError("Unable to load certificate: too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  ERR_clear_error();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) throw ValueError("Unable to load certificate: " + openSslReason());
  if (p != end) {
    X509_free(cert);
    throw ValueError("Unable to load certificate: trailing data after the certificate");
  }
  return wrapCert(cert);
}

std::string X509Certificate::der() const {
  unsigned char* out = nullptr;
  const int n = i2d_X509(h_->p, &out);
  if (n < 0) fail("i2d_X509");
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

std::string X509Certificate::subjectText() const {
  BioPtr bio = memBio();
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  check(X509_NAME_print_ex(bio.get(), X509_get_subject_name(h_->p), 0, flags) >= 0 ? 1 : 0, "X509_NAME_print_ex");
  return bioText(bio.get());
}

X509Name X509Certificate::subject() const {
  return wrapName(check(X509_NAME_dup(X509_get_subject_name(h_->p)), "X509_NAME_dup"));
}

X509Name X509Certificate::issuer() const {
  return wrapName(check(X509_NAME_dup(X509_get_issuer_name(h_->p)), "X509_NAME_dup"));
}

std::optional<std::string> X509Certificate::commonName() const {
  std::string cn = firstAttribute(X509_get_subject_name(h_->p), NID_commonName);
  if (cn.empty()) return std::nullopt;
  return cn;
}

std::string X509Certificate::sha1Fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(X509_digest(h_->p, EVP_sha1(), md, &n), "X509_digest");
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text += hex[md[i] >> 4];
    text += hex[md[i] & 0xF];
  }
  return text;
}

std::int64_t X509Certificate::notValidAfter() const {
  std::tm tm{};
  check(ASN1_TIME_to_tm(X509_get0_notAfter(h_->p), &tm), "ASN1_TIME_to_tm");
  return static_cast<std::int64_t>(timegm(&tm));
}

X509Name CertificateSigningRequest::subject() const {
  return wrapName(check(X509_NAME_dup(X509_REQ_get_subject_name(h_->p)), "X509_NAME_dup"));
}

std::string CertificateSigningRequest::pem() const {
  BioPtr bio = memBio();
  check(PEM_write_bio_X509_REQ(bio.get(), h_->p), "PEM_write_bio_X509_REQ");
  return bioText(bio.get());
}

// --- names -----------------------------------------------------------------

NameDict x509_name_to_dict(const X509Name& name) {
  NameDict dict;
  for (const auto& attr : kAttributes) {
    std::string value = firstAttribute(name.handle().p, attr.nid);
    if (!value.empty()) dict.emplace_back(attr.shortKey, std::move(value));
  }
  return dict;
}

NameDict subject_to_dict(const X509Name& name) { return x509_name_to_dict(name); }

X509Name x509_name_from_dict(const NameDict& dict) {
  X509Name name = wrapName(check(X509_NAME_new(), "X509_NAME_new"));
  for (const auto& attr : kAttributes) {
    const std::string* value = attr.longKey ? lookup(dict, attr.longKey) : nullptr;
    if (!value || value->empty()) value = lookup(dict, attr.shortKey);
    if (!value || value->empty()) continue;
    if (X509_NAME_add_entry_by_NID(name.handle().p, attr.nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value->data()),
                                   static_cast<int>(value->size()), -1, 0) != 1)
      throw ValueError(std::string("Invalid value for ") + attr.shortKey + ": " + openSslReason());
  }
  return name;
}

const NameDict& default_subject() {
  static const NameDict subject = {
      {"C", "DE"},   {"ST", "Berlin"}, {"L", "Berlin"},
      {"O", "Zuvo"}, {"OU", "Zuvo"},   {"CN", "Zuvo"},
      {"emailAddress", "info@zuvo.invalid"},
  };
  return subject;
}

X509Name create_x509_name(const std::optional<NameDict>& dict) {
  NameDict merged = default_subject();
  if (dict) {
    for (const auto& [key, value] : *dict) {
      auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& e) { return e.first == key; });
      if (it != merged.end())
        it->second = value;
      else
        merged.emplace_back(key, value);
    }
  }
  return x509_name_from_dict(merged);
}

// --- PEM and keys ----------------------------------------------------------

std::string as_pem(const X509Certificate& cert, const std::optional<std::string>& passphrase) {
  if (passphrase) throw ValueError("Passphrase not supported for certificates");
  BioPtr bio = memBio();
  check(PEM_write_bio_X509(bio.get(), cert.handle().p), "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string as_pem(const PrivateKey& key, const std::optional<std::string>& passphrase) {
  EVP_PKEY* pkey = key.handle().p;
  if (!isRsa(pkey)) throw TypeError(std::string("Invalid type: <") + keyKind(pkey) + " private key>");
  BioPtr bio = memBio();
  const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
  // The pass phrase goes in as the key-derivation input; PBES2 with PBKDF2.
  check(PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, cipher, passphrase ? passphrase->data() : nullptr,
                                      passphrase ? static_cast<int>(passphrase->size()) : 0, nullptr, nullptr),
        "PEM_write_bio_PKCS8PrivateKey");
  return bioText(bio.get());
}

namespace {

struct PassphraseRequest {
  const std::optional<std::string>* passphrase;
};

// Never prompts: without a pass phrase an encrypted key simply fails.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* request = static_cast<const PassphraseRequest*>(userdata);
  if (!request->passphrase->has_value()) return -1;
  const std::string& pass = **request->passphrase;
  int n = std::min(size, static_cast<int>(pass.size()));
  std::memcpy(buf, pass.data(), static_cast<size_t>(n));
  return n;
}

std::string readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      OSError::raiseFromErrno(err, path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

PrivateKey load_key(const std::string& path, const std::optional<std::string>& passphrase) {
  const std::string content = readWholeFile(path);
  auto failure = [&](const std::string& reason) {
    return RuntimeError("Failed to load private key from '" + path + "': " + reason);
  };
  const bool encrypted = content.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                         content.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;

  BioPtr bio(check(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), "BIO_new_mem_buf"));
  PassphraseRequest request{&passphrase};
  ERR_clear_error();
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, passphraseCallback, &request, nullptr, nullptr);
  ERR_clear_error();
  if (!pkey) {
    if (encrypted && !passphrase) throw failure("Password was not given but private key is encrypted");
    if (encrypted) throw failure("Bad decrypt. Incorrect password?");
    throw failure("Could not deserialize key data. The data may be in an incorrect format or it may be "
                  "encrypted with an unsupported algorithm.");
  }
  PrivateKey key = wrapKey(pkey);
  if (passphrase && !encrypted) throw failure("Password was given but private key is not encrypted.");
  if (!isRsa(pkey)) throw failure(std::string("Not a RSA private key, but ") + keyKind(pkey));
  return key;
}

PrivateKey generate_rsa_key(int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!pkey) fail("Failed to generate RSA key");
  return wrapKey(pkey);
}

bool is_self_signed(const X509Certificate& cert) {
  return X509_NAME_cmp(X509_get_issuer_name(cert.handle().p), X509_get_subject_name(cert.handle().p)) == 0;
}

// --- creating certificates -------------------------------------------------

std::pair<X509Certificate, PrivateKey> create_ca(const CreateCaArgs& args) {
  X509Name subject = subjectName(args.subject);
  requireCommonName(subject);
  PrivateKey key = keyOrGenerate(args.key, args.key_size, logging::NOTICE, "Creating CA keypair");
  const PrivateKey& signingKey = args.ca_key ? *args.ca_key : key;
  X509Name issuer = args.ca_cert ? args.ca_cert->subject() : subject;

  X509Certificate cert = newCertificate(subject, issuer, key, args.valid_days);
  Extensions ext;
  ext.subjectKeyId(key.handle().p);
  ext.authorityKeyId(signingKey.handle().p);
  ext.basicConstraints(true);
  ext.keyUsage({0 /*digitalSignature*/, 5 /*keyCertSign*/, 6 /*cRLSign*/});
  if (args.permitted_domains) ext.nameConstraints(*args.permitted_domains);
  ext.addTo(cert.handle().p);
  check(X509_sign(cert.handle().p, signingKey.handle().p, EVP_sha256()), "X509_sign");
  return {cert, key};
}

namespace {

/// Steps shared by server certificates and their signing requests: subject with
/// common name, the common name added to the host names, addresses parsed, key.
struct ServerIdentity {
  X509Name subject;
  std::vector<std::string> addresses;  // raw bytes
  PrivateKey key;
};

ServerIdentity serverIdentity(const Subject& subjectArg, std::vector<std::string>& hostnames,
                              const std::vector<std::string>& ipAddresses, const std::optional<PrivateKey>& key,
                              int keySize) {
  X509Name subject = subjectName(subjectArg);
  requireCommonName(subject);
  std::string cn = firstAttribute(subject.handle().p, NID_commonName);
  if (std::find(hostnames.begin(), hostnames.end(), cn) == hostnames.end()) hostnames.push_back(cn);
  std::vector<std::string> addresses = parseAddresses(ipAddresses);
  return {subject, std::move(addresses), keyOrGenerate(key, keySize, logging::INFO, "Creating server key pair")};
}

}  // namespace

std::pair<X509Certificate, PrivateKey> create_server_cert(ServerCertArgs& args) {
  ServerIdentity id = serverIdentity(args.subject, args.hostnames, args.ip_addresses, args.key, args.key_size);
  X509Certificate cert = newCertificate(id.subject, args.ca_cert.subject(), id.key, args.valid_days);
  Extensions ext;
  ext.subjectKeyId(id.key.handle().p);
  ext.authorityKeyId(args.ca_key.handle().p);
  ext.basicConstraints(false);
  ext.keyUsage({0 /*digitalSignature*/, 1 /*contentCommitment*/, 2 /*keyEncipherment*/});
  ext.extendedKeyUsage({NID_server_auth, NID_client_auth, NID_code_sign, NID_email_protect});
  ext.subjectAltNames(args.hostnames, id.addresses);
  ext.addTo(cert.handle().p);
  check(X509_sign(cert.handle().p, args.ca_key.handle().p, EVP_sha256()), "X509_sign");
  return {cert, id.key};
}

std::pair<X509Certificate, PrivateKey> create_server_cert(ServerCertArgs&& args) { return create_server_cert(args); }

std::pair<CertificateSigningRequest, PrivateKey> create_server_cert_signing_request(ServerCsrArgs& args) {
  ServerIdentity id = serverIdentity(args.subject, args.hostnames, args.ip_addresses, args.key, args.key_size);
  X509_REQ* raw = check(X509_REQ_new(), "X509_REQ_new");
  CertificateSigningRequest req(std::make_shared<const detail::RequestHandle>(raw));
  check(X509_REQ_set_version(raw, X509_REQ_VERSION_1), "X509_REQ_set_version");
  check(X509_REQ_set_subject_name(raw, id.subject.handle().p), "X509_REQ_set_subject_name");
  check(X509_REQ_set_pubkey(raw, id.key.handle().p), "X509_REQ_set_pubkey");
  Extensions ext;
  ext.basicConstraints(false);
  ext.subjectAltNames(args.hostnames, id.addresses);
  ext.addTo(raw);
  check(X509_REQ_sign(raw, id.key.handle().p, EVP_sha256()), "X509_REQ_sign");
  return {req, id.key};
}

std::pair<CertificateSigningRequest, PrivateKey> create_server_cert_signing_request(ServerCsrArgs&& args) {
  return create_server_cert_signing_request(args);
}

}  // namespace zuvo::common::ssl

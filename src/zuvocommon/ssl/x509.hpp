// X.509 certificates, signing requests, names and RSA private keys.
//
// The handles below are small value types that share one underlying OpenSSL
// object (copying is cheap); no OpenSSL type appears in this header. Names are
// exchanged as `NameDict`: ordered (key, text) pairs with the short keys "C",
// "ST", "L", "O", "OU", "CN" and "emailAddress"; the long keys "countryName",
// "stateOrProvinceName", "localityName", "organizationName",
// "organizationalUnitName" and "commonName" are accepted when building a name.
//
// Functions log to "zuvocommon.general".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuvo::common::ssl {

inline constexpr int CA_KEY_BITS = 4096;
inline constexpr int SERVER_KEY_BITS = 4096;
/// Published for callers; no function here applies it.
inline constexpr std::string_view PRIVATE_KEY_CIPHER = "DES3";

/// An X.509 name as ordered (attribute key, text) pairs.
using NameDict = std::vector<std::pair<std::string, std::string>>;

namespace detail {
struct NameHandle;
struct CertHandle;
struct RequestHandle;
struct KeyHandle;

/// Shared ownership of one OpenSSL object; the classes below add the operations.
template <class H>
class Shared {
 public:
  explicit Shared(std::shared_ptr<const H> h) : h_(std::move(h)) {}
  const H& handle() const { return *h_; }

 protected:
  std::shared_ptr<const H> h_;
};
}  // namespace detail

/// An X.509 distinguished name.
class X509Name : public detail::Shared<detail::NameHandle> {
 public:
  using Shared::Shared;
  /// Same attributes in the same order.
  bool operator==(const X509Name& other) const;
};

/// An RSA private key.
class PrivateKey : public detail::Shared<detail::KeyHandle> {
 public:
  using Shared::Shared;
  /// Size of the modulus in bits.
  int bits() const;
  /// The public half as a "PUBLIC KEY" PEM block.
  std::string publicKeyPem() const;
};

/// An X.509 certificate.
class X509Certificate : public detail::Shared<detail::CertHandle> {
 public:
  using Shared::Shared;

  /// Parses the first "CERTIFICATE" PEM block of `pem`; ValueError when there is none.
  static X509Certificate fromPem(std::string_view pem);
  /// Decodes exactly the DER bytes given (trailing bytes are an error);
  /// ValueError with OpenSSL's reason when they are no certificate.
  static X509Certificate fromDer(std::string_view der);

  /// The DER encoding.
  std::string der() const;
  /// The subject as RFC 4514 text: short attribute names, relative names in
  /// reverse order joined by "," ("CN=Example CA,O=Example,C=US"); UTF-8
  /// values are kept as they are.
  std::string subjectText() const;

  X509Name subject() const;
  X509Name issuer() const;
  /// Value of the first common-name attribute of the subject (UTF-8), absent
  /// when there is none.
  std::optional<std::string> commonName() const;
  /// SHA-1 of the DER encoding as upper-case hexadecimal text.
  std::string sha1Fingerprint() const;
  /// End of validity as seconds since 1970-01-01 UTC.
  std::int64_t notValidAfter() const;
};

/// A PKCS#10 certificate signing request.
class CertificateSigningRequest : public detail::Shared<detail::RequestHandle> {
 public:
  using Shared::Shared;
  X509Name subject() const;
  /// The request as a "CERTIFICATE REQUEST" PEM block.
  std::string pem() const;
};

/// A subject: a built name or a name map.
using Subject = std::variant<X509Name, NameDict>;

// --- names -----------------------------------------------------------------

/// The name as a map with short keys in the fixed attribute order; only the
/// first attribute of each type counts; missing or empty values are left out.
NameDict x509_name_to_dict(const X509Name& name);
/// Deprecated second name of x509_name_to_dict.
[[deprecated("Use x509_name_to_dict instead")]] NameDict subject_to_dict(const X509Name& name);

/// Builds a name with at most one attribute per type, in the fixed order; the
/// long key wins over the short one when non-empty; other keys are ignored.
X509Name x509_name_from_dict(const NameDict& dict);

/// The default subject overlaid with `dict` (its keys replace the same keys of
/// the default), built with x509_name_from_dict.
X509Name create_x509_name(const std::optional<NameDict>& dict = std::nullopt);

/// The default subject (short keys, in the fixed order).
const NameDict& default_subject();

// --- PEM and keys ----------------------------------------------------------

/// The certificate as a "CERTIFICATE" PEM block; a pass phrase fails with
/// ValueError "Passphrase not supported for certificates".
std::string as_pem(const X509Certificate& cert, const std::optional<std::string>& passphrase = std::nullopt);
/// The key as PKCS#8 PEM, encrypted under the UTF-8 pass phrase when given.
/// A key that is not RSA fails with TypeError "Invalid type: ...".
std::string as_pem(const PrivateKey& key, const std::optional<std::string>& passphrase = std::nullopt);

/// Loads the PEM private key in the file at `path`, decrypted with `passphrase`
/// when one is given.
/// Throws:
///  - OSError (FileNotFoundError, PermissionError, ...) when the file cannot be
///    opened or read;
///  - RuntimeError "Failed to load private key from '<path>': <reason>" when the
///    content is no readable PEM key, the pass phrase is wrong or missing, or the
///    key is not RSA (reason "Not a RSA private key, but <kind>").
/// The pass phrase never appears in an error text.
PrivateKey load_key(const std::string& path, const std::optional<std::string>& passphrase = std::nullopt);

/// A new RSA key with public exponent 65537.
PrivateKey generate_rsa_key(int bits);

/// True when the issuer name equals the subject name.
bool is_self_signed(const X509Certificate& cert);

// --- creating certificates -------------------------------------------------

struct CreateCaArgs {
  Subject subject;
  int valid_days = 0;
  std::optional<PrivateKey> key{};  // generated when absent
  int key_size = CA_KEY_BITS;
  std::optional<std::vector<std::string>> permitted_domains{};
  std::optional<PrivateKey> ca_key{};  // signing CA; self-signed when absent
  std::optional<X509Certificate> ca_cert{};  // its certificate (issuer name)
};

/// A CA certificate and its key. ValueError "commonName missing in subject"
/// before any key is generated.
std::pair<X509Certificate, PrivateKey> create_ca(const CreateCaArgs& args);

struct ServerCertArgs {
  Subject subject;
  int valid_days = 0;
  std::vector<std::string> ip_addresses{};
  /// The caller's host-name collection; the subject's common name is added to
  /// it (when not yet present) and the caller sees it afterwards.
  std::vector<std::string> hostnames{};
  PrivateKey ca_key;
  X509Certificate ca_cert;
  std::optional<PrivateKey> key{};  // generated when absent
  int key_size = SERVER_KEY_BITS;
};

/// A server certificate signed by the CA, and its key. Adds the common name to
/// args.hostnames. An IP address that does not parse fails with ValueError.
std::pair<X509Certificate, PrivateKey> create_server_cert(ServerCertArgs& args);
std::pair<X509Certificate, PrivateKey> create_server_cert(ServerCertArgs&& args);

struct ServerCsrArgs {
  Subject subject;
  std::vector<std::string> ip_addresses{};
  /// As in ServerCertArgs: the common name is added.
  std::vector<std::string> hostnames{};
  std::optional<PrivateKey> key{};
  int key_size = SERVER_KEY_BITS;
};

/// A signing request for a server certificate, and its key.
std::pair<CertificateSigningRequest, PrivateKey> create_server_cert_signing_request(ServerCsrArgs& args);
std::pair<CertificateSigningRequest, PrivateKey> create_server_cert_signing_request(ServerCsrArgs&& args);

}  // namespace zuvo::common::ssl

// Windows form of the X.509 certificate decoding that the Secure Boot probe
// uses (zuvocommon/ssl/x509.cpp, fromDer and der), whose product source
// stands on OpenSSL, of which Debian has no MinGW build: the system's
// certificate store API decodes the DER bytes, which are kept as they are.
// Nothing else of the certificate class is part of this build.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/ssl/x509.hpp"

namespace zuvo::common::ssl {

namespace detail {
struct CertHandle {
  std::string der;
};
}  // namespace detail

X509Certificate X509Certificate::fromDer(std::string_view der) {
  PCCERT_CONTEXT context = ::CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!context) throw ValueError("Not a DER certificate: error " + std::to_string(::GetLastError()));
  const bool exact = context->cbCertEncoded == der.size();
  ::CertFreeCertificateContext(context);
  if (!exact) throw ValueError("Not a DER certificate: trailing bytes");
  return X509Certificate(std::make_shared<const detail::CertHandle>(detail::CertHandle{std::string(der)}));
}

std::string X509Certificate::der() const { return handle().der; }

}  // namespace zuvo::common::ssl

// RSA keys shared by the certificate tests: making them is slow, so each test
// binary makes three once and reuses them.
#pragma once

#include "zuvocommon/ssl/x509.hpp"

namespace zuvo::common::ssl::testing {

/// One of three distinct 2048-bit keys (n = 0, 1 or 2).
inline const PrivateKey& testKey(int n) {
  static const PrivateKey keys[] = {generate_rsa_key(2048), generate_rsa_key(2048), generate_rsa_key(2048)};
  return keys[n];
}

}  // namespace zuvo::common::ssl::testing

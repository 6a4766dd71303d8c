// The UEFI signature database ("db" variable) as a sequence of
// EFI_SIGNATURE_LIST records, all numbers little-endian:
//
//   offset  size                 field
//   0       16                   SignatureType (GUID; only EFI_CERT_X509_GUID is read)
//   16      4                    SignatureListSize (whole list, these 28 bytes included)
//   20      4                    SignatureHeaderSize (type-specific header, skipped)
//   24      4                    SignatureSize (size of each entry)
//   28      SignatureHeaderSize  header
//   ...     SignatureSize each   entries: 16-byte owner GUID, then one DER certificate
#pragma once

#include <string_view>
#include <vector>

#include "zuvocommon/ssl/x509.hpp"

namespace zuvo::legacy {

/// The certificates of the X.509 lists of a signature database payload (the
/// variable's bytes after its 4 attribute bytes), in stored order. Never
/// throws: damaged lists end the parse or are skipped with a warning, and
/// the certificates read before the damage are returned.
std::vector<common::ssl::X509Certificate> _get_secure_boot_certificates_from_efivar_payload(
    std::string_view payload) noexcept;

}  // namespace zuvo::legacy

// The Linux firmware probes: UEFI mode, Secure Boot state and the
// certificates of the Secure Boot signature database, read from
// "/sys/firmware/efi" and its efivarfs directory (through the system root).
// An efivarfs file holds 4 bytes of variable attributes, then the data.
#pragma once

#include <vector>

#include "zuvocommon/ssl/x509.hpp"

namespace zuvo::legacy {

/// True when "/sys/firmware/efi" exists.
bool linuxInUEFIMode();
/// The first data byte of the first "SecureBoot-*" variable is 1. False
/// without such a variable; OSError when it cannot be read, ValueError when
/// it holds no data byte.
bool linuxGetUEFISecureBootEnabled();
/// The certificates of the first "db-*" variable (none without one).
/// OSError when it cannot be read.
std::vector<common::ssl::X509Certificate> linuxGetUEFISecureBootCertificates();

}  // namespace zuvo::legacy

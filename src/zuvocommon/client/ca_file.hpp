// CA files of the service client: the PEM text form, reading and writing
// under file locks, the state of a file and the maker's root CA.
//
// A CA file is UTF-8 text of PEM certificate blocks (label "CERTIFICATE"),
// each followed by one line break, no two with equal subjects. Processes
// that share a file take a shared flock to read it and an exclusive one to
// rewrite it (5 seconds each), so nobody sees it half written. The
// ServiceClient members that use these functions live in
// service_client_ca.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/ssl/x509.hpp"

namespace zuvo::common::client {

/// From this server version on the service's CA certificates are downloaded
/// as "/ssl/ca-certs.pem", below it as "/ssl/zuvo-ca-cert.pem".
inline constexpr const char* MIN_VERSION_CA_CERTS = "4.3.18.15";

/// State of a CA file.
enum class ZuvoCaState { UNAVAILABLE, AVAILABLE, EXPIRED };
/// "unavailable", "available" or "expired".
std::string_view to_string(ZuvoCaState state);

/// The maker's root CA certificate built into the program, in PEM form.
std::string_view qel_zuvo_ca_pem();
/// The maker's root CA, parsed.
ssl::X509Certificate parse_qel_zuvo_ca();

/// The certificates of PEM text, in text order. Each stretch from a begin
/// marker to the next end marker is rebuilt into a standard PEM block; a
/// block that does not parse is logged at error level and skipped.
std::vector<ssl::X509Certificate> certs_from_pem(std::string_view pem);

/// The whole text of a CA file, read under a shared file lock.
/// Throws OSError (FileNotFoundError, IsADirectoryError, ...) when the file
/// cannot be opened or read, TimeoutError when the lock is not had in 5 s.
std::string read_ca_file_text(const std::string& path);

/// Writes the certificates, in order and without repeated subjects, to the
/// file: parent directories are created, the file is created when missing,
/// then locked exclusively (5 s), emptied and written. Throws OSError or
/// TimeoutError.
void write_ca_file(const std::string& path, const std::vector<ssl::X509Certificate>& certs);

/// The state decided by the first certificate whose common name differs
/// from `root_ca_cn`: expired when its end of validity is at or before
/// `now` (seconds since 1970, UTC), else available; unavailable without one.
ZuvoCaState ca_certs_state(const std::vector<ssl::X509Certificate>& certs, const std::optional<std::string>& root_ca_cn,
                           std::int64_t now);

}  // namespace zuvo::common::client

// Small general helpers: host keys, timestamps, placeholders, addresses in
// networks, scoped temporary directories.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

/// The base of temporary directories: "/var/lib/zuvo/tmp" (system root
/// applied); none on Windows, where the system's temporary directory is used.
std::optional<std::string> ZUVO_TMP_DIR();

/// The bytes as lower-case hexadecimal text, two digits per byte.
std::string hexlify(std::string_view bytes);

/// Base64 (RFC 4648, with padding) of the bytes.
std::string base64_encode(std::string_view bytes);

/// 16 bytes from the system's secure random source as 32 lower-case hex digits.
std::string generate_zuvo_host_key();

/// A new random version-4 UUID from the secure random source, in its
/// canonical lower-case 36-character text form.
std::string new_uuid4();

/// Local time of `secs` after the epoch (0: now) as "%Y-%m-%d %H:%M:%S" or,
/// with date_only, "%Y-%m-%d".
std::string timestamp(std::int64_t secs = 0, bool date_only = false);
/// The date-time as a broken-down time: date and time of day only (day of
/// week, day of year and daylight-saving flag 0, microseconds dropped).
std::tm toStructTm(const DateTime& d);
/// The current UTC time in the same forms.
std::string utc_timestamp(bool date_only = false);
/// Seconds since the epoch with fraction plus add_seconds; in milliseconds
/// (still with fraction) when millis. Reads the clock seam (system/clock).
double unix_timestamp(bool millis = false, double add_seconds = 0);

/// Each placeholder in map order replaced by its replacement; later entries
/// see what earlier ones put in.
std::string replace_placeholders(std::string_view input_string,
                                 const std::vector<std::pair<std::string, std::string>>& placeholders);

/// True when the address lies in the network ("addr/prefix" or, for IPv4,
/// "addr/netmask" with contiguous ones; parsed
/// strictly: host bits set are an error). IPv4-mapped IPv6 addresses count
/// as IPv4. Throws ValueError for invalid input.
bool ip_address_in_network(std::string_view address, std::string_view network);

/// A new directory, readable only by the process's user, inside `base`
/// (default ZUVO_TMP_DIR, created when missing; the system's temporary
/// directory when there is none or that is not permitted), named `prefix`
/// and six random characters. Removed with its contents when the object goes.
class TempDirectory {
 public:
  explicit TempDirectory(const std::optional<std::string>& base = std::nullopt, std::string_view prefix = "tmp");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// make_temp_dir as the scoped resource.
inline TempDirectory make_temp_dir(const std::optional<std::string>& base = std::nullopt) {
  return TempDirectory(base);
}

}  // namespace zuvo::common

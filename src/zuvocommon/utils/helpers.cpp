/*
 * Independent helpers for random identifiers, text encodings, timestamps, placeholder
 * substitution, network membership and scoped temporary directories. The identifiers take bytes
 * from one secure random routine and turn them into text with the shared hex encoder. The network
 * test reduces addresses to byte arrays and compares them bit by bit. The temporary directory
 * object owns what it creates and deletes it when destroyed.
 */
#include "zuvocommon/utils/helpers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common {

std::optional<std::string> ZUVO_TMP_DIR() {
  if (is_windows()) return std::nullopt;
  return systemPath("/var/lib/zuvo/tmp");
}

std::string hexlify(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps the shift from producing a negative index; byte 0xA7 gives
  // indexes 10 and 7, so "a7".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {
// Fills the buffer from the system's secure random source.
void secureRandom(unsigned char* buf, std::size_t size) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full. Other errors throw, so a partly filled buffer is not used.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(buf + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, so "TWFu".
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes are left over. Missing bits count as zero and "=" fills the group to four
    // characters: "M" gives "TQ==", while two bytes give three symbols and one "=".
    const bool two = i + 1 < bytes.size();
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string generate_zuvo_host_key() {
  unsigned char buf[16];
  secureRandom(buf, sizeof buf);
  return hexlify(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string new_uuid4() {
  unsigned char b[16];
  secureRandom(b, sizeof b);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become binary
  // 10, the standard variant. So 0xAB turns into 0x4B in the first and 0xFF into 0xBF in the
  // second; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = hexlify(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

namespace {
std::string formatTime(std::time_t t, bool utc, bool date_only) {
  // The reentrant _r functions fill this local struct, so threads do not share the C library's
  // static buffer.
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}
}  // namespace

std::string timestamp(std::int64_t secs, bool date_only) {
  // Because 0 stands for now, the epoch itself cannot be formatted.
  std::time_t t = secs == 0 ? std::time(nullptr) : static_cast<std::time_t>(secs);
  return formatTime(t, false, date_only);
}

std::string utc_timestamp(bool date_only) { return formatTime(std::time(nullptr), true, date_only); }

double unix_timestamp(bool millis, double add_seconds) {
  // Takes the time from clock_now(), unlike the two text timestamps, which ask the system directly
  // and do not follow a replaced clock.
  double now = std::chrono::duration<double>(clock_now().time_since_epoch()).count();
  now += add_seconds;
  return millis ? now * 1000.0 : now;
}

std::string replace_placeholders(std::string_view input_string,
                                 const std::vector<std::pair<std::string, std::string>>& placeholders) {
  std::string text(input_string);
  for (const auto& [from, to] : placeholders) {
    // An empty search text matches at every position without moving forward, so the loop below
    // would not end.
    if (from.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    // The search resumes after the match in the old text, so a replacement is not scanned again
    // for the same placeholder: "aaa" with "aa" to "b" gives "ba".
    for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
      out.append(text, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

namespace {

// Bytes are in network order. IPv4 uses the first four and leaves the rest zero.
struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

Address parseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
      a.family = AF_INET;
    }
    return a;
  }
  throw ValueError("'" + s + "' does not appear to be an IPv4 or IPv6 address");
}

// Bit 0 is the highest bit of the first byte, so counting up follows the prefix; bit 9 is byte 1
// shifted right by 6.
bool bitSet(const Address& a, int bit) { return (a.bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1; }

}  // namespace

bool ip_address_in_network(std::string_view address, std::string_view network) {
  Address addr = parseAddress(address);
  std::string net(network);
  auto slash = net.find('/');
  Address base;
  std::string baseText = net.substr(0, slash);
  std::string s(baseText);
  if (inet_pton(AF_INET, s.c_str(), base.bytes.data()) == 1)
    base.family = AF_INET;
  else if (inet_pton(AF_INET6, s.c_str(), base.bytes.data()) == 1)
    base.family = AF_INET6;
  else
    throw ValueError("'" + net + "' does not appear to be an IPv4 or IPv6 network");
  const int maxBits = base.family == AF_INET ? 32 : 128;
  int prefix = maxBits;
  if (slash != std::string::npos) {
    std::string p = net.substr(slash + 1);
    Address mask;
    if (base.family == AF_INET && p.find('.') != std::string::npos &&
        inet_pton(AF_INET, p.c_str(), mask.bytes.data()) == 1) {
      // A netmask: its ones must be contiguous.
      prefix = 0;
      while (prefix < 32 && bitSet(mask, prefix)) ++prefix;
      for (int bit = prefix; bit < 32; ++bit)
        if (bitSet(mask, bit)) throw ValueError("'" + net + "' does not appear to be an IPv4 or IPv6 network");
    } else {
      // At most three digits keeps std::stoi in range; a value such as 999 is then refused by the
      // maxBits check.
      if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
        throw ValueError("'" + net + "' does not appear to be an IPv4 or IPv6 network");
      prefix = std::stoi(p);
    }
    if (prefix > maxBits) throw ValueError("'" + net + "' does not appear to be an IPv4 or IPv6 network");
  }
  for (int bit = prefix; bit < maxBits; ++bit)
    if (bitSet(base, bit)) throw ValueError(net + " has host bits set");
  // Comes after the validation, so a malformed network throws even when the families differ.
  if (addr.family != base.family) return false;
  // A prefix of 0 compares nothing and so matches each address of that family.
  for (int bit = 0; bit < prefix; ++bit)
    if (bitSet(addr, bit) != bitSet(base, bit)) return false;
  return true;
}

TempDirectory::TempDirectory(const std::optional<std::string>& base, std::string_view prefix) {
  namespace fs = std::filesystem;
  std::string dir = base ? *base : ZUVO_TMP_DIR().value_or(fs::temp_directory_path().string());
  try {
    fs::create_directories(dir);
  } catch (const fs::filesystem_error& e) {
    // Only a permission problem leads to the fallback; other failures, such as a full disk, reach
    // the caller.
    if (e.code() != std::errc::permission_denied) throw OSError(e.what(), e.code().value(), dir);
    logging::get_logger("zuvocommon.general")
        .info(fmt::format("Failed to create temporary directory at {}, falling back to default: {}", dir, e.what()));
    dir = fs::temp_directory_path().string();
  }
  // mkdtemp replaces the six X characters in place, so the template must be a writable string;
  // afterwards it holds the real path.
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // Can fail although the step above succeeded, since an existing base need not be writable for
  // this user.
  if (!::mkdtemp(tmpl.data())) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (err != EACCES) OSError::raiseFromErrno(err, dir);
    logging::get_logger("zuvocommon.general")
        .info(fmt::format("Failed to create temporary directory at {}, falling back to default: {}", dir,
                          std::strerror(err)));
    tmpl = fs::temp_directory_path().string() + "/" + std::string(prefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) OSError::raiseFromErrno(errno, tmpl);
  }
  // Set only after success. If the constructor throws, the destructor does not run and there is
  // nothing to remove.
  path_ = tmpl;
}

TempDirectory::~TempDirectory() {
  // The error_code overload reports failure without a filesystem exception, which would end the
  // program if it left a destructor. Cleanup is therefore best effort.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zuvo::common

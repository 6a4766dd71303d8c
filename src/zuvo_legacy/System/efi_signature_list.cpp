/*
 * Walks a signature database payload list by list and collects the X.509 certificates in it. The
 * public function hands its own vector to parse by reference, so certificates read before a
 * failure stay in the result. parse moves one offset from list to list and a second from entry to
 * entry. A damaged list size ends the walk, while an unusable list or entry is only skipped.
 */
#include "zuvo_legacy/System/efi_signature_list.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "zuvo_legacy/System/system_log.hpp"

namespace zuvo::legacy {

namespace {

using system_log::logger;

constexpr std::uint64_t kListHeaderSize = 28;
constexpr std::uint64_t kOwnerSize = 16;

// EFI_CERT_X509_GUID a5c059a1-94e4-4aa7-87b5-ab155c2bf072 in its stored byte
// order (the first three fields little-endian).
constexpr unsigned char kCertX509Guid[16] = {0xa1, 0x59, 0xc0, 0xa5, 0xe4, 0x94, 0xa7, 0x4a,
                                             0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72};

// Builds the number byte by byte, so neither the alignment of the payload nor the host's byte
// order matters. It checks no bounds: four bytes must exist at the offset, which parse ensures by
// testing for a whole 28-byte header first.
std::uint32_t le32(std::string_view data, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// The GUID in its usual text form.
std::string guidText(std::string_view data, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     p[3], p[2], p[1], p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12], p[13], p[14],
                     p[15]);
}

void parse(std::string_view data, std::vector<common::ssl::X509Certificate>& certificates) {
  logger().debug(fmt::format("Parsing EFI variable payload of size {} bytes", data.size()));
  // Offsets are 64-bit: sizes from the payload are at most 2^32 - 1 each, so
  // no sum below can wrap.
  const std::uint64_t size = data.size();
  std::uint64_t position = 0;
  while (position < size) {
    if (size - position < kListHeaderSize) {
      logger().debug("Reached end of data while looking for EFI_SIGNATURE_LIST header");
      break;
    }
    const std::uint64_t listSize = le32(data, position + 16);
    const std::uint64_t headerSize = le32(data, position + 20);
    const std::uint64_t signatureSize = le32(data, position + 24);
    // The lower bound guarantees that the position moves forward, the upper one that listEnd stays
    // inside the payload. Without a usable size the start of the next list is unknown, so the walk
    // ends here.
    if (listSize < kListHeaderSize || listSize > size - position) {
      logger().warning(fmt::format("Invalid EFI_SIGNATURE_LIST size {} at offset {}", listSize, position));
      break;
    }
    const std::uint64_t listEnd = position + listSize;
    // An entry size of 0 would keep the entry loop below at the same offset forever. The list size
    // has passed its check, so the next list can still be reached.
    if (signatureSize == 0) {
      logger().warning(
          fmt::format("Invalid EFI_SIGNATURE_LIST signature size {} at offset {}", signatureSize, position));
      position = listEnd;
      continue;
    }
    if (std::memcmp(data.data() + position, kCertX509Guid, sizeof kCertX509Guid) != 0) {
      logger().debug(
          fmt::format("Skipping unsupported EFI signature type {} at offset {}", guidText(data, position), position));
      position = listEnd;
      continue;
    }
    std::uint64_t entry = position + kListHeaderSize + headerSize;
    // A large headerSize can put entry beyond listEnd, so that is tested before the subtraction,
    // which would otherwise wrap. With a list of 128 bytes at offset 0, no extra header and
    // entries of 50 bytes, entries start at 28 and 78, and 128 ends the loop.
    while (entry <= listEnd && signatureSize <= listEnd - entry) {
      logger().debug(fmt::format("Parsing secure boot certificate at offset {}", entry));
      if (signatureSize > kOwnerSize) {
        try {
          certificates.push_back(common::ssl::X509Certificate::fromDer(
              data.substr(entry + kOwnerSize, signatureSize - kOwnerSize)));
        } catch (const std::exception& e) {
          logger().warning(fmt::format("Failed to parse secure boot certificate: {}", system_log::errorText(e)));
        }
      } else {
        logger().warning("Failed to parse secure boot certificate: entry holds no certificate data");
      }
      entry += signatureSize;
    }
    position = listEnd;
  }
  logger().debug(fmt::format("Parsed {} secure boot certificates", certificates.size()));
}

}  // namespace

std::vector<common::ssl::X509Certificate> _get_secure_boot_certificates_from_efivar_payload(
    std::string_view payload) noexcept {
  std::vector<common::ssl::X509Certificate> certificates;
  try {
    parse(payload, certificates);
  } catch (...) {
    // Only running out of memory gets here: keep what was read.
  }
  return certificates;
}

}  // namespace zuvo::legacy

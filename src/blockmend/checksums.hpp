// Block checksums of the zsync format: MD4 (RFC 1320, computed here so the
// process's OpenSSL providers stay as they are), the rolling checksum (two
// 16-bit sums, rolled one byte at a time) and SHA-1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace blockmend {

/// The MD4 digest of `data`, cut to `num_bytes` (at most 16).
std::string md4(std::string_view data, std::size_t num_bytes = 16);
/// Full MD4 into `out` (16 bytes).
void md4_into(const unsigned char* data, std::size_t size, unsigned char out[16]);

/// The rolling checksum of a block: a = sum of the bytes, b = sum of
/// (bytes left including this one) x byte, both modulo 2^16; the value is
/// a << 16 | b. With `num_bytes` < 4 only the low bytes are kept (the bytes
/// a control file stores).
std::uint32_t rsum(std::string_view block, std::size_t num_bytes = 4);
/// The full checksum moved on by one byte (`block_size` bytes per window).
std::uint32_t update_rsum(std::uint32_t rsum, unsigned char old_byte, unsigned char new_byte, std::size_t block_size);

/// SHA-1 of a stream of bytes, through OpenSSL's default provider.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* data, std::size_t size);
  /// The 20-byte digest; the object is spent afterwards.
  std::string digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string to_hex(std::string_view bytes);

}  // namespace blockmend

/*
 * Computes the checksums that block matching relies on: a cheap rolling sum to screen positions
 * and MD4 to confirm them. A scan calls rsum once for a window, then feeds the result to
 * update_rsum for each byte it moves, and calls md4_into where the weak sum matches. The free
 * functions keep no state between calls. Sha1 instead carries an OpenSSL context from construction
 * through its updates to one digest call.
 */
#include "blockmend/checksums.hpp"

#include "zuvocommon/utils/helpers.hpp"

#include <cstring>
#include <openssl/evp.h>
#include <stdexcept>

namespace blockmend {

// ---- MD4 (RFC 1320) ----

namespace {

// `s` must lie in 1 to 31: a shift by 32, which 0 would cause, is undefined.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Chaining state, starting at MD4's fixed initial values; blocks must be fed in message order,
// since each one builds on the last.
struct Md4State {
  std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  void block(const unsigned char* p) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
      x[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
             std::uint32_t(p[4 * i + 3]) << 24;
    std::uint32_t aa = a, bb = b, cc = c, dd = d;
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    // Round 1
    static const int r1[4] = {3, 7, 11, 19};
#pragma GCC unroll 16  // constant rotations and message indices
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = a + f(b, c, d) + x[i];
      // The registers change roles at each step, so one formula serves all; after 16 steps they
      // are back in their own places.
      a = d; d = c; c = b; b = rotl(t, r1[i % 4]);
    }
    // Round 2
    static const int r2[4] = {3, 5, 9, 13};
    static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
#pragma GCC unroll 16  // constant rotations and message indices
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = a + g(b, c, d) + x[o2[i]] + 0x5a827999;
      a = d; d = c; c = b; b = rotl(t, r2[i % 4]);
    }
    // Round 3
    static const int r3[4] = {3, 9, 11, 15};
    static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
#pragma GCC unroll 16  // constant rotations and message indices
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = a + h(b, c, d) + x[o3[i]] + 0x6ed9eba1;
      a = d; d = c; c = b; b = rotl(t, r3[i % 4]);
    }
    // Adding the state from before the block makes the step one-way, as MD4 requires.
    a += aa; b += bb; c += cc; d += dd;
  }
};

}  // namespace

void md4_into(const unsigned char* data, std::size_t size, unsigned char out[16]) {
  Md4State s;
  std::size_t full = size / 64 * 64;
  for (std::size_t i = 0; i < full; i += 64) s.block(data + i);
  unsigned char tail[128] = {};
  std::size_t rest = size - full;
  std::memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and 8 length bytes must fit after the rest. Size 119 leaves 55 bytes and fits
  // one block; size 120 leaves 56, so the length moves to a second block.
  std::size_t tailLen = rest < 56 ? 64 : 128;
  std::uint64_t bits = std::uint64_t(size) * 8;
  // The length is in bits, low byte first.
  for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  s.block(tail);
  if (tailLen == 128) s.block(tail + 64);
  std::uint32_t words[4] = {s.a, s.b, s.c, s.d};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
}

std::string md4(std::string_view data, std::size_t num_bytes) {
  unsigned char out[16];
  md4_into(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), std::min<std::size_t>(num_bytes, 16));
}

// ---- rolling checksum ----

std::uint32_t rsum(std::string_view block, std::size_t num_bytes) {
  // a = sum of the bytes; b = sum of (n - i) x byte i = n x a - sum of i x
  // byte i. Sixteen independent lanes let the compiler vectorise; 32-bit
  // sums wrap modulo 2^32, which keeps them right modulo 2^16.
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const std::size_t n = block.size();
  std::uint32_t laneA[16] = {}, laneW[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int k = 0; k < 16; ++k) {
      laneA[k] += p[i + k];
      laneW[k] += static_cast<std::uint32_t>(i + k) * p[i + k];
    }
  std::uint32_t a = 0, w = 0;
  for (int k = 0; k < 16; ++k) {
    a += laneA[k];
    w += laneW[k];
  }
  for (; i < n; ++i) {
    a += p[i];
    w += static_cast<std::uint32_t>(i) * p[i];
  }
  // For bytes 1, 2, 3: a = 6, w = 0 + 2 + 6 = 8, b = 3 x 6 - 8 = 10, which equals 3x1 + 2x2 + 1x3.
  std::uint32_t b = static_cast<std::uint32_t>(n) * a - w;
  std::uint32_t value = (a & 0xFFFF) << 16 | (b & 0xFFFF);
  // Four bytes skip the mask, as shifting a 32-bit one by 32 is undefined. Two bytes keep b alone.
  return num_bytes >= 4 ? value : value & ((1u << (8 * num_bytes)) - 1);
}

// Needs the full four-byte value, because b takes in all 16 bits of a.
std::uint32_t update_rsum(std::uint32_t value, unsigned char old_byte, unsigned char new_byte, std::size_t block_size) {
  std::uint16_t a = static_cast<std::uint16_t>(value >> 16), b = static_cast<std::uint16_t>(value);
  a = static_cast<std::uint16_t>(a + new_byte - old_byte);
  // Uses the a already updated. Rolling 1, 2, 3 to 2, 3, 4: a = 6 + 4 - 1 = 9, b = 10 + 9 - 3x1 =
  // 16.
  b = static_cast<std::uint16_t>(b + a - block_size * old_byte);
  return std::uint32_t(a) << 16 | b;
}

// ---- SHA-1 ----

struct Sha1::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  // On a throw here impl_ is already built, so its destructor frees the context.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 not available");
}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha1::~Sha1() = default;
void Sha1::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }
std::string Sha1::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string to_hex(std::string_view bytes) { return zuvo::common::hexlify(bytes); }

}  // namespace blockmend

/*
 * Computes file digests by reading a file in fixed-size chunks and feeding each chunk to one or
 * more hashers. The hashers share the same small interface of update and hexdigest, which lets one
 * template serve either algorithm and lets two of them share a single read. The incremental MD5
 * class wraps the same hasher for callers that supply the bytes themselves.
 */
#include "zuvocommon/utils/file_hash.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common {

namespace {

constexpr std::size_t kChunk = 262144;


// The descriptor is owned by a local object, so it is closed on the normal return and when a read
// error or the callback throws.
template <typename Update>
void readChunks(const std::string& path, Update update) {
  const UniqueFd fd = UniqueFd::open(path, O_RDONLY);
  std::vector<unsigned char> buf(kChunk);
  while (true) {
    interruptionPoint();
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any data was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path);
    }
    // Only zero means end of file. A short read is normal and passes on just the n bytes received.
    if (n == 0) return;
    update(buf.data(), static_cast<std::size_t>(n));
  }
}

std::string hex(const unsigned char* data, std::size_t n) {
  return hexlify(std::string_view(reinterpret_cast<const char*>(data), n));
}

}  // namespace

namespace {

struct Blake3 {
  Blake3() { blake3_hasher_init(&hasher); }
  void update(const unsigned char* d, std::size_t n) { blake3_hasher_update(&hasher, d, n); }
  std::string hexdigest() {
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return hex(out, sizeof out);
  }
  blake3_hasher hasher;
};

struct Md5 {
  Md5() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // When this throws, ctx is already constructed, so its deleter still frees the context.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw RuntimeError("MD5 is not available");
  }
  void update(const unsigned char* d, std::size_t n) { EVP_DigestUpdate(ctx.get(), d, n); }
  // Finalising ends the OpenSSL context: call this once and feed no data afterwards. MD5 sets len
  // to 16, which gives 32 hex digits.
  std::string hexdigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return hex(out, len);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

template <typename Hasher>
std::string digestOf(const std::string& path) {
  Hasher hasher;
  readChunks(path, [&](const unsigned char* d, std::size_t n) { hasher.update(d, n); });
  return hasher.hexdigest();
}

}  // namespace

// Algorithm names must match exactly, including case.
std::string compute_file_hash(const std::string& file_path, std::string_view algorithm) {
  if (algorithm == "blake3") return digestOf<Blake3>(file_path);
  if (algorithm == "md5") return digestOf<Md5>(file_path);
  throw ValueError("Invalid hash method '" + std::string(algorithm) + "', supported are 'blake3' and 'md5'");
}

FileDigests compute_md5_and_blake3(const std::string& file_path) {
  Md5 md5;
  Blake3 blake3;
  readChunks(file_path, [&](const unsigned char* d, std::size_t n) {
    md5.update(d, n);
    blake3.update(d, n);
  });
  return {md5.hexdigest(), blake3.hexdigest()};
}

bool verify_file_hash(std::string_view hash, const std::string& file_path, std::string_view algorithm) {
  return compute_file_hash(file_path, algorithm) == hash;
}

// Keeps the OpenSSL types out of the header.
struct Md5Stream::Impl {
  Md5 md5;
};

Md5Stream::Md5Stream() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Md5Stream::~Md5Stream() = default;

void Md5Stream::update(const void* data, std::size_t size) {
  impl_->md5.update(static_cast<const unsigned char*>(data), size);
}

std::string Md5Stream::hexdigest() { return impl_->md5.hexdigest(); }

}  // namespace zuvo::common

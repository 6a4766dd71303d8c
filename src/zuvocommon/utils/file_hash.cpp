#include "zuvocommon/utils/file_hash.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common {

namespace {

constexpr std::size_t kChunk = 262144;

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) OSError::raiseFromErrno(errno, path);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

template <typename Update>
void readChunks(const std::string& path, Update update) {
  Fd fd(path);
  std::vector<unsigned char> buf(kChunk);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path);
    }
    if (n == 0) return;
    update(buf.data(), static_cast<std::size_t>(n));
  }
}

std::string hex(const unsigned char* data, std::size_t n) {
  return hexlify(std::string_view(reinterpret_cast<const char*>(data), n));
}

}  // namespace

std::string compute_file_hash(const std::string& file_path, std::string_view algorithm) {
  if (algorithm == "blake3") {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    readChunks(file_path, [&](const unsigned char* d, std::size_t n) { blake3_hasher_update(&hasher, d, n); });
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return hex(out, sizeof out);
  }
  if (algorithm == "md5") {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw RuntimeError("MD5 is not available");
    readChunks(file_path, [&](const unsigned char* d, std::size_t n) { EVP_DigestUpdate(ctx.get(), d, n); });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return hex(out, len);
  }
  throw ValueError("Invalid hash method '" + std::string(algorithm) + "', supported are 'blake3' and 'md5'");
}

bool verify_file_hash(std::string_view hash, const std::string& file_path, std::string_view algorithm) {
  return compute_file_hash(file_path, algorithm) == hash;
}

}  // namespace zuvo::common

// File digests: "blake3" (32-byte BLAKE3) and "md5", as lower-case hex.
// Files are read in chunks of 262144 bytes, never whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zuvo::common {

/// Throws ValueError "Invalid hash method '<a>', supported are 'blake3' and
/// 'md5'" before opening the file; OSError when the file cannot be read.
std::string compute_file_hash(const std::string& file_path, std::string_view algorithm);
struct FileDigests {
  std::string md5;
  std::string blake3;
};
/// MD5 and BLAKE3 of a file in one read. Throws OSError.
FileDigests compute_md5_and_blake3(const std::string& file_path);
/// True when `hash` equals the computed digest exactly (case counts).
bool verify_file_hash(std::string_view hash, const std::string& file_path, std::string_view algorithm);

/// The MD5 of bytes fed in order, for data that is being written anyway.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(const void* data, std::size_t size);
  /// 32 lower-case hexadecimal digits; ends the stream.
  std::string hexdigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::common

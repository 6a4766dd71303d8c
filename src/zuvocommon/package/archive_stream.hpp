// Member-by-member tar streams for callers that hash or place every byte
// themselves (the backup archive): a writer that takes one header and then
// the member's content in blocks, and a reader that yields each header and
// then its content in blocks. Nothing is held whole.
//
// Written archives are POSIX pax (an extended header where a name, a time
// with a fraction of a second or a large value needs one), optionally
// through gzip or bzip2 at level 9.
// The reader takes tar archives only, plain or through gzip or bzip2.
// Names are UTF-8 whatever the process's locale is.
//
// Both take options for their tar format in the library's form
// "[module:]option[=value],..." (writing: module "pax", e.g.
// "hdrcharset=BINARY"; reading: module "tar", e.g.
// "tar:read_concatenated_archives"); they reach the format only, never the
// compression. An option the format does not know is refused with a
// ValueError that names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "zuvocommon/package/archive_member.hpp"

namespace zuvo::common::package {

/// One member header as the tar format records it.
struct TarEntry {
  std::string name;  // member name; the reader drops a final "/"
  MemberType type = MemberType::file;
  std::int64_t size = 0;   // content bytes (regular files only)
  std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::int64_t mtime = 0;  // seconds since the epoch
  long mtime_nsec = 0;
  std::string link_target;  // symbolic-link target or hard-link member name
};

enum class TarCompression { none, gzip, bzip2 };

class TarStreamWriter {
 public:
  /// Writes to `fd`, which stays the caller's; `name` is the file's name
  /// for errors. Throws RuntimeError, ValueError for refused `options`; a
  /// failed write throws the system's OSError naming the file.
  TarStreamWriter(int fd, TarCompression compression, std::string name = {}, const std::string& options = {});
  TarStreamWriter(const TarStreamWriter&) = delete;
  TarStreamWriter& operator=(const TarStreamWriter&) = delete;
  ~TarStreamWriter();

  /// Starts a member (a device member is a character device 0,0); a
  /// regular file must then get exactly `entry.size`
  /// bytes through write(). Throws RuntimeError naming the member.
  void begin(const TarEntry& entry);
  void write(const void* data, std::size_t size);
  /// Writes the end of the archive and flushes the compression stream.
  void finish();
  /// Gives the archive up: nothing more is written, not even its end.
  void abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TarStreamReader {
 public:
  /// Opens `path` for one pass. Throws RuntimeError when it cannot be read,
  /// ValueError for refused `options`.
  explicit TarStreamReader(const std::filesystem::path& path, const std::string& options = {});
  /// One pass over what `fd` reads from its current position on; `fd`
  /// stays the caller's and may be a pipe. `name` names it in errors.
  TarStreamReader(int fd, const std::string& name, const std::string& options = {});
  TarStreamReader(const TarStreamReader&) = delete;
  TarStreamReader& operator=(const TarStreamReader&) = delete;
  ~TarStreamReader();

  /// The next header, or false at the end of the archive. Throws
  /// RuntimeError for a damaged or unrecognised archive.
  bool next(TarEntry& entry);
  /// Up to `size` bytes of the current member's content; 0 at its end.
  std::size_t read(void* buffer, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::common::package

/*
 * Writes a tar package member by member through a descriptor and can then read the result back.
 * offset_ ties the steps together: add_archive puts a header and an archive there and moves it to
 * the next block boundary, and finish closes the file from it. Headers and padding go to explicit
 * offsets; archives made in place use the descriptor's own position. Call add_archive for the
 * members, then finish, then feed, since feed reads the size that finish sets.
 */
#include "zuvocommon/package/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTarBlock = 512;
constexpr std::uint64_t kTarRecord = 10240;
// The largest size a plain tar header holds (eleven octal digits).
constexpr std::uint64_t kPlainHeaderMaxSize = 077777777777ull;

void writeAt(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& name) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, name);
    p += n, size -= static_cast<std::size_t>(n), offset += static_cast<std::uint64_t>(n);
  }
}

void writeZeros(int fd, std::uint64_t size, std::uint64_t offset, const std::string& name) {
  static const char zeros[kTarRecord] = {};
  while (size > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof zeros));
    writeAt(fd, zeros, n, offset, name);
    size -= n, offset += n;
  }
}

std::uint64_t roundUp(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

// The status an inner archive's member gets: a regular file of the
// process's default mode, changed now.
struct stat memberStatus(std::uint64_t size) {
  // Zeroing first leaves owner and group ids at 0, so those of the running process do not enter
  // the status.
  struct stat st {};
  st.st_mode = S_IFREG | (0666 & ~current_umask());
  st.st_nlink = 1;
  st.st_size = static_cast<off_t>(size);
  st.st_mtim.tv_sec = std::time(nullptr);
  return st;
}

// Copies `size` bytes of `from` into `to` at `offset`, in the kernel where it
// can.
void copyInto(int from, int to, std::uint64_t size, std::uint64_t offset, const std::string& fromName,
              const std::string& toName) {
  loff_t in = 0, out = static_cast<loff_t>(offset);
  bool kernel = true;
  std::vector<char> buffer;
  while (size > 0) {
    interruptionPoint();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30));
    if (kernel) {
      // The call advances in and out itself, so after a refusal the read and write loop below goes
      // on where the kernel copy stopped.
      ssize_t n = ::copy_file_range(from, &in, to, &out, chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        size -= static_cast<std::uint64_t>(n);
        continue;
      }
      // Zero bytes while size is above 0 means the source is shorter than announced; without the
      // throw the loop would not end.
      if (n == 0) throw RuntimeError(fmt::format("'{}' ended early", fromName));
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) OSError::raiseFromErrno(errno, toName);
      kernel = false;
      buffer.resize(1 << 20);
    }
    ssize_t n = ::pread(from, buffer.data(), std::min(chunk, buffer.size()), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, fromName);
    if (n == 0) throw RuntimeError(fmt::format("'{}' ended early", fromName));
    writeAt(to, buffer.data(), static_cast<std::size_t>(n), static_cast<std::uint64_t>(out), toName);
    in += n, out += n, size -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

PartialPackage open_partial_package(const fs::path& final_path) {
  // The random ending keeps the name from matching "*.zuvo", so scan_packages does not list a
  // package that is still being written.
  std::string pattern = (final_path.parent_path() / ("." + final_path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) OSError::raiseFromErrno(errno, pattern);
  // mkstemp creates the file for its owner alone, so the usual mode has to be set afterwards.
  if (::fchmod(fd, 0666 & ~current_umask()) != 0) {
    // close and unlink may change errno, so it is saved first.
    const int error = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    OSError::raiseFromErrno(error, pattern);
  }
  return {fd, pattern};
}

PackageFileWriter::PackageFileWriter(int fd, std::string name, fs::path temp_dir)
    : fd_(fd), name_(std::move(name)), tempDir_(std::move(temp_dir)) {}

std::uint64_t PackageFileWriter::add_archive(const std::string& member, const std::vector<ArchiveFile>& files,
                                    const CreateOptions& options) {
  // An upper bound of the archive's size: the contents in whole blocks, a
  // header allowance per entry, and what a compressor may add.
  std::uint64_t bound = 4 * kTarRecord;
  // A negative size counts as 0. One file of 1000 bytes gives 40960 + 1024 + 4096 = 46080, and the
  // next line adds 720 and 1048576, so the bound is 1095376.
  for (const ArchiveFile& f : files) bound += roundUp(static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0)), kTarBlock) + 4096;
  bound += bound / 64 + (1u << 20);
  const bool external = options.compression == "gz" && use_pigz();
  // The trial header uses the bound, because the real size is not known yet. A header longer than
  // one block would not fit the gap and sends the archive through tempDir_.
  const bool inPlace = !external && bound <= kPlainHeaderMaxSize && tar_member_header(member, memberStatus(bound)).size() == kTarBlock;

  std::uint64_t size = 0;
  std::string header;
  if (inPlace) {
    const std::uint64_t start = offset_ + kTarBlock;
    // The archive is written from the descriptor's position on, so that is set behind the gap here
    // and read again afterwards to learn the size.
    if (::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) OSError::raiseFromErrno(errno, name_);
    write_archive_internal(fd_, fmt::format("{} ({})", name_, member), files, options);
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0) OSError::raiseFromErrno(errno, name_);
    size = static_cast<std::uint64_t>(end) - start;
    header = tar_member_header(member, memberStatus(size));
    // A longer header would overwrite the start of the archive that already follows the gap.
    if (header.size() != kTarBlock) throw RuntimeError(fmt::format("The header of '{}' outgrew its place", member));
    writeAt(fd_, header.data(), header.size(), offset_, name_);
  } else {
    const fs::path archive = tempDir_ / member;
    create_archive(archive, files, options);
    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) OSError::raiseFromErrno(errno, archive.string());
    try {
      struct stat st {};
      if (::fstat(in, &st) != 0) OSError::raiseFromErrno(errno, archive.string());
      size = static_cast<std::uint64_t>(st.st_size);
      header = tar_member_header(member, memberStatus(size));
      writeAt(fd_, header.data(), header.size(), offset_, name_);
      copyInto(in, fd_, size, offset_ + header.size(), archive.string(), name_);
    } catch (...) {
      ::close(in);
      throw;
    }
    ::close(in);
    std::error_code ignored;
    fs::remove(archive, ignored);
  }
  const std::uint64_t end = offset_ + header.size() + size;
  // With the header at 0 and 1000 bytes of archive, end is 1512; 24 zeros follow and the next
  // header goes to 1536.
  writeZeros(fd_, roundUp(end, kTarBlock) - end, end, name_);
  offset_ = roundUp(end, kTarBlock);
  return size;
}

std::uint64_t PackageFileWriter::finish() {
  // Two zero blocks close the archive; zeros fill its last record.
  const std::uint64_t end = roundUp(offset_ + 2 * kTarBlock, kTarRecord);
  // With offset_ at 1536 the end is 2560 rounded up to 10240, so 8704 zeros are written.
  writeZeros(fd_, end - offset_, offset_, name_);
  size_ = end;
  return size_;
}

void PackageFileWriter::feed(ArchiveOutputObserver& observer) const {
  observer.sizeRange(size_, size_);
  const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(4u << 20, size_));
  const std::unique_ptr<char[]> buffer(new char[chunk]);
  // size_ is 0 until finish has run, so an earlier call delivers no bytes.
  for (std::uint64_t at = 0; at < size_;) {
    interruptionPoint();
    ssize_t n = ::pread(fd_, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size_ - at)),
                        static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, name_);
    if (n == 0) throw RuntimeError(fmt::format("'{}' ended early", name_));
    observer.written(buffer.get(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
}

}  // namespace zuvo::common::package

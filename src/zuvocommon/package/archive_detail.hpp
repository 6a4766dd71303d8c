// Pieces shared by the files of the archive engine; not for other callers.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <locale.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct archive;        // libarchive's opaque handle
struct archive_entry;  // libarchive's opaque header

namespace zuvo::common::subprocess {
class PipeRelay;
}

namespace zuvo::common::logging {
class Logger;
}

namespace zuvo::common::package {

struct ArchiveFile;
struct ArchiveMember;
struct ExtractOptions;
enum class MemberRules;
class StagingArea;
class ArchiveProgress;
class ArchiveProgressListener;

const logging::Logger& archive_logger();

/// The member's name as UTF-8 (the raw name when it has no UTF-8 form).
std::string entry_name(struct ::archive_entry* e);
/// Name, type, link target, size and link facts of a libarchive header.
/// Without `hardlinks` the type is the recorded file type even where the
/// reader marked a hard link (cpio, whose links GNU cpio makes by inode:
/// CpioLinks).
ArchiveMember member_of_entry(struct ::archive_entry* e, bool hardlinks = true);

/// Runs the calling thread under C.UTF-8 for its lifetime, so that
/// libarchive writes and reads member names as UTF-8 whatever the process's
/// locale is (in the "C" locale it would mark non-ASCII names as binary).
class Utf8Locale {
 public:
  Utf8Locale() {
    // Made once per thread and kept until the thread ends: making a locale
    // costs more than reading a small member.
    static thread_local const Kept utf8;
    if (utf8.locale) previous_ = ::uselocale(utf8.locale);
  }
  ~Utf8Locale() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  struct Kept {
    locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    ~Kept() {
      if (locale) ::freelocale(locale);
    }
  };
  locale_t previous_ = static_cast<locale_t>(0);
};


/// The last `count` suffixes of the file name, in order (".tar", ".zstd").
std::vector<std::string> last_suffixes(const std::filesystem::path& path, std::size_t count);
std::string last_suffix(const std::filesystem::path& path);

/// The version "zstd --version" reports ("0" without one). Throws
/// RuntimeError "Zstd not available." when the program is missing or fails.
std::string zstd_version();

/// The total size of `files`, logged; with a listener, `progress` is made
/// with that total and the listener registered.
std::int64_t start_creation_progress(const std::vector<ArchiveFile>& files, ArchiveProgressListener* listener,
                                     std::optional<ArchiveProgress>& progress);

/// The raw bytes of an archive, read in blocks: a file, or one member of an
/// uncompressed tar or cpio file (an inner archive of a package file) read
/// in place, so that no copy of it lands on disk. Not copyable.
class ArchiveBytes {
 public:
  /// The file itself. Throws OSError naming it.
  explicit ArchiveBytes(const std::filesystem::path& file);
  /// The regular-file member `member` of `outer`. Throws FileNotFoundError
  /// when there is none, RuntimeError for a damaged outer archive.
  ArchiveBytes(const std::filesystem::path& outer, const std::string& member);
  /// The uncompressed archive `name` as a stream that `next` gives block
  /// by block (each valid until the next call; empty at the end). Its size
  /// is not known (0); nothing of it is decompressed again.
  ArchiveBytes(std::string name, std::function<std::string_view()> next);
  /// The uncompressed archive `name` as a stream read from the pipe `pipe`,
  /// which it owns (closed when it is destroyed). Its size is not known (0).
  ArchiveBytes(std::string name, int pipe);
  /// The uncompressed archive `name` as the stream that `relay` moves on:
  /// each byte is read once the relay has handed it to its pipes. The
  /// relay keeps its descriptors.
  ArchiveBytes(std::string name, subprocess::PipeRelay& relay);
  ~ArchiveBytes();
  ArchiveBytes(const ArchiveBytes&) = delete;
  ArchiveBytes& operator=(const ArchiveBytes&) = delete;

  /// The file, or the outer file's path followed by "/" and the member.
  const std::string& name() const { return name_; }
  std::int64_t size() const { return size_; }
  /// Given as an uncompressed stream (a function or a pipe).
  bool streamed() const { return static_cast<bool>(stream_) || piped_; }
  /// The open file, from its start, for another reader to take over: the
  /// bytes are the whole file and nothing of them was read() yet; -1
  /// otherwise. Its offset then tells how far that reader has come.
  int whole_file();
  /// Where the bytes lie in an open file, for another reader to take them
  /// from there: a member of an outer file, nothing of it read() yet.
  struct FileRange {
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t size = 0;
  };
  /// The member's range of the outer file (its descriptor stays this
  /// object's), when its data lie there in one piece and libarchive's
  /// reading of its first bytes agrees; nothing otherwise.
  std::optional<FileRange> member_range();
  /// The first bytes (up to 262, fewer in a shorter archive), without
  /// consuming them; call before the first read().
  std::string_view head();
  /// Everything head() read ahead (the head, usually a whole block or
  /// more), without consuming it; call before the first read().
  std::string_view ahead();
  /// The next block, valid until the next call; empty at the end. Throws
  /// OSError or RuntimeError.
  std::string_view read();
  /// Passes over up to `request` bytes without reading them, where that is
  /// possible; the number passed over (0: read instead).
  std::int64_t skip(std::int64_t request);
  /// For a reader that passes over the members' data (a listing): a pipe
  /// is read in small blocks, so that the data beyond a header mostly goes
  /// by skip() instead of being copied in.
  void read_for_headers() { headerReads_ = true; }
  /// From now on a block that read() gives from the file or pipe itself
  /// stays valid for `blocks` - 1 further calls, not only until the next;
  /// false (nothing changes) where the blocks are another reader's: a
  /// member of an outer archive, a stream given by a function.
  bool keep_blocks(std::size_t blocks);

 private:
  std::string_view next();
  // Reads at most `size` bytes of a pipe (through the relay, when there
  // is one); 0 at its end.
  std::size_t readPipe(char* into, std::size_t size);
  std::size_t readFile(char* into, std::size_t size);

  std::string name_;
  std::int64_t size_ = 0;
  int fd_ = -1;
  // The blocks read() fills in turn, each made at its first use.
  std::vector<std::unique_ptr<char[]>> buffers_ = std::vector<std::unique_ptr<char[]>>(1);
  std::size_t nextBuffer_ = 0;
  std::unique_ptr<ArchiveBytes> outerFile_;
  std::int64_t dataOffset_ = -1;  // a member's data in the outer file, in one piece
  std::function<std::string_view()> stream_;
  std::unique_ptr<struct ::archive, int (*)(struct ::archive*)> outer_{nullptr, nullptr};
  std::string pending_;  // what head() read ahead
  std::size_t pendingUsed_ = 0;
  std::int64_t position_ = 0;
  bool ended_ = false;
  bool piped_ = false;
  bool headerReads_ = false;
  int dropFd_ = -1;  // /dev/null, to pass over a pipe's bytes
  subprocess::PipeRelay* relay_ = nullptr;
};

/// A failure inside one of libarchive's callbacks: a failed system call is
/// kept and thrown again, whole, once libarchive has given up (so that the
/// caller sees "[Errno 28] No space left on device: '<file>'"); other
/// failures become libarchive's error text.
struct CallbackError {
  std::exception_ptr error;

  /// Runs `work`; false, with the error recorded in `a`, when it threw.
  bool run(struct ::archive* a, const std::function<void()>& work);
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

/// The last blocks of an uncompressed archive stream that a reader took,
/// with their offsets in the stream, so that the headers before a member
/// can be read again once the reader has found the member.
class RecentBytes {
 public:
  static constexpr std::size_t kKept = 8;
  /// A block the reader took, copied.
  void took(const void* data, std::size_t size);
  /// A block the reader took that stays where it is while the next
  /// kKept - 1 blocks are taken: kept without a copy.
  void kept(const void* data, std::size_t size);
  /// `size` bytes the reader passed over.
  void skipped(std::int64_t size) { end_ += size; }
  /// The bytes [offset, offset + size), when they are still kept: valid
  /// until the next call or block.
  std::optional<std::string_view> at(std::int64_t offset, std::size_t size) const;

 private:
  struct Block {
    std::int64_t start = 0;
    std::string_view bytes;
    std::string copy;  // took()'s bytes; its room is used again
  };
  Block& next(std::size_t size);

  std::array<Block, kKept> blocks_;  // a ring: blocks_[first_] is the oldest
  std::size_t count_ = 0;
  std::size_t first_ = 0;
  std::int64_t end_ = 0;
  mutable std::string joined_;  // a range that spans blocks
};

/// Refuses (ValueError) the tar archive `shown` when the headers that lead
/// to the member whose first header lies at `offset` hold a pax global
/// header setting "size", "path" or "linkpath": GNU tar applies those to
/// every later member (and then reads data as headers), libarchive ignores
/// them, so the two would extract different members.
void check_tar_header_chain(const RecentBytes& recent, std::int64_t offset, const std::string& shown);

/// "zstd", "gz", "bzip2", "cpio" or "tar" by the first bytes of an archive;
/// throws get_file_type's TypeError.
std::string file_type_of(std::string_view head);
/// Whether `head` begins a Zstandard stream: a frame, or a skippable frame
/// (which the stream's next frame follows).
bool starts_zstd_stream(std::string_view head);
/// extraction_decompressor of `archive`, whose first bytes are `head`.
std::vector<std::string> extraction_decompressor_for(const std::filesystem::path& archive, std::string_view head,
                                                     const std::function<bool()>& pigz = nullptr);

/// extract_command with the archive type given by `type` where the name
/// does not tell it.
std::vector<std::string> extract_command_for(const std::filesystem::path& archive,
                                             const std::function<std::string()>& type,
                                             const std::optional<std::string>& file_pattern);

/// "tar" or "cpio": the type of the archive behind the compression of
/// `bytes`, by its content (whatever its name says); call before the
/// first read(). Throws TypeError for anything else.
std::string content_type_of(ArchiveBytes& bytes);

/// The members of `bytes` (tar or cpio, compressed or not), in archive
/// order; a cpio archive's members carry their recorded file types and
/// link facts, and `cpioDeferring` (when given) tells whether it is of the
/// newc or crc format. An archive for which the reader warns (junk skipped
/// before a header) is refused.
std::vector<ArchiveMember> list_members(ArchiveBytes& bytes, bool* cpioDeferring = nullptr);
/// list_members, each member handed to `read` as it is read, none kept.
void read_members(ArchiveBytes& bytes, bool* cpioDeferring, const std::function<void(ArchiveMember&&)>& read);

/// libarchive's reading of `bytes` (uncompressed, or decompressed here):
/// every member it reads is checked and those the options take are written
/// into the caller's staging area, which the caller commits; messages name
/// files as they will lie below `shown`. Hands every member it read, taken
/// or not, to `read`, in archive order, as list_members gives them (with
/// `cpioDeferring`), so that the one reading both extracts and is compared
/// with a program's (extract_compared).
void extract_internal_reading(ArchiveBytes& bytes, StagingArea& staging, const std::filesystem::path& shown,
                              const ExtractOptions& options, bool* cpioDeferring,
                              const std::function<void(const ArchiveMember&)>& read);

/// Who writes the members of an extraction whose two readings are compared.
enum class Way {
  external,  // the extracting program (confined), libarchive's reading beside it
  internal,  // libarchive's reading, the program's listing beside it
};
/// Every extraction of a package: the archive decompressed once by the
/// program every layer runs (extraction_decompressor), the stream read by
/// GNU tar (or GNU cpio) and by libarchive, one of them writing as `way`
/// says (a file pattern or selection always by libarchive), and the two
/// readings compared member by member before anything is committed.
/// Messages name files below `shown`.
void extract_compared(const std::function<std::unique_ptr<ArchiveBytes>()>& open, StagingArea& staging,
                      const std::filesystem::path& shown, const ExtractOptions& options, Way way);

/// Output of a child as the engine logs and reports it: decoded as UTF-8,
/// undecodable bytes dropped.
std::string output_text(const std::string& bytes);

}  // namespace zuvo::common::package

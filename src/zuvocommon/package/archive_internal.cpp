// The internal way: tar streams read and written with libarchive, gzip and
// bzip2 through its filters, Zstandard through libzstd streams behind its
// read and write callbacks; members are written to disk by the engine's own
// writer, relative to the staging directory's open descriptor. Everything
// is streamed in blocks.
//
// Names are UTF-8: each operation runs under a thread-local C.UTF-8 locale,
// so libarchive converts nothing (and never writes hdrcharset=BINARY),
// whatever the process's locale is.
#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sched.h>
#include <locale.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_detail.hpp"
#include "zuvocommon/system/account_ids.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kTarRecordSize = 10240;
constexpr std::size_t kHeadSize = 262;
constexpr std::size_t kHeadRead = 65536;
constexpr std::size_t kHeaderRead = 16384;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

void writeAll(int fd, const void* data, std::size_t size, const std::string& name) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, name);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void archiveFailure(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  throw RuntimeError(fmt::format("{}: {}", what, text ? text : "unknown error"));
}

// ---- reading ----

}  // namespace

bool CallbackError::run(struct archive* a, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const OSError& e) {
    if (!error) error = std::current_exception();
    archive_set_error(a, e.errnum() > 0 ? e.errnum() : EIO, "%s", e.what());
  } catch (const std::exception& e) {
    archive_set_error(a, EINVAL, "%s", e.what());
  }
  return false;
}

// ---- ArchiveBytes ----

ArchiveBytes::ArchiveBytes(const fs::path& file) : name_(file.string()) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) OSError::raiseFromErrno(errno, name_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) OSError::raiseFromErrno(errno, name_);
  size_ = st.st_size;
}

namespace {

// The outer archive's reader pulls the outer file's raw bytes.
la_ssize_t outerRead(struct archive* a, void* self, const void** buffer) {
  auto* bytes = static_cast<ArchiveBytes*>(self);
  try {
    std::string_view block = bytes->read();
    *buffer = block.data();
    return static_cast<la_ssize_t>(block.size());
  } catch (const std::exception& e) {
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

la_int64_t outerSkip(struct archive*, void* self, la_int64_t request) {
  try {
    return static_cast<ArchiveBytes*>(self)->skip(request);
  } catch (const std::exception&) {
    return 0;  // libarchive reads instead
  }
}

}  // namespace

ArchiveBytes::ArchiveBytes(const fs::path& outer, const std::string& member)
    : name_((outer / member).string()), outerFile_(std::make_unique<ArchiveBytes>(outer)),
      outer_(archive_read_new(), archive_read_free) {
  struct archive* a = outer_.get();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_cpio(a);
  archive_read_set_callback_data(a, outerFile_.get());
  archive_read_set_read_callback(a, &outerRead);
  archive_read_set_skip_callback(a, &outerSkip);
  if (archive_read_open1(a) != ARCHIVE_OK) archiveFailure(a, fmt::format("Failed to open archive '{}'", outer.string()));
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF)
      throw FileNotFoundError(fmt::format("No member '{}' in archive '{}'", member, outer.string()));
    if (r < ARCHIVE_WARN) archiveFailure(a, fmt::format("Failed to read archive '{}'", outer.string()));
    if (entry_name(entry) == member && archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry)) {
      size_ = archive_entry_size(entry);
      // The outer archive is not compressed: what its reader has consumed
      // up to here is where the member's data begin.
      if (archive_entry_sparse_count(entry) == 0) dataOffset_ = archive_filter_bytes(a, 0);
      return;
    }
  }
}

ArchiveBytes::ArchiveBytes(std::string name, std::function<std::string_view()> next)
    : name_(std::move(name)), stream_(std::move(next)) {}

ArchiveBytes::ArchiveBytes(std::string name, int pipe) : name_(std::move(name)), fd_(pipe), piped_(true) {}

ArchiveBytes::ArchiveBytes(std::string name, subprocess::PipeRelay& relay)
    : name_(std::move(name)), fd_(relay.source()), piped_(true), relay_(&relay) {}

ArchiveBytes::~ArchiveBytes() {
  if (fd_ >= 0 && !relay_) ::close(fd_);
  if (dropFd_ >= 0) ::close(dropFd_);
}

int ArchiveBytes::whole_file() {
  if (fd_ < 0 || piped_ || outer_ || stream_ || pendingUsed_ > 0 ||
      position_ != static_cast<std::int64_t>(pending_.size()))
    return -1;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return -1;
  pending_.clear();
  position_ = 0;
  ended_ = false;
  return fd_;
}

std::optional<ArchiveBytes::FileRange> ArchiveBytes::member_range() {
  if (!outer_ || dataOffset_ < 0 || pendingUsed_ > 0 || position_ != static_cast<std::int64_t>(pending_.size()))
    return std::nullopt;
  const int fd = outerFile_->fd_;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || dataOffset_ + size_ > st.st_size) return std::nullopt;
  // The offset is checked against libarchive's own reading of the first
  // bytes: where they differ, the bytes are read through libarchive.
  const std::string_view first = head();
  std::string there(first.size(), '\0');
  ssize_t n;
  do n = ::pread(fd, there.data(), there.size(), static_cast<off_t>(dataOffset_));
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(there.size()) || there != first) return std::nullopt;
  return FileRange{fd, dataOffset_, size_};
}

std::string_view ArchiveBytes::head() {
  // A file's head is read on its own, a little more than needed for a
  // compressed head's decompression: only what is read is touched, and a
  // fresh block of memory costs more than the read.
  if (fd_ >= 0 && !outer_ && !stream_ && pending_.empty() && !ended_) {
    pending_.resize(kHeadRead);
    const std::size_t n = piped_ ? readPipe(pending_.data(), pending_.size()) : readFile(pending_.data(), pending_.size());
    pending_.resize(n);
    position_ += static_cast<std::int64_t>(n);
    if (n == 0) ended_ = true;
  }
  while (!ended_ && pending_.size() < kHeadSize) {
    std::string_view block = next();
    if (block.empty()) break;
    pending_.append(block);
  }
  return std::string_view(pending_).substr(0, kHeadSize);
}

std::string_view ArchiveBytes::ahead() {
  head();
  return pending_;
}

std::string_view ArchiveBytes::read() {
  if (pendingUsed_ < pending_.size()) {
    std::string_view rest = std::string_view(pending_).substr(pendingUsed_);
    pendingUsed_ = pending_.size();
    return rest;
  }
  return next();
}

std::string_view ArchiveBytes::next() {
  if (ended_) return {};
  if (stream_) {
    const std::string_view block = stream_();
    ended_ = block.empty();
    position_ += static_cast<std::int64_t>(block.size());
    return block;
  }
  if (outer_) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(outer_.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      ended_ = true;
      return {};
    }
    if (r < ARCHIVE_WARN) archiveFailure(outer_.get(), fmt::format("Failed to read '{}'", name_));
    if (offset != position_) throw RuntimeError(fmt::format("Failed to read '{}': a sparse member", name_));
    position_ += static_cast<std::int64_t>(size);
    return {static_cast<const char*>(block), size};
  }
  std::unique_ptr<char[]>& buffer = buffers_[nextBuffer_];
  nextBuffer_ = (nextBuffer_ + 1) % buffers_.size();
  if (!buffer) buffer.reset(new char[kBlock]);
  const std::size_t n =
      piped_ ? readPipe(buffer.get(), headerReads_ ? kHeaderRead : kBlock) : readFile(buffer.get(), kBlock);
  if (n == 0) ended_ = true;
  position_ += static_cast<std::int64_t>(n);
  return {buffer.get(), n};
}

bool ArchiveBytes::keep_blocks(std::size_t blocks) {
  if (outer_ || stream_) return false;
  // Slots added behind the one filled next: the blocks given so far keep
  // theirs until every other slot has been filled once.
  while (buffers_.size() < blocks)
    buffers_.insert(buffers_.begin() + static_cast<std::ptrdiff_t>(nextBuffer_), std::unique_ptr<char[]>());
  return true;
}

std::size_t ArchiveBytes::readFile(char* into, std::size_t size) {
  ssize_t n;
  do n = ::read(fd_, into, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) OSError::raiseFromErrno(errno, name_);
  return static_cast<std::size_t>(n);
}

std::size_t ArchiveBytes::readPipe(char* into, std::size_t size) {
  if (relay_) size = relay_->ahead(size);
  if (size == 0) return 0;
  const std::size_t n = readFile(into, size);
  if (relay_) relay_->took(n);
  return n;
}

std::int64_t ArchiveBytes::skip(std::int64_t request) {
  // Only a file or a pipe read straight from its descriptor, before
  // anything was peeked, can be passed over: a pipe's bytes go to
  // /dev/null without being copied.
  if (outer_ || stream_ || request <= 0 || pendingUsed_ < pending_.size() || ended_) return 0;
  if (!piped_) {
    if (::lseek(fd_, static_cast<off_t>(request), SEEK_CUR) < 0) return 0;
    position_ += request;
    return request;
  }
  if (dropFd_ < 0) dropFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (dropFd_ < 0) return 0;
  std::int64_t passed = 0;
  while (passed < request) {
    std::size_t asked = static_cast<std::size_t>(request - passed);
    if (relay_) asked = relay_->ahead(asked);
    const ssize_t n = asked == 0 ? 0 : ::splice(fd_, nullptr, dropFd_, nullptr, asked, 0);
    if (n > 0 && relay_) relay_->took(static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (passed == 0) return 0;  // read instead, which says why
      break;
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    passed += n;
  }
  position_ += passed;
  return passed;
}

namespace {

// Chunks passed between two threads: the producer takes a spare chunk,
// fills it and hands it on; the consumer takes the chunks in order and
// gives each back once done with it. A failure of either side, and the
// end of the producer's chunks, reach the other; stop() releases both.
template <typename Chunk>
class ChunkHandOff {
 public:
  void addSpare(Chunk chunk) { giveBack(std::move(chunk)); }

  // The producer's next chunk to fill; nothing once stopped. Throws the
  // consumer's failure.
  std::optional<Chunk> takeSpare() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stopped_ || error_ || !spare_.empty(); });
    if (error_) std::rethrow_exception(error_);
    if (stopped_) return std::nullopt;
    Chunk chunk = std::move(spare_.front());
    spare_.pop_front();
    return chunk;
  }

  void handOn(Chunk chunk) {
    change([&] { ready_.push_back(std::move(chunk)); });
  }

  // The producer has no more chunks.
  void end() {
    change([&] { ended_ = true; });
  }

  // Either side failed: no more chunks, and the other side gets `error`.
  void fail(std::exception_ptr error) {
    change([&] {
      if (!error_) error_ = error;
      ended_ = true;
    });
  }

  // The consumer's next chunk; nothing at the end or once stopped. Throws
  // the failure that ended the chunks, once those before it are taken.
  std::optional<Chunk> takeReady() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stopped_ || ended_ || !ready_.empty(); });
    if (stopped_) return std::nullopt;
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    return chunk;
  }

  void giveBack(Chunk chunk) {
    change([&] { spare_.push_back(std::move(chunk)); });
  }

  // Both sides are released for good (the owner goes).
  void stop() {
    change([&] { stopped_ = true; });
  }

  bool stopped() {
    std::lock_guard guard(lock_);
    return stopped_;
  }

  std::exception_ptr error() {
    std::lock_guard guard(lock_);
    return error_;
  }

 private:
  // Makes a change under the lock, and wakes the other side.
  template <typename Change>
  void change(const Change& made) {
    {
      std::lock_guard guard(lock_);
      made();
    }
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_, spare_;
  bool ended_ = false, stopped_ = false;
  std::exception_ptr error_;
};

// What an archive reader reads: the raw bytes, optionally
// Zstandard-decompressed, counted into a progress.
struct ReadSource {
  ArchiveBytes* bytes = nullptr;
  ProgressFileWrapper* counter = nullptr;
  CallbackError failure;

  // Zstandard: a thread of its own reads the raw bytes and decompresses
  // them into chunks, while the reader's thread takes the chunks and writes
  // the files, as "zstd -dc | tar x" overlaps the two. Everything below is
  // the decompressing thread's, except the hand-off.
  struct Chunk {
    std::vector<char> data;
    std::size_t size = 0;
    std::int64_t raw = 0;  // raw bytes read for it, counted when it is taken
  };
  bool zstd = false;
  ZSTD_DCtx* dctx = nullptr;
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool rawEnd = false;
  std::size_t lastFrameResult = 0;
  ChunkHandOff<Chunk> chunks;
  std::optional<Chunk> taken;  // the reader's current chunk
  std::thread worker;

  ~ReadSource() {
    if (worker.joinable()) {
      chunks.stop();
      worker.join();
    }
    if (dctx) ZSTD_freeDCtx(dctx);
  }

  void startZstd() {
    zstd = true;
    dctx = ZSTD_createDCtx();
    for (int i = 0; i < 4; ++i) chunks.addSpare(Chunk{std::vector<char>(kBlock), 0, 0});
    worker = std::thread([this] { decompressAll(); });
  }

  // The decompressing thread.
  void decompressAll() {
    try {
      for (;;) {
        std::optional<Chunk> chunk = chunks.takeSpare();
        if (!chunk) return;
        const bool more = fill(*chunk);
        if (chunk->size > 0 || chunk->raw > 0) chunks.handOn(std::move(*chunk));
        if (!more) {
          chunks.end();
          return;
        }
      }
    } catch (...) {
      chunks.fail(std::current_exception());
    }
  }

  // Decompresses into `chunk` until it is full; false at the stream's end.
  bool fill(Chunk& chunk) {
    chunk.size = 0;
    chunk.raw = 0;
    while (chunk.size < chunk.data.size()) {
      if (in.pos == in.size && !rawEnd) {
        std::string_view block = bytes->read();
        chunk.raw += static_cast<std::int64_t>(block.size());
        if (block.empty()) rawEnd = true;
        else in = {block.data(), block.size(), 0};
      }
      if (in.pos == in.size && rawEnd && lastFrameResult == 0) return false;
      const std::size_t before = chunk.size;
      ZSTD_outBuffer out{chunk.data.data(), chunk.data.size(), chunk.size};
      std::size_t r = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(r)) throw RuntimeError(fmt::format("{}: {}", bytes->name(), ZSTD_getErrorName(r)));
      chunk.size = out.pos;
      lastFrameResult = r;
      if (in.pos == in.size && rawEnd && r != 0 && chunk.size == before)
        throw RuntimeError(fmt::format("{}: truncated Zstandard stream", bytes->name()));
    }
    return true;
  }

  static la_ssize_t readCallback(struct archive* a, void* self, const void** buffer) {
    auto* s = static_cast<ReadSource*>(self);
    la_ssize_t result = -1;
    s->failure.run(a, [&] {
      result = s->zstd ? s->takeChunk(buffer) : s->chained ? s->readChained(buffer) : s->readRaw(buffer);
      if (result > 0 && s->lasting) s->recent.kept(*buffer, static_cast<std::size_t>(result));
      else if (result > 0) s->recent.took(*buffer, static_cast<std::size_t>(result));
    });
    return result;
  }

  // gzip and bzip2: a reader of its own (libarchive's filters, the raw
  // format) decompresses, so that the archive reader, and `recent`, see
  // the archive's own bytes.
  std::unique_ptr<struct archive, int (*)(struct archive*)> chained{nullptr, nullptr};

  void startChained() {
    chained = {archive_read_new(), archive_read_free};
    struct archive* c = chained.get();
    archive_read_support_filter_gzip(c);
    archive_read_support_filter_bzip2(c);
    archive_read_support_format_raw(c);
    archive_read_set_callback_data(c, this);
    archive_read_set_read_callback(c, &chainedCallback);
    struct archive_entry* entry = nullptr;
    if (archive_read_open1(c) != ARCHIVE_OK || archive_read_next_header(c, &entry) != ARCHIVE_OK) chainedFailure();
  }

  static la_ssize_t chainedCallback(struct archive* a, void* self, const void** buffer) {
    auto* s = static_cast<ReadSource*>(self);
    la_ssize_t result = -1;
    s->failure.run(a, [&] { result = s->readRaw(buffer); });
    return result;
  }

  la_ssize_t readChained(const void** buffer) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(chained.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r < ARCHIVE_WARN) chainedFailure();
    *buffer = block;
    return static_cast<la_ssize_t>(size);
  }

  [[noreturn]] void chainedFailure() {
    failure.rethrow();
    archiveFailure(chained.get(), fmt::format("Failed to read '{}'", bytes->name()));
  }

  /// The archive's bytes as the reader took them (tar header chains).
  RecentBytes recent;
  /// The blocks come from `bytes` itself, which keeps the last ones
  /// (ArchiveBytes::keep_blocks) as long as `recent` does.
  bool lasting = false;

  la_ssize_t readRaw(const void** buffer) {
    std::string_view block = bytes->read();
    if (!block.empty() && counter) counter->count(static_cast<std::int64_t>(block.size()));
    *buffer = block.data();
    return static_cast<la_ssize_t>(block.size());
  }

  // The next decompressed chunk; the previous one goes back to the thread.
  la_ssize_t takeChunk(const void** buffer) {
    if (taken) {
      chunks.giveBack(std::move(*taken));
      taken.reset();
    }
    taken = chunks.takeReady();
    if (!taken) return 0;
    if (taken->raw > 0 && counter) counter->count(taken->raw);
    *buffer = taken->data.data();
    return static_cast<la_ssize_t>(taken->size);
  }

  // Passes over data that is not wanted (members of an uncompressed
  // archive); 0, so that libarchive reads instead, where that is not possible.
  static la_int64_t skipCallback(struct archive*, void* self, la_int64_t request) {
    auto* s = static_cast<ReadSource*>(self);
    if (s->zstd || s->chained) return 0;
    la_int64_t skipped = 0;
    try {
      skipped = s->bytes->skip(request);
    } catch (const std::exception&) {
      return 0;
    }
    if (skipped > 0 && s->counter) s->counter->count(skipped);
    if (skipped > 0) s->recent.skipped(skipped);
    return skipped;
  }
};

// The first `size` bytes the archive decompresses to, taken from the raw
// bytes already read ahead (ArchiveBytes::ahead()) by the library of the
// compression the reader below would choose; nothing when that does not
// give them all: another compression, a first member or frame shorter than
// `size`, damaged data. The reader then reads the archive as a whole and
// says why. Decompressing a few hundred bytes costs next to nothing, where
// the reader would set up its filters and read ahead megabytes.
std::optional<std::string> decompressed_head(ArchiveBytes& bytes, std::size_t size) {
  const std::string_view raw = bytes.ahead();
  std::string out(size, '\0');
  if (last_suffix(bytes.name()) == ".zstd" || starts_zstd_stream(raw)) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) return std::nullopt;
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    while (to.pos < to.size && in.pos < in.size) {
      // 0 at a frame's end (a skippable frame's too): the next frame follows.
      const std::size_t r = ZSTD_decompressStream(dctx.get(), &to, &in);
      if (ZSTD_isError(r)) return std::nullopt;
    }
    if (to.pos < to.size) return std::nullopt;
    return out;
  }
  if (raw.starts_with("\x1F\x8B\x08")) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(raw.size(), UINT32_MAX));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(size);
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    const bool whole = (rc == Z_OK || rc == Z_STREAM_END) && z.avail_out == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
  }
  if (raw.starts_with("BZh")) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return std::nullopt;
    z.next_in = const_cast<char*>(raw.data());
    z.avail_in = static_cast<unsigned int>(std::min<std::size_t>(raw.size(), UINT32_MAX));
    z.next_out = out.data();
    z.avail_out = static_cast<unsigned int>(size);
    int rc = BZ_OK;
    while (rc == BZ_OK && z.avail_out > 0 && z.avail_in > 0) rc = BZ2_bzDecompress(&z);
    const bool whole = (rc == BZ_OK || rc == BZ_STREAM_END) && z.avail_out == 0;
    BZ2_bzDecompressEnd(&z);
    if (!whole) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

class Reader {
 public:
  enum class Formats { tar, tarAndCpio, raw };

  Reader(ArchiveBytes& bytes, ProgressFileWrapper* counter, Formats formats)
      : owner_(archive_read_new(), archive_read_free), a_(owner_.get()) {
    src_.bytes = &bytes;
    src_.counter = counter;
    // Zstandard by the ".zstd" suffix or, for the older packages' inner
    // archives that carry no such suffix, by the frame's magic number.
    if (bytes.streamed()) {
      // Decompressed already.
    } else if (last_suffix(bytes.name()) == ".zstd" || starts_zstd_stream(bytes.head())) {
      src_.startZstd();
    } else if (formats == Formats::raw) {
      archive_read_support_filter_gzip(a_);
      archive_read_support_filter_bzip2(a_);
    } else if (const std::string_view head = bytes.head(); head.starts_with("\x1F\x8B") || head.starts_with("BZh")) {
      src_.startChained();
    }
    checkChains_ = formats != Formats::raw;
    src_.lasting = checkChains_ && !src_.zstd && !src_.chained && bytes.keep_blocks(RecentBytes::kKept);
    if (formats == Formats::raw) {
      archive_read_support_format_raw(a_);
    } else {
      archive_read_support_format_tar(a_);
      archive_read_support_format_gnutar(a_);
      if (formats == Formats::tarAndCpio) archive_read_support_format_cpio(a_);
    }
    archive_read_set_callback_data(a_, &src_);
    archive_read_set_read_callback(a_, &ReadSource::readCallback);
    archive_read_set_skip_callback(a_, &ReadSource::skipCallback);
    if (archive_read_open1(a_) != ARCHIVE_OK) fail(fmt::format("Failed to open archive '{}'", bytes.name()));
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  struct archive* get() { return a_; }
  /// The next header, or nullptr at the end.
  struct archive_entry* next() {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // A warning (bytes skipped to find the next header, a header the
    // reader could only partly read) means another reader may read the
    // same bytes differently: the archive is refused.
    if (r == ARCHIVE_WARN) {
      const char* text = archive_error_string(a_);
      throw ValueError(fmt::format("Refusing archive '{}': {}", escaped_utf8(name()), escaped_utf8(text ? text : "warning")));
    }
    if (r != ARCHIVE_OK) fail(fmt::format("Failed to read archive '{}'", name()));
    if (checkChains_ && (archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR)
      check_tar_header_chain(src_.recent, archive_read_header_position(a_), name());
    return entry;
  }
  /// The next block of the current member's content; false at its end.
  bool data(const void*& buffer, std::size_t& size, la_int64_t& offset, const std::string& member) {
    int r = archive_read_data_block(a_, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) fail(fmt::format("Failed to read '{}'", member));
    return true;
  }
  const std::string& name() const { return src_.bytes->name(); }

  /// Throws what a callback failed with, else libarchive's error.
  [[noreturn]] void fail(const std::string& what) {
    src_.failure.rethrow();
    archiveFailure(a_, what);
  }

 private:
  // Freed on every path, also when the constructor fails; after src_,
  // whose decompressing thread the reader's callbacks may still wait on.
  ReadSource src_;
  std::unique_ptr<struct archive, int (*)(struct archive*)> owner_;
  struct archive* a_;
  bool checkChains_ = false;
};

// The newc and crc formats keep the data of a multiply linked file with
// one of its links only (CpioLinks).
bool deferringCpio(int format) {
  return format == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || format == ARCHIVE_FORMAT_CPIO_SVR4_CRC;
}


// Owner and group names of the members, looked up once each per
// extraction.
struct AccountLookup {
  std::map<std::string, la_int64_t, std::less<>> users;
  std::map<std::string, la_int64_t, std::less<>> groups;

  template <class Find>
  static la_int64_t cached(std::map<std::string, la_int64_t, std::less<>>& cache, const char* name, la_int64_t id,
                           Find find) {
    if (!name || !*name) return id;
    auto it = cache.find(std::string_view(name));
    if (it == cache.end()) {
      const auto found = find(std::string(name));
      it = cache.emplace(name, found ? static_cast<la_int64_t>(*found) : -1).first;
    }
    return it->second < 0 ? id : it->second;
  }
  static la_int64_t user(void* self, const char* name, la_int64_t id) {
    return cached(static_cast<AccountLookup*>(self)->users, name, id, common::userIdOf);
  }
  static la_int64_t group(void* self, const char* name, la_int64_t id) {
    return cached(static_cast<AccountLookup*>(self)->groups, name, id, common::groupIdOf);
  }
};

// Writes the members of one extraction below the staging directory. Every
// name is resolved relative to the staging's open directory, one component
// at a time and never through a link (the validator has refused ".." and
// every name below a link of the archive), and the descriptors of parent
// directories are kept while their members follow, so a member costs about
// what it costs tar: one open, its writes, its mode and times, one close.
// Directories get their modes and times at the end (deepest first), as
// members keep arriving inside them; a directory the archive does not list
// is made as tar makes it, 0777 less the umask.
class DiskWriter {
 public:
  DiskWriter(const fs::path& root, const fs::path& shown)
      : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), shown_(shown),
        asRoot_(::geteuid() == 0) {
    if (root_.get() < 0) OSError::raiseFromErrno(errno, root.string());
  }
  ~DiskWriter() { closeDirectories(); }
  /// Members of a cpio archive belong to the extracting user even as root,
  /// as GNU cpio extracts them without their owners.
  void dropOwners() { asRoot_ = false; }
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  /// Writes `member` from the header `entry`; its content comes from the
  /// reader only `withData` (a cpio member made later from a copy of its
  /// header has none).
  void write(Reader& reader, struct archive_entry* entry, const ArchiveMember& member, const std::string& rel,
             const std::string& hardTarget, bool withData) {
    if (dirs_.size() > kOpenDirectories) closeDirectories();
    const std::size_t slash = rel.rfind('/');
    const int parent = directory(slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const timespec times[2] = {archive_entry_atime_is_set(entry)
                                   ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                                   : timespec{0, UTIME_OMIT},
                               {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    // Set-user and set-group bits only with the owner restored.
    const mode_t mode = archive_entry_perm(entry) & (asRoot_ ? 07777 : 01777);
    switch (member.type) {
      case MemberType::directory: {
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
          if (errno != EEXIST) fail(rel);
          replaceNonDirectory(parent, name, rel);
        }
        Fixup f{rel, mode, {times[0], times[1]}, {0, 0}};
        if (asRoot_) f.owner = owner(entry);
        fixups_.push_back(std::move(f));
        break;
      }
      case MemberType::file: {
        Fd fd(create(parent, name, rel, mode));
        std::int64_t end = 0;
        const void* buffer;
        std::size_t size;
        la_int64_t offset;
        while (withData && reader.data(buffer, size, offset, member.name)) {
          interruptionPoint();
          auto p = static_cast<const char*>(buffer);
          while (size > 0) {
            ssize_t n = ::pwrite(fd.get(), p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(rel);
            p += n;
            size -= static_cast<std::size_t>(n);
            offset += n;
          }
          end = std::max<std::int64_t>(end, offset);
        }
        // A sparse member ends in a hole.
        if (withData && archive_entry_size(entry) > end && ::ftruncate(fd.get(), archive_entry_size(entry)) != 0) fail(rel);
        if (asRoot_) {
          auto [uid, gid] = owner(entry);
          if (::fchown(fd.get(), uid, gid) != 0) fail(rel);
        }
        // The creation mode lost what the umask holds, and chown() drops
        // the set-user bits: only then is the mode set again.
        if ((mode & ~umask_) != mode || (mode & 06000) != 0)
          if (::fchmod(fd.get(), mode) != 0) fail(rel);
        if (::futimens(fd.get(), times) != 0) fail(rel);
        if (::close(fd.release()) != 0) fail(rel);
        break;
      }
      case MemberType::symlink:
        while (::symlinkat(member.link_target.c_str(), parent, name.c_str()) != 0) {
          if (errno != EEXIST) fail(rel);
          replaceNonDirectory(parent, name, rel, true);
        }
        if (asRoot_) {
          auto [uid, gid] = owner(entry);
          if (::fchownat(parent, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) fail(rel);
        }
        ::utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        break;
      case MemberType::hardlink: {
        const std::size_t tslash = hardTarget.rfind('/');
        const std::string tname = tslash == std::string::npos ? hardTarget : hardTarget.substr(tslash + 1);
        const int from = directory(tslash == std::string::npos ? std::string_view()
                                                               : std::string_view(hardTarget).substr(0, tslash));
        while (::linkat(from, tname.c_str(), parent, name.c_str(), 0) != 0) {
          if (errno != EEXIST) fail(rel);
          replaceNonDirectory(parent, name, rel, true);
        }
        break;
      }
      default:
        throw ValueError(fmt::format("Refusing archive member '{}': not a file, directory or link", escaped_utf8(member.name)));
    }
  }

  /// Modes, owners and times of the directories, deepest first.
  void finish() {
    std::sort(fixups_.begin(), fixups_.end(), [](const Fixup& a, const Fixup& b) { return a.rel > b.rel; });
    for (const Fixup& f : fixups_) {
      const int fd = directory(f.rel);
      if (asRoot_ && ::fchown(fd, f.owner.first, f.owner.second) != 0) fail(f.rel);
      if (::fchmod(fd, f.mode) != 0) fail(f.rel);
      if (::futimens(fd, f.times) != 0) fail(f.rel);
    }
    fixups_.clear();
    closeDirectories();
  }

 private:
  static constexpr std::size_t kOpenDirectories = 256;

  struct Fixup {
    std::string rel;
    mode_t mode;
    timespec times[2];
    std::pair<uid_t, gid_t> owner;
  };

  [[noreturn]] void fail(const std::string& rel) const { OSError::raiseFromErrno(errno, (shown_ / rel).string()); }

  std::pair<uid_t, gid_t> owner(struct archive_entry* entry) {
    return {static_cast<uid_t>(AccountLookup::user(&accounts_, archive_entry_uname(entry), archive_entry_uid(entry))),
            static_cast<gid_t>(AccountLookup::group(&accounts_, archive_entry_gname(entry), archive_entry_gid(entry)))};
  }

  // The descriptor of the directory `rel` below the root ("" is the root),
  // made with its missing parents.
  int directory(std::string_view rel) {
    if (rel.empty()) return root_.get();
    // Members come directory by directory.
    if (lastDirectory_ >= 0 && rel == lastDirectoryRel_) return lastDirectory_;
    lastDirectory_ = openDirectory(rel);
    lastDirectoryRel_.assign(rel);
    return lastDirectory_;
  }

  int openDirectory(std::string_view rel) {
    if (auto it = dirs_.find(rel); it != dirs_.end()) return it->second;
    const std::size_t slash = rel.rfind('/');
    const int parent = directory(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) fail(std::string(rel));
      fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) fail(std::string(rel));
    dirs_.emplace(std::string(rel), fd);
    return fd;
  }

  void closeDirectories() {
    for (auto& [rel, fd] : dirs_) ::close(fd);
    dirs_.clear();
    lastDirectory_ = -1;
  }

  // A later member of the same name replaces an earlier one, except that
  // a directory is never replaced, nor replaces something, but by a
  // directory.
  void replaceNonDirectory(int parent, const std::string& name, const std::string& rel, bool mustGo = false) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(rel);
    if (S_ISDIR(st.st_mode)) {
      if (!mustGo) return;
      throw ValueError(fmt::format("Refusing to extract '{}': it would replace a directory", escaped_utf8(rel)));
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0) fail(rel);
    if (!mustGo && ::mkdirat(parent, name.c_str(), 0700) != 0) fail(rel);
  }

  int create(int parent, const std::string& name, const std::string& rel, mode_t mode) {
    for (;;) {
      int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
      if (fd >= 0) return fd;
      if (errno != EEXIST) fail(rel);
      replaceNonDirectory(parent, name, rel, true);
    }
  }

  Fd root_;
  fs::path shown_;
  bool asRoot_;
  mode_t umask_ = current_umask();
  AccountLookup accounts_;
  std::map<std::string, int, std::less<>> dirs_;
  std::string lastDirectoryRel_;  // the directory asked for last, and its descriptor (-1: none)
  int lastDirectory_ = -1;
  std::vector<Fixup> fixups_;
};

// Extracts the members of `reader` into the staging area; messages name
// the files as they will be below `shown`. Every member read, taken or not,
// goes to `read` when given (as list_members gives them, with
// `cpioDeferring`).
void untar(Reader& reader, StagingArea& staging, const fs::path& shown, const ExtractOptions& options,
           const std::function<void(const ArchiveMember&)>& read = {}, bool* cpioDeferring = nullptr) {
  DiskWriter disk(staging.path(), shown);
  staging.written_by_engine();
  ArchiveMemberValidator validator(options.rules);
  // A line a member costs more than writing a small one: only when logged.
  const bool logMembers = archive_logger().isEnabledFor(logging::DEBUG);
  std::size_t extracted = 0;
  // A cpio archive's members are made as GNU cpio makes them: a member
  // that waits for its data is written later from a copy of its header.
  std::optional<CpioLinks> cpioLinks;
  std::map<std::string, std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>> waiting;
  auto make = [&](const ArchiveMember& member, struct archive_entry* entry, bool withData) {
    std::string rel = validator.check(member);
    if (member.type == MemberType::directory) staging.listed_directory(rel);
    if (logMembers) archive_logger().debug(fmt::format("Extracting member: '{}'", member.name));
    ++extracted;
    if (rel.empty()) return;  // the destination itself: nothing outside is touched
    disk.write(reader, entry, member, rel,
               member.type == MemberType::hardlink ? validator.hardlink_target(member) : std::string(), withData);
  };
  auto makeWaiting = [&](const std::vector<ArchiveMember>& made, struct archive_entry* current, std::size_t from) {
    for (std::size_t i = from; i < made.size(); ++i) {
      auto it = waiting.find(made[i].name);
      make(made[i], it != waiting.end() ? it->second.get() : current, false);
    }
  };
  while (struct archive_entry* entry = reader.next()) {
    interruptionPoint();
    const int format = archive_format(reader.get());
    const bool cpio = (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_CPIO;
    if (cpio && !cpioLinks) {
      cpioLinks.emplace(deferringCpio(format));
      disk.dropOwners();
      staging.without_owners();
    }
    ArchiveMember member = member_of_entry(entry, !cpio);
    if (read) read(member);
    if (cpio && cpioDeferring) *cpioDeferring = deferringCpio(format);
    if (options.select && !options.select(member.name)) continue;
    if (options.file_pattern && ::fnmatch(options.file_pattern->c_str(), member.name.c_str(), FNM_NOESCAPE) != 0) {
      if (logMembers)
        archive_logger().debug(fmt::format("Member does not match file pattern '{}': '{}'", *options.file_pattern, member.name));
      continue;
    }
    if (!cpio) {
      make(member, entry, true);
      continue;
    }
    const std::string name = member.name;
    std::vector<ArchiveMember> made = cpioLinks->take(std::move(member));
    if (made.empty()) {
      if (waiting.count(name))
        throw ValueError(fmt::format("Refusing archive member '{}': the name is given twice", escaped_utf8(name)));
      waiting.emplace(name, std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>(
                                archive_entry_clone(entry), archive_entry_free));
      continue;
    }
    make(made.front(), entry, made.front().type != MemberType::hardlink);
    makeWaiting(made, entry, 1);
  }
  if (cpioLinks) makeWaiting(cpioLinks->finish(), nullptr, 0);
  disk.finish();
  if (options.file_pattern && extracted == 0)
    throw FileNotFoundError(fmt::format("Did not find file pattern {} in tar file", *options.file_pattern));
}

}  // namespace

std::vector<ArchiveMember> list_archive_members(const fs::path& archive) {
  ArchiveBytes bytes(archive);
  return list_members(bytes);
}

std::string archive_content_type(const fs::path& archive) {
  ArchiveBytes bytes(archive);
  return content_type_of(bytes);
}

std::string content_type_of(ArchiveBytes& bytes) {
  std::string head(bytes.head());
  if (file_type_of(head) == "tar" || file_type_of(head) == "cpio") return file_type_of(head);
  // Compressed: the type of what the decompressor gives.
  if (const std::optional<std::string> start = decompressed_head(bytes, kHeadSize)) {
    const std::string type = file_type_of(*start);
    if (type == "tar" || type == "cpio") return type;
  }
  Reader reader(bytes, nullptr, Reader::Formats::raw);
  if (!reader.next()) throw TypeError("get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
  head.assign(kHeadSize, '\0');
  std::size_t got = 0;
  while (got < kHeadSize) {
    la_ssize_t n = archive_read_data(reader.get(), head.data() + got, kHeadSize - got);
    if (n < 0) reader.fail(fmt::format("Failed to read archive '{}'", reader.name()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  const std::string compression = file_type_of(bytes.head());
  const std::string type = file_type_of(head);
  // The reader passed the bytes through as they are: the stream behind
  // the compression's magic number does not decompress.
  if (type == compression)
    throw RuntimeError(fmt::format("Failed to read archive '{}': its {} stream does not decompress",
                                   escaped_utf8(bytes.name()), compression));
  if (type != "tar" && type != "cpio")
    throw TypeError(fmt::format("Archive to extract must be 'tar' or 'cpio', found: {}", type));
  return type;
}

void read_members(ArchiveBytes& bytes, bool* cpioDeferring, const std::function<void(ArchiveMember&&)>& read) {
  Utf8Locale utf8;
  Reader reader(bytes, nullptr, Reader::Formats::tarAndCpio);
  while (struct archive_entry* entry = reader.next()) {
    const int format = archive_format(reader.get());
    const bool cpio = (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_CPIO;
    if (cpio && cpioDeferring) *cpioDeferring = deferringCpio(format);
    read(member_of_entry(entry, !cpio));
    if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN) reader.fail(fmt::format("Failed to read archive '{}'", reader.name()));
  }
}

std::vector<ArchiveMember> list_members(ArchiveBytes& bytes, bool* cpioDeferring) {
  std::vector<ArchiveMember> out;
  read_members(bytes, cpioDeferring, [&](ArchiveMember&& member) { out.push_back(std::move(member)); });
  return out;
}

namespace {

void extractInternal(ArchiveBytes& bytes, StagingArea& staging, const fs::path& shown, const ExtractOptions& options,
                     const std::function<void(const ArchiveMember&)>& read, bool* cpioDeferring) {
  Utf8Locale utf8;
  std::optional<ArchiveProgress> progress;
  std::optional<ProgressFileWrapper> counter;
  if (options.progress_listener) {
    progress.emplace(bytes.size());
    progress->register_progress_listener(options.progress_listener);
    counter.emplace(&*progress, progress->total());
  }
  {
    Reader reader(bytes, counter ? &*counter : nullptr, Reader::Formats::tarAndCpio);
    untar(reader, staging, shown, options, read, cpioDeferring);
  }
  if (counter) counter->release();
}

}  // namespace

void extract_internal_reading(ArchiveBytes& bytes, StagingArea& staging, const fs::path& shown,
                              const ExtractOptions& options, bool* cpioDeferring,
                              const std::function<void(const ArchiveMember&)>& read) {
  extractInternal(bytes, staging, shown, options, read, cpioDeferring);
}

// ---- writing ----

namespace {

// Where the archive's bytes go. Zstandard: the bytes are gathered into
// chunks of kBlock; with more than one usable core a thread of its own
// compresses the chunks and writes them, while the caller's thread reads
// the next files, as "tar -c | zstd" overlaps the two. The compression
// context and the output are that thread's alone until it is joined.
struct WriteSink {
  std::string name;
  int fd = -1;
  ZSTD_CCtx* cctx = nullptr;
  std::vector<char> out;
  CallbackError failure;
  ArchiveOutputObserver* observer = nullptr;
  std::uint64_t taken = 0;  // the tar bytes handed to the compression

  struct Chunk {
    std::unique_ptr<char[]> data;  // kBlock bytes, faulted in as they fill
    std::size_t size = 0;
  };
  std::optional<Chunk> filling;
  ChunkHandOff<Chunk> chunks;
  std::thread compressor;

  void put(const void* data, std::size_t size) {
    writeAll(fd, data, size, name);
    if (observer) observer->written(data, size);
  }

  ~WriteSink() {
    if (compressor.joinable()) {
      chunks.stop();
      compressor.join();
    }
    if (cctx) ZSTD_freeCCtx(cctx);
  }

  void startZstd(bool threaded) {
    cctx = ZSTD_createCCtx();
    if (!cctx) throw RuntimeError(fmt::format("{}: cannot start the Zstandard compression", name));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    // Up to four workers, no more than the cores the process may run on
    // (one when pinned to a core). More workers each fault in tens of MiB
    // of job buffers and tables first, which on a shared machine cost more
    // wall time than they save; the compressed bytes are the same for any
    // number of workers.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(std::min(4u, zuvo::usableCores())));
    out.resize(ZSTD_CStreamOutSize());
    if (!threaded) return;
    for (int i = 0; i < 3; ++i) chunks.addSpare(Chunk{});
    compressor = std::thread([this] { compressAll(); });
  }

  void flushZstd(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) throw RuntimeError(fmt::format("{}: {}", name, ZSTD_getErrorName(left)));
      put(out.data(), o.pos);
      bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
      if (done) return;
    }
  }

  void compress(const Chunk& chunk) {
    ZSTD_inBuffer in{chunk.data.get(), chunk.size, 0};
    flushZstd(in, ZSTD_e_continue);
  }

  void endZstd() {
    ZSTD_inBuffer none{nullptr, 0, 0};
    flushZstd(none, ZSTD_e_end);
  }

  // The compressing thread.
  void compressAll() {
    try {
      while (std::optional<Chunk> chunk = chunks.takeReady()) {
        compress(*chunk);
        chunks.giveBack(std::move(*chunk));
      }
      if (!chunks.stopped()) endZstd();
    } catch (...) {
      chunks.fail(std::current_exception());
    }
  }

  // The chunk being filled is complete (or the last): compressed here, or
  // handed to the compressing thread.
  void handOn() {
    if (!compressor.joinable()) {
      compress(*filling);
      filling->size = 0;
      return;
    }
    chunks.handOn(std::move(*filling));
    filling.reset();
  }

  void gather(const char* data, std::size_t size) {
    taken += size;
    while (size > 0) {
      if (!filling) {
        // Only the owner stops the hand-off, after this thread's last call.
        if (compressor.joinable()) filling = chunks.takeSpare();
        else filling.emplace();
        filling->size = 0;
        if (!filling->data) filling->data.reset(new char[kBlock]);
      }
      const std::size_t n = std::min(size, kBlock - filling->size);
      std::memcpy(filling->data.get() + filling->size, data, n);
      filling->size += n;
      data += n, size -= n;
      if (filling->size == kBlock) handOn();
    }
  }

  // After the archive's end: its last record filled with zeros as tar
  // blocks it, the stream ended and the compressing thread joined.
  void finishZstd() {
    static const char zeros[kTarRecordSize] = {};
    if (const std::uint64_t rest = taken % kTarRecordSize) gather(zeros, kTarRecordSize - rest);
    if (filling && filling->size > 0) handOn();
    if (!compressor.joinable()) {
      endZstd();
      return;
    }
    chunks.end();
    compressor.join();
    if (std::exception_ptr error = chunks.error()) std::rethrow_exception(error);
  }

  static la_ssize_t writeCallback(struct archive* a, void* self, const void* data, size_t size) {
    auto* s = static_cast<WriteSink*>(self);
    bool ok = s->failure.run(a, [&] {
      if (s->cctx) s->gather(static_cast<const char*>(data), size);
      else s->put(data, size);
    });
    return ok ? static_cast<la_ssize_t>(size) : -1;
  }

  /// Throws what a write failed with, else libarchive's error.
  [[noreturn]] void fail(struct archive* a, const std::string& what) const {
    failure.rethrow();
    archiveFailure(a, what);
  }
};

// The files of a walk come folder by folder: each folder is opened once
// (as a path only), and its entries are looked up in it by name.
class FolderCursor {
 public:
  // The descriptor and the name that reach `path`: its folder's and its
  // last component, else the working directory's and the whole path.
  std::pair<int, const char*> at(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return {AT_FDCWD, path.c_str()};
    const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
    if (folder != folder_) {
      folder_.assign(folder);
      fd_ = Fd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (fd_.get() < 0) return {AT_FDCWD, path.c_str()};
    return {fd_.get(), path.c_str() + slash + 1};
  }

 private:
  std::string folder_;
  Fd fd_;
};

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// A member as every archive of ours records it: its status without access,
// change and birth times, whole seconds, owned by nobody.
void describeEntry(struct archive_entry* entry, const struct stat& st, const std::string& name) {
  archive_entry_copy_stat(entry, &st);
  archive_entry_unset_atime(entry);
  archive_entry_unset_ctime(entry);
  archive_entry_unset_birthtime(entry);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, 0);
  archive_entry_set_uid(entry, 65534);
  archive_entry_set_gid(entry, 65534);
  archive_entry_update_uname_utf8(entry, "nobody");
  archive_entry_update_gname_utf8(entry, "nogroup");
  archive_entry_update_pathname_utf8(entry, (S_ISDIR(st.st_mode) && name.back() != '/' ? name + "/" : name).c_str());
}

}  // namespace

void create_archive_internal(const fs::path& archiveIn, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (files.empty()) throw ValueError("No files to archive");
  const std::string compression = options.compression.value_or("");
  if (!compression.empty() && compression != "zstd" && compression != "gz" && compression != "bz2")
    throw RuntimeError(fmt::format("Unknown compression '{}'", compression));
  fs::path archive = fs::absolute(archiveIn);
  archive_logger().info(fmt::format("Creating archive '{}'", archive.string()));
  std::error_code ignored;
  fs::remove(archive, ignored);
  Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) OSError::raiseFromErrno(errno, archive.string());
  write_archive_internal(fd.get(), archive.string(), files, options);
  if (::close(fd.release()) != 0) OSError::raiseFromErrno(errno, archive.string());
}

void write_archive_internal(int fd, const std::string& name, const std::vector<ArchiveFile>& files,
                            const CreateOptions& options) {
  if (files.empty()) throw ValueError("No files to archive");
  const std::string compression = options.compression.value_or("");
  if (!compression.empty() && compression != "zstd" && compression != "gz" && compression != "bz2")
    throw RuntimeError(fmt::format("Unknown compression '{}'", compression));
  if (compression == "bz2") archive_logger().warning("Creating unsyncable package (no zsync or rsync support)");

  std::optional<ArchiveProgress> progress;
  const std::int64_t total = start_creation_progress(files, options.progress_listener, progress);
  ArchiveProgress* progressPtr = progress ? &*progress : nullptr;

  if (options.output_observer && compression.empty()) {
    // Contents rounded up to whole tar blocks, plus a generous allowance
    // per member for its header blocks and for the closing records.
    std::uint64_t lower = 0;
    for (const auto& file : files) lower += (static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)) + 511) / 512 * 512;
    options.output_observer->sizeRange(lower, lower + files.size() * 4096 + 2 * 10240);
  }

  Utf8Locale utf8;
  WriteSink sink;
  sink.name = name;
  sink.observer = options.output_observer;
  sink.fd = fd;
  if (compression == "zstd") sink.startZstd(zuvo::usableCores() > 1);

  struct archive* a = archive_write_new();
  std::unique_ptr<struct archive, int (*)(struct archive*)> guard(a, archive_write_free);
  archive_write_set_format_pax_restricted(a);
  if (compression == "gz") archive_write_add_filter_gzip(a);
  else if (compression == "bz2") archive_write_add_filter_bzip2(a);
  if (compression == "gz" || compression == "bz2") archive_write_set_bytes_in_last_block(a, 1);  // no zeros after the stream
  // Zstandard: each piece passes at once into the sink's chunks, which
  // fill the last record with zeros themselves.
  if (sink.cctx) archive_write_set_bytes_per_block(a, 0);
  if (archive_write_open(a, &sink, nullptr, &WriteSink::writeCallback, nullptr) != ARCHIVE_OK)
    archiveFailure(a, fmt::format("Failed to create archive '{}'", sink.name));

  std::map<std::pair<dev_t, ino_t>, std::string> firstLinks;
  // Not filled beforehand: only the pages a file's contents reach are touched.
  const std::unique_ptr<char[]> buffer(new char[kBlock]);
  FolderCursor folder;
  for (const auto& file : files) {
    interruptionPoint();
    const auto [at, atName] = folder.at(file.path.native());
    struct stat st {};
    if (::fstatat(at, atName, &st, options.dereference ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
      OSError::raiseFromErrno(errno, file.path.string());
    if (S_ISSOCK(st.st_mode)) {
      archive_logger().warning(fmt::format("Socket '{}' not archived", file.path.string()));
      continue;
    }
    std::string name = file.archive_path.substr(1);
    if (name.empty()) name.assign(1, '.');
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    describeEntry(entry.get(), st, name);
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
      ssize_t n = ::readlinkat(at, atName, target.data(), target.size());
      if (n < 0) OSError::raiseFromErrno(errno, file.path.string());
      target.resize(static_cast<std::size_t>(n));
      archive_entry_update_symlink_utf8(entry.get(), target.c_str());
    }
    bool content = S_ISREG(st.st_mode);
    if (content && st.st_nlink > 1) {
      auto [it, first] = firstLinks.emplace(std::make_pair(st.st_dev, st.st_ino), name);
      if (!first) {
        archive_entry_update_hardlink_utf8(entry.get(), it->second.c_str());
        archive_entry_set_size(entry.get(), 0);
        content = false;
      }
    }
    Fd in;
    if (content) {
      // Not blocking on what took a regular file's name since its status.
      in = Fd(::openat(at, atName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.dereference ? 0 : O_NOFOLLOW)));
      if (in.get() < 0) OSError::raiseFromErrno(errno, file.path.string());
    }
    if (archive_write_header(a, entry.get()) < ARCHIVE_WARN)
      sink.fail(a, fmt::format("Failed to add '{}'", file.path.string()));
    if (content) {
      // The content is counted while it is read; every entry's size is
      // counted exactly once.
      ProgressFileWrapper counter(progressPtr, file.size);
      std::int64_t left = st.st_size;
      while (left > 0) {
        interruptionPoint();
        ssize_t n = ::read(in.get(), buffer.get(), static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) OSError::raiseFromErrno(errno, file.path.string());
        if (n == 0) break;  // the file shrank: libarchive pads the member
        if (archive_write_data(a, buffer.get(), static_cast<std::size_t>(n)) < 0)
          sink.fail(a, fmt::format("Failed to add '{}'", file.path.string()));
        counter.count(n);
        left -= n;
      }
    } else if (progressPtr && file.size > 0) {
      progressPtr->advance(file.size);
    }
  }
  if (archive_write_close(a) != ARCHIVE_OK) sink.fail(a, fmt::format("Failed to write archive '{}'", sink.name));
  if (sink.cctx) sink.finishZstd();
  if (progressPtr) progressPtr->set_completed(total);
}

std::string tar_member_header(const std::string& name, const struct stat& st) {
  struct Collected {
    std::string header;
    bool done = false;
  } out;
  struct archive* a = archive_write_new();
  std::unique_ptr<struct archive, int (*)(struct archive*)> guard(a, archive_write_free);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 0);  // each piece passes at once
  // Once the header is in, every write is refused: closing would otherwise
  // write the member's whole contents as zeros. The refused close still
  // releases what the archive holds.
  const auto collect = [](struct archive*, void* self, const void* data, size_t size) -> la_ssize_t {
    auto* c = static_cast<Collected*>(self);
    if (c->done) return -1;
    c->header.append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, collect, nullptr) != ARCHIVE_OK)
    archiveFailure(a, fmt::format("Failed to make the header of '{}'", name));
  std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
  describeEntry(entry.get(), st, name);
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN)
    archiveFailure(a, fmt::format("Failed to make the header of '{}'", name));
  out.done = true;
  guard.reset();
  return std::move(out.header);
}

}  // namespace zuvo::common::package

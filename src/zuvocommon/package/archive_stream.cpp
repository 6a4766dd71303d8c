#include "zuvocommon/package/archive_stream.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive_detail.hpp"
#include "zuvocommon/system/process_state.hpp"

namespace zuvo::common::package {

namespace {

[[noreturn]] void fail(struct archive* a, std::string_view what) {
  const char* reason = a ? archive_error_string(a) : nullptr;
  throw RuntimeError(fmt::format("{}: {}", what, reason ? reason : "unknown error"));
}

// ---- bzip2 on several threads ----
//
// The writer cuts the tar stream into pieces of one bzip2 block (900,000
// bytes at level 9) and compresses each on its own thread into a complete
// bzip2 stream; the streams are written in order, one after the other.
// Every bzip2 reader takes such a file as one stream. The reader finds the
// stream starts again (a stream header "BZh1".."BZh9" followed by the first
// block's magic "1AY&SY", byte-aligned) and decompresses the streams on
// several threads; files whose first two megabytes hold only one stream
// (one bzip2 program run) are read through libarchive's own filter.

constexpr std::size_t kBzipPiece = 900000;
constexpr std::size_t kBzipPeek = 2 << 20;
constexpr std::size_t kBzipMaxStream = 32 << 20;

std::size_t workerCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 16u);
}

std::string bzipCompress(const std::string& input) {
  std::string out(input.size() + input.size() / 100 + 600, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(input.data()),
                                    static_cast<unsigned int>(input.size()), 9, 0, 0);
  if (rc != BZ_OK) throw RuntimeError(fmt::format("bzip2 compression failed ({})", rc));
  out.resize(size);
  return out;
}

// Decompresses one or more whole bzip2 streams.
std::string bzipDecompress(const std::string& input) {
  std::string out;
  std::size_t used = 0;
  while (used < input.size()) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw RuntimeError("bzip2 decompression failed to start");
    z.next_in = const_cast<char*>(input.data() + used);
    z.avail_in = static_cast<unsigned int>(input.size() - used);
    int rc = BZ_OK;
    while (rc == BZ_OK) {
      std::size_t have = out.size();
      out.resize(have + (1 << 20));
      z.next_out = out.data() + have;
      z.avail_out = 1 << 20;
      rc = BZ2_bzDecompress(&z);
      out.resize(out.size() - z.avail_out);
      if (rc == BZ_OK && z.avail_in == 0 && z.avail_out != 0) rc = BZ_UNEXPECTED_EOF;
    }
    used = input.size() - z.avail_in;
    BZ2_bzDecompressEnd(&z);
    if (rc != BZ_STREAM_END) throw RuntimeError("bzip2 data is damaged or truncated");
  }
  return out;
}

bool isStreamStart(std::string_view data, std::size_t pos) {
  return pos + 10 <= data.size() && data.compare(pos, 3, "BZh") == 0 && data[pos + 3] >= '1' && data[pos + 3] <= '9' &&
         data.compare(pos + 4, 6, "1AY&SY") == 0;
}

// The first stream start after `from` in `data`, or npos.
std::size_t nextStreamStart(std::string_view data, std::size_t from) {
  for (std::size_t pos = data.find("1AY&SY", from + 4); pos != std::string_view::npos; pos = data.find("1AY&SY", pos + 1))
    if (pos >= 4 && pos - 4 > from && isStreamStart(data, pos - 4)) return pos - 4;
  return std::string_view::npos;
}

void writeAll(int fd, std::string_view data, const std::string& name) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, name);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Options reach the format alone: they are set while it is the only
// module, so a compression's option is refused as an unknown module.
void setFormatOptions(struct archive* a, const std::string& options, bool writing) {
  if (options.empty()) return;
  int rc = writing ? archive_write_set_options(a, options.c_str()) : archive_read_set_options(a, options.c_str());
  if (rc != ARCHIVE_OK) {
    const char* reason = archive_error_string(a);
    throw ValueError(fmt::format("Invalid tar options '{}': {}", options, reason ? reason : "refused"));
  }
}

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The UTF-8 form of one of a header's texts (the raw text when it has
// none). A raw text of ASCII alone is its own UTF-8 form; asking libarchive
// for it would make and free a converter per call, since the reader's
// entry has lost its archive once it was cleared for the next header.
const char* utf8Text(struct archive_entry* e, const char* (*utf8)(struct archive_entry*),
                     const char* (*raw)(struct archive_entry*)) {
  const char* text = raw(e);
  if (text) {
    const char* c = text;
    while (*c != '\0' && static_cast<unsigned char>(*c) < 0x80) ++c;
    if (*c == '\0') return text;
  }
  const char* u = utf8(e);
  return u ? u : text;
}

}  // namespace

std::string entry_name(struct archive_entry* e) {
  const char* u = utf8Text(e, archive_entry_pathname_utf8, archive_entry_pathname);
  return u ? u : "";
}

namespace {

// A sparse member whose map does not run, chunk after chunk in order, to
// the member's size (its last chunk, perhaps an empty one, ending there) is
// refused: GNU tar ends the file where the last chunk ends (524,296 bytes
// of a member of 1 MiB whose map lacks the closing chunk), libarchive at the
// size its header gives, so the two ways would write different files.
void checkSparseMap(struct archive_entry* e, const std::string& name) {
  const int count = archive_entry_sparse_reset(e);
  if (count <= 0) return;
  const la_int64_t size = archive_entry_size(e);
  la_int64_t offset = 0, length = 0, end = 0;
  int seen = 0;
  const char* reason = nullptr;
  while (!reason && archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK) {
    ++seen;
    if (offset < end || length < 0) reason = "its sparse map is out of order";
    else if (length == 0 && seen != count) reason = "its sparse map holds an empty chunk before its end";
    else end = offset + length;
  }
  if (!reason && end != size) reason = "its sparse map ends before the file does (no closing chunk)";
  if (reason)
    throw ValueError(fmt::format("Refusing archive member '{}': {}", escaped_utf8(name), reason));
}

}  // namespace

ArchiveMember member_of_entry(struct archive_entry* e, bool hardlinks) {
  ArchiveMember m;
  m.name = entry_name(e);
  m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
  m.links = archive_entry_nlink(e);
  m.device = archive_entry_dev(e);
  m.inode = static_cast<std::uint64_t>(archive_entry_ino64(e));
  const char* hard = utf8Text(e, archive_entry_hardlink_utf8, archive_entry_hardlink);
  if (hard && hardlinks) {
    m.type = MemberType::hardlink;
    m.link_target = hard;
    return m;
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      m.type = MemberType::file;
      checkSparseMap(e, m.name);
      break;
    case AE_IFDIR: m.type = MemberType::directory; break;
    case AE_IFLNK: {
      m.type = MemberType::symlink;
      const char* t = utf8Text(e, archive_entry_symlink_utf8, archive_entry_symlink);
      m.link_target = t ? t : "";
      break;
    }
    case AE_IFCHR:
    case AE_IFBLK: m.type = MemberType::device; break;
    case AE_IFIFO: m.type = MemberType::fifo; break;
    default: m.type = MemberType::other; break;
  }
  return m;
}

// ---- writer ----

struct TarStreamWriter::Impl {
  struct archive* a = archive_write_new();
  bool finished = false;
  // Given up: whatever libarchive still writes (its end, when it is freed)
  // goes nowhere. The write fails, so that libarchive does not go on padding
  // an unfinished member to its announced size (a terabyte of zeros for a
  // large sparse file) before it frees what it holds.
  bool discarding = false;
  int fd = -1;
  // bzip2 on several threads: the tar bytes of the piece being filled and
  // the pieces being compressed, in order.
  bool parallelBzip2 = false;
  std::string name;
  std::string piece;
  std::deque<std::future<std::string>> compressing;
  CallbackError failure;

  // An unfinished archive is given up: its file is removed by its owner.
  ~Impl() {
    if (!finished) {
      discarding = true;
      archive_write_close(a);
    }
    archive_write_free(a);
  }

  void submit() {
    compressing.push_back(std::async(std::launch::async, bzipCompress, std::move(piece)));
    piece.clear();
    while (compressing.size() > workerCount()) writeFront();
  }
  void writeFront() {
    std::string out = compressing.front().get();
    compressing.pop_front();
    writeAll(fd, out, name);
  }
  /// A failed write as the system's error naming the file, else libarchive's error.
  [[noreturn]] void failWrite(std::string_view what) {
    failure.rethrow();
    if (archive_errno(a) > 0 && !name.empty())
      OSError::raiseFromErrno(archive_errno(a), name);
    fail(a, what);
  }
  static la_ssize_t onWrite(struct archive* a, void* self, const void* data, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->discarding) return -1;
    bool ok = impl->failure.run(a, [&] {
      const char* p = static_cast<const char*>(data);
      if (!impl->parallelBzip2) {
        writeAll(impl->fd, std::string_view(p, size), impl->name);
        return;
      }
      for (std::size_t left = size; left > 0;) {
        std::size_t take = std::min(left, kBzipPiece - impl->piece.size());
        impl->piece.append(p, take);
        p += take;
        left -= take;
        if (impl->piece.size() == kBzipPiece) impl->submit();
      }
    });
    return ok ? static_cast<la_ssize_t>(size) : -1;
  }
  static int onClose(struct archive* a, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->discarding || !impl->parallelBzip2) return ARCHIVE_OK;
    bool ok = impl->failure.run(a, [&] {
      if (!impl->piece.empty()) impl->submit();
      while (!impl->compressing.empty()) impl->writeFront();
    });
    return ok ? ARCHIVE_OK : ARCHIVE_FATAL;
  }
};

TarStreamWriter::TarStreamWriter(int fd, TarCompression compression, std::string name, const std::string& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  Utf8Locale utf8;
  struct archive* a = impl_->a;
  if (!a) throw RuntimeError("Cannot create a tar writer");
  // Full pax: a time with a fraction of a second keeps it (restricted pax
  // writes whole seconds unless a header needs extending anyway).
  if (archive_write_set_format_pax(a) != ARCHIVE_OK) fail(a, "Cannot write pax format");
  setFormatOptions(a, options, true);
  if (compression == TarCompression::gzip) {
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) fail(a, "Cannot write gzip");
    if (archive_write_set_filter_option(a, "gzip", "compression-level", "9") != ARCHIVE_OK)
      fail(a, "Cannot set the compression level");
  }
  impl_->fd = fd;
  impl_->parallelBzip2 = compression == TarCompression::bzip2;
  // As libarchive's own descriptor output: the last block is padded on
  // devices only (the bzip2 pieces take the tar bytes padded as ever).
  struct stat st {};
  if (!impl_->parallelBzip2 && ::fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
    archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, impl_.get(), nullptr, &Impl::onWrite, &Impl::onClose, nullptr) != ARCHIVE_OK)
    fail(a, "Cannot open the archive for writing");
}

TarStreamWriter::~TarStreamWriter() = default;

void TarStreamWriter::begin(const TarEntry& entry) {
  interruptionPoint();
  Utf8Locale utf8;
  std::unique_ptr<struct archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_update_pathname_utf8(e.get(), entry.name.c_str());
  switch (entry.type) {
    case MemberType::file: archive_entry_set_filetype(e.get(), AE_IFREG); break;
    case MemberType::directory: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
    case MemberType::symlink:
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_update_symlink_utf8(e.get(), entry.link_target.c_str());
      break;
    case MemberType::hardlink:
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_update_hardlink_utf8(e.get(), entry.link_target.c_str());
      break;
    case MemberType::fifo: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
    case MemberType::device: archive_entry_set_filetype(e.get(), AE_IFCHR); break;
    default: throw RuntimeError(fmt::format("Cannot write member '{}': unsupported type", entry.name));
  }
  archive_entry_set_perm(e.get(), entry.mode & 07777);
  archive_entry_set_size(e.get(), entry.type == MemberType::file ? entry.size : 0);
  archive_entry_set_uid(e.get(), entry.uid);
  archive_entry_set_gid(e.get(), entry.gid);
  archive_entry_update_uname_utf8(e.get(), entry.uname.c_str());
  archive_entry_update_gname_utf8(e.get(), entry.gname.c_str());
  archive_entry_set_mtime(e.get(), entry.mtime, entry.mtime_nsec);
  if (archive_write_header(impl_->a, e.get()) != ARCHIVE_OK)
    impl_->failWrite(fmt::format("Cannot write member '{}'", entry.name));
}

void TarStreamWriter::write(const void* data, std::size_t size) {
  interruptionPoint();
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    la_ssize_t n = archive_write_data(impl_->a, p, size);
    if (n <= 0) impl_->failWrite("Cannot write member content");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TarStreamWriter::finish() {
  impl_->finished = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) impl_->failWrite("Cannot finish the archive");
  // libarchive does not pass on what the closing callback returns.
  impl_->failure.rethrow();
}

void TarStreamWriter::abandon() {
  if (impl_->finished) return;
  // Freeing it still closes it (which frees all it holds); those bytes are
  // dropped.
  impl_->discarding = true;
}

// ---- reader ----

struct TarStreamReader::Impl {
  struct archive* a = archive_read_new();
  // bzip2 on several threads: the file, the compressed bytes read ahead,
  // the streams being decompressed in order and the one being handed out.
  int fd = -1;
  bool ownsFd = true;
  std::string name;
  bool eof = false;
  std::string ahead;
  std::deque<std::future<std::string>> decompressing;
  std::string current;

  ~Impl() {
    archive_read_free(a);
    if (ownsFd && fd >= 0) ::close(fd);
  }

  /// Opens the archive on `fd`; with `path` a single stream is read again
  /// from the file itself, else from the bytes read ahead and then `fd`.
  void open(const std::string& options, const std::filesystem::path* path) {
    if (!a) throw RuntimeError("Cannot create a tar reader");
    archive_read_support_format_tar(a);
    setFormatOptions(a, options, false);
    // Several bzip2 streams within the first megabytes: read on threads.
    fill(kBzipPeek);
    if (isStreamStart(ahead, 0) && (eof || nextStreamStart(ahead, 0) != std::string::npos)) {
      if (archive_read_open(a, this, nullptr, &Impl::onRead, nullptr) != ARCHIVE_OK)
        fail(a, fmt::format("Cannot read archive '{}'", name));
      return;
    }
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    if (path) {
      ahead.clear();
      ::close(fd);
      fd = -1;
      if (archive_read_open_filename(a, path->c_str(), 1 << 16) != ARCHIVE_OK)
        fail(a, fmt::format("Cannot read archive '{}'", name));
      return;
    }
    if (archive_read_open(a, this, nullptr, &Impl::onPlainRead, nullptr) != ARCHIVE_OK)
      fail(a, fmt::format("Cannot read archive '{}'", name));
  }

  bool fill(std::size_t want) {
    while (!eof && ahead.size() < want) {
      std::size_t have = ahead.size();
      ahead.resize(have + (1 << 20));
      ssize_t n = ::read(fd, ahead.data() + have, 1 << 20);
      if (n < 0 && errno == EINTR) {
        ahead.resize(have);
        continue;
      }
      if (n < 0) OSError::raiseFromErrno(errno, name);
      ahead.resize(have + static_cast<std::size_t>(n));
      if (n == 0 && ahead.size() == have) eof = true;
    }
    return !ahead.empty();
  }
  // The next whole stream of the file, or "" at its end.
  std::string nextStream() {
    std::size_t end = std::string::npos;
    std::size_t scanned = 0;
    while (true) {
      end = nextStreamStart(ahead, scanned);
      if (end != std::string::npos || eof) break;
      if (ahead.size() > kBzipMaxStream) throw RuntimeError("bzip2 stream too long to read on several threads");
      scanned = ahead.size() > 11 ? ahead.size() - 11 : 0;
      fill(ahead.size() + (1 << 20));
    }
    if (end == std::string::npos) end = ahead.size();
    std::string stream = ahead.substr(0, end);
    ahead.erase(0, end);
    return stream;
  }
  static la_ssize_t onRead(struct archive* a, void* self, const void** buffer) {
    auto* impl = static_cast<Impl*>(self);
    try {
      while (impl->decompressing.size() < workerCount()) {
        std::string stream = impl->nextStream();
        if (stream.empty()) break;
        impl->decompressing.push_back(std::async(std::launch::async, bzipDecompress, std::move(stream)));
      }
      if (impl->decompressing.empty()) return 0;
      impl->current = impl->decompressing.front().get();
      impl->decompressing.pop_front();
      *buffer = impl->current.data();
      return static_cast<la_ssize_t>(impl->current.size());
    } catch (const std::exception& e) {
      archive_set_error(a, EIO, "%s", e.what());
      return -1;
    }
  }
  // A caller's descriptor: the bytes read ahead, then the rest.
  static la_ssize_t onPlainRead(struct archive* a, void* self, const void** buffer) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->ahead.empty()) {
      impl->current = std::move(impl->ahead);
      impl->ahead.clear();
      *buffer = impl->current.data();
      return static_cast<la_ssize_t>(impl->current.size());
    }
    impl->current.resize(1 << 16);
    ssize_t n;
    do n = ::read(impl->fd, impl->current.data(), impl->current.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s: %s", impl->name.c_str(), std::strerror(errno));
      return -1;
    }
    *buffer = impl->current.data();
    return n;
  }
};

TarStreamReader::TarStreamReader(const std::filesystem::path& path, const std::string& options)
    : impl_(std::make_unique<Impl>()) {
  Utf8Locale utf8;
  impl_->name = path.string();
  impl_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl_->fd < 0) throw RuntimeError(fmt::format("Cannot read archive '{}': {}", path.string(), std::strerror(errno)));
  impl_->open(options, &path);
}

TarStreamReader::TarStreamReader(int fd, const std::string& name, const std::string& options)
    : impl_(std::make_unique<Impl>()) {
  Utf8Locale utf8;
  impl_->name = name;
  impl_->fd = fd;
  impl_->ownsFd = false;
  impl_->open(options, nullptr);
}

TarStreamReader::~TarStreamReader() = default;

bool TarStreamReader::next(TarEntry& entry) {
  interruptionPoint();
  Utf8Locale utf8;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail(impl_->a, "Cannot read archive member");
  ArchiveMember m = member_of_entry(e);
  entry = TarEntry{};
  entry.name = std::move(m.name);
  while (entry.name.size() > 1 && entry.name.back() == '/') entry.name.pop_back();
  entry.type = m.type;
  entry.link_target = std::move(m.link_target);
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  entry.mode = static_cast<std::uint32_t>(archive_entry_perm(e)) & 07777;
  entry.uid = archive_entry_uid(e);
  entry.gid = archive_entry_gid(e);
  const char* un = archive_entry_uname_utf8(e);
  const char* gn = archive_entry_gname_utf8(e);
  entry.uname = un ? un : "";
  entry.gname = gn ? gn : "";
  entry.mtime = archive_entry_mtime(e);
  entry.mtime_nsec = archive_entry_mtime_nsec(e);
  return true;
}

std::size_t TarStreamReader::read(void* buffer, std::size_t size) {
  interruptionPoint();
  la_ssize_t n = archive_read_data(impl_->a, buffer, size);
  if (n < 0) fail(impl_->a, "Cannot read member content");
  return static_cast<std::size_t>(n);
}

}  // namespace zuvo::common::package

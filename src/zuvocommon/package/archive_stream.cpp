#include "zuvocommon/package/archive_stream.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive_detail.hpp"

namespace zuvo::common::package {

namespace {

[[noreturn]] void fail(struct archive* a, std::string_view what) {
  const char* reason = a ? archive_error_string(a) : nullptr;
  throw RuntimeError(fmt::format("{}: {}", what, reason ? reason : "unknown error"));
}

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

std::string entry_name(struct archive_entry* e) {
  const char* u = archive_entry_pathname_utf8(e);
  if (!u) u = archive_entry_pathname(e);
  return u ? u : "";
}

ArchiveMember member_of_entry(struct archive_entry* e) {
  ArchiveMember m;
  m.name = entry_name(e);
  const char* hard = archive_entry_hardlink_utf8(e);
  if (!hard) hard = archive_entry_hardlink(e);
  if (hard) {
    m.type = MemberType::hardlink;
    m.link_target = hard;
    return m;
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: m.type = MemberType::file; break;
    case AE_IFDIR: m.type = MemberType::directory; break;
    case AE_IFLNK: {
      m.type = MemberType::symlink;
      const char* t = archive_entry_symlink_utf8(e);
      if (!t) t = archive_entry_symlink(e);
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
  ~Impl() {
    if (!finished) archive_write_close(a);
    archive_write_free(a);
  }
};

TarStreamWriter::TarStreamWriter(int fd, TarCompression compression) : impl_(std::make_unique<Impl>()) {
  Utf8Locale utf8;
  struct archive* a = impl_->a;
  if (!a) throw RuntimeError("Cannot create a tar writer");
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) fail(a, "Cannot write pax format");
  const char* filter = nullptr;
  if (compression == TarCompression::gzip) {
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) fail(a, "Cannot write gzip");
    filter = "gzip";
  } else if (compression == TarCompression::bzip2) {
    if (archive_write_add_filter_bzip2(a) != ARCHIVE_OK) fail(a, "Cannot write bzip2");
    filter = "bzip2";
  }
  if (filter && archive_write_set_filter_option(a, filter, "compression-level", "9") != ARCHIVE_OK)
    fail(a, "Cannot set the compression level");
  // One block per write keeps a compressed stream free of padding.
  if (compression != TarCompression::none) archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) fail(a, "Cannot open the archive for writing");
}

TarStreamWriter::~TarStreamWriter() = default;

void TarStreamWriter::begin(const TarEntry& entry) {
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
    fail(impl_->a, fmt::format("Cannot write member '{}'", entry.name));
}

void TarStreamWriter::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    la_ssize_t n = archive_write_data(impl_->a, p, size);
    if (n <= 0) fail(impl_->a, "Cannot write member content");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TarStreamWriter::finish() {
  impl_->finished = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) fail(impl_->a, "Cannot finish the archive");
}

// ---- reader ----

struct TarStreamReader::Impl {
  struct archive* a = archive_read_new();
  ~Impl() { archive_read_free(a); }
};

TarStreamReader::TarStreamReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  Utf8Locale utf8;
  struct archive* a = impl_->a;
  if (!a) throw RuntimeError("Cannot create a tar reader");
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK)
    fail(a, fmt::format("Cannot read archive '{}'", path.string()));
}

TarStreamReader::~TarStreamReader() = default;

bool TarStreamReader::next(TarEntry& entry) {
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
  la_ssize_t n = archive_read_data(impl_->a, buffer, size);
  if (n < 0) fail(impl_->a, "Cannot read member content");
  return static_cast<std::size_t>(n);
}

}  // namespace zuvo::common::package

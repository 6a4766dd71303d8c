/*
 * Finds which loaded object holds a code address and reads pieces of that object's file.
 * loadedObjectsOf groups the addresses by object and gives each group the file name and load bias;
 * a caller then opens an ElfFile on that name, checks ok() and reads through it. The constructor
 * takes in the section header table once, and later reads use absolute offsets on one descriptor,
 * so they share no file position and can come in any order.
 */
#include "zuvocommon/elf_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace zuvo {

ElfFile::ElfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  ElfW(Ehdr) eh{};
  // The entry size must match because the headers are read straight into an array of ElfW(Shdr).
  if (!readAt(&eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || eh.e_shentsize != sizeof(ElfW(Shdr)) ||
      eh.e_shnum == 0)
    return;
  sections_.resize(eh.e_shnum);
  if (!readAt(sections_.data(), sections_.size() * sizeof(ElfW(Shdr)), static_cast<off_t>(eh.e_shoff))) {
    // The table is kept whole or not at all, so sections() is empty whenever ok() is false.
    sections_.clear();
    return;
  }
  names_ = eh.e_shstrndx;
  ok_ = true;
}

ElfFile::~ElfFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ElfFile::readAt(void* out, std::size_t size, off_t offset) const {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd_, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a range that runs past the end fails instead of passing as a
    // short read.
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n), offset += n;
  }
  return true;
}

std::size_t ElfFile::readSome(void* out, std::size_t size, off_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

const ElfW(Shdr)* ElfFile::section(std::string_view name) const {
  if (!ok_ || names_ == SHN_UNDEF || names_ >= sections_.size()) return nullptr;
  const ElfW(Shdr)& table = sections_[names_];
  // One byte more than the name takes in its NUL: looking for ".text" reads six bytes, and
  // ".text.hot" fails because its sixth byte is a dot.
  std::string buf(name.size() + 1, '\0');
  for (const auto& s : sections_) {
    if (s.sh_name + buf.size() > table.sh_size) continue;
    if (!readAt(buf.data(), buf.size(), static_cast<off_t>(table.sh_offset + s.sh_name))) continue;
    if (std::string_view(buf).substr(0, name.size()) == name && buf.back() == '\0') return &s;
  }
  return nullptr;
}

std::vector<LoadedObject> loadedObjectsOf(std::span<const std::uintptr_t> addresses) {
  struct Walk {
    std::span<const std::uintptr_t> addresses;
    std::map<std::string, LoadedObject> objects;
  } walk{addresses, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& w = *static_cast<Walk*>(data);
        // The program itself has no name here; the vDSO has no file.
        std::string file = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "/proc/self/exe";
        if (file.starts_with("linux-vdso") || file.starts_with("linux-gate")) return 0;
        for (std::size_t i = 0; i < w.addresses.size(); ++i) {
          for (int h = 0; h < info->dlpi_phnum; ++h) {
            const auto& ph = info->dlpi_phdr[h];
            if (ph.p_type != PT_LOAD) continue;
            const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
            // The range is half-open: bias 0x1000, p_vaddr 0x200 and p_memsz 0x100 cover 0x1200 to
            // 0x12ff.
            if (w.addresses[i] >= start && w.addresses[i] < start + ph.p_memsz) {
              LoadedObject& o = w.objects[file];
              o.file = file;
              o.bias = info->dlpi_addr;
              o.indexes.push_back(i);
              break;
            }
          }
        }
        return 0;
      },
      &walk);
  std::vector<LoadedObject> out;
  for (auto& [file, object] : walk.objects) out.push_back(std::move(object));
  return out;
}

}  // namespace zuvo

#include "zuvocommon/elf_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace zuvo {

namespace {

// One loaded object and the addresses looked up in it.
struct ObjectQuery {
  std::string file;
  ElfW(Addr) bias = 0;
  std::vector<std::size_t> indexes;  // into the caller's addresses
};

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Exactly `size` bytes at `offset`, or false.
  bool readAt(void* out, std::size_t size, off_t offset) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      ssize_t n = ::pread(fd_, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n, size -= static_cast<std::size_t>(n), offset += n;
    }
    return true;
  }
  // Up to `size` bytes at `offset`; how many were read.
  std::size_t readSome(void* out, std::size_t size, off_t offset) const {
    for (;;) {
      ssize_t n = ::pread(fd_, out, size, offset);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

// The NUL-terminated name at `offset` of a string table, read in pieces.
std::string nameAt(const Fd& fd, off_t offset, off_t end) {
  constexpr std::size_t kMaxName = 64 * 1024;
  std::string out;
  char buf[512];
  while (offset < end && out.size() < kMaxName) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(sizeof buf, end - offset));
    std::size_t got = fd.readSome(buf, want, offset);
    if (got == 0) break;
    if (const void* nul = std::memchr(buf, '\0', got)) {
      out.append(buf, static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
      return out;
    }
    out.append(buf, got);
    offset += static_cast<off_t>(got);
  }
  return {};
}

bool isCode(const ElfW(Sym) & s) {
  const int type = ELF64_ST_TYPE(s.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_name != 0;
}

// Fills the names of `query`'s addresses from one object's symbol table.
void lookUp(const ObjectQuery& query, std::span<const std::uintptr_t> addresses, std::vector<std::string>& names) {
  Fd fd(query.file);
  if (!fd.ok()) return;
  ElfW(Ehdr) eh{};
  if (!fd.readAt(&eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0)
    return;
  std::vector<ElfW(Shdr)> sections(eh.e_shnum);
  if (!fd.readAt(sections.data(), sections.size() * sizeof(ElfW(Shdr)), static_cast<off_t>(eh.e_shoff))) return;
  const ElfW(Shdr)* table = nullptr;
  for (const auto& s : sections)
    if (s.sh_type == SHT_SYMTAB) table = &s;
  if (!table)
    for (const auto& s : sections)
      if (s.sh_type == SHT_DYNSYM) table = &s;
  if (!table || table->sh_entsize != sizeof(ElfW(Sym)) || table->sh_link >= sections.size()) return;
  const ElfW(Shdr)& strings = sections[table->sh_link];

  // The best symbol per address: the one holding it, else the nearest below
  // it when the table gives no sizes.
  struct Best {
    ElfW(Addr) value = 0;
    ElfW(Word) name = 0;
    bool holds = false;
    bool found = false;
  };
  std::vector<Best> best(query.indexes.size());
  std::vector<ElfW(Addr)> fileAddress(query.indexes.size());
  for (std::size_t i = 0; i < query.indexes.size(); ++i) fileAddress[i] = addresses[query.indexes[i]] - query.bias;

  constexpr std::size_t kChunk = 2048;  // symbols per read
  std::vector<ElfW(Sym)> chunk(kChunk);
  const std::size_t count = table->sh_size / sizeof(ElfW(Sym));
  for (std::size_t first = 0; first < count; first += kChunk) {
    const std::size_t n = std::min(kChunk, count - first);
    if (!fd.readAt(chunk.data(), n * sizeof(ElfW(Sym)),
                   static_cast<off_t>(table->sh_offset + first * sizeof(ElfW(Sym)))))
      return;
    for (std::size_t k = 0; k < n; ++k) {
      const ElfW(Sym)& s = chunk[k];
      if (!isCode(s)) continue;
      for (std::size_t i = 0; i < best.size(); ++i) {
        const ElfW(Addr) a = fileAddress[i];
        if (s.st_value > a) continue;
        const bool holds = s.st_size > 0 && a < s.st_value + s.st_size;
        Best& b = best[i];
        if (holds ? (!b.holds || s.st_value > b.value) : (!b.holds && s.st_size == 0 && (!b.found || s.st_value > b.value)))
          b = {s.st_value, s.st_name, holds, true};
      }
    }
  }
  for (std::size_t i = 0; i < best.size(); ++i) {
    if (!best[i].found) continue;
    if (best[i].name >= strings.sh_size) continue;
    names[query.indexes[i]] = nameAt(fd, static_cast<off_t>(strings.sh_offset + best[i].name),
                                     static_cast<off_t>(strings.sh_offset + strings.sh_size));
  }
}

}  // namespace

std::vector<std::string> functionSymbols(std::span<const std::uintptr_t> addresses) {
  std::vector<std::string> names(addresses.size());
  // The loaded object of each address, by its program headers.
  struct Walk {
    std::span<const std::uintptr_t> addresses;
    std::map<std::string, ObjectQuery> objects;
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
            if (w.addresses[i] >= start && w.addresses[i] < start + ph.p_memsz) {
              ObjectQuery& q = w.objects[file];
              q.file = file;
              q.bias = info->dlpi_addr;
              q.indexes.push_back(i);
              break;
            }
          }
        }
        return 0;
      },
      &walk);
  for (const auto& [file, query] : walk.objects) lookUp(query, addresses, names);
  return names;
}

}  // namespace zuvo

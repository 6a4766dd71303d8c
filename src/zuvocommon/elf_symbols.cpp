/*
 * Turns code addresses into symbol names with one pass over the symbol table of each object
 * involved. functionSymbols starts with an empty name per address, loadedObjectsOf sorts the
 * addresses by object, and lookUp fills in the names it can find. During the pass only the best
 * candidate per address is kept; name strings are read afterwards, for the winners alone. A
 * failure at any step leaves the names concerned empty.
 */
#include "zuvocommon/elf_symbols.hpp"

#include "zuvocommon/elf_file.hpp"

#include <algorithm>
#include <cstring>

namespace zuvo {

namespace {

// The NUL-terminated name at `offset` of a string table, read in pieces.
std::string nameAt(const ElfFile& fd, off_t offset, off_t end) {
  // A name with no NUL before the table's end or within about this length gives an empty text, not
  // a cut-off name.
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

// Undefined symbols are imports whose code lies in another object, so their values say nothing
// about addresses in this one.
bool isCode(const ElfW(Sym) & s) {
  const int type = ELF64_ST_TYPE(s.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_name != 0;
}

// Fills the names of `query`'s addresses from one object's symbol table.
void lookUp(const LoadedObject& query, std::span<const std::uintptr_t> addresses, std::vector<std::string>& names) {
  ElfFile fd(query.file);
  if (!fd.ok()) return;
  const std::vector<ElfW(Shdr)>& sections = fd.sections();
  const ElfW(Shdr)* table = nullptr;
  for (const auto& s : sections)
    if (s.sh_type == SHT_SYMTAB) table = &s;
  if (!table)
    for (const auto& s : sections)
      if (s.sh_type == SHT_DYNSYM) table = &s;
  // sh_link of a symbol table is the index of its string table, so it is checked before it is used
  // as one.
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
  // Symbol values are file addresses, so the load bias comes off first: 0x7f0000001234 with bias
  // 0x7f0000000000 becomes 0x1234.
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
        // Among symbols that hold the address the latest start wins, and a sizeless one counts
        // only while none holds it. For 0x1050, a symbol at 0x1000 of size 0x100 gives way to one
        // at 0x1040 of size 0x20, and a sizeless one at 0x1048 then changes nothing. On equal
        // starts the earlier table entry stays.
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
  for (const LoadedObject& object : loadedObjectsOf(addresses)) lookUp(object, addresses, names);
  return names;
}

}  // namespace zuvo

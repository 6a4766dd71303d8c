#include "zuvocommon/debug_places.hpp"

#include "zuvocommon/elf_file.hpp"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace zuvo {

namespace {

/// The SONAME of libdw (Debian's libdw1), as the loader would look it up.
constexpr const char* kLibrary = "libdw.so.1";

// The entry points of libdw used here, found once by name. libdw is loaded
// on the first trace that asks for places: the tools' start-up never pays
// for it, and a machine without it still traces, without places.
struct DwEntries {
  Dwarf* (*begin)(int, Dwarf_Cmd);
  int (*end)(Dwarf*);
  Dwarf_Die* (*addrdie)(Dwarf*, Dwarf_Addr, Dwarf_Die*);
  int (*nextcu)(Dwarf*, Dwarf_Off, Dwarf_Off*, size_t*, Dwarf_Off*, uint8_t*, uint8_t*);
  Dwarf_Die* (*offdie)(Dwarf*, Dwarf_Off, Dwarf_Die*);
  int (*getscopes)(Dwarf_Die*, Dwarf_Addr, Dwarf_Die**);
  int (*getscopes_die)(Dwarf_Die*, Dwarf_Die**);
  Dwarf_Line* (*getsrc_die)(Dwarf_Die*, Dwarf_Addr);
  const char* (*linesrc)(Dwarf_Line*, Dwarf_Word*, Dwarf_Word*);
  int (*lineno)(Dwarf_Line*, int*);
  int (*getsrcfiles)(Dwarf_Die*, Dwarf_Files**, size_t*);
  const char* (*filesrc)(Dwarf_Files*, size_t, Dwarf_Word*, Dwarf_Word*);
  int (*tag)(Dwarf_Die*);
  Dwarf_Attribute* (*attr)(Dwarf_Die*, unsigned int, Dwarf_Attribute*);
  Dwarf_Attribute* (*attr_integrate)(Dwarf_Die*, unsigned int, Dwarf_Attribute*);
  const char* (*formstring)(Dwarf_Attribute*);
  int (*formudata)(Dwarf_Attribute*, Dwarf_Word*);
};

template <typename F>
bool bind(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

// Null where libdw or one of its entry points is missing.
const DwEntries* load() {
  // Kept for the process's life, like the entries found in it.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static DwEntries e{};
  const bool all = bind(handle, e.begin, "dwarf_begin") && bind(handle, e.end, "dwarf_end") &&
                   bind(handle, e.addrdie, "dwarf_addrdie") &&
                   bind(handle, e.nextcu, "dwarf_nextcu") &&
                   bind(handle, e.offdie, "dwarf_offdie") && bind(handle, e.getscopes, "dwarf_getscopes") &&
                   bind(handle, e.getscopes_die, "dwarf_getscopes_die") &&
                   bind(handle, e.getsrc_die, "dwarf_getsrc_die") && bind(handle, e.linesrc, "dwarf_linesrc") &&
                   bind(handle, e.lineno, "dwarf_lineno") && bind(handle, e.getsrcfiles, "dwarf_getsrcfiles") &&
                   bind(handle, e.filesrc, "dwarf_filesrc") && bind(handle, e.tag, "dwarf_tag") &&
                   bind(handle, e.attr, "dwarf_attr") && bind(handle, e.attr_integrate, "dwarf_attr_integrate") &&
                   bind(handle, e.formstring, "dwarf_formstring") && bind(handle, e.formudata, "dwarf_formudata");
  return all ? &e : nullptr;
}

const DwEntries* dw() {
  static const DwEntries* const entries = load();
  return entries;
}

// One object file's debug information, open for one lookup.
class DebugFile {
 public:
  DebugFile(const DwEntries& dw, const std::string& path) : dw_(dw) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) dwarf_ = dw_.begin(fd_, DWARF_C_READ);
  }
  ~DebugFile() {
    if (dwarf_) dw_.end(dwarf_);
    if (fd_ >= 0) ::close(fd_);
  }
  DebugFile(const DebugFile&) = delete;
  DebugFile& operator=(const DebugFile&) = delete;

  Dwarf* dwarf() const { return dwarf_; }

 private:
  const DwEntries& dw_;
  int fd_ = -1;
  Dwarf* dwarf_ = nullptr;
};

// The name of a function's entry: its linkage name, else its bare name,
// through the abstract origin and the declaration it refers to.
std::string functionName(const DwEntries& dw, Dwarf_Die* die) {
  Dwarf_Attribute attr;
  for (unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name})
    if (dw.attr_integrate(die, name, &attr))
      if (const char* text = dw.formstring(&attr)) return text;
  return {};
}

// The chain of functions and inlined calls at one file address of a unit,
// innermost first, each at its place: the code's own line for the innermost,
// the call's line in the function around it for the others.
std::vector<SourcePlace> placesAt(const DwEntries& dw, Dwarf_Die* unit, Dwarf_Addr pc) {
  std::vector<SourcePlace> out;
  Dwarf_Die* innermost = nullptr;
  const int found = dw.getscopes(unit, pc, &innermost);
  if (found <= 0) return out;
  // The scopes above the innermost one as the unit nests them (an inlined
  // call's own scopes, not those of the function it was inlined from).
  Dwarf_Die* scopes = nullptr;
  const int count = dw.getscopes_die(&innermost[0], &scopes);
  std::free(innermost);
  if (count <= 0) return out;

  std::string file;
  int line = 0;
  if (Dwarf_Line* row = dw.getsrc_die(unit, pc)) {
    if (const char* name = dw.linesrc(row, nullptr, nullptr)) file = name;
    if (dw.lineno(row, &line) != 0) line = 0;
  }
  Dwarf_Files* files = nullptr;
  size_t fileCount = 0;
  bool haveFiles = false;
  for (int i = 0; i < count; ++i) {
    Dwarf_Die* scope = &scopes[i];
    const int tag = dw.tag(scope);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
    out.push_back({functionName(dw, scope), file, line});
    if (tag == DW_TAG_subprogram) break;  // the function holding the inlined calls
    // Where this call stands in the function around it.
    file.clear();
    line = 0;
    Dwarf_Attribute attr;
    Dwarf_Word value = 0;
    if (dw.attr(scope, DW_AT_call_line, &attr) && dw.formudata(&attr, &value) == 0) line = static_cast<int>(value);
    if (!haveFiles) haveFiles = dw.getsrcfiles(unit, &files, &fileCount) == 0;
    if (haveFiles && dw.attr(scope, DW_AT_call_file, &attr) && dw.formudata(&attr, &value) == 0 &&
        value < fileCount)
      if (const char* name = dw.filesrc(files, value, nullptr, nullptr)) file = name;
  }
  std::free(scopes);
  return out;
}

// The offset in .debug_info of the unit holding each of `pcs` (file
// addresses), from the object's address-range table; `none` where no range
// holds it. libdw's own lookup (dwarf_getaranges) reads every unit's header
// and entry besides: some 20 MiB and 80 ms for the tools' executable, where
// this table alone is a few hundred KiB. Nothing where the table is missing,
// compressed (libdw's lookup inflates it) or cannot be read.
constexpr std::uint64_t kNoUnit = ~std::uint64_t{0};

std::optional<std::vector<std::uint64_t>> unitsOf(const ElfFile& file, const std::vector<std::uint64_t>& pcs) {
  const ElfW(Shdr)* header = file.section(".debug_aranges");
  // A table larger than this is no table of ours.
  if (!header || header->sh_type == SHT_NOBITS || (header->sh_flags & SHF_COMPRESSED) ||
      header->sh_size > (std::uint64_t{64} << 20))
    return std::nullopt;
  std::vector<unsigned char> table(header->sh_size);
  if (!file.readAt(table.data(), table.size(), static_cast<off_t>(header->sh_offset))) return std::nullopt;
  std::vector<std::uint64_t> units(pcs.size(), kNoUnit);
  const auto fixed = [&](std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = size; i-- > 0;) v = (v << 8) | table[at + i];
    return v;
  };
  std::size_t pos = 0;
  while (pos + 4 <= table.size()) {
    // unit_length, version, debug_info_offset, address_size, segment_selector_size
    const std::size_t set = pos;
    std::uint64_t length = fixed(pos, 4);
    std::size_t offsetSize = 4;
    pos += 4;
    if (length == 0xffffffff) {
      if (pos + 8 > table.size()) break;
      length = fixed(pos, 8), offsetSize = 8, pos += 8;
    }
    if (length > table.size() - pos) break;
    const std::size_t next = pos + static_cast<std::size_t>(length);
    if (pos + 2 + offsetSize + 2 > next) break;
    const std::uint64_t unit = fixed(pos + 2, offsetSize);
    const std::size_t size = table[pos + 2 + offsetSize];
    const std::size_t segment = table[pos + 2 + offsetSize + 1];
    pos += 2 + offsetSize + 2;
    if ((size == 4 || size == 8) && segment == 0) {
      const std::size_t tuple = 2 * size;
      pos = set + (pos - set + tuple - 1) / tuple * tuple;  // tuples are aligned to their size
      for (; pos + tuple <= next; pos += tuple) {
        const std::uint64_t begin = fixed(pos, size), count = fixed(pos + size, size);
        if (begin == 0 && count == 0) break;
        for (std::size_t i = 0; i < pcs.size(); ++i)
          if (begin <= pcs[i] && pcs[i] - begin < count) units[i] = unit;
      }
    }
    pos = next;
  }
  return units;
}

void lookUp(const DwEntries& dw, const LoadedObject& object, std::span<const std::uintptr_t> addresses,
            std::vector<std::vector<SourcePlace>>& out) {
  ElfFile elf(object.file);
  if (!elf.ok()) return;
  std::vector<std::uint64_t> pcs;
  for (std::size_t index : object.indexes) pcs.push_back(addresses[index] - object.bias);
  const std::optional<std::vector<std::uint64_t>> units = unitsOf(elf, pcs);
  DebugFile file(dw, object.file);
  if (!file.dwarf()) return;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    Dwarf_Die unit;
    if (!units) {
      if (!dw.addrdie(file.dwarf(), pcs[i], &unit)) continue;
    } else {
      // The unit's first entry follows its header.
      Dwarf_Off next = 0;
      std::size_t headerSize = 0;
      if ((*units)[i] == kNoUnit ||
          dw.nextcu(file.dwarf(), (*units)[i], &next, &headerSize, nullptr, nullptr, nullptr) != 0 ||
          !dw.offdie(file.dwarf(), (*units)[i] + headerSize, &unit))
        continue;
    }
    out[object.indexes[i]] = placesAt(dw, &unit, pcs[i]);
  }
}

}  // namespace

std::vector<std::vector<SourcePlace>> sourcePlaces(std::span<const std::uintptr_t> addresses) {
  std::vector<std::vector<SourcePlace>> out(addresses.size());
  const DwEntries* entries = dw();
  if (!entries) return out;
  for (const LoadedObject& object : loadedObjectsOf(addresses)) lookUp(*entries, object, addresses, out);
  return out;
}

}  // namespace zuvo

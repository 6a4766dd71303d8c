// Piecewise reading of the loaded ELF objects' files, for the trace code:
// which object holds a code address, and the section headers and bytes of
// that object's file, read with pread as they are needed (nothing mapped,
// nothing kept between traces).
#pragma once

#include <elf.h>
#include <link.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

/// One ELF file opened read-only; `ok()` is false when it cannot be read or
/// is no ELF object of this process's class.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path);
  ~ElfFile();
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  bool ok() const { return ok_; }
  /// Exactly `size` bytes at `offset`, or false.
  bool readAt(void* out, std::size_t size, off_t offset) const;
  /// Up to `size` bytes at `offset`; how many were read.
  std::size_t readSome(void* out, std::size_t size, off_t offset) const;
  const std::vector<ElfW(Shdr)>& sections() const { return sections_; }
  /// The section of that name, or null.
  const ElfW(Shdr)* section(std::string_view name) const;

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<ElfW(Shdr)> sections_;
  ElfW(Half) names_ = SHN_UNDEF;  // the section holding the section names
};

/// A loaded object and which of the caller's addresses it holds.
struct LoadedObject {
  std::string file;           // "/proc/self/exe" for the program itself
  ElfW(Addr) bias = 0;        // load address minus file address
  std::vector<std::size_t> indexes;  // into the caller's addresses
};

/// The loaded objects (by their program headers) holding any of the addresses;
/// the vDSO is left out, as it has no file.
std::vector<LoadedObject> loadedObjectsOf(std::span<const std::uintptr_t> addresses);

}  // namespace zuvo

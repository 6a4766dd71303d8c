#include "zuvocommon/system/huge_pages.hpp"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstdint>

namespace zuvo::common {

#ifdef _WIN32
// Windows offers large pages only to privileged callers at allocation time.
void prefer_huge_pages(void*, std::size_t) noexcept {}
#else
void prefer_huge_pages(void* p, std::size_t n) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
#endif

}  // namespace zuvo::common

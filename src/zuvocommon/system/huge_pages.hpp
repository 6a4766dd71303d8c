// Transparent huge pages for large buffers that are filled at once.
#pragma once

#include <cstddef>

namespace zuvo::common {

/// Asks the system to back the whole 2 MiB pages inside [p, p + n) with
/// huge pages when they are first touched: one fault per 2 MiB instead of
/// one per 4 KiB. Does nothing for small ranges, and nothing where the
/// system offers no transparent huge pages. Call it before the range is
/// first written.
void prefer_huge_pages(void* p, std::size_t n) noexcept;

}  // namespace zuvo::common

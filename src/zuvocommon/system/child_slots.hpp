// The children a second interrupt ends (process groups; on Windows
// processes), kept in lock-free slots so that a signal or control handler
// may walk them while the main thread adds and removes entries.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace zuvo::detail {

inline constexpr std::size_t kChildSlots = 256;
inline std::atomic<pid_t> childSlots[kChildSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

inline void addChildSlot(pid_t id) {
  if (id <= 0) return;
  for (auto& slot : childSlots) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, id)) return;
  }
}

inline void removeChildSlot(pid_t id) {
  if (id <= 0) return;
  for (auto& slot : childSlots) {
    pid_t expected = id;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

/// Calls `end` with every id in the slots (async-signal-safe as `end` is).
template <typename End>
void forEachChildSlot(End end) {
  for (auto& slot : childSlots) {
    const pid_t id = slot.load();
    if (id > 0) end(id);
  }
}

}  // namespace zuvo::detail

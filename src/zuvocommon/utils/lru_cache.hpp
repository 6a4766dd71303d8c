// frozen_lru_cache: a least-recently-used cache of a function's results,
// keyed by its arguments; list and map arguments are keyed by their JSON
// text with sorted keys, so equal containers hit the same entry whatever the
// insertion order. The function itself receives the arguments unchanged.
// Thread-safe.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

struct CacheInfo {
  std::size_t hits = 0, misses = 0, maxsize = 0, currsize = 0;
  bool operator==(const CacheInfo&) const = default;
};

class FrozenLruCache {
 public:
  using Function = std::function<Value(const std::vector<Value>&)>;
  explicit FrozenLruCache(Function fn, std::size_t maxsize = 128);
  Value operator()(const std::vector<Value>& args);
  CacheInfo cache_info() const;
  void cache_clear();

 private:
  static std::string keyOf(const std::vector<Value>& args);
  Function fn_;
  std::size_t maxsize_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, Value>> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, Value>>::iterator> index_;
  std::size_t hits_ = 0, misses_ = 0;
};

inline FrozenLruCache frozen_lru_cache(FrozenLruCache::Function fn, std::size_t maxsize = 128) {
  return FrozenLruCache(std::move(fn), maxsize);
}

}  // namespace zuvo::common

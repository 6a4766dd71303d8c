/*
 * Stores results in a list ordered by last use, with an index from key text to list node; the two
 * change together under one mutex. A hit moves its node to the front, while a miss calls the
 * function and drops nodes from the back once the limit is passed.
 */
#include "zuvocommon/utils/lru_cache.hpp"

#include "zuvocommon/utils/json.hpp"

namespace zuvo::common {

FrozenLruCache::FrozenLruCache(Function fn, std::size_t maxsize) : fn_(std::move(fn)), maxsize_(maxsize) {}

std::string FrozenLruCache::keyOf(const std::vector<Value>& args) {
  JsonOptions sorted = JsonOptions::compact();
  sorted.sort_keys = true;
  std::string key;
  for (const Value& v : args) {
    // The kind tag keeps a text that looks like JSON apart from a container.
    key += std::to_string(static_cast<int>(v.kind()));
    key += ':';
    if (v.kind() == Value::Kind::list || v.kind() == Value::Kind::map)
      key += json_encode(v, sorted);
    else
      key += v.repr();
    key += '\x1f';
  }
  return key;
}

Value FrozenLruCache::operator()(const std::vector<Value>& args) {
  std::string key = keyOf(args);
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      ++hits_;
      // Splicing relinks the node, so the iterator held in index_ stays valid.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    ++misses_;
  }
  // Runs unlocked, so other callers are not held up. Two threads missing the same key both compute
  // it, and the first result stored stays.
  Value result = fn_(args);
  std::lock_guard lock(mutex_);
  if (index_.find(key) == index_.end() && maxsize_ > 0) {
    order_.emplace_front(key, result);
    index_[key] = order_.begin();
    while (order_.size() > maxsize_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  return result;
}

CacheInfo FrozenLruCache::cache_info() const {
  std::lock_guard lock(mutex_);
  return {hits_, misses_, maxsize_, order_.size()};
}

void FrozenLruCache::cache_clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  hits_ = misses_ = 0;
}

}  // namespace zuvo::common

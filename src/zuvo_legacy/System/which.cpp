#include "zuvo_legacy/System/which.hpp"

#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy {

namespace {

constexpr std::size_t kCacheSize = 100;

// Least-recently-used memo of found paths.
class WhichCache {
 public:
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, value);
    index_[key] = order_.begin();
    if (order_.size() > kCacheSize) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    order_.clear();
    index_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::string>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

WhichCache& cache() {
  static WhichCache c;
  return c;
}

}  // namespace

std::string which(const std::string& cmd) {
  if (auto hit = cache().get(cmd)) return *hit;
  const char* path = std::getenv("PATH");
  auto found = common::subprocess::findProgram(cmd, path ? std::optional<std::string>(path) : std::nullopt);
  if (!found) throw CommandNotFoundException("Command '" + cmd + "' not found in PATH");
  cache().put(cmd, *found);
  return *found;
}

void clearWhichCacheForTests() { cache().clear(); }

}  // namespace zuvo::legacy

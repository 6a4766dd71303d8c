#include "zuvo_legacy/System/which.hpp"

#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "zuvo_legacy/System/command_not_found_exception.hpp"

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

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search(const std::string& cmd) {
  if (cmd.find('/') != std::string::npos) return isExecutable(cmd) ? std::optional(cmd) : std::nullopt;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  std::set<std::string> seen;
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (!seen.insert(dir).second) continue;
    std::string candidate = dir.empty() ? cmd : (dir.back() == '/' ? dir + cmd : dir + "/" + cmd);
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string which(const std::string& cmd) {
  if (auto hit = cache().get(cmd)) return *hit;
  auto found = search(cmd);
  if (!found) throw CommandNotFoundException("Command '" + cmd + "' not found in PATH");
  cache().put(cmd, *found);
  return *found;
}

void clearWhichCacheForTests() { cache().clear(); }

}  // namespace zuvo::legacy

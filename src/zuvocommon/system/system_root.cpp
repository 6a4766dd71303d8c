#include "zuvocommon/system/system_root.hpp"

#include <mutex>

namespace zuvo::common {

namespace {
std::mutex rootMutex;
std::string& root() {
  static std::string value;
  return value;
}
}  // namespace

std::string systemPath(std::string_view path) {
  std::lock_guard lock(rootMutex);
  const std::string& prefix = root();
  if (prefix.empty()) return std::string(path);
  if (!path.empty() && path.front() != '/') return prefix + "/" + std::string(path);
  return prefix + std::string(path);
}

void setSystemRootForTests(std::string_view newRoot) {
  std::lock_guard lock(rootMutex);
  std::string& prefix = root();
  prefix = std::string(newRoot);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") prefix.clear();
}

}  // namespace zuvo::common

/*
 * Keeps one process-wide prefix under a mutex and puts it before the absolute paths passed in.
 */
#include "zuvocommon/system/system_root.hpp"

#include <mutex>

namespace zuvo::common {

namespace {
std::mutex g_rootMutex;
std::string& root() {
  static std::string r;
  return r;
}
}  // namespace

std::string systemPath(std::string_view absolutePath) {
  std::lock_guard lock(g_rootMutex);
  if (root().empty()) return std::string(absolutePath);
  std::string out = root();
  if (!absolutePath.empty() && absolutePath.front() != '/') out += '/';
  out += absolutePath;
  return out;
}

void setSystemRootForTests(std::string newRoot) {
  while (newRoot.size() > 1 && newRoot.back() == '/') newRoot.pop_back();
  // The loop keeps one character, so "//" arrives here as "/"; systemPath() takes the empty string
  // as no prefix.
  if (newRoot == "/") newRoot.clear();
  std::lock_guard lock(g_rootMutex);
  root() = std::move(newRoot);
}

}  // namespace zuvo::common

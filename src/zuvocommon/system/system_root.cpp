#include "zuvocommon/system/system_root.hpp"

#include <mutex>

namespace zuvo::common {

namespace {
std::mutex g_mutex;
std::string g_root;  // empty: the real root
}  // namespace

std::string systemPath(std::string_view path) {
  std::string out(path);
  if (path.empty() || path.front() != '/') return out;
  std::lock_guard lock(g_mutex);
  return g_root + out;
}

void setSystemRootForTests(std::string_view root) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  std::lock_guard lock(g_mutex);
  g_root = r;
}

}  // namespace zuvo::common

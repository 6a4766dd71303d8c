#include "zuvocommon/system/windows_services.hpp"

#include <memory>
#include <mutex>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::windows {

namespace {

std::mutex g_mutex;
// Every installed table stays alive for the program's life (installs are
// few: one per platform set), so a caller may keep the reference it got.
std::vector<std::unique_ptr<const Services>> g_installed;
const Services* g_current = nullptr;

}  // namespace

void installServices(Services services) {
  std::lock_guard lock(g_mutex);
  g_installed.push_back(std::make_unique<const Services>(std::move(services)));
  g_current = g_installed.back().get();
}

const Services& services() {
  std::lock_guard lock(g_mutex);
  if (!g_current) throw NotImplementedError("Windows platform not available");
  return *g_current;
}

const Services* installedServices() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

}  // namespace zuvo::common::windows
